// Faults a listener hears, each judged on the rendered sound: the end of a
// release, the effects' tail at the end of a song, steals and cuts, the
// controller reset, key shift, the reverb send at level 0, the level against
// -A and the limiter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/reverb.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::give_envelope;
using testing_support::make_looping_sine;
using testing_support::SongBuilder;

namespace {

constexpr int32_t kRate = 44100;
constexpr double kFullScale = 268435456.0;  // 2^28: the mix value of full scale

double dbfs(double magnitude) { return 20.0 * std::log10(std::max(magnitude, 1e-3) / kFullScale); }

int32_t window_peak(const std::vector<int32_t>& x, size_t from, size_t to) {
  int32_t p = 0;
  for (size_t i = from; i < to && i < x.size(); i++) p = std::max(p, std::abs(x[i]));
  return p;
}

int64_t last_sound(const std::vector<int32_t>& x) {
  for (size_t i = x.size(); i-- > 0;)
    if (x[i] != 0) return static_cast<int64_t>(i);
  return -1;
}

// Energy of x[from, from + n) above `hz`, Hann-windowed, in dB of full scale
// (a full-scale sine over the window reads 0 dB).
double energy_above_db(const std::vector<int32_t>& x, size_t from, size_t n, double hz) {
  std::vector<double> w(n);
  double wsum = 0;
  for (size_t i = 0; i < n; i++) {
    const double h = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
    w[i] = (from + i < x.size() ? x[from + i] : 0) * h;
    wsum += h;
  }
  double e = 0;
  for (size_t k = static_cast<size_t>(hz * n / kRate); k < n / 2; k++) {
    std::complex<double> s = 0;
    const double a = -2 * M_PI * k / n;
    for (size_t i = 0; i < n; i++) s += w[i] * std::polar(1.0, a * i);
    e += std::norm(s);
  }
  const double ref = kFullScale * wsum / 2;
  return 10.0 * std::log10(std::max(e, 1e-30) / (ref * ref));
}

class CleanSound : public ::testing::Test {
 protected:
  void TearDown() override {
    do_reverb_flag = 0;
    opt_reverb_control = 0;
    amplification = 70;
    voices = 256;
    update_master_gain(synth_engine);
  }
  CaptureCtl messages{1};
  CapturePlayMode out{kRate};
  EngineEnvironment env;
  SongBuilder song;

