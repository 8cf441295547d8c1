/*
 * Checks how a voice's level and pitch move over time: envelope stages and their tail, the mix
 * levels made from them, tremolo, vibrato and portamento. The fixture works on voice 0 of the
 * shared synth_engine, playing a looped constant sample, so that a mixed value divided by 1000 is
 * the level itself. Envelope fields that start() is to act on must be written before it, and voice
 * fields after it, since it clears the voice. The rate test mixes one output at a time; the tests
 * after it call the update functions directly.
 */
#include "synth/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "core/output_format.h"
#include "core/settings.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/synth_signal.h"

namespace {

constexpr int32_t kRate = 44100;
// Top of the envelope scale. The volume shifted right by 23 indexes vol_table, so kFull gives
// entry 127, which holds 1.0. The value, 1069547520, still fits in int32_t.
constexpr int32_t kFull = 255 << 22;

class Envelope : public ::testing::Test {
 protected:
  TestPlayMode mode{kRate};
  OwnedSample s;
  void SetUp() override {
    reset_settings();
    reset_all_channels(synth_engine);
    reset_voices(synth_engine);
    // 1000 frames of value 1000; the loop from 100 to 900 keeps the voice from running out,
    // however long a test mixes.
    make_constant(s, 1000, 1000, kRate, 441000);
    set_loop(s, 100, 900);
    s.s.flags |= SAMPLE_ENVELOPE;
  }
  // The engine outlives the fixture while voice 0 points at the fixture's sample, so the voices
  // are cleared before that sample goes away.
  void TearDown() override {
    reset_voices(synth_engine);
    reset_settings();
  }
  // Refills slot 0 and returns a reference to it, so a second call overwrites the voice an earlier
  // call returned. Amplitude 1.0 without an envelope gives level 4096, and centre panning uses the
  // left level for both sides.
  Voice& start(uint8_t state = V_PLAYING) {
    Voice& vp = synth_engine.voice[0];
    vp = Voice{};
    vp.state = state;
    vp.sample = &s.s;
    vp.increment = 4096;
    vp.frequency = vp.base_frequency = s.s.pitch_freq;
    vp.left_amp = 1.0;
    vp.pan_mode = PAN_CENTRE;
    synth_engine.highest_voice = 1;
    // The stage is entered before the levels are computed, because they depend on the envelope.
    // Without the flag the amplitudes alone set the level.
    if (s.s.flags & SAMPLE_ENVELOPE) envelope_enter_next(synth_engine, synth_engine.voice[0]);
    update_mix_levels(synth_engine, synth_engine.voice[0]);
    return vp;
  }
  // Mono-like view of the left channel after mixing `frames` outputs in blocks.
  std::vector<int32_t> render(int32_t frames, int32_t block = 4096) {
    std::vector<int32_t> left;
    std::vector<int32_t> buf(2 * static_cast<size_t>(block));
    for (int32_t done = 0; done < frames; done += block) {
      const int32_t n = std::min(block, frames - done);
      std::fill(buf.begin(), buf.end(), 0);
      if (synth_engine.voice[0].state != V_IDLE) mix_voice(synth_engine, buf.data(), synth_engine.voice[0], n,
                                                           output_format());
      for (int32_t k = 0; k < n; ++k) left.push_back(buf[2 * k]);
    }
    return left;
  }
};

TEST(EnvelopeTables, MatchTheirFormulas) {
  EXPECT_DOUBLE_EQ(vol_table[127], 1.0);
  // The exponent is 6 * (0 - 127) / 127 = -6, so the bottom of the table is 2^-6, about -36 dB and
  // not silence.
  EXPECT_NEAR(vol_table[0], 1.0 / 64.0, 1e-12);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(vol_table[i], std::pow(2.0, 6.0 * (i - 127) / 127.0), 1e-12);
  EXPECT_DOUBLE_EQ(rate128[0], 0.0248);
  EXPECT_DOUBLE_EQ(rate128[64], 1.0);
  EXPECT_DOUBLE_EQ(rate128[127], 38.0546);
  for (int a = 0; a < 1024; a += 7) EXPECT_NEAR(sin10(a), std::sin(2.0 * M_PI * a / 1024.0), 1e-12) << a;
}

struct RateCase {
  int32_t control;
  int32_t periods;  // attack length in control periods
};
// gtest finds this through the argument's namespace, so it has to stay beside RateCase; it makes a
// failing case readable.
void PrintTo(const RateCase& c, std::ostream* os) { *os << "control " << c.control << ", " << c.periods << " periods"; }

class EnvelopeRates : public Envelope, public ::testing::WithParamInterface<RateCase> {};

TEST_P(EnvelopeRates, ReachTheirTargetsWithinOneControlPeriod) {
  const RateCase c = GetParam();
  control_ratio = c.control;
  // Follows the change of control_ratio and comes before start(), so that the voice is set up
  // under the case's own ratio.
  settle_output_format();
  const int32_t sustain = 96 << 22;
  // The division rounds down, so an attack may need one period more than asked: for 50 periods the
  // rate is 21390950, and 50 steps end just short of kFull. That is why the expected lengths below
  // use ceil.
  s.s.env_rate[0] = kFull / c.periods;
  s.s.env_level[0] = kFull;
  s.s.env_rate[1] = (kFull - sustain) / c.periods;
  s.s.env_level[1] = sustain;
  s.s.env_rate[2] = 1 << 22;
  // The same level as the stage before, so this stage has no distance to cover and the voice goes
  // on to hold.
  s.s.env_level[2] = sustain;
  Voice& vp = start();
  // One output at a time, so the envelope can be watched between outputs.
  std::vector<int32_t> volume, out;
  int32_t buf[2];
  // Three times the attack length leaves room for attack, decay and a hold. With 10 periods of 255
  // outputs, attack and decay take 10 + 11 of the 30 periods.
  for (int32_t i = 0; i < c.control * c.periods * 3; ++i) {
    buf[0] = buf[1] = 0;
    mix_voice(synth_engine, buf, synth_engine.voice[0], 1, output_format());
    volume.push_back(vp.env_volume);
    out.push_back(buf[0]);
  }
  // Whole control periods to each target at the stage's rate.
  const double attack = std::ceil(static_cast<double>(kFull) / s.s.env_rate[0]) * c.control;
  const double decay = std::ceil(static_cast<double>(kFull - sustain) / s.s.env_rate[1]) * c.control;
  // Searching for the exact value also requires the envelope to stop on its target instead of
  // stepping past it.
  const size_t top = std::find(volume.begin(), volume.end(), kFull) - volume.begin();
  const size_t settled = std::find(volume.begin() + top, volume.end(), sustain) - volume.begin();
  EXPECT_NEAR(static_cast<double>(top), attack, c.control);
  EXPECT_NEAR(static_cast<double>(settled - top), decay, c.control);
  // The output follows, reaching each level by the end of the control period
  // it was set in: full level at the top, the sustain level after, held while
  // the key is down.
  ASSERT_LT(settled + c.control, out.size());
  EXPECT_NEAR(out[top + c.control - 1], 1000 * 4096, 1000 * 4096 * 1e-5);
  // 96 << 22 shifted right by 23 is entry 48, about 0.075 of full level.
  const double held = 1000.0 * 4096 * vol_table[sustain >> 23];
  EXPECT_NEAR(out[settled + c.control - 1], held, held * 1e-5);
  EXPECT_NEAR(out.back(), held, held * 1e-5);
  EXPECT_EQ(vp.env_increment, 0);
}

// Ratio 1 updates the envelope at each output, the other extreme being 255 outputs to a period.
INSTANTIATE_TEST_SUITE_P(Cases, EnvelopeRates,
                         ::testing::Values(RateCase{44, 50}, RateCase{1, 300}, RateCase{255, 10}, RateCase{13, 77}));

TEST_F(Envelope, PassesAtOnceThroughAStageWhoseTargetIsTheCurrentVolume) {
  s.s.env_level[0] = 0;  // already there
  s.s.env_rate[0] = 100;
  s.s.env_level[1] = kFull;
  s.s.env_rate[1] = 1000;
  Voice& vp = start();
  // env_stage names the stage to enter next: stage 0 was passed, stage 1 is running, so it reads
  // 2.
  EXPECT_EQ(vp.env_stage, 2);
  EXPECT_EQ(vp.env_target, kFull);
  EXPECT_EQ(vp.env_increment, 1000);
}

TEST_F(Envelope, SkipsAReleaseStageThatWouldRise) {
  Voice& vp = start();
  // Set after start(), which would have reset the volume and entered stage 0.
  vp.env_volume = 100 << 22;
  vp.state = V_RELEASING;
  vp.env_stage = 3;
  s.s.env_level[3] = 200 << 22;  // above: skipped
  s.s.env_level[4] = 50 << 22;
  s.s.env_rate[4] = 12345;
  EXPECT_EQ(envelope_enter_next(synth_engine, synth_engine.voice[0]), 0);
  EXPECT_EQ(vp.env_stage, 5);
  EXPECT_EQ(vp.env_target, 50 << 22);
  // Rates are stored positive; the increment takes its sign from the direction, here from 100 <<
  // 22 down to 50 << 22.
  EXPECT_EQ(vp.env_increment, -12345);
}

TEST_F(Envelope, AfterTheLastReleaseStageTheTailCarriesOnToMinus96dBThenEnds) {
  Voice& vp = start();
  vp.state = V_RELEASING;
  vp.env_stage = 6;
  vp.env_volume = 0;
  vp.env_increment = -(1 << 22);
  EXPECT_EQ(envelope_enter_next(synth_engine, synth_engine.voice[0]), 0);
  EXPECT_EQ(vp.env_increment, -(1 << 22));  // the release's own slope
  // The curve falls 6 octaves over 127 table steps, so the 10 octaves from 2^-6 to 2^-16 take
  // about 212 steps below 0. In envelope units that is near -1.78e9, which int32_t can still hold.
  EXPECT_LT(vp.env_target, 0);
  // The level the tail ends at is 2^-16 of full, on the same curve as above 0.
  vp.env_volume = vp.env_target;
  vp.left_amp = 1.0;
  vp.pan_mode = PAN_CENTRE;
  // The level here is 4096 / 65536 = 0.0625, at which update_mix_levels would end a releasing
  // voice.
  vp.state = V_PLAYING;  // only to read the level
  update_mix_levels(synth_engine, synth_engine.voice[0]);
  EXPECT_NEAR(20 * std::log10(vp.left_mix / 4096.0), -96.3, 0.1);
  vp.state = V_RELEASING;
  // At the floor the level gets one more control period to arrive, then the
  // voice ends at its next update.
  EXPECT_EQ(envelope_enter_next(synth_engine, synth_engine.voice[0]), 0);
  EXPECT_TRUE(envelope_finished(vp));
  EXPECT_EQ(control_update(synth_engine, synth_engine.voice[0]), 1);
  EXPECT_EQ(vp.state, V_IDLE);
}

TEST_F(Envelope, TheTailOfAVerySlowReleaseLastsAtMostOneSecond) {
  Voice& vp = start();
  vp.state = V_RELEASING;
  vp.env_stage = 6;
  vp.env_volume = 0;
  vp.env_increment = -1;
  EXPECT_EQ(envelope_enter_next(synth_engine, synth_engine.voice[0]), 0);
  // At the slope of -1 the tail would need over a billion periods, so the increment is read back
  // after the call, when it has been made steeper. The product below turns periods into outputs.
  const double periods = static_cast<double>(-vp.env_target) / -vp.env_increment;
  EXPECT_LE(periods * effective_control_ratio(), output_rate_hz() * 1.0 + 1);
}

TEST_F(Envelope, EndsAReleasingVoiceOnlyBelowMinus96dBOfFullScale) {
  // With the envelope off, left_amp alone decides the level: 0.2 / 4096 gives exactly the mix
  // level 0.2.
  s.s.flags &= static_cast<uint8_t>(~SAMPLE_ENVELOPE);
  // Level 8192 is full scale for a full-scale sample: -96 dB is 0.13.
  Voice& vp = start(V_RELEASING);
  vp.left_amp = 0.2 / 4096.0;
  EXPECT_EQ(update_mix_levels(synth_engine, synth_engine.voice[0]), 0);
  vp.left_amp = 0.1 / 4096.0;
  // A return of 1 means the voice has ended; the playing voice below keeps its slot at this same
  // level.
  EXPECT_EQ(update_mix_levels(synth_engine, synth_engine.voice[0]), 1);
  EXPECT_EQ(vp.state, V_IDLE);
  Voice& playing = start(V_PLAYING);
  playing.left_amp = 0.1 / 4096.0;
  EXPECT_EQ(update_mix_levels(synth_engine, synth_engine.voice[0]), 0);
  EXPECT_FLOAT_EQ(playing.left_mix, 0.1f);
}

TEST_F(Envelope, MixLevelsAreNotCappedNearUnityButStayWithinTheSumsRange) {
  s.s.flags &= static_cast<uint8_t>(~SAMPLE_ENVELOPE);
  Voice& vp = start();
  // Stereo panning gives the right side a level of its own, so one call shows an uncapped and a
  // capped level.
  vp.pan_mode = PAN_STEREO;
  vp.left_amp = 5.0;
  vp.right_amp = 1e12;
  EXPECT_EQ(update_mix_levels(synth_engine, synth_engine.voice[0]), 0);
  EXPECT_FLOAT_EQ(vp.left_mix, 5.0f * 4096);
  // The cap is 16 times unity. The lowest sample, -32768, times 65536 is -2^31, the last value an
  // int32_t holds.
  EXPECT_FLOAT_EQ(vp.right_mix, 65536.0f);
  EXPECT_LE(32768.0 * vp.right_mix, 2147483648.0);
}

TEST_F(Envelope, TremoloOfFullDepthSwingsBetweenOneAndAboutHalf) {
  s.s.trem_depth = 255;
  Voice& vp = start();
  vp.trem_phase_step = 64;
  // Both start outside the range the volume can take, so the first step replaces them.
  double lo = 2.0, hi = -1.0;
  for (int i = 0; i < 2000; ++i) {
    tremolo_step(synth_engine.voice[0]);
    lo = std::min(lo, vp.trem_volume);
    hi = std::max(hi, vp.trem_volume);
  }
  EXPECT_NEAR(hi, 1.0, 1e-3);
  EXPECT_NEAR(lo, 0.5, 0.01);
}

TEST_F(Envelope, VibratoDelayKeepsTheStartingIncrementForThreeStepsOfThirty) {
  Voice& vp = start();
  vp.increment = 5000;
  vp.vib_ratio = 30;
  vp.vib_delay = 100;
  vp.vib_depth = 100;
  // Each step takes vib_ratio from the delay: 100, 70, 40, 10. The fourth step uses up the rest
  // and starts the vibrato, so the phase below has advanced only once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vibrato_increment(synth_engine.voice[0], 0), 5000) << "step " << i + 1;
  EXPECT_NE(vibrato_increment(synth_engine.voice[0], 0), 5000);
  EXPECT_EQ(vp.vib_phase, 1);
}

TEST_F(Envelope, VibratoIncrementsAreCachedAndNegatedBackwards) {
  Voice& vp = start();
  vp.increment = 4096;
  vp.vib_ratio = 30;
  vp.vib_depth = 100;
  const int32_t first = vibrato_increment(synth_engine.voice[0], 0);
  EXPECT_GT(first, 4096);  // the first half cycle rises
  // Back to the same phase, so that both calls ask for the same point of the cycle and differ only
  // in direction.
  vp.vib_phase = 0;
  EXPECT_EQ(vibrato_increment(synth_engine.voice[0], 1), -first);
}

TEST_F(Envelope, PortamentoOfThreeHundredUnitsWithStepSixtyFourArrivesAfterFiveSteps) {
  Voice& vp = start();
  vp.porta_ratio = 100;
  vp.porta_step = 64;
  vp.porta_offset = 300;
  int steps = 0;
  // Arriving sets porta_ratio to 0. Four steps leave 300 - 256 = 44, and the fifth stops at 0
  // instead of overshooting. The limit of 10 keeps a failure from looping forever.
  while (vp.porta_ratio != 0 && steps < 10) {
    portamento_step(synth_engine, synth_engine.voice[0]);
    ++steps;
  }
  EXPECT_EQ(steps, 5);
  EXPECT_EQ(vp.porta_offset, 0);
}

TEST_F(Envelope, PortamentoTimeWithAZeroMostSignificantByteSwitchesPortamentoOff) {
  synth_engine.channel[0].portamento_switch = 1;
  // The time has 7 bits in each byte, so 100 is below 128 and its upper part is 0.
  synth_engine.channel[0].slide_time = 100;
  portamento_parameters(synth_engine, 0);
  EXPECT_EQ(synth_engine.channel[0].slide_time, 0);
  EXPECT_EQ(synth_engine.channel[0].portamento_switch, 0);
  EXPECT_EQ(synth_engine.channel[0].last_note, -1);
}

TEST_F(Envelope, PortamentoTimeSetsTheChannelsRatioAndStep) {
  synth_engine.channel[0].slide_time = 64 << 7;  // rate128 = 1.0: 1/4096 s per 1/256 semitone
  portamento_parameters(synth_engine, 0);
  const double s = 1.0 / 4096.0;
  // 1 / (100 / 4096) is 40.96, so k is 41 and the ratio is 441: 41 units every 441 outputs, about
  // 100 steps a second. The local s hides the fixture's sample.
  const int32_t k = static_cast<int32_t>(1.0 / (s * 100.0)) + 1;
  EXPECT_EQ(synth_engine.channel[0].slide_step, k);
  EXPECT_EQ(synth_engine.channel[0].slide_ratio, static_cast<int32_t>(k * kRate * s + 0.5));
}

}  // namespace
