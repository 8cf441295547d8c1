// How song compilation tells the instrument banks which slots a song will
// sound, and applies the GS/XG instrument maps while it reads bank selects.
#pragma once

#include <cstdint>
#include <vector>

// A bank counts as defined when the configuration created it.
bool tone_bank_defined(int bank);
bool drum_set_defined(int set);
// Give the slot the to-be-loaded mark when it holds nothing; numbers out of
// range or undefined banks are ignored.
void mark_tone_slot(int bank, int program);
void mark_drum_slot(int set, int note);
// Applies map (-1 = none) to bank and program in place.
void map_marked_instrument(int map, int* bank, int* program);

// First uses. Compilation records, for each slot it leaves with the
// to-be-loaded mark, the index in the compiled list of the first note that
// sounds it, so that a player can load each instrument shortly before it is
// needed rather than all of them before the song.
// thread: the song thread.
struct MarkedUse {
  int32_t event;  // index into the compiled event list
  uint8_t is_drum;
  uint8_t bank;
  uint8_t number;
};
// A compilation starts: the record empties.
void begin_marked_uses();
// The marks that follow come from the note at this index of the output list.
void set_marking_event(int32_t index);
// The record, in the order the song first sounds the slots.
const std::vector<MarkedUse>& marked_uses();
// True when a slot the compilation met (marked or already loaded), or the
// bank-0 slot a failed one falls back to, holds or names something other
// than a SoundFont instrument: the song may sound GF1 patches.
bool song_may_sound_patches();
// Loads the use's slot when it still holds the mark, exactly as
// load_marked_instruments does for it (its messages; a bank-n slot that
// finds no instrument marks bank 0's, which then loads here too). With
// progress, commands are polled first as there, and false is returned with a
// code that ends loading in *progress. *loaded tells whether anything loaded.
bool load_marked_use(const MarkedUse& use, int* progress, bool* loaded);
