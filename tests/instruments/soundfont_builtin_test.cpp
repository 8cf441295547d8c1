// The built-in General MIDI bank that tools/make_soundfont writes beside the
// program: small, never silent for any program or GM drum note, clean loops
// and envelopes; and the order in which a bank is chosen without any
// configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "player/sf_setup.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "streams/url.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::SongBuilder;

namespace {

constexpr int32_t kRate = 44100;

// Returns an empty string when the variable is unset or empty or the bank isn't a regular file;
// SetUp turns that into a skipped test instead of a failure.
std::string builtin_bank() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return "";
  const fs::path p = fs::path(bin) / "apps" / kBuiltinSoundFontName;
  return fs::is_regular_file(p) ? p.string() : "";
}

class BuiltinBank : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = builtin_bank();
    if (path_.empty()) GTEST_SKIP() << "the built-in bank is not built (ZANTHORP_BIN_DIR unset or no apps/"
                                    << kBuiltinSoundFontName << ")";
    url_register_builtin_kinds();
    sf_close_all(instrument_banks);
    sf_configure(instrument_banks, path_.c_str(), -1, -1, -1, -1);
    sf_open_all(instrument_banks);
  }
  // Runs after a skipped SetUp too, when no font has been opened by it.
  void TearDown() override { sf_close_all(instrument_banks); }
  // Plays one note of an instrument put into program 0 (or drum note) and
  // returns the rendered left side.
  std::vector<int32_t> play(Instrument* ip, bool drum, int note) {
    // The slot only borrows the instrument: it is cleared again after playing, and the caller
    // still has to free it. A drum needs drumset[0] to exist already, so look the drum up first.
    ToneBankElement& slot = drum ? instrument_banks.drumset[0]->slots[note] : instrument_banks.tonebank[0]->slots[0];
    slot.loaded_instrument = ip;
    // out_ is shared by all the notes of a test, so without this the samples of earlier notes
    // would come first and be measured instead.
    out_.values.clear();
    SongBuilder song;
    const uint8_t ch = drum ? 9 : 0;
    if (!drum) song.add(0, ME_PROGRAM, 0, 0);
    song.note(10, 10 + 22050, ch, static_cast<uint8_t>(note), 100);
    MidiEventList* list = song.build(44100);
    // The position is global state; zero makes the song play from its beginning.
    resume_position = 0;
    play_events(synth_engine, list, list->samples);
    slot.loaded_instrument = nullptr;
    return out_.side(0);
  }
  std::string path_;
  CaptureCtl ctl_{0};
  CapturePlayMode out_{kRate};
  EngineEnvironment env_;
};

