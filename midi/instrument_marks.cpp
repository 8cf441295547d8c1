#include "midi/instrument_marks.h"

const InstrumentMarker* instrument_marker = nullptr;
int (*instrument_map_hook)(int map, int* bank, int* program) = nullptr;

bool tone_bank_defined(int bank) {
  return instrument_marker == nullptr || instrument_marker->tone_bank_defined == nullptr ||
         instrument_marker->tone_bank_defined(bank);
}

bool drum_set_defined(int set) {
  return instrument_marker == nullptr || instrument_marker->drum_set_defined == nullptr ||
         instrument_marker->drum_set_defined(set);
}

void mark_tone_slot(int bank, int program) {
  if (instrument_marker != nullptr && instrument_marker->mark_tone != nullptr) instrument_marker->mark_tone(bank, program);
}

void mark_drum_slot(int set, int note) {
  if (instrument_marker != nullptr && instrument_marker->mark_drum != nullptr) instrument_marker->mark_drum(set, note);
}

void map_marked_instrument(int map, int* bank, int* program) {
  if (map >= 0 && instrument_map_hook != nullptr) instrument_map_hook(map, bank, program);
}
