// How song compilation tells the instrument banks which slots a song will
// sound, and applies the GS/XG instrument maps while it reads bank selects.
#pragma once

// A bank counts as defined when the configuration created it.
bool tone_bank_defined(int bank);
bool drum_set_defined(int set);
// Give the slot the to-be-loaded mark when it holds nothing; numbers out of
// range or undefined banks are ignored.
void mark_tone_slot(int bank, int program);
void mark_drum_slot(int set, int note);
// Applies map (-1 = none) to bank and program in place.
void map_marked_instrument(int map, int* bank, int* program);
