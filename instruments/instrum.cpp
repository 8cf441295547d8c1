#include "instruments/instrum.h"

#include <cstdlib>

SpecialPatch* special_patch[kSpecialPatchSlots];
ToneBank* tonebank[kBankCount];
ToneBank* drumset[kBankCount];
int progbase = 0;
Instrument* default_instrument = nullptr;
InstrumentMap instrument_map[kInstrumentMapCount];

int (*instrument_poll_hook)() = nullptr;
Instrument* (*soundfont_instrument_hook)(int, int, int, int) = nullptr;
void (*preresample_hook)(Sample*) = nullptr;
void (*antialias_hook)(int16_t*, int32_t, int32_t, int32_t) = nullptr;

ToneBank* ensure_bank(int, int) { return nullptr; }
void set_map_entry(int, int, int, int, int) {}
int map_instrument(int, int*, int*) { return 0; }
Instrument* get_instrument(int, int, int) { return nullptr; }
Instrument* load_slot(int, int, int) { return nullptr; }
int load_marked_instruments(int* progress) {
  if (progress) *progress = 0;
  return 0;
}
void clear_load_marks() {}
void release_instruments() {}
void release_special_patches(int) {}
void clear_special_patches() {}
int load_default_instrument(const char*) { return -1; }
Instrument* cache_find(const char*, int, int, int, int, int, int) { return nullptr; }
void cache_add(Instrument*, const char*, int, int, int, int, int, int) {}
AltGroup* parse_alt_groups(AltGroup* list, int, const char* const*) { return list; }
AltGroup* find_alt_group(AltGroup*, int) { return nullptr; }
void free_alt_groups(AltGroup*) {}
void free_instrument(Instrument*) {}
void reset_instruments_for_tests() {}
