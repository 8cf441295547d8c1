// SoundFont instruments through the whole engine, judged by measurement:
// pitch at the root key, which samples velocity and key ranges choose, and
// the level that initial attenuation gives.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/sf2_writer.h"
#include "tests/support/synth_signal.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::SongBuilder;
using testing_support::sine_frames;

namespace {

constexpr int32_t kRate = 44100;
constexpr int32_t kNoteFrames = 22050;

class SoundFontPlay : public ::testing::Test {
 protected:
  void SetUp() override { sf_close_all(instrument_banks); }
  void TearDown() override {
    instrument_banks.tonebank[0]->slots[0].loaded_instrument = nullptr;
    free_instrument(instrument_banks, instrument_);
    sf_close_all(instrument_banks);
  }
  // Opens the bank and puts its preset 0 into program 0.
  void install(const sf2w::Bank& b) {
    file_ = b.write();
    sf_configure_memory(instrument_banks, "play.sf2", file_.data(), static_cast<long>(file_.size()), -1, -1, -1, -1);
    sf_open_all(instrument_banks);
    instrument_ = sf_find_instrument(instrument_banks, 0, 0, 0, -1);
    ASSERT_NE(instrument_, nullptr);
    instrument_banks.tonebank[0]->slots[0].loaded_instrument = instrument_;
  }
  // Plays one note and returns the left side of the steady middle part.
  std::vector<int32_t> play(int note, int velocity) {
    out_.values.clear();
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.note(10, 10 + kNoteFrames, 0, static_cast<uint8_t>(note), static_cast<uint8_t>(velocity));
    MidiEventList* list = song.build(kNoteFrames + 4410);
    resume_position = 0;
    play_events(synth_engine, list, list->samples);
    std::vector<int32_t> left = out_.side(0);
    return std::vector<int32_t>(left.begin() + 4410, left.begin() + 4410 + 8820);
  }
  static double rms(const std::vector<int32_t>& x) {
    double s = 0;
    for (int32_t v : x) s += static_cast<double>(v) * v;
    return std::sqrt(s / static_cast<double>(x.size()));
  }
  // A bank whose preset 0 has one zone per (key range, velocity range), each
  // a looped sine of its own period (frames per cycle at 44100 Hz).
  struct Layer {
    int key_lo, key_hi, vel_lo, vel_hi, period, attenuation;
  };
  static sf2w::Bank layered(const std::vector<Layer>& layers) {
    sf2w::Bank b;
    std::vector<sf2w::Zone> zones;
    for (const Layer& l : layers) {
      const int frames = l.period * 100;
      const int s = b.add_sample("s", sine_frames(frames, 100), kRate, 69, 0, 0, static_cast<uint32_t>(frames));
      sf2w::Zone z{sf2w::range(sf2w::kKeyRange, l.key_lo, l.key_hi), sf2w::range(sf2w::kVelRange, l.vel_lo, l.vel_hi)};
      if (l.attenuation) z.push_back({sf2w::kAttenuation, static_cast<int16_t>(l.attenuation)});
      z.push_back({sf2w::kVolAttack, -12000});
      z.push_back({sf2w::kSampleModes, 1});
      z.push_back({sf2w::kSampleId, static_cast<int16_t>(s)});
      zones.push_back(z);
    }
    const int inst = b.add_instrument("i", zones);
    b.add_preset("p", 0, 0, {{{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
    return b;
  }

  CaptureCtl ctl_{0};
  CapturePlayMode out_{kRate};
  EngineEnvironment env_;
  std::vector<uint8_t> file_;
  Instrument* instrument_ = nullptr;
};

TEST_F(SoundFontPlay, TheRootKeyPlaysAtTheSamplesOwnPitch) {
  // 100 frames per cycle at 44100 Hz: 441 Hz, recorded as key 69.
  install(layered({{0, 127, 0, 127, 100, 0}}));
  const double f = measured_frequency(play(69, 100), kRate);
  EXPECT_NEAR(cents(f, 441.0), 0.0, 1.0) << f;
  // An octave up plays twice as fast.
  EXPECT_NEAR(cents(measured_frequency(play(81, 100), kRate), 882.0), 0.0, 1.0);
}

TEST_F(SoundFontPlay, PitchCorrectionOfTheHeaderIsApplied) {
  sf2w::Bank b = layered({{0, 127, 0, 127, 100, 0}});
  b.samples[0].correction = -50;  // recorded 50 cents sharp of key 69
  install(b);
  EXPECT_NEAR(cents(measured_frequency(play(69, 100), kRate), 441.0), -50.0, 1.0);
}

TEST_F(SoundFontPlay, VelocityAndKeyRangesChooseTheirSamples) {
  install(layered({{0, 59, 0, 63, 100, 0}, {0, 59, 64, 127, 50, 0}, {60, 127, 0, 127, 200, 0}}));
  const struct {
    int note, velocity;
    double hz;
  } cases[] = {{57, 40, 441.0 * std::pow(2.0, -12 / 12.0)},
               {57, 100, 882.0 * std::pow(2.0, -12 / 12.0)},
               {64, 40, 220.5 * std::pow(2.0, -5 / 12.0)},
               {64, 120, 220.5 * std::pow(2.0, -5 / 12.0)}};
  for (const auto& c : cases) {
    const double f = measured_frequency(play(c.note, c.velocity), kRate);
    EXPECT_NEAR(cents(f, c.hz), 0.0, 2.0) << c.note << "/" << c.velocity << ": " << f;
  }
}

TEST_F(SoundFontPlay, SixDecibelsOfAttenuationHalveTheAmplitude) {
  install(layered({{0, 127, 0, 63, 100, 0}, {0, 127, 64, 127, 100, 60}}));
  // Both velocities lie in their own layer; compare each with the same
  // velocity on an unattenuated copy to leave the velocity curve out.
  const double loud = rms(play(69, 100));
  instrument_banks.tonebank[0]->slots[0].loaded_instrument = nullptr;
  free_instrument(instrument_banks, instrument_);
  sf_close_all(instrument_banks);
  install(layered({{0, 127, 0, 127, 100, 0}}));
  const double reference = rms(play(69, 100));
  ASSERT_GT(reference, 0);
  EXPECT_NEAR(loud / reference, 0.5, 0.01);
}

}  // namespace
