#include "synth/resample.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "synth/envelope.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/alias_measure.h"
#include "tests/support/synth_signal.h"

namespace {

constexpr int32_t kRate = 44100;

Voice& put_voice(int v, const Sample& s, int32_t increment, uint8_t state = V_PLAYING) {
  Voice& vp = synth_engine.voice[v];
  vp = Voice{};
  vp.state = state;
  vp.sample = &s;
  vp.increment = increment;
  vp.frequency = vp.base_frequency = s.pitch_freq;
  if (synth_engine.highest_voice <= v) synth_engine.highest_voice = v + 1;
  return vp;
}

// The increment the note's frequency asks for, rounded as the engine rounds it.
int32_t increment_for_note(Voice& vp, int note) {
  vp.frequency = vp.base_frequency = freq_table[note];
  return static_cast<int32_t>(base_increment(vp) + 0.5);
}

// Pulls total outputs of voice v through the resampler in blocks.
std::vector<int32_t> pull(int v, int32_t total, int32_t block = 4096) {
  std::vector<int32_t> out;
  while (static_cast<int32_t>(out.size()) < total && synth_engine.voice[v].state != V_IDLE) {
    int32_t n = std::min(block, total - static_cast<int32_t>(out.size()));
    const int16_t* p = resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[v], &n);
    out.insert(out.end(), p, p + n);
  }
  return out;
}

class Resampler : public ::testing::Test {
 protected:
  TestPlayMode mode{kRate};
  void SetUp() override { reset_voices(synth_engine); }
  void TearDown() override { reset_voices(synth_engine); }
};

// A looping sine whose period is 100 frames at 44100 Hz: 441 Hz at its own rate.
void looping_sine(OwnedSample& s, int32_t loop_from, int32_t periods, int32_t tail = 0,
                  double phase = 0.0) {
  const int32_t loop_to = loop_from + periods * 100;
  make_sine(s, loop_to + tail, 100.0, 16000.0, kRate, 441000, phase);
  set_loop(s, loop_from, loop_to);
}

struct PitchCase {
  int note;
  double hz;
};
// gtest would otherwise print the struct's bytes, padding included.
void PrintTo(const PitchCase& c, std::ostream* os) { *os << "note " << c.note << ", " << c.hz << " Hz"; }

class ResamplerPitch : public Resampler, public ::testing::WithParamInterface<PitchCase> {};

TEST_P(ResamplerPitch, PlaysASineSampleAtTheNotesFrequencyWithinOneCent) {
  OwnedSample s;
  looping_sine(s, 1000, 20);
  Voice& vp = put_voice(0, s.s, 0);
  vp.increment = increment_for_note(vp, GetParam().note);
  const std::vector<int32_t> out = pull(0, kRate);
  ASSERT_EQ(out.size(), static_cast<size_t>(kRate));
  EXPECT_NEAR(cents(measured_frequency(out, kRate), GetParam().hz), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Notes, ResamplerPitch,
                         ::testing::Values(PitchCase{69, 440.0}, PitchCase{81, 880.0}, PitchCase{57, 220.0},
                                           PitchCase{60, 261.6256}),
                         [](const auto& info) { return "Note" + std::to_string(info.param.note); });

struct LoopCase {
  const char* name;
  int32_t increment;
  int32_t tail;     // frames of data after the loop end
  double phase;     // where in the cycle the loop starts
  uint8_t flags;    // extra loop flags
};
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

// A case's name as a test name: its words joined, in letters and digits only.
std::string test_name_of(const char* text) {
  std::string out;
  bool upper = true;
  for (const char* p = text; *p != '\0'; p++) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
      upper = false;
    } else {
      upper = true;
    }
  }
  return out;
}

class ResamplerLoops : public Resampler, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ResamplerLoops, LoopWithoutAStepLargerThanTheSignalsOwn) {
  const LoopCase& c = GetParam();
  OwnedSample s;
  looping_sine(s, 1025, 4, c.tail, c.phase);
  s.s.flags |= c.flags;
  put_voice(0, s.s, c.increment);
  const std::vector<int32_t> out = pull(0, 20000);
  ASSERT_EQ(out.size(), 20000u);
  // The sine's own largest step at this playback speed, plus rounding.
  const double w = 2.0 * M_PI * (c.increment / 4096.0) / 100.0;
  const double own = 16000.0 * 2.0 * std::sin(std::min(w, M_PI) / 2.0);
  EXPECT_LE(largest_step(out), own * 1.01 + 3.0) << c.name;
  EXPECT_GT(peak(out), 15000) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResamplerLoops,
    ::testing::Values(LoopCase{"unit step, loop ends with the data", 4096, 0, 90.0, 0},
                      LoopCase{"note 69, loop ends with the data", 4087, 0, 90.0, 0},
                      LoopCase{"fast, loop ends with the data", 7777, 0, 37.0, 0},
                      LoopCase{"slow, loop ends with the data", 1365, 0, 90.0, 0},
                      LoopCase{"note 69, data after the loop", 4087, 300, 90.0, 0},
                      LoopCase{"slow, data after the loop", 1000, 300, 200.0, 0}),
    [](const auto& info) { return test_name_of(info.param.name); });

