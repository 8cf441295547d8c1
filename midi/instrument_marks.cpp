#include "midi/instrument_marks.h"

#include "instruments/instrum.h"

namespace {
bool in_range(int n) { return n >= 0 && n < kBankCount; }
}  // namespace

bool tone_bank_defined(int bank) { return in_range(bank) && instrument_banks.tonebank[bank] != nullptr; }

bool drum_set_defined(int set) { return in_range(set) && instrument_banks.drumset[set] != nullptr; }

void mark_tone_slot(int bank, int program) {
  if (tone_bank_defined(bank)) mark_slot_for_loading(instrument_banks, &instrument_banks.tonebank[bank]->slots[program & 127]);
}

void mark_drum_slot(int set, int note) {
  if (drum_set_defined(set)) mark_slot_for_loading(instrument_banks, &instrument_banks.drumset[set]->slots[note & 127]);
}

void map_marked_instrument(int map, int* bank, int* program) {
  if (map >= 0) map_instrument(instrument_banks, map, bank, program);
}
