// The per-song entry of the MIDI layer: open a song, recognise its kind, read
// it into a song record's collector and compile it.
// thread: the song thread.
#pragma once

#include "midi/midi_event.h"

struct InputFile;
struct SongRecord;

// Opens a song through the input-file layer for reading into song.
InputFile* open_song_file(SongRecord& song, const char* name, int decompress, int noise);
// Reads and compiles a whole song from file (positioned at its start) into
// song, whose current song info becomes the file's; null when it cannot be
// read (reported). The caller closes the file and frees the list with
// free_event_list.
MidiEventList* read_song(SongRecord& song, InputFile* file, const char* name);
// song_kind of song's current song info (700..799: modules with their own
// samples).
int current_song_kind(const SongRecord& song);

// Reads the WRD script of the song just collected into song and adds its
// events; 0 when a script was read (WRD is then active for the song). The
// WRD layer sits above this one and installs it; with none, songs have no
// script.
using WrdScriptReader = int (*)(SongRecord& song, const char* song_name);
ZT_PER_ENGINE extern WrdScriptReader wrd_script_reader;

// Offers a just-opened Recomposer song to the outside converter, which may
// replace the file's stream by one of Standard MIDI data (noting the kind in
// song's record of name); -1 when the file can no longer be read. Installed
// by the player layer (it loads libraries); open_song_file calls it when
// opt_rcpcv_dll is on.
using RecomposerConverter = int (*)(SongRecord& song, InputFile* file, const char* name);
ZT_PER_ENGINE extern RecomposerConverter recomposer_converter;