TEST_F(Resampler, PingPongLoopReflectsExactlyAtTheLoopEnd) {
  OwnedSample s;
  make_ramp(s, 400, 10, kRate, 441000);
  set_loop(s, 100, 300, SAMPLE_PINGPONG);
  Voice& vp = put_voice(0, s.s, 150);
  vp.position = s.s.loop_to - 50;
  int32_t n = 1;
  resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(vp.position, s.s.loop_to - 100);  // 100 units past the end continue 100 before it
  EXPECT_EQ(vp.increment, -150);
}

TEST_F(Resampler, PingPongLoopRunsBackAndForthInsideTheLoop) {
  OwnedSample s;
  make_ramp(s, 400, 10, kRate, 441000);
  set_loop(s, 100, 300, SAMPLE_PINGPONG);
  put_voice(0, s.s, 3000);
  const std::vector<int32_t> out = pull(0, 30000);
  ASSERT_EQ(out.size(), 30000u);
  int32_t lo = 1 << 30, hi = -(1 << 30), turns = 0;
  for (size_t i = 2000; i < out.size(); ++i) {
    lo = std::min(lo, out[i]);
    hi = std::max(hi, out[i]);
    if (i >= 2 && (out[i] - out[i - 1]) * (out[i - 1] - out[i - 2]) < 0) ++turns;
  }
  EXPECT_GE(lo, 1000);  // frame 100 of the ramp
  EXPECT_LE(hi, 3000);  // frame 300
  EXPECT_GT(turns, 80);  // about 100 passes of 273 outputs; a turn on equal values is not counted
  // A triangle: no step larger than the ramp's slope at this speed.
  EXPECT_LE(largest_step(out), 10 * 3000 / 4096 + 1);
}

// The part of a ping-pong sample before its loop start (an attack) plays
// whole however the outputs are cut into blocks: pulled in blocks of 100 it
// gives the outputs of one long block, rising steadily through the attack.
TEST_F(Resampler, PingPongAttackBeforeTheLoopPlaysWholeAcrossBlocks) {
  OwnedSample s;
  make_ramp(s, 3000, 10, kRate, 441000);
  set_loop(s, 2000, 2600, SAMPLE_PINGPONG);
  std::vector<int32_t> whole, pieces;
  for (int32_t block : {8192, 100}) {
    put_voice(0, s.s, 4096 * 3 / 4);
    (block == 8192 ? whole : pieces) = pull(0, 6000, block);
  }
  ASSERT_EQ(whole.size(), 6000u);
  EXPECT_EQ(pieces, whole);
  // 0.75 frames an output: the attack's 2000 frames take about 2667 outputs.
  int32_t falls = 0;
  for (size_t i = 1; i < 2600; ++i) falls += pieces[i] < pieces[i - 1];
  EXPECT_EQ(falls, 0);
  EXPECT_LT(pieces[1000], 10 * 1000 + 100);
}

TEST_F(Resampler, OneShotEndingInsideTheBlockDeliversAllButTheLastComputedSample) {
  OwnedSample s;
  make_constant(s, 100, 1000, kRate, 441000);
  Voice& vp = put_voice(0, s.s, 3000);
  int32_t n = 4096;
  resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
  EXPECT_EQ(n, (100 * 4096) / 3000);  // n = length / inc + 1 computed, the last not delivered
  EXPECT_EQ(vp.state, V_IDLE);
}

TEST_F(Resampler, OneShotAtUnitStepDeliversEveryFrameOnce) {
  OwnedSample s;
  make_ramp(s, 100, 1, kRate, 441000);
  put_voice(0, s.s, 4096);
  const std::vector<int32_t> out = pull(0, 4096, 7);
  ASSERT_EQ(out.size(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], i);
  EXPECT_EQ(synth_engine.voice[0].state, V_IDLE);
}

TEST_F(Resampler, OneShotLandingExactlyOnItsEndEndsInThatBlock) {
  OwnedSample s;
  make_ramp(s, 100, 1, kRate, 441000);
  Voice& vp = put_voice(0, s.s, 4096);
  int32_t n = 100;
  resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(vp.state, V_IDLE);
}

TEST_F(Resampler, ReleasedLoopingSampleWithoutEnvelopeStopsLoopingAndPlaysOut) {
  OwnedSample s;
  looping_sine(s, 100, 2, 50);
  Voice& vp = put_voice(0, s.s, 4096);
  std::vector<int32_t> out = pull(0, 1000);
  EXPECT_EQ(out.size(), 1000u);  // still looping while the key is down
  vp.state = V_RELEASING;
  out = pull(0, 4096);
  EXPECT_LT(out.size(), 400u);
  EXPECT_EQ(vp.state, V_IDLE);
}

