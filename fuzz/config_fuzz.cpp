// The configuration reader over arbitrary text. The text is read from memory;
// a copy is also written as self.cfg in a scratch directory on the search
// path, so that "source self.cfg" and "opt -c self.cfg" nest into it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "player/config_file.h"
#include "player/options.h"
#include "core/drivers.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "output/output.h"
#include "streams/url.h"
#include "wrd/wrd_tracers.h"

namespace {

std::vector<int32_t> saved_encodings;
std::string scratch_dir;
std::string self_path;

void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/zt_config_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  scratch_dir = dir;
  self_path = scratch_dir + "/self.cfg";
  std::atexit([] {
    std::remove(self_path.c_str());
    rmdir(scratch_dir.c_str());
  });
  // "source -" must not wait for a terminal, and "opt -h" must not flood the log.
  if (!std::freopen("/dev/null", "r", stdin) || !std::freopen("/dev/null", "w", stdout)) std::abort();
}

// This input's engine: the file kinds, an exit hook that returns, and the
// output modes' encodings as they start.
void setup_engine() {
  url_register_builtin_kinds();
  option_exit_hook = [](int) {};
  saved_encodings.clear();
  for (int i = 0; play_mode_list[i]; i++) saved_encodings.push_back(play_mode_list[i]->encoding);
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  init_once();
  setup_engine();
  // Paths would reach devices and files of the machine (/dev/zero never
  // ends); the reader itself is what is under test.
  if (std::memchr(data, '/', size) != nullptr) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (FILE* f = std::fopen(self_path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  ControlMode* saved_ctl = ctl;
  PlayMode* saved_mode = play_mode;
  WrdTracer* saved_wrdt = wrdt;
  install_quiet_interface();
  add_search_dir(search_path, scratch_dir.c_str());
  read_config_file(text.c_str(), 1);

  ctl = saved_ctl;
  play_mode = saved_mode;
  wrdt = saved_wrdt;
  for (size_t i = 0; i < saved_encodings.size(); i++) play_mode_list[i]->encoding = saved_encodings[i];
  reset_settings();
  release_instrument_banks(instrument_banks);
  clear_soundfont_records();
  release_search_path(search_path);
  option_output_name.clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
