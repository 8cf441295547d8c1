// Several synthesizers in one process: each renders on its own engine, so
// songs rendered side by side on different threads come out exactly as each
// does alone, whatever rate, song kind or instruments the others use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mod_writer.h"
#include "tools/smf_writer.h"
#include "zanthorp/zanthorp.h"

namespace fs = std::filesystem;

namespace {

std::string builtin_bank() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr) return "";
  const fs::path p = fs::path(bin) / "apps" / "zanthorp-gm.sf2";
  return fs::is_regular_file(p) ? p.string() : "";
}

std::vector<uint8_t> demo_song() {
  std::ifstream in(ZANTHORP_DEMO_SONG, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Chords on two programs, a drum channel, bends, reverb, a tempo change and
// random pans (GS part panpot): most of the engine's per-song state moves, and
// the random source too.
std::vector<uint8_t> busy_song() {
  smfw::Song song;
  smfw::Track& t = song.add_track();
  t.tempo(0, 400000).program(0, 0, 19).program(0, 1, 48).control(0, 0, 91, 100).control(0, 1, 10, 20);
  for (int bar = 0; bar < 6; bar++) {
    const uint32_t at = bar * 960;
    for (int k : {60, 64, 67}) t.note(at, 900, 0, k + bar, 90);
    t.note(at + 240, 600, 1, 48 + bar * 2, 100);
    t.note(at, 100, 9, 36, 120).note(at + 480, 100, 9, 38, 110);
    t.pitch_bend(at + 480, 1, 8192 + 1500 * (bar % 3));
    // Part 2 (channel 1) panpot 0: a random pan for each bar.
    t.sysex(at + 200, {0x41, 0x10, 0x42, 0x12, 0x40, 0x12, 0x1C, 0x00, 0x12, 0xF7});
  }
  t.tempo(2880, 700000);
  return song.bytes();
}

std::vector<uint8_t> module_song() {
  testing_support::ModWriter mod;
  mod.samples[0].data = testing_support::sine_sample(2000, 40);
  mod.samples[0].loop_start = 0;
  mod.samples[0].loop_length = 2000;
  mod.song_length = 2;
  mod.orders[1] = 1;
  for (int row = 0; row < 64; row += 4) {
    mod.cell(0, row, 0, 1, 428 - row);
    mod.cell(1, row, 1, 1, 214 + row, 0xC, 40);
  }
  return mod.bytes();
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  int rate;
};

std::vector<int16_t> render(const Case& c) {
  zanthorp_settings settings{};
  settings.rate = c.rate;
  zanthorp_synth* s = nullptr;
  if (zanthorp_create_from_soundfont(&s, builtin_bank().c_str(), &settings) != ZANTHORP_OK) {
    ADD_FAILURE() << "create: " << zanthorp_last_error(nullptr);
    return {};
  }
  std::vector<int16_t> out;
  if (zanthorp_load_memory(s, c.bytes.data(), c.bytes.size(), c.name) != ZANTHORP_OK) {
    ADD_FAILURE() << c.name << ": " << zanthorp_last_error(s);
  } else {
    int16_t piece[2 * 1500];
    for (long n; (n = zanthorp_render_s16(s, piece, 1500)) > 0;) out.insert(out.end(), piece, piece + 2 * n);
  }
  zanthorp_destroy(s);
  return out;
}

class LibraryThreads : public testing::Test {
 protected:
  void SetUp() override {
    if (builtin_bank().empty()) GTEST_SKIP() << "the built-in bank is not built (ZANTHORP_BIN_DIR)";
  }
};

TEST_F(LibraryThreads, SongsRenderedSideBySideEqualEachRenderedAlone) {
  const std::vector<Case> cases = {
      {"demo.mid", demo_song(), 44100},
      {"busy.mid", busy_song(), 22050},
      {"tune.mod", module_song(), 48000},
      {"demo.mid", demo_song(), 32000},
  };
  std::vector<std::vector<int16_t>> alone;
  for (const Case& c : cases) {
    alone.push_back(render(c));
    ASSERT_GT(alone.back().size(), 20000u) << c.name;
    int peak = 0;
    for (int16_t v : alone.back()) peak = std::max(peak, std::abs(static_cast<int>(v)));
    ASSERT_GT(peak, 1000) << c.name << " is silent";
  }
  // The same song at two rates differs: the rate is each engine's own.
  ASSERT_NE(alone[0].size(), alone[3].size());

  for (int round = 0; round < 2; round++) {
    std::vector<std::vector<int16_t>> together(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); i++) threads.emplace_back([&, i] { together[i] = render(cases[i]); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < cases.size(); i++) {
      ASSERT_EQ(together[i].size(), alone[i].size()) << cases[i].name << " at " << cases[i].rate;
      EXPECT_TRUE(together[i] == alone[i]) << cases[i].name << " at " << cases[i].rate << " differs";
    }
  }
}

// One thread driving two synthesizers in turn, piece by piece: neither sees
// the other's song, voices or position.
TEST_F(LibraryThreads, TwoSynthesizersInterleavedOnOneThreadStaySeparate) {
  const Case a{"demo.mid", demo_song(), 44100};
  const Case b{"busy.mid", busy_song(), 44100};
  const std::vector<int16_t> alone_a = render(a), alone_b = render(b);
  zanthorp_synth* sa = nullptr;
  zanthorp_synth* sb = nullptr;
  ASSERT_EQ(zanthorp_create_from_soundfont(&sa, builtin_bank().c_str(), nullptr), ZANTHORP_OK);
  ASSERT_EQ(zanthorp_create_from_soundfont(&sb, builtin_bank().c_str(), nullptr), ZANTHORP_OK);
  ASSERT_EQ(zanthorp_load_memory(sa, a.bytes.data(), a.bytes.size(), a.name), ZANTHORP_OK);
  ASSERT_EQ(zanthorp_load_memory(sb, b.bytes.data(), b.bytes.size(), b.name), ZANTHORP_OK);
  std::vector<int16_t> got_a, got_b;
  int16_t piece[2 * 777];
  for (bool more_a = true, more_b = true; more_a || more_b;) {
    if (more_a) {
      const long n = zanthorp_render_s16(sa, piece, 777);
      got_a.insert(got_a.end(), piece, piece + 2 * std::max(n, 0L));
      more_a = n > 0;
    }
    if (more_b) {
      const long n = zanthorp_render_s16(sb, piece, 777);
      got_b.insert(got_b.end(), piece, piece + 2 * std::max(n, 0L));
      more_b = n > 0;
    }
  }
  EXPECT_EQ(zanthorp_position(sa) * 2, static_cast<long>(got_a.size()));
  zanthorp_destroy(sa);
  zanthorp_destroy(sb);
  EXPECT_TRUE(got_a == alone_a);
  EXPECT_TRUE(got_b == alone_b);
}

}  // namespace
