// How song compilation tells the instrument library which slots a song will
// sound. The library sits above this folder, so it installs its own marker;
// with none installed, compilation marks nothing and every bank counts as
// defined.
#pragma once

struct InstrumentMarker {
  bool (*tone_bank_defined)(int bank);
  bool (*drum_set_defined)(int set);
  // Give the slot the to-be-loaded mark when it holds nothing.
  void (*mark_tone)(int bank, int program);
  void (*mark_drum)(int set, int note);
};

// thread: set at start-up, read by the song thread.
extern const InstrumentMarker* instrument_marker;

// The instrument maps of GS and XG banks live in the same library: it
// installs map_instrument here. With none installed nothing is remapped.
// thread: set at start-up, read by the song thread.
extern int (*instrument_map_hook)(int map, int* bank, int* program);

bool tone_bank_defined(int bank);
bool drum_set_defined(int set);
void mark_tone_slot(int bank, int program);
void mark_drum_slot(int set, int note);
// Applies map (-1 = none) to bank and program in place.
void map_marked_instrument(int map, int* bank, int* program);