// Squares are summed as double because they overflow 32 bits early: 50000 squared is already
// 2.5e9. An empty recording counts as silence rather than dividing by zero.
double rms(const std::vector<int32_t>& x) {
  double s = 0;
  for (int32_t v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

TEST_F(BuiltinBank, IsSmallerThanTwoMegabytes) { EXPECT_LT(fs::file_size(path_), 2u << 20); }

TEST_F(BuiltinBank, EveryProgramSoundsOverTheWholeKeyboardWithCleanLoopsAndEnvelopes) {
  // Bit 9 alone makes channel 9 the only drum channel, matching the channels that play() uses: 0
  // for programs, 9 for drums.
  drumchannels = default_drumchannels = 1u << 9;
  for (int program = 0; program < 128; program++) {
    Instrument* ip = sf_find_instrument(instrument_banks, 0, 0, program, -1);
    ASSERT_NE(ip, nullptr) << program << ctl_.all();
    // Every third key from 21 to 108, the range of a piano, must fall inside at least one sample's
    // frequency limits, both ends included.
    for (int key = 21; key <= 108; key += 3) {
      bool covered = false;
      for (int i = 0; i < ip->sample_count; i++)
        covered |= ip->sample_list[i].key_low_freq <= freq_table[key] && freq_table[key] <= ip->sample_list[i].key_high_freq;
      EXPECT_TRUE(covered) << "program " << program << " key " << key;
    }
    for (int i = 0; i < ip->sample_count; i++) {
      const Sample& s = ip->sample_list[i];
      if (!(s.flags & SAMPLE_LOOP)) continue;
      // Drops the 12 fraction bits to get frame indexes into pcm. Samples without a loop have been
      // passed over above, so only looped ones must have an envelope.
      const int32_t from = s.loop_from >> 12, to = s.loop_to >> 12;
      // A seamless loop: the frame after the loop is the loop's first frame.
      EXPECT_LE(std::abs(s.pcm[to] - s.pcm[from]), 2) << "program " << program;
      ASSERT_TRUE(s.flags & SAMPLE_ENVELOPE) << program;
      // Releases no faster than 20 ms: notes end without a click.
      const double frames_to_silence = (255.0 * (1 << 22)) / s.env_rate[3] * (kRate / 1000);
      EXPECT_GT(frames_to_silence, 0.02 * kRate) << "program " << program;
    }
    const std::vector<int32_t> sound = play(ip, false, 60);
    // Measures the first 22050 samples, half a second of middle C; the recording must be at least
    // that long for the iterator range to be valid.
    EXPECT_GT(rms(std::vector<int32_t>(sound.begin(), sound.begin() + 22050)), 200.0) << "program " << program;
    free_instrument(instrument_banks, ip);
  }
}

TEST_F(BuiltinBank, EveryGeneralMidiDrumNoteSounds) {
  drumchannels = default_drumchannels = 1u << 9;
  for (int note = 35; note <= 81; note++) {
    Instrument* ip = sf_find_instrument(instrument_banks, 0, 128, 0, note);
    ASSERT_NE(ip, nullptr) << note;
    const std::vector<int32_t> sound = play(ip, true, note);
    // A window of 4410 samples, a tenth of a second, suits short hits: silence after the hit would
    // pull the average of a longer one down.
    EXPECT_GT(rms(std::vector<int32_t>(sound.begin(), sound.begin() + 4410)), 200.0) << "drum note " << note;
    free_instrument(instrument_banks, ip);
  }
}

TEST(FallbackSoundFont, SystemBanksComeBeforeTheBuiltInBank) {
  const fs::path root = fs::temp_directory_path() / "zanthorp_fallback_test";
  // The steps build on each other: files are added and not removed, and each new bank has to win
  // over those already there. Leftovers of an interrupted run would upset that, so the directory
  // is cleared first.
  fs::remove_all(root);
  const fs::path sounds = root / "sf2", fonts = root / "soundfonts", program = root / "bin";
  for (const fs::path& d : {sounds, fonts, program}) fs::create_directories(d);
  // One byte is enough, as the search goes by place and name and doesn't need a valid bank.
  auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  const std::vector<std::string> dirs = {sounds.string(), fonts.string()};
  EXPECT_EQ(find_fallback_soundfont(dirs, program.string()), "");
  // Installed: <prefix>/bin beside <prefix>/share/zanthorp.
  fs::create_directories(root / "share" / "zanthorp");
  touch(root / "share" / "zanthorp" / kBuiltinSoundFontName);
  EXPECT_EQ(find_fallback_soundfont(dirs, program.string()),
            (root / "share" / "zanthorp" / kBuiltinSoundFontName).string());
  // A build tree: beside the program, first.
  touch(program / kBuiltinSoundFontName);
  EXPECT_EQ(find_fallback_soundfont(dirs, program.string()), (program / kBuiltinSoundFontName).string());
  touch(fonts / "b.sf2");
  touch(fonts / "notes.txt");
  // The listed directories win over the program's own, and notes.txt shows that other file types
  // are passed over.
  EXPECT_EQ(find_fallback_soundfont(dirs, program.string()), (fonts / "b.sf2").string());
  // Compressed banks are found as plain ones are, in name order with them.
  touch(fonts / "a.SF3");
  EXPECT_EQ(find_fallback_soundfont(dirs, program.string()), (fonts / "a.SF3").string());
  touch(sounds / "Other.SF2");
  // Directory order outranks name order: Other.SF2 wins over a.SF3 because its directory is listed
  // first. The extension matches in either case.
  EXPECT_EQ(find_fallback_soundfont(dirs, program.string()), (sounds / "Other.SF2").string());
  touch(sounds / "default-GM.sf2");
  // A plain byte comparison would keep Other.SF2, as capital O sorts before small d, so
  // default-GM.sf2 has to win by another rule.
  EXPECT_EQ(find_fallback_soundfont(dirs, program.string()), (sounds / "default-GM.sf2").string());
  fs::remove_all(root);
}

}  // namespace
