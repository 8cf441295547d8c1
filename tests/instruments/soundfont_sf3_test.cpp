// Compressed (SF3) SoundFonts: Ogg Vorbis samples decoded when an
// instrument is built, played like the same bank uncompressed, through the
// engine and through the real program; broken streams are reported and
// play as silence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <unistd.h>

#include "core/play_state.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/sf2_writer.h"
#include "tests/support/synth_signal.h"
#include "tests/support/vorbis_writer.h"
#include "tools/smf_writer.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::SongBuilder;
using testing_support::sine_frames;
using testing_support::vorbis_encode;

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 44100;

// Preset 0: one zone over every key, the 441 Hz sine looped over its 100
// cycles, compressed or not.
sf2w::Bank sine_bank(bool compressed) {
  sf2w::Bank b;
  // 10000 frames at 100 per cycle are 100 whole cycles, and 44100 / 100 gives 441 Hz. Looping over
  // whole cycles leaves no jump at the seam that would disturb the pitch measurement.
  const std::vector<int16_t> sine = sine_frames(10000, 100);
  const int s = compressed ? b.add_compressed_sample("sine", vorbis_encode(sine, kRate), kRate, 69, 0, 10000)
                           : b.add_sample("sine", sine, kRate, 69, 0, 0, 10000);
  // The sample index comes last because the SoundFont format ends a zone's generators with it.
  const int inst = b.add_instrument("i", {{{sf2w::kSampleModes, 1}, {sf2w::kSampleId, static_cast<int16_t>(s)}}});
  b.add_preset("p", 0, 0, {{{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
  return b;
}

// Holds one open bank and one instrument at a time. open() builds the instrument, play() puts it
// into program 0 and renders a note, and TearDown frees it. file_ is a member so that the bytes
// given to sf_configure_memory outlive open().
class CompressedSoundFont : public ::testing::Test {
 protected:
  void SetUp() override { sf_close_all(instrument_banks); }
  void TearDown() override {
    // The slot holds the same pointer as instrument_; clearing it first keeps the bank from
    // pointing at a freed instrument.
    instrument_banks.tonebank[0]->slots[0].loaded_instrument = nullptr;
    free_instrument(instrument_banks, instrument_);
    // TearDown can run twice in one test, once by hand and once by GoogleTest, so the freed
    // pointer must not stay behind.
    instrument_ = nullptr;
    sf_close_all(instrument_banks);
  }
  // Returns null when preset 0 isn't found, so callers check the result before they call play().
  Instrument* open(const sf2w::Bank& b) {
    file_ = b.write();
    sf_configure_memory(instrument_banks, "bank.sf3", file_.data(), static_cast<long>(file_.size()), -1, -1, -1, -1);
    sf_open_all(instrument_banks);
    instrument_ = sf_find_instrument(instrument_banks, 0, 0, 0, -1);
    return instrument_;
  }
  std::vector<int32_t> play() {
    instrument_banks.tonebank[0]->slots[0].loaded_instrument = instrument_;
    // out_ keeps what an earlier play() captured; without clearing, the part cut out below would
    // come from the first render.
    out_.values.clear();
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.note(10, kRate, 0, 69, 100);
    MidiEventList* list = song.build(kRate);
    resume_position = 0;
    play_events(synth_engine, list, list->samples);
    std::vector<int32_t> left = out_.side(0);
    // Keeps the half second from 0.25 s to 0.75 s, frames 11025 to 33075, away from the note's
    // start and its end.
    return std::vector<int32_t>(left.begin() + kRate / 4, left.begin() + kRate * 3 / 4);
  }
  // x must not be empty, as 0 / 0 would give NaN.
  static double rms(const std::vector<int32_t>& x) {
    double s = 0;
    for (int32_t v : x) s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(x.size()));
  }
  CaptureCtl ctl_{0};
  CapturePlayMode out_{kRate};
  EngineEnvironment env_;
  std::vector<uint8_t> file_;
  Instrument* instrument_ = nullptr;
};

TEST_F(CompressedSoundFont, PlaysAtThePitchAndLevelOfTheSameBankUncompressed) {
  ASSERT_NE(open(sine_bank(false)), nullptr);
  const double plain = rms(play());
  // The first bank is fully closed before the second is opened, since open() overwrites both file_
  // and instrument_.
  TearDown();
  SetUp();
  ASSERT_NE(open(sine_bank(true)), nullptr);
  const Sample& s = instrument_->sample_list[0];
  // Lengths and loop ends have 12 fractional bits; the shift leaves whole frames.
  EXPECT_EQ(s.length >> 12, 10000);  // decoded to its own length
  EXPECT_EQ(s.loop_to >> 12, 10000);
  EXPECT_TRUE(s.flags & SAMPLE_LOOP);
  const std::vector<int32_t> sound = play();
  EXPECT_NEAR(cents(measured_frequency(sound, kRate), 441.0), 0.0, 2.0);
  // Level difference in decibels. Vorbis is lossy, so the two can't match exactly; 0.5 dB is about
  // 6 percent in amplitude.
  EXPECT_NEAR(20.0 * std::log10(rms(sound) / plain), 0.0, 0.5);
}

TEST_F(CompressedSoundFont, ABrokenStreamIsReportedAndSilent) {
  CaptureCtl ctl{VERB_NORMAL};
  sf2w::Bank b = sine_bank(true);
  // Overwrites the stream in place with 0, 7, 14 and so on, which is no Ogg data. Its length stays
  // the same, so the positions in the sample header still fit.
  for (size_t i = 0; i < b.compressed.size(); i++) b.compressed[i] = static_cast<uint8_t>(i * 7);
  // The instrument must still be built; just its sound is lost, and the level below is exactly 0.
  ASSERT_NE(open(b), nullptr);
  EXPECT_TRUE(ctl.contains("cannot be decoded")) << ctl.all();
  EXPECT_EQ(rms(play()), 0.0);
}

TEST_F(CompressedSoundFont, TheProgramRendersAnSf3File) {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || !fs::is_regular_file(fs::path(bin) / "apps" / "zanthorp"))
    GTEST_SKIP() << "the program is not built (ZANTHORP_BIN_DIR unset)";
  // The process id in the name keeps test runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("zanthorp_sf3_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<uint8_t> bank = sine_bank(true).write();
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // program reads the file.
  std::ofstream(dir / "bank.sf3", std::ios::binary)
      .write(reinterpret_cast<const char*>(bank.data()), static_cast<std::streamsize>(bank.size()));
  std::ofstream(dir / "bank.cfg") << "soundfont " << (dir / "bank.sf3").string() << "\n";
  smfw::Song song;
  song.tracks.emplace_back().note(0, 960, 0, 69, 100);
  ASSERT_TRUE(song.write((dir / "song.mid").string()));
  const std::string cmd = "'" + (fs::path(bin) / "apps" / "zanthorp").string() + "' -c '" + (dir / "bank.cfg").string() +
                          "' -s 44100 -OwM -o '" + (dir / "out.wav").string() + "' '" + (dir / "song.mid").string() +
                          "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "out.wav", std::ios::binary);
  std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The WAV is in memory by now, so the directory can go before the checks that might end the
  // test.
  fs::remove_all(dir);
  // Asks for more than the header and half a second of mono 16-bit sound, 44 + 44100 bytes; the
  // loop below reads up to byte 30914.
  ASSERT_GT(wav.size(), 44u + 2u * kRate / 2);
  // Mono 16-bit after the 44-byte header: a quarter second from 0.1 s.
  std::vector<int32_t> x;
  // Starts at byte 44 + 8820 and takes two bytes per sample, 11025 samples in all.
  for (size_t i = 44 + 2 * kRate / 10; i + 1 < 44 + 2 * (kRate / 10 + kRate / 4); i += 2)
    x.push_back(static_cast<int16_t>(wav[i] | (wav[i + 1] << 8)));
  EXPECT_NEAR(cents(measured_frequency(x, kRate), 441.0), 0.0, 3.0);
  EXPECT_GT(rms(x), 300.0);
}

}  // namespace
