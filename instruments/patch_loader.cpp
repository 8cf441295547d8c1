#include "instruments/patch_loader.h"

#include "instruments/instrum.h"

int patch_files_opened = 0;

Instrument* load_patch(const char*, int, int, int, int, int, int, const char*) { return nullptr; }
Instrument* load_patch_from_memory(const uint8_t*, size_t, const char*, int, int, int, int, int, int) {
  return nullptr;
}
