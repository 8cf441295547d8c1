// The GF1 patch loader over arbitrary bytes: every input must load or be
// refused with a message, never crash, hang or leak.
#include <cstddef>
#include <cstdint>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "instruments/patch_loader.h"

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface();
  install_fuzz_output(44100);
  // The last byte picks the options so that the strip, fixed-note, release
  // override and fast-decay paths are all reached.
  const uint8_t pick = size > 0 ? data[size - 1] : 0;
  modify_release = pick & 7 ? (pick & 3) + 1 : 0;
  fast_decay = (pick >> 3) & 1;
  control_ratio = (pick >> 4) & 1 ? 255 : 0;
  settle_output_format();
  const int loop = (pick >> 5) & 1 ? 1 : -1;
  const int env = (pick >> 6) & 1 ? 1 : -1;
  const int tail = (pick >> 7) & 1 ? 1 : -1;
  Instrument* ip = load_patch_from_memory(instrument_banks, data, size, "fuzz.pat", -1, -1, -1, -1, -1, -1);
  free_instrument(instrument_banks, ip);
  ip = load_patch_from_memory(instrument_banks, data, size, "fuzz.pat", 64, 150, 60, loop, env, tail);
  if (ip != nullptr) {
    // Everything the engine relies on: forward data inside the buffer.
    for (int i = 0; i < ip->sample_count; i++) {
      const Sample& sp = ip->sample_list[i];
      if (sp.length < 0 || sp.loop_from < 0 || sp.loop_to > sp.length || sp.loop_from > sp.loop_to ||
          (sp.flags & SAMPLE_REVERSE) || ((sp.flags & SAMPLE_LOOP) && sp.loop_from >= sp.loop_to))
        __builtin_trap();
      volatile int16_t last = sp.pcm[(sp.length >> 12) + 1];
      (void)last;
    }
  }
  free_instrument(instrument_banks, ip);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