TEST_F(Resampler, PreResampledSampleIsHandedOutDirectlyAndEndsAtItsLength) {
  OwnedSample s;
  make_ramp(s, 300, 1, 0, 441000);
  Voice& vp = put_voice(0, s.s, 4096);
  int32_t n = 200;
  const int16_t* p = resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
  EXPECT_EQ(p, s.s.pcm);
  EXPECT_EQ(n, 200);
  n = 200;
  p = resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
  EXPECT_EQ(p, s.s.pcm + 200);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(vp.state, V_IDLE);
}

TEST_F(Resampler, VibratoMovesThePitchAroundItsCentre) {
  OwnedSample s;
  looping_sine(s, 1000, 20);
  Voice& vp = put_voice(0, s.s, 0);
  vp.increment = increment_for_note(vp, 69);
  vp.vib_ratio = 40;  // 64 steps of 40 outputs: a 17 Hz cycle
  vp.vib_depth = 64;
  const int32_t centre = vp.increment;
  int32_t lo = centre, hi = centre;
  for (int block = 0; block < 10; ++block) {
    int32_t n = 256;
    resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
    lo = std::min(lo, vp.increment);
    hi = std::max(hi, vp.increment);
  }
  EXPECT_LT(lo, centre);
  EXPECT_GT(hi, centre);
  EXPECT_EQ(vp.cache_entry, nullptr);
}

TEST_F(Resampler, VibratoInAPingPongLoopKeepsTheDirectionOfTravel) {
  OwnedSample s;
  make_ramp(s, 400, 10, kRate, 441000);
  set_loop(s, 100, 300, SAMPLE_PINGPONG);
  Voice& vp = put_voice(0, s.s, 4096);
  vp.vib_ratio = 25;
  vp.vib_depth = 120;
  bool up = false, down = false;
  for (int block = 0; block < 40; ++block) {
    int32_t n = 512;
    resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
    ASSERT_EQ(n, 512);
    ASSERT_GE(vp.position, s.s.loop_from);
    ASSERT_LE(vp.position, s.s.loop_to);
    up |= vp.increment > 0;
    down |= vp.increment < 0;
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(down);
}

TEST_F(Resampler, PortamentoGlidesDownToTheNotesPitchAndStops) {
  reset_all_channels(synth_engine);
  OwnedSample s;
  looping_sine(s, 1000, 20);
  Voice& vp = put_voice(0, s.s, 0);
  const int32_t target = increment_for_note(vp, 69);
  vp.porta_ratio = 100;
  vp.porta_step = 64;
  vp.porta_offset = 12 * 256;  // an octave above
  recompute_pitch(synth_engine, synth_engine.voice[0]);
  EXPECT_NEAR(vp.increment, 2 * target, 2);
  int32_t last = vp.increment;
  bool falling = true;
  for (int block = 0; block < 30; ++block) {
    int32_t n = 256;
    resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
    ASSERT_EQ(n, 256);
    falling &= vp.increment <= last;
    last = vp.increment;
  }
  // 48 steps of 100 outputs: done after 4800.
  EXPECT_TRUE(falling);
  EXPECT_EQ(vp.porta_ratio, 0);
  EXPECT_EQ(vp.increment, target);
}

}  // namespace

// The resampling modes against their goals: linear is what it always was
// (worse than -50 dBc: the audible aliasing), cubic (the default) reaches
// -50 dBc, windowed sinc -80 dBc, on both a band-limited sawtooth an octave
// up and a 5 kHz sine at other pitches.
TEST(ResamplerAliasing, EachModeMeetsItsGoalAndTheDefaultIsCubic) {
  reset_settings();
  EXPECT_EQ(opt_interpolation, INTERP_CUBIC);
  const auto linear = testing_support::measure_aliasing(INTERP_LINEAR);
  const auto cubic = testing_support::measure_aliasing(INTERP_CUBIC);
  const auto sinc = testing_support::measure_aliasing(INTERP_SINC);
  EXPECT_GT(linear.sawtooth_dbc, -50.0);
  EXPECT_GT(linear.sine_dbc, -50.0);
  EXPECT_LE(cubic.sawtooth_dbc, -50.0);
  EXPECT_LE(cubic.sine_dbc, -50.0);
  EXPECT_LE(sinc.sawtooth_dbc, -80.0);
  EXPECT_LE(sinc.sine_dbc, -80.0);
  std::printf("worst alias (dBc) sawtooth/sine: linear %.1f/%.1f cubic %.1f/%.1f sinc %.1f/%.1f\n",
              linear.sawtooth_dbc, linear.sine_dbc, cubic.sawtooth_dbc, cubic.sine_dbc, sinc.sawtooth_dbc,
              sinc.sine_dbc);
}
