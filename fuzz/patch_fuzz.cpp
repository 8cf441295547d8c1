// The GF1 patch loader over arbitrary bytes: every input must load or be
// refused with a message, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "instruments/patch_loader.h"
#include "streams/url.h"

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface();
  install_fuzz_output(44100);
  url_register_builtin_kinds();  // the odd-length inputs open a file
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

  // Inputs of odd length: the patch as a file, loaded through the cache
  // twice with different options, so that the second takes its frames from
  // the sample store; both must hold exactly what a load from memory holds.
  if ((size & 1) != 0) {
    static const std::string file = "/tmp/zanthorp_patch_fuzz_" + std::to_string(getpid()) + ".pat";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
      Instrument* a = load_patch(instrument_banks, file.c_str(), -1, -1, -1, -1, -1, -1, nullptr);
      Instrument* b = load_patch(instrument_banks, file.c_str(), 64, 150, -1, -1, -1, -1, nullptr);
      Instrument* m = load_patch_from_memory(instrument_banks, data, size, "fuzz.pat", -1, -1, -1, -1, -1, -1);
      if ((a == nullptr) != (m == nullptr) || (b == nullptr) != (m == nullptr)) __builtin_trap();
      if (m != nullptr) {
        if (a->sample_count != m->sample_count || b->sample_count != m->sample_count) __builtin_trap();
        for (int i = 0; i < m->sample_count; i++) {
          const Sample &sa = a->sample_list[i], &sb = b->sample_list[i], &sm = m->sample_list[i];
          const size_t bytes = (static_cast<size_t>(sm.length >> 12) + 2) * sizeof(int16_t);
          if (sa.length != sm.length || sa.pcm != sb.pcm || std::memcmp(sa.pcm, sm.pcm, bytes) != 0) __builtin_trap();
        }
      }
      free_instrument(instrument_banks, m);
      std::remove(file.c_str());
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
