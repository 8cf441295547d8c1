// Synthesizers of one process share the sample data they load: a second
// synthesizer made from the same SoundFont or patch configuration at the
// same rate takes the first one's samples from the process-wide store
// instead of reading its own, renders exactly what it renders alone, and
// adds little private memory; one made from another file does not share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "tools/smf_writer.h"
#include "zanthorp/zanthorp.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::vector<uint8_t> demo_song() {
  std::ifstream in(ZANTHORP_DEMO_SONG, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Many programs and drums, so that many samples load.
std::vector<uint8_t> wide_song() {
  smfw::Song song;
  smfw::Track& t = song.add_track();
  for (int ch = 0; ch < 16; ch++) {
    if (ch == 9) continue;
    t.program(0, ch, (ch * 37 + 5) % 128);
    for (int i = 0; i < 4; i++) t.note(i * 240 + ch * 10, 200, ch, 48 + (ch * 5 + i * 7) % 36, 90);
  }
  for (int k = 35; k < 82; k += 2) t.note((k - 35) * 30, 60, 9, k, 100);
  return song.bytes();
}

// A few notes on other programs than wide_song's.
std::vector<uint8_t> short_song() {
  smfw::Song song;
  smfw::Track& t = song.add_track();
  for (int ch = 0; ch < 4; ch++) t.program(0, ch, 100 + ch * 7).note(ch * 120, 240, ch, 60 + ch, 100);
  t.note(0, 120, 9, 60, 100);
  return song.bytes();
}

std::string builtin_bank() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr) return "";
  const fs::path p = fs::path(bin) / "apps" / "zanthorp-gm.sf2";
  return fs::is_regular_file(p) ? p.string() : "";
}

struct Source {
  const char* what;
  std::string path;
  bool soundfont;
  bool copied;  // SoundFont samples read into memory rather than mapped
};

zanthorp_synth* make(const Source& src, int rate) {
  zanthorp_settings settings{};
  settings.rate = rate;
  zanthorp_synth* s = nullptr;
  const int r = src.soundfont ? zanthorp_create_from_soundfont(&s, src.path.c_str(), &settings)
                              : zanthorp_create_from_config(&s, src.path.c_str(), &settings);
  if (r != ZANTHORP_OK) {
    ADD_FAILURE() << src.what << ": " << zanthorp_last_error(nullptr);
    return nullptr;
  }
  return s;
}

std::vector<int16_t> play(zanthorp_synth* s, const std::vector<uint8_t>& song, const char* name) {
  std::vector<int16_t> out;
  if (s == nullptr) return out;
  if (zanthorp_load_memory(s, song.data(), song.size(), name) != ZANTHORP_OK) {
    ADD_FAILURE() << name << ": " << zanthorp_last_error(s);
    return out;
  }
  int16_t piece[2 * 2048];
  for (long n; (n = zanthorp_render_s16(s, piece, 2048)) > 0;) out.insert(out.end(), piece, piece + 2 * n);
  return out;
}

std::vector<int16_t> render_alone(const Source& src, const std::vector<uint8_t>& song, const char* name, int rate) {
  zanthorp_synth* s = make(src, rate);
  std::vector<int16_t> out = play(s, song, name);
  zanthorp_destroy(s);
  return out;
}

// The process's private anonymous memory in kB (smaps_rollup), -1 unknown;
// what the allocator keeps free is given back first, so that the figure is
// what is held.
long anonymous_kb() {
  malloc_trim(0);
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Anonymous:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10);
  return -1;
}

// The environment switch the SoundFont loader reads when a synthesizer
// opens its first font; set before any engine thread of the test runs.
struct SampleMapping {
  explicit SampleMapping(bool on) {
    if (!on) setenv("ZANTHORP_SF_MAP", "0", 1);
  }
  ~SampleMapping() { unsetenv("ZANTHORP_SF_MAP"); }
};