  int play(int32_t end_time) {
    MidiEventList* list = song.build(end_time);
    return play_events(synth_engine, list, list->samples);
  }
  // A looping sine (440 Hz at note 69) with an envelope in program 0.
  void sine_with_envelope(int attack, int release) {
    OwnedSample& s = env.tone(0);
    make_looping_sine(s, kRate);
    give_envelope(s, attack, release);
    env.install();
  }
};

// ---- 1: the end of a release ----

struct ReleaseCase {
  int release_periods;
  int velocity;
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.release_periods << " periods at velocity " << c.velocity; }

class ReleaseEnd : public CleanSound, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseEnd, DecaysSmoothlyToBelowMinus90dBFSBeforeTheVoiceStops) {
  const ReleaseCase c = GetParam();
  sine_with_envelope(1, c.release_periods);
  song.add(0, ME_MAINVOLUME, 0, 127);
  song.note(0, 20000, 0, 69, static_cast<uint8_t>(c.velocity));
  play(30000);
  const std::vector<int32_t> left = out.side(0);
  const int64_t end = last_sound(left);
  ASSERT_GT(end, 20000);
  // The last outputs before the voice stops are below -90 dBFS ...
  EXPECT_LT(dbfs(window_peak(left, end - 4, end + 1)), -90.0) << "stopped at " << end;
  // ... and on the way there no step is larger than the held note's own.
  const std::vector<int32_t> held(left.begin() + 10000, left.begin() + 20000);
  const std::vector<int32_t> decay(left.begin() + 20000, left.begin() + end + 2);
  EXPECT_LE(largest_step(decay), largest_step(held) * 1.1 + 2);
  // Every 10 ms after the note-off is no louder than the 10 ms before it.
  int32_t previous = window_peak(left, 20000 - 441, 20000);
  for (int64_t at = 20000; at + 441 <= end; at += 441) {
    const int32_t p = window_peak(left, at, at + 441);
    EXPECT_LE(p, previous + previous / 50 + 2) << at;
    previous = p;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseEnd,
                         ::testing::Values(ReleaseCase{10, 127}, ReleaseCase{100, 127}, ReleaseCase{100, 20},
                                           ReleaseCase{2, 127}));

// ---- 2: the effects ring out at the end of the song ----

struct TailCase {
  const char* name;
  int plain_reverb;    // -r
  int reverb_control;  // -E r, with controller 91 at 127
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class SongEndTail : public CleanSound, public ::testing::WithParamInterface<TailCase> {};

TEST_P(SongEndTail, RingsOutAndStopsBelowWhatTheOutputCanShow) {
  const TailCase c = GetParam();
  do_reverb_flag = c.plain_reverb;
  opt_reverb_control = c.reverb_control;
  sine_with_envelope(1, 5);
  song.add(0, ME_REVERB_EFFECT, 0, 127);
  song.note(0, 4000, 0, 69);
  play(4000);  // the song ends as its last note dies: the early end
  const std::vector<int32_t> left = out.side(0);
  const int64_t end = last_sound(left);
  ASSERT_GT(end, 8000);
  // The reverb sounds on after the note (the note itself ends within 300
  // outputs of its release) and fades away by itself.
  EXPECT_GT(dbfs(window_peak(left, 6000, 7000)), -60.0);
  EXPECT_LT(dbfs(window_peak(left, end - 441, end + 1)), -110.0) << "stopped at " << end;
  // Its level falls from one 50 ms to the next; no sudden stop.
  int32_t previous = window_peak(left, 6000, 6000 + 2205);
  for (int64_t at = 6000 + 2205; at + 2205 <= end; at += 2205) {
    const int32_t p = window_peak(left, at, at + 2205);
    EXPECT_LE(p, previous + 64) << at;
    previous = p;
  }
  EXPECT_TRUE(reverb_settled(synth_engine.reverb) || dbfs(previous) < -120.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SongEndTail,
                         ::testing::Values(TailCase{"plain", 1, 0}, TailCase{"controlled", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- 3: steals fade over 5 ms, with or without a spare slot ----

class Steal : public CleanSound, public ::testing::WithParamInterface<int> {};

TEST_P(Steal, ALowNoteStolenGivesNoBurstAbove3kHz) {
  const int limit = GetParam();
  voices = limit;
  OwnedSample& s = env.tone(0);
  make_looping_sine(s, kRate);
  env.install();
  // The note to be stolen sounds alone on the left, the quietest of all;
  // every other note on the right, quiet enough for their sum to stay clear
  // of the limiter.
  song.add(0, ME_PAN, 0, 0);
  song.add(0, ME_PAN, 1, 127);
  song.add(0, ME_MAINVOLUME, 0, 127);
  song.add(0, ME_MAINVOLUME, 1, 3);
  song.note(0, 40000, 0, 36, 1);  // 65 Hz
  for (int i = 1; i < limit; i++) song.note(0, 40000, 1, static_cast<uint8_t>(40 + i % 80), 127);
  song.note(20000, 40000, 1, 100, 127);  // needs a slot: the 65 Hz note goes
  play(40000);
  EXPECT_TRUE(messages.contains("Notes lost totally: 1")) << messages.all();
  EXPECT_EQ(synth_engine.limiter.limited_frames, 0);
  const std::vector<int32_t> left = out.side(0);
  ASSERT_GT(window_peak(left, 10000, 20000), 0);
  EXPECT_EQ(window_peak(left, 20000 + kRate / 200, 30000), 0);
  // The 65 Hz sine itself has nothing above 3 kHz; the cut must add nothing
  // audible: measured against the note's own level.
  const double note = energy_above_db(left, 10000, 2048, 0.0);
  const double burst = energy_above_db(left, 20000 - 1024, 2048, 3000.0);
  EXPECT_LT(burst - note, -60.0) << "burst " << burst << " dBFS, note " << note << " dBFS";
}

INSTANTIATE_TEST_SUITE_P(Limits, Steal, ::testing::Values(1, 256));

TEST_F(CleanSound, ACutNoteFadesOverFiveMillisecondsAtEveryRate) {
  for (int32_t rate : {22050, 44100, 96000}) {
    SCOPED_TRACE(rate);
    CapturePlayMode at_rate{rate};
    OwnedSample& s = env.tone(0);
    make_looping_sine(s, rate);
    env.install();
    SongBuilder cut;
    cut.note(0, rate, 0, 69);
    cut.add(rate / 2, ME_ALL_SOUNDS_OFF, 0);
    MidiEventList* list = cut.build(rate);
    play_events(synth_engine, list, list->samples);
    const std::vector<int32_t> left = at_rate.side(0);
    const int64_t end = last_sound(left);
    EXPECT_NEAR(static_cast<double>(end - rate / 2), rate / 200.0, 2.0);
  }
}

// ---- 4: Reset All Controllers ----

TEST_F(CleanSound, ResetAllControllersReleasesWhatThePedalHeldAndCentresTheBend) {
  sine_with_envelope(1, 20);
  song.add(0, ME_PAN, 0, 0);
  song.add(0, ME_PAN, 1, 127);
  song.add(0, ME_SUSTAIN, 0, 127);
  song.note(0, 1000, 0, 60);  // held by the pedal
  song.add(0, ME_PITCHWHEEL, 1, 0, 96);  // channel 1: bent up a semitone (of two)
  song.note(0, 4 * kRate, 1, 69);
  song.add(kRate, ME_RESET_CONTROLLERS, 0);
  song.add(kRate, ME_RESET_CONTROLLERS, 1);
  play(4 * kRate);
  const std::vector<int32_t> left = out.side(0);
  const std::vector<int32_t> right = out.side(1);
  EXPECT_GT(dbfs(window_peak(left, kRate - 4410, kRate)), -30.0);
  EXPECT_EQ(window_peak(left, kRate + kRate / 10, 3 * kRate), 0);
  // The sounding note is back at 440 Hz.
  const std::vector<int32_t> before(right.begin() + kRate / 2, right.begin() + kRate - 100);
  const std::vector<int32_t> after(right.begin() + kRate + 1000, right.begin() + 3 * kRate);
  EXPECT_NEAR(cents(measured_frequency(before, kRate), 440.0), 100.0, 3.0);
  EXPECT_NEAR(cents(measured_frequency(after, kRate), 440.0), 0.0, 3.0);
}

// ---- 5: key shift never wraps ----

struct ShiftCase {
  int note;
  int shift;
  int sounds_as;  // the note whose pitch is heard
};
void PrintTo(const ShiftCase& c, std::ostream* os) {
  *os << "note " << c.note << " shifted " << c.shift << " sounds as " << c.sounds_as;
}

class KeyShift : public CleanSound, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(KeyShift, NotesOutsideTheKeyboardPlayAtTheNearestOctaveThatFits) {
  const ShiftCase c = GetParam();
  OwnedSample& s = env.tone(0);
  make_looping_sine(s, kRate);
  env.install();
  song.add(0, ME_KEYSHIFT, 0, static_cast<uint8_t>(64 + c.shift));
  song.note(10, 2 * kRate, 0, static_cast<uint8_t>(c.note));
  play(2 * kRate);
  std::vector<int32_t> left = out.side(0);
  left.assign(left.begin() + 1000, left.begin() + 2 * kRate - 100);
  const double hz = freq_table[c.sounds_as] / 1000.0;
  EXPECT_NEAR(cents(measured_frequency(left, kRate), hz), 0.0, 10.0)
      << "expected " << hz << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyShift,
                         ::testing::Values(ShiftCase{120, 12, 120}, ShiftCase{10, -12, 10}, ShiftCase{125, 5, 118},
                                           ShiftCase{60, 12, 72}, ShiftCase{3, -7, 8}));

// ---- 6: controller 91 at 0 is dry ----

class ReverbLevel : public CleanSound {
 protected:
  // Peak of what follows a short note, once the note itself has ended.
  int32_t tail_peak(int level) {
    opt_reverb_control = 1;
    out.values.clear();
    SongBuilder s;
    s.add(0, ME_REVERB_EFFECT, 0, static_cast<uint8_t>(level));
    s.note(0, 4000, 0, 69);
    s.add(30000, ME_MAINVOLUME, 0, 90);  // keeps the song going past the tail
    MidiEventList* list = s.build(30000);
    play_events(synth_engine, list, list->samples);
    const std::vector<int32_t> left = out.side(0);
    return window_peak(left, 6000, 30000);
  }
};

TEST_F(ReverbLevel, LevelZeroIsDryAndTheTailGrowsWithTheLevel) {
  sine_with_envelope(1, 5);
  const int32_t at0 = tail_peak(0);
  const int32_t at20 = tail_peak(20);
  const int32_t at127 = tail_peak(127);
  EXPECT_EQ(at0, 0);
  EXPECT_GT(at20, 0);
  EXPECT_GT(at127, at20 * 3);
}

// ---- 8: -A keeps its meaning; the limiter only acts on overload ----

TEST_F(CleanSound, TwiceTheAmplificationIsSixDecibelsLouderOnALoudPatch) {
  OwnedSample& s = env.tone(0);
  testing_support::make_steady(s, 2000);
  s.s.gain = 3.0;  // a loud patch
  env.install();
  std::vector<double> peaks;
  for (int a : {100, 200, 400}) {
    amplification = a;
    update_master_gain(synth_engine);
    out.values.clear();
    SongBuilder one;
    one.add(0, ME_MAINVOLUME, 0, 127);
    one.note(0, 10000, 0, 60);
    MidiEventList* list = one.build(10000);
    play_events(synth_engine, list, list->samples);
    peaks.push_back(window_peak(out.side(0), 2000, 9000));
  }
  EXPECT_NEAR(20 * std::log10(peaks[1] / peaks[0]), 6.02, 0.05);
  EXPECT_NEAR(20 * std::log10(peaks[2] / peaks[1]), 6.02, 0.05);
  EXPECT_EQ(synth_engine.limiter.limited_frames, 0);
}

TEST_F(CleanSound, AnOverloadIsLimitedBelowFullScaleWithoutAJump) {
  OwnedSample& s = env.tone(0);
  make_looping_sine(s, kRate);
  s.s.gain = 4.0;
  env.install();
  amplification = 800;
  update_master_gain(synth_engine);
  song.add(0, ME_MAINVOLUME, 0, 127);
  song.note(1000, 20000, 0, 69);
  play(20000);
  const std::vector<int32_t> left = out.side(0);
  EXPECT_GT(synth_engine.limiter.limited_frames, 0);
  EXPECT_LE(window_peak(left, 0, left.size()), kLimitLevel);
  // The sine still swings across most of the range: reduced, not clipped flat.
  EXPECT_GT(window_peak(left, 10000, 11000), kLimitLevel / 2);
}

TEST_F(CleanSound, OrdinaryLevelsPassTheLimiterUntouched) {
  sine_with_envelope(1, 10);
  for (int ch = 0; ch < 8; ch++) song.note(0, 20000, static_cast<uint8_t>(ch), static_cast<uint8_t>(60 + ch * 3), 100);
  play(20000);
  EXPECT_EQ(synth_engine.limiter.limited_frames, 0);
  EXPECT_GT(out.peak_value, 0);
}

}  // namespace
