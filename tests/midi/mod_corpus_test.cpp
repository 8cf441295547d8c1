// Every module of the shared corpus reads and renders through the engine,
// with sound, and lasts about as long as a plain walk of its order table says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "player/play_driver.h"
#include "instruments/instrum.h"
#include "ctl/control_mode.h"
#include "midi/mod_reader.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/song_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 22050;

// Not modules the reader takes.
const std::set<std::string> kRefused = {
    "libxmp_load_mod_no_valid_orders.mod",  // header only, its patterns missing
};

// Modules that read but are expected to make no sound.
const std::set<std::string> kSilent = {
    "libxmp_zob-the-zob.mod",  // StarTrekker synth module: its instruments live in a separate file
};

// Seconds of a walk through positions 0..L-1 that follows speed and tempo
// commands and pattern breaks but no position jumps.
double plain_walk_seconds(const std::vector<uint8_t>& f) {
  static const std::pair<const char*, int> sigs[] = {{"M.K.", 4}, {"M!K!", 4}, {"FLT4", 4}, {"FLT8", 8},
                                                     {"4CHN", 4}, {"6CHN", 6}, {"8CHN", 8}, {"CD81", 8},
                                                     {"OKTA", 8}, {"16CN", 16}, {"32CN", 32}, {"    ", 4}};
  int ch = 0;
  for (auto& s : sigs)
    if (f.size() >= 1084 && std::equal(s.first, s.first + 4, f.begin() + 1080)) ch = s.second;
  if (ch == 0) return 0;
  const int length = std::min<int>(f[950], 128);
  double seconds = 0;
  int speed = 6, tempo = 125, row0 = 0;
  for (int p = 0; p < length; p++) {
    const size_t base = 1084 + size_t(f[952 + p]) * ch * 256;
    int next_row0 = 0;
    for (int r = row0; r < 64; r++) {
      bool brk = false;
      for (int c = 0; c < ch; c++) {
        const size_t o = base + (size_t(r) * ch + c) * 4;
        if (o + 4 > f.size()) return seconds;
        const int e = f[o + 2] & 15, x = f[o + 3];
        if (e == 0xF && x > 0 && x < 32) speed = x;
        if (e == 0xF && x >= 32) tempo = x;
        if (e == 0xD) {
          brk = true;
          next_row0 = (x >> 4) * 10 + (x & 15);
          if (next_row0 > 63) next_row0 = 0;
        }
      }
      seconds += speed * 2.5 / tempo;
      if (brk) break;
    }
    row0 = next_row0;
  }
  return seconds;
}

TEST(ModCorpus, EveryModuleReadsAndRendersWithSoundForAPlausibleLength) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr) GTEST_SKIP() << "ZANTHORP_CORPUS is not set; the module corpus test needs the shared corpus";
  const fs::path dir = fs::path(root) / "mod";
  if (!fs::exists(dir)) GTEST_SKIP() << "no mod/ folder in " << root;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  testing_support::CapturePlayMode out{kRate, false};
  out.keep_values = false;
  testing_support::EngineEnvironment env;
  testing_support::CaptureCtl messages{0};
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    release_song_record(engine_song);
    MidiEventList* list = testing_support::read_song_bytes(bytes, name);
    if (kRefused.count(name)) {
      EXPECT_EQ(list, nullptr) << name;
      free_event_list(list);
      continue;
    }
    ASSERT_NE(list, nullptr) << name;
    EXPECT_TRUE(is_module_kind(current_song_kind(engine_song))) << name;
    int installed = 0;
    for (int s = 1; s <= 31; s++) installed += instrument_banks.special_patch[s] != nullptr;
    const bool silent = kSilent.count(name) > 0;
    if (!silent) {
      EXPECT_GT(installed, 0) << name;
    }

    const double seconds = double(list->samples) / kRate;
    const double plain = plain_walk_seconds(bytes);
    // Songs end at the first return to a played row; forward jumps skip.
    if (!silent) {
      EXPECT_GT(seconds, 0.5) << name;
      EXPECT_GT(seconds, plain * 0.05) << name;
    }
    EXPECT_LT(seconds, 1200.0) << name;
    // The plain walk reads the 31-sample layout only.
    if (plain > 0) {
      EXPECT_LT(seconds, plain * 1.5 + 5.0) << name;
    }

    out.peak_value = 0;
    out.total_frames = 0;
    const int code = play_events(synth_engine, list, list->samples);
    EXPECT_EQ(code, CMD_SONG_END) << name;
    if (silent) {
      EXPECT_EQ(out.peak_value, 0) << name;
    } else {
      EXPECT_GT(out.peak_value, 0) << name << " is silent";
    }
    std::printf("%-40s %7.1f s (plain walk %7.1f s), %d samples, code %d, peak %lld\n", name.c_str(), seconds,
                plain, installed, code, (long long)out.peak_value);
    free_event_list(list);
    release_special_patches(instrument_banks, -1);
  }
}

}  // namespace