class SharedInstruments : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const std::string builtin = builtin_bank();
    const int i = GetParam();
    if (i == 0) src_ = {"the built-in bank, copied", builtin, true, true};
    if (i == 1) src_ = {"the built-in bank, mapped", builtin, true, false};
    if (i == 2) src_ = {"FluidR3, copied", "/usr/share/sounds/sf2/FluidR3_GM.sf2", true, true};
    if (i == 3) src_ = {"freepats", "/etc/timidity/freepats.cfg", false, false};
    // Under the thread sanitizer the copied built-in bank takes the same
    // paths as the large bank at a fraction of the time.
    if (kSanitized && i == 2) GTEST_SKIP() << "the copied built-in bank covers it under the sanitizer";
    if (src_.path.empty() || !fs::is_regular_file(src_.path))
      GTEST_SKIP() << "not here: " << (src_.path.empty() ? "the built-in bank (ZANTHORP_BIN_DIR)" : src_.path);
  }
  Source src_;
};

TEST_P(SharedInstruments, TwoSynthesizersInTwoThreadsRenderAsAloneAndHoldTheSamplesOnce) {
  SampleMapping mapping(!src_.copied);
  const std::vector<uint8_t> a = demo_song(), b = wide_song();
  const std::vector<int16_t> alone_a = render_alone(src_, a, "demo.mid", 44100);
  const std::vector<int16_t> alone_b = render_alone(src_, b, "wide.mid", 44100);
  ASSERT_GT(alone_a.size(), 100000u);
  ASSERT_GT(alone_b.size(), 10000u);

  // Side by side, each made on its own thread at the same moment: both
  // load the same samples at once, one of them publishing first.
  for (int round = 0; round < (kSanitized ? 1 : 2); round++) {
    std::vector<int16_t> got[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
      threads.emplace_back([&, i] {
        zanthorp_synth* s = make(src_, 44100);
        got[i] = i % 2 == 0 ? play(s, a, "demo.mid") : play(s, b, "wide.mid");
        zanthorp_destroy(s);
      });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; i++) {
      const std::vector<int16_t>& want = i % 2 == 0 ? alone_a : alone_b;
      ASSERT_EQ(got[i].size(), want.size()) << src_.what << ", synthesizer " << i;
      EXPECT_TRUE(got[i] == want) << src_.what << ", synthesizer " << i << " differs from its render alone";
    }
  }
  if (kSanitized) return;  // the sanitizer's allocator and shadow pages blur the figures

  // The store is empty once every synthesizer has gone.
  zanthorp_sample_memory none{};
  zanthorp_shared_samples(&none);
  EXPECT_EQ(none.copies, 0u);
  EXPECT_EQ(none.mapped_files, 0u);

  // The first synthesizer loads the samples, the second takes them; one
  // made from a copy of the file (another file to the store) loads its own.
  const long before = anonymous_kb();
  zanthorp_synth* first = make(src_, 44100);
  play(first, b, "wide.mid");
  zanthorp_sample_memory one{};
  zanthorp_shared_samples(&one);
  const long after_first = anonymous_kb();
  zanthorp_synth* second = make(src_, 44100);
  const std::vector<int16_t> second_b = play(second, b, "wide.mid");
  zanthorp_sample_memory two{};
  zanthorp_shared_samples(&two);
  const long after_second = anonymous_kb();
  EXPECT_TRUE(second_b == alone_b);
  if (src_.copied || !src_.soundfont) {
    EXPECT_GT(one.copy_bytes, 100000u) << src_.what;
  } else {
    EXPECT_EQ(one.mapped_files, 1u) << src_.what;
  }
  EXPECT_EQ(two.copies, one.copies) << src_.what << ": the second synthesizer made copies of its own";
  EXPECT_EQ(two.copy_bytes, one.copy_bytes) << src_.what;
  EXPECT_EQ(two.mapped_files, one.mapped_files) << src_.what;

  long other_kb = -1;
  fs::path copy_dir;
  if (src_.soundfont && fs::file_size(src_.path) < (8u << 20)) {
    copy_dir = fs::temp_directory_path() / ("zt-shared-" + std::to_string(getpid()));
    fs::create_directories(copy_dir);
    Source other = src_;
    other.path = (copy_dir / "copy.sf2").string();
    fs::copy_file(src_.path, other.path, fs::copy_options::overwrite_existing);
    zanthorp_synth* third = make(other, 44100);
    EXPECT_TRUE(play(third, b, "wide.mid") == alone_b);
    zanthorp_sample_memory three{};
    zanthorp_shared_samples(&three);
    other_kb = anonymous_kb() - after_second;
    if (src_.copied) {
      EXPECT_EQ(three.copy_bytes, 2 * one.copy_bytes) << "another file's samples are its own";
    } else {
      EXPECT_EQ(three.mapped_files, 2u);
    }
    zanthorp_destroy(third);
  }
  zanthorp_destroy(first);
  // The first one's end leaves what the second holds.
  zanthorp_sample_memory left{};
  zanthorp_shared_samples(&left);
  EXPECT_EQ(left.copy_bytes, one.copy_bytes) << src_.what;
  EXPECT_EQ(left.mapped_files, one.mapped_files) << src_.what;
  zanthorp_destroy(second);
  zanthorp_shared_samples(&left);
  EXPECT_EQ(left.copies, 0u);
  EXPECT_EQ(left.mapped_files, 0u);
  if (!copy_dir.empty()) fs::remove_all(copy_dir);

  const long first_kb = after_first - before, second_kb = after_second - after_first;
  std::printf("%s: samples held %llu kB in %llu copies and %llu kB in %llu mapped files; private memory of the "
              "first synthesizer +%ld kB, of the second +%ld kB",
              src_.what, one.copy_bytes >> 10, one.copies, one.mapped_bytes >> 10, one.mapped_files, first_kb,
              second_kb);
  if (other_kb >= 0) std::printf(", of one from a copy of the file +%ld kB", other_kb);
  std::printf("\n");
  // Where the copies are most of what the first one added, the process's
  // own figure shows it too (an engine's thread and records take about a
  // megabyte, which smaller banks do not outweigh).
  if (before >= 0 && one.copy_bytes > (16u << 20)) {
    EXPECT_LT(second_kb * 4, first_kb) << src_.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Banks, SharedInstruments, testing::Values(0, 1, 2, 3));

// Synthesizers at the same and at another rate load the same patches (the
// frames are shared, each instrument converts its envelopes for its own
// rate) and end while one keeps playing: it loses nothing it holds.
TEST(SharedInstrumentsFreeing, AnEngineEndingOrUnloadingLeavesWhatOthersHold) {
  const Source src{"freepats", "/etc/timidity/freepats.cfg", false, false};
  if (!fs::is_regular_file(src.path)) GTEST_SKIP() << "not here: " << src.path;
  const std::vector<uint8_t> b = wide_song();
  const std::vector<int16_t> alone = render_alone(src, b, "wide.mid", 32000);
  ASSERT_GT(alone.size(), 10000u);
  zanthorp_synth* keeper = make(src, 32000);
  ASSERT_EQ(zanthorp_load_memory(keeper, b.data(), b.size(), "wide.mid"), ZANTHORP_OK);
  // Others load the same, at this rate and another; those that free what a
  // new song does not use (-U) and keep at most a little (-M) load another
  // song after it, and all go.
  const fs::path dir = fs::temp_directory_path() / ("zt-freeing-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Source freeing{"freepats -U", (dir / "u.cfg").string(), false, false};
  const Source limited{"freepats -M", (dir / "m.cfg").string(), false, false};
  std::ofstream(freeing.path) << "source " << src.path << "\nopt -U\n";
  std::ofstream(limited.path) << "source " << src.path << "\nopt -M 100k\n";
  const std::vector<uint8_t> a = short_song();
  for (int rate : {32000, 44100}) {
    for (const Source* other_src : {&src, &freeing, &limited}) {
      zanthorp_synth* other = make(*other_src, rate);
      play(other, b, "wide.mid");
      play(other, a, "short.mid");
      zanthorp_destroy(other);
    }
  }
  fs::remove_all(dir);
  std::vector<int16_t> got;
  int16_t piece[2 * 1000];
  for (long n; (n = zanthorp_render_s16(keeper, piece, 1000)) > 0;) got.insert(got.end(), piece, piece + 2 * n);
  zanthorp_destroy(keeper);
  EXPECT_TRUE(got == alone);
}

}  // namespace
