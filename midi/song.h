// Placeholder of the event model and song reading: the songs issue replaces it.
#pragma once

#include <cstdint>

struct InputFile;

struct MidiEvent {
  int32_t time;
  uint8_t type, channel, a, b;
};

struct MidiEventList {
  MidiEvent* events;
  int32_t count;
  int32_t samples;
};

// Opens a song through the input-file layer.
InputFile* open_song_file(const char* name, int decompress, int noise);
// Reads and compiles a whole song; null when it cannot be read.
MidiEventList* read_song(InputFile* file, const char* name);
void free_event_list(MidiEventList* list);
// song_kind of the current song (700..799: modules with their own samples).
int current_song_kind();
