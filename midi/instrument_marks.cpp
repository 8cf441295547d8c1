#include "midi/instrument_marks.h"

const InstrumentMarker* instrument_marker = nullptr;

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
