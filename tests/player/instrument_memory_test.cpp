// SoundFont sample memory through whole songs: samples played in place from
// the mapped file sound exactly as copies do, one sample used by several
// presets is loaded once, -U frees what the next song does not use, the -M
// limit frees the least recently used, and a font cut short after opening is
// read instead of mapped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "player/play_driver.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/program_render.h"
#include "tests/support/sf2_writer.h"
#include "tools/smf_writer.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::sine_frames;

namespace {

namespace fs = std::filesystem;

constexpr int kTones = 8;            // presets 0..7, each its own sample
constexpr int kSharedA = 8;          // presets 8 and 9 play sample 0
constexpr int kSharedB = 9;
constexpr int kCut = 10;             // sample 1 cut short by an end offset: not zero-guarded
// Base length. Tone p has kFrames + 100 * p frames, so tone 0 has 20000 and tone 7 has 20700; the
// byte counts and limits in the tests are worked out from this.
constexpr int kFrames = 20000;

// A bank whose samples differ (frequency and length), looped.
sf2w::Bank memory_bank() {
  sf2w::Bank b;
  b.name = "memory test";
  for (int p = 0; p < kTones; p++) {
    const int frames = kFrames + 100 * p;
    const int s = b.add_sample("tone" + std::to_string(p), sine_frames(frames, 200 + 37 * p, 12000), 44100, 69, 0, 0,
                               static_cast<uint32_t>(frames));
    const int i = b.add_instrument("tone" + std::to_string(p), {{{sf2w::kSampleModes, 1}, {sf2w::kSampleId, static_cast<int16_t>(s)}}});
    b.add_preset("tone" + std::to_string(p), 0, p, {{{sf2w::kInstrument, static_cast<int16_t>(i)}}});
  }
  // The sample ids 0 and 1 written out from here on are those of tone0 and tone1, so the loop
  // above must add its samples first and in this order.
  const int a = b.add_instrument("sharedA", {{{sf2w::kSampleModes, 1}, {sf2w::kSampleId, 0}}});
  const int c = b.add_instrument("sharedB", {{{sf2w::kAttenuation, 30}, {sf2w::kSampleModes, 1}, {sf2w::kSampleId, 0}}});
  b.add_preset("sharedA", 0, kSharedA, {{{sf2w::kInstrument, static_cast<int16_t>(a)}}});
  b.add_preset("sharedB", 0, kSharedB, {{{sf2w::kInstrument, static_cast<int16_t>(c)}}});
  // Sample 1 has 20100 frames, so an end offset of -300 leaves 19800. What follows the new end is
  // more of the tone, not silence.
  const int cut = b.add_instrument("cut", {{{sf2w::kEndOffset, -300}, {sf2w::kSampleId, 1}}});
  b.add_preset("cut", 0, kCut, {{{sf2w::kInstrument, static_cast<int16_t>(cut)}}});
  return b;
}

// Files of this process only: several test runs share the temporary folder.
std::string temp_path(const std::string& name) {
  return (fs::temp_directory_path() / ("zt_imem_" + std::to_string(getpid()) + "_" + name)).string();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// opened as soon as this returns.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

// One note per program, one after the other, on channel 0.
std::string write_song(const std::string& name, const std::vector<int>& programs) {
  smfw::Song song;
  song.division = 480;
  smfw::Track& t = song.add_track();
  uint32_t tick = 0;
  for (int p : programs) {
    t.program(tick, 0, p);
    // The note starts on the same tick as its program change, which is written first. The next one
    // starts 240 ticks later, just as this one ends.
    t.note(tick, 240, 0, 60 + (p % 12), 100);
    tick += 240;
  }
  // Leaves 480 ticks after the last note ends, so its release is part of the song.
  t.end_at(tick + 480);
  const std::string path = temp_path(name);
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(song.write(path));
  return path;
}

// Each test starts with a fresh font file opened with mapping on. The instrument banks are global,
// so a test that needs copies or clean counters calls stop() and then start() again, and TearDown
// leaves nothing loaded for the next test.
class InstrumentMemory : public testing::Test {
 protected:
  void SetUp() override {
    font_ = temp_path("bank.sf2");
    write_file(font_, memory_bank().write());
    start(true);
  }
  void TearDown() override {
    stop();
    for (const std::string& p : files_) std::remove(p.c_str());
    std::remove(font_.c_str());
  }
  // Clears settings and banks before configuring the font, so it also works when something else in
  // the process left them filled. The mapping choice is made before the fonts are opened. Settings
  // a test changes must be set after this call, since it resets them.
  void start(bool mapped) {
    reset_settings();
    release_instrument_banks(instrument_banks);
    sf_close_all(instrument_banks);
    init_player();
    sf_set_mapping(instrument_banks, mapped);
    sf_configure(instrument_banks, font_.c_str(), 0, -1, -1, -1);
    sf_open_all(instrument_banks);
  }
  void stop() {
    // Instruments go before the fonts are closed, because a mapped instrument's samples point into
    // the open file.
    release_instrument_banks(instrument_banks);
    sf_close_all(instrument_banks);
    sf_set_mapping(instrument_banks, true);
    reset_settings();
  }
  // Plays a song of these programs; the frames the output received.
  std::vector<int32_t> play(const std::vector<int>& programs) {
    // Each call adds one entry to files_, so the count gives every song of a test its own name.
    const std::string song = write_song("song" + std::to_string(files_.size()) + ".mid", programs);
    files_.push_back(song);
    CapturePlayMode out;
    EXPECT_EQ(play_song(song.c_str()), CMD_SONG_END);
    return out.values;
  }
  // A slot can hold a mark in place of an instrument, and that must not be dereferenced, so a
  // non-null pointer alone is not enough. Looks in bank 0 only, where memory_bank() puts all its
  // presets.
  static bool loaded(int program) {
    Instrument* ip = instrument_banks.tonebank[0]->slots[program].loaded_instrument;
    return ip != nullptr && !is_load_mark(ip);
  }

  std::string font_;
  // Paths that TearDown deletes. Results of the deletion are ignored, so a path may be listed
  // before its file exists.
  std::vector<std::string> files_;
};

TEST_F(InstrumentMemory, MappedSamplesPlayExactlyAsCopies) {
  CaptureCtl ctl;
  const std::vector<int> programs = {0, 3, kCut, kSharedB, 7};
  const std::vector<int32_t> mapped = play(programs);
  // The cut sample has its next frames in the file, not zeros: a copy.
  EXPECT_EQ(instrument_banks.sf_sample_stats.mapped_samples, 4u) << ctl.all();
  EXPECT_EQ(instrument_banks.sf_sample_stats.copies, 1u);
  // Only the cut sample is read: 19800 frames of two bytes are 39600 bytes, under the bound of
  // 40000. Reading any whole sample would reach or pass it.
  EXPECT_LT(instrument_banks.sf_sample_bytes_read, 2u * kFrames);
  // This and the next check keep the final comparison from passing on two empty or silent renders.
  ASSERT_GT(mapped.size(), 44100u);
  EXPECT_TRUE(std::any_of(mapped.begin(), mapped.end(), [](int32_t v) { return v != 0; }));
  stop();
  // The counters start again from zero here, so the counts below are those of the second render
  // alone.
  start(false);
  const std::vector<int32_t> copied = play(programs);
  EXPECT_EQ(instrument_banks.sf_sample_stats.mapped_samples, 0u);
  EXPECT_EQ(instrument_banks.sf_sample_stats.copies, 4u);  // presets 0 and sharedB hold one copy
  EXPECT_EQ(instrument_banks.sf_sample_stats.shared_uses, 1u);
  EXPECT_TRUE(mapped == copied) << "mapped and copied renders differ";
}

TEST_F(InstrumentMemory, OneSampleOfTwoPresetsIsLoadedOnce) {
  for (bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "copied");
    CaptureCtl ctl;
    stop();
    start(mapped);
    play({kSharedA, kSharedB});
    // Must stop the test on failure, as the next lines dereference both instruments.
    ASSERT_TRUE(loaded(kSharedA) && loaded(kSharedB));
    const Sample& a = instrument_banks.tonebank[0]->slots[kSharedA].loaded_instrument->sample_list[0];
    const Sample& b = instrument_banks.tonebank[0]->slots[kSharedB].loaded_instrument->sample_list[0];
    // The same address either way: one place in the mapped file, or one copy used by both.
    EXPECT_EQ(a.pcm, b.pcm);
    EXPECT_EQ(instrument_banks.sf_sample_stats.copies, mapped ? 0u : 1u);
    // Counts the reuse of a copy, so it stays 0 when both presets point into the mapping.
    EXPECT_EQ(instrument_banks.sf_sample_stats.shared_uses, mapped ? 0u : 1u);
    const LoadedInstrumentStats st = loaded_instrument_stats(instrument_banks);
    EXPECT_EQ(st.instruments, 2);
    // (20000 + 2) * 2 = 40004 bytes: two frames more than the sample, two bytes each, counted once
    // although two instruments use it.
    EXPECT_EQ(st.sample_bytes, (kFrames + 2u) * 2u);
    // The copy outlives the first instrument that lets it go.
    release_instruments(instrument_banks);
    EXPECT_EQ(instrument_banks.sf_sample_stats.copied_bytes, 0u);
  }
}

TEST_F(InstrumentMemory, MinusUFreesWhatTheNextSongDoesNotUse) {
  // The first song loads 0, 1 and 2, the second needs 2 and 3. With -U only those two remain;
  // without it all four do.
  struct Case {
    bool free_unused;
    int instruments_after_second;
  } cases[] = {{true, 2}, {false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_unused ? "-U" : "without -U");
    CaptureCtl ctl;
    stop();
    start(false);
    free_instruments_afterwards = c.free_unused ? 1 : 0;
    play({0, 1, 2});
    // Three in both cases: -U does not free a song's instruments when it ends, but when the next
    // song turns out not to need them.
    EXPECT_EQ(loaded_instrument_stats(instrument_banks).instruments, 3);
    const uint64_t copied = instrument_banks.sf_sample_stats.copied_bytes;
    play({2, 3});
    EXPECT_EQ(loaded_instrument_stats(instrument_banks).instruments, c.instruments_after_second);
    EXPECT_TRUE(loaded(2) && loaded(3));
    EXPECT_EQ(loaded(0), !c.free_unused);
    // Program 2 was kept, not loaded again.
    if (c.free_unused) {
      // Samples 0, 1 and 2 hold 60300 frames, samples 2 and 3 hold 40500, so the total must fall.
      EXPECT_LT(instrument_banks.sf_sample_stats.copied_bytes, copied);
    }
  }
}

TEST_F(InstrumentMemory, TheMemoryLimitFreesTheLeastRecentlyUsed) {
  CaptureCtl ctl;
  stop();
  start(false);
  // Room for two of the samples (the largest two), not three.
  instrument_memory_limit = 2 * (kFrames + 100 * (kTones - 1) + 2) * 2;
  // Loaded instruments carry over from step to step. Playing 1 again in the fourth step makes 2
  // the oldest, so 3 then pushes out 2 and not 1; loading order alone would have freed 1.
  const struct {
    std::vector<int> programs;
    std::vector<int> kept;
  } steps[] = {
      {{0}, {0}}, {{1}, {0, 1}}, {{2}, {1, 2}}, {{1}, {1, 2}}, {{3}, {1, 3}}, {{4, 5}, {4, 5}},
  };
  for (const auto& s : steps) {
    play(s.programs);
    for (int p = 0; p < kTones; p++) {
      const bool want = std::find(s.kept.begin(), s.kept.end(), p) != s.kept.end();
      EXPECT_EQ(loaded(p), want) << "program " << p << " after song of program " << s.programs[0];
    }
    EXPECT_LE(loaded_instrument_stats(instrument_banks).sample_bytes, static_cast<uint64_t>(instrument_memory_limit));
  }
}

TEST_F(InstrumentMemory, AFontCutShortAfterOpeningIsReadNotMapped) {
  CaptureCtl ctl;
  const auto size = fs::file_size(font_);
  // The tables stay (they are read at start); the last samples go.
  fs::resize_file(font_, size - 4 * kFrames);
  play({0, kTones - 1});
  // Program 0 is not mapped either, though its data is intact: the changed size rules out mapping
  // for the whole file.
  EXPECT_EQ(instrument_banks.sf_sample_stats.mapped_samples, 0u);
  EXPECT_TRUE(ctl.contains("changed size")) << ctl.all();
  EXPECT_TRUE(ctl.contains("cut short")) << ctl.all();
  // Missing sample data does not stop an instrument from loading, and play() has checked that the
  // song still ran to its end.
  EXPECT_TRUE(loaded(0) && loaded(kTones - 1));
}

TEST_F(InstrumentMemory, TheProgramRendersTheSameWithAndWithoutMapping) {
  const std::string bin = testing_support::zanthorp_program();
  if (bin.empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset)";
  const std::string cfg = temp_path("bank.cfg");
  files_.push_back(cfg);
  std::ofstream(cfg) << "soundfont " << font_ << "\n";
  const std::string song = write_song("cli.mid", {0, kCut, kSharedA, kSharedB, 5, 6});
  files_.push_back(song);
  std::string out[2];
  for (int mapped = 0; mapped < 2; mapped++) {
    out[mapped] = temp_path(mapped ? "mapped.wav" : "copied.wav");
    files_.push_back(out[mapped]);
    // Stands before the quoted program name so that the shell takes it as a variable for that one
    // run. The fixture's own mapping setting does not reach the child process.
    const std::string env = mapped ? "" : "ZANTHORP_SF_MAP=0 ";
    ASSERT_EQ(testing_support::run_command(env + "'" + bin + "' -c '" + cfg + "' -Ow -o '" + out[mapped] + "' '" +
                                           song + "' 2>/dev/null"),
              0);
  }
  std::ifstream a(out[0], std::ios::binary), b(out[1], std::ios::binary);
  // The extra parentheses keep the compiler from reading this as a function declaration.
  const std::string da((std::istreambuf_iterator<char>(a)), {}), db((std::istreambuf_iterator<char>(b)), {});
  EXPECT_GT(da.size(), 100000u);
  // EXPECT_TRUE prints only the short message on failure, where EXPECT_EQ would dump the audio
  // bytes.
  EXPECT_TRUE(da == db) << "the renders differ";
}

TEST_F(InstrumentMemory, TheProgramUnloadsWithMinusUAndTheLimit) {
  const std::string bin = testing_support::zanthorp_program();
  if (bin.empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset)";
  const std::string cfg = temp_path("unload.cfg");
  files_.push_back(cfg);
  std::ofstream(cfg) << "soundfont " << font_ << "\n";
  // Only program 2 is shared between neighbouring songs, so a and b differ in what they leave
  // unused and c reuses nothing.
  const std::string a = write_song("a.mid", {0, 1, 2}), b = write_song("b.mid", {2, 3}),
                    c = write_song("c.mid", {4});
  files_.insert(files_.end(), {a, b, c});
  const std::string log = temp_path("unload.log");
  files_.push_back(log);
  const struct {
    const char* options;
    const char* expected;  // the unload messages, in order, joined by "|"
  } cases[] = {
      {"-U", "2 instruments unloaded|2 instruments unloaded|"},  // b frees 0, 1; c frees 2, 3
      {"", ""},
      // Room for two samples: b frees 0 before it loads 3, and 1 after it
      // played; c frees one of b's after it played.
      {"-M 90k", "1 instruments unloaded|1 instruments unloaded|1 instruments unloaded|"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.options);
    // The log is truncated for every case, so no messages carry over. The 2>&1 comes after the
    // redirection to the log, which sends both streams there.
    ASSERT_EQ(testing_support::run_command("'" + bin + "' -c '" + cfg + "' -itvv " + k.options + " -Ow -o /dev/null '" +
                                           a + "' '" + b + "' '" + c + "' >'" + log + "' 2>&1"),
              0);
    std::ifstream in(log);
    std::string line, got;
    while (std::getline(in, line))
      if (line.find("instruments unloaded") != std::string::npos) got += line + "|";
    // Whole lines are compared, so count, order and wording must all match. The case without
    // options expects an empty string, that is, no unload message at all.
    EXPECT_EQ(got, k.expected);
  }
}

}  // namespace
