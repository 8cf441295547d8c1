#include "synth/mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "core/output_format.h"
#include "core/settings.h"
#include "synth/envelope.h"
#include "synth/mix_kernels.h"
#include "synth/resample.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/synth_signal.h"

namespace {

constexpr int32_t kRate = 44100;

class Mixer : public ::testing::Test {
 protected:
  TestPlayMode mode{kRate};
  OwnedSample s;
  void SetUp() override {
    reset_settings();
    reset_voices(synth_engine);
    make_constant(s, 2000, 1000, kRate, 441000);
    set_loop(s, 100, 1900);
  }
  void TearDown() override {
    reset_voices(synth_engine);
    reset_settings();
  }
  Voice& put(int32_t left, int32_t right, int32_t pan_mode, uint8_t state = V_PLAYING) {
    Voice& vp = synth_engine.voice[0];
    vp = Voice{};
    vp.state = state;
    vp.sample = &s.s;
    vp.increment = 4096;
    vp.left_mix = left;
    vp.right_mix = right;
    vp.pan_mode = pan_mode;
    synth_engine.highest_voice = 1;
    return vp;
  }
};

TEST_F(Mixer, VoiceDelayedBeyondTheBlockAddsNothingAndCountsItsDelayDown) {
  Voice& vp = put(100, 100, PAN_STEREO);
  vp.start_delay = 5000;
  std::vector<int32_t> buf(8192, 0);
  mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 4096, output_format());
  EXPECT_EQ(peak(buf), 0);
  EXPECT_EQ(vp.start_delay, 5000 - 4096);
  std::fill(buf.begin(), buf.end(), 0);
  mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 4096, output_format());
  const size_t first = std::find_if(buf.begin(), buf.end(), [](int32_t x) { return x != 0; }) - buf.begin();
  EXPECT_EQ(first, 2u * (5000 - 4096));
}

TEST_F(Mixer, CutVoiceFadesInAStraightLineOverFiveMillisecondsAndIsIdleAfter) {
  for (int32_t block : {4096, 7, 100}) {
    SCOPED_TRACE(block);
    put(4000, 2000, PAN_STEREO);
    start_fade(synth_engine.voice[0]);
    const int32_t n = fade_samples();
    EXPECT_EQ(n, kRate / 200);
    // In blocks of any size: the fade carries over from one to the next.
    std::vector<int32_t> buf(2 * (n + 4096), 0);
    for (int32_t at = 0; synth_engine.voice[0].state == V_FADING; at += block)
      mix_voice(synth_engine, buf.data() + 2 * at, synth_engine.voice[0], block, output_format());
    EXPECT_EQ(synth_engine.voice[0].state, V_IDLE);
    for (size_t i = 2 * n; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;
    for (int k = 0; k < n; ++k) {
      const double line = 1000.0 * 4000 * (n - 1 - k) / n;
      EXPECT_NEAR(buf[2 * k], line, 1000.0 * 4000 / n / 100 + 1) << k;
      EXPECT_NEAR(buf[2 * k + 1], line / 2, 1000.0 * 2000 / n / 100 + 1) << k;
    }
  }
}

TEST_F(Mixer, MonoOutputTakesTheLeftLevelIntoEveryFrame) {
  TestPlayMode mono{kRate, true};
  put(300, 200, PAN_CENTRE);
  std::vector<int32_t> buf(4096, 0);
  mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 4096, output_format());
  for (int32_t x : buf) ASSERT_EQ(x, 300000);
}

TEST_F(Mixer, LevelScalesTheOutputLinearly) {
  TestPlayMode mono{kRate, true};
  for (double amp : {0.125, 0.25, 0.5, 1.0, 1.5}) {
    Voice& vp = put(0, 0, PAN_CENTRE);
    vp.left_amp = amp;
    update_mix_levels(synth_engine, synth_engine.voice[0]);
    std::vector<int32_t> buf(4096, 0);
    mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 4096, output_format());
    EXPECT_EQ(buf[10], 1000 * static_cast<int32_t>(amp * 4096)) << amp;
  }
}

TEST_F(Mixer, ControlRatioOneRefreshesTheLevelsAfterEverySample) {
  control_ratio = 1;
  settle_output_format();
  s.s.flags |= SAMPLE_ENVELOPE;
  s.s.env_level[0] = 255 << 22;
  s.s.env_rate[0] = 1 << 22;  // 255 updates to the top
  Voice& vp = put(0, 0, PAN_CENTRE);
  vp.left_amp = 1.0;
  envelope_enter_next(synth_engine, synth_engine.voice[0]);
  update_mix_levels(synth_engine, synth_engine.voice[0]);
  std::vector<int32_t> buf(2 * 512, 0);
  mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 512, output_format());
  // The envelope index rises by one every two updates: the level changes every
  // other sample, never waits longer.
  int same = 0, longest = 0;
  for (int k = 1; k < 240; ++k) {
    same = buf[2 * k] == buf[2 * (k - 1)] ? same + 1 : 0;
    longest = std::max(longest, same);
  }
  EXPECT_LE(longest, 1);
  EXPECT_GT(buf[2 * 239], buf[0]);
}

TEST_F(Mixer, ControlGridCarriesOverFromBlockToBlock) {
  control_ratio = 37;
  settle_output_format();
  s.s.flags |= SAMPLE_ENVELOPE;
  s.s.env_level[0] = 255 << 22;
  s.s.env_rate[0] = 3 << 20;
  auto run = [&](int32_t block) {
    Voice& vp = put(0, 0, PAN_CENTRE);
    vp.left_amp = 1.0;
    envelope_enter_next(synth_engine, synth_engine.voice[0]);
    update_mix_levels(synth_engine, synth_engine.voice[0]);
    std::vector<int32_t> out;
    std::vector<int32_t> buf(2 * 4096);
    for (int32_t done = 0; done < 4000; done += block) {
      std::fill(buf.begin(), buf.end(), 0);
      const int32_t n = std::min(block, 4000 - done);
      mix_voice(synth_engine, buf.data(), synth_engine.voice[0], n, output_format());
      for (int32_t k = 0; k < n; ++k) out.push_back(buf[2 * k]);
    }
    return out;
  };
  EXPECT_EQ(run(4000), run(101));
}

TEST_F(Mixer, VoiceEndingInsideTheBlockMixesOnlyTheSamplesBeforeItsEnd) {
  OwnedSample shot;
  make_constant(shot, 100, 1000, kRate, 441000);
  Voice& vp = put(10, 10, PAN_CENTRE);
  vp.sample = &shot.s;
  std::vector<int32_t> buf(8192, 0);
  mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 4096, output_format());
  EXPECT_EQ(vp.state, V_IDLE);
  EXPECT_EQ(buf[2 * 99], 10000);
  EXPECT_EQ(buf[2 * 100], 0);
}

TEST_F(Mixer, ReleasedVoiceFallingSilentEndsAtItsControlUpdate) {
  control_ratio = 10;
  settle_output_format();
  s.s.flags |= SAMPLE_ENVELOPE;
  s.s.env_level[3] = 0;
  s.s.env_rate[3] = 1 << 22;
  Voice& vp = put(0, 0, PAN_CENTRE, V_RELEASING);
  vp.left_amp = 0.1;  // level 409 at full envelope
  vp.env_volume = 255 << 22;
  vp.env_stage = 3;
  envelope_enter_next(synth_engine, synth_engine.voice[0]);
  update_mix_levels(synth_engine, synth_engine.voice[0]);
  // Release to envelope 0 (-36 dB) in 255 periods, then the tail on to the
  // level where it is inaudible: in all under 8192 outputs.
  std::vector<int32_t> buf(2 * 8192, 0);
  mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 4096, output_format());
  mix_voice(synth_engine, buf.data() + 2 * 4096, synth_engine.voice[0], 4096, output_format());
  EXPECT_EQ(vp.state, V_IDLE);
  size_t last = 0;
  for (size_t k = 0; k < 8192; ++k)
    if (buf[2 * k] != 0) last = k;
  EXPECT_GT(last, 4096u);
  EXPECT_EQ((last + 1) % 10, 0u);  // it stopped on the control grid
  // Quietly: the constant 1000 at a level below 1/8 (-96 dB of full scale).
  EXPECT_LE(std::abs(buf[2 * last]), 1000 / 8);
}

}  // namespace

namespace {

struct FusedCase {
  uint8_t flags;  // loop flags of the sample
  int32_t increment;
  int32_t pan_mode;
};
// gtest would otherwise print the struct's bytes, padding included.
void PrintTo(const FusedCase& c, std::ostream* os) {
  *os << "flags " << int{c.flags} << ", increment " << c.increment << ", pan mode " << c.pan_mode;
}

class MixerFused : public Mixer, public ::testing::WithParamInterface<FusedCase> {};

// Voices at constant levels interpolate straight into the sums; the result
// must be what resampling into the buffer and mixing it gives.
TEST_P(MixerFused, MixesExactlyWhatTheBufferedPathGives) {
  const FusedCase c = GetParam();
  OwnedSample w;
  make_sine(w, 700, 61.3, 20000.0, kRate, 441000, 30.0);
  w.s.flags |= c.flags;
  w.s.loop_from = 150 * 4096 + 77;
  w.s.loop_to = 700 * 4096;
  auto prepare = [&]() -> Voice& {
    Voice& vp = put(1234, 567, c.pan_mode);
    vp.sample = &w.s;
    vp.increment = c.increment;
    return vp;
  };
  std::vector<int32_t> fused(8192, 0);
  prepare();
  for (int b = 0; b < 3; ++b) mix_voice(synth_engine, fused.data() + b * 2 * 1000, synth_engine.voice[0], 1000,
                                        output_format());
  // The portable loops give the same sums as the AVX2 copies.
  const bool avx2 = mix_avx2;
  mix_avx2 = !avx2;
  std::vector<int32_t> other(8192, 0);
  prepare();
  for (int b = 0; b < 3; ++b) mix_voice(synth_engine, other.data() + b * 2 * 1000, synth_engine.voice[0], 1000,
                                        output_format());
  mix_avx2 = avx2;
  EXPECT_EQ(other, fused);

  std::vector<int32_t> buffered(8192, 0);
  Voice& vp = prepare();
  for (int b = 0; b < 3 && vp.state != V_IDLE; ++b) {
    int32_t n = 1000;
    const int16_t* s = resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
    for (int32_t k = 0; k < n; ++k) {
      int32_t* f = buffered.data() + 2 * (b * 1000 + k);
      const int32_t l = s[k] * vp.left_mix;
      if (c.pan_mode == PAN_STEREO) {
        f[0] += l;
        f[1] += s[k] * vp.right_mix;
      } else if (c.pan_mode == PAN_LEFT) {
        f[0] += l;
      } else if (c.pan_mode == PAN_RIGHT) {
        f[1] += l;
      } else {
        f[0] += l;
        f[1] += l;
      }
    }
  }
  EXPECT_EQ(fused, buffered);
  EXPECT_GT(peak(fused), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerFused,
                         ::testing::Values(FusedCase{0, 4096, PAN_STEREO}, FusedCase{0, 3001, PAN_LEFT},
                                           FusedCase{SAMPLE_LOOP, 5555, PAN_STEREO},
                                           FusedCase{SAMPLE_LOOP, 4096, PAN_CENTRE},
                                           FusedCase{SAMPLE_LOOP | SAMPLE_PINGPONG, 7001, PAN_RIGHT},
                                           FusedCase{SAMPLE_LOOP | SAMPLE_PINGPONG, 2047, PAN_STEREO}));

}  // namespace

namespace {

struct RampCase {
  uint8_t flags;  // loop flags of the sample
  int32_t increment;
  int32_t pan_mode;
  int interpolation;
  bool vibrato = false;
};
void PrintTo(const RampCase& c, std::ostream* os) {
  *os << "flags " << int{c.flags} << ", increment " << c.increment << ", pan mode " << c.pan_mode << ", interpolation "
      << c.interpolation << (c.vibrato ? ", vibrato" : "");
}

class MixerRamped : public Mixer, public ::testing::WithParamInterface<RampCase> {};

// Voices whose envelope moves interpolate straight into the sums along each
// control period's level line; the sums must be those of resampling into the
// buffer and mixing it afterwards, with periods split over uneven blocks and
// the voice ending inside one.
TEST_P(MixerRamped, OnePassGivesTheTwoPassSums) {
  const RampCase c = GetParam();
  opt_interpolation = c.interpolation;
  OwnedSample w;
  make_sine(w, 700, 61.3, 20000.0, kRate, 441000, 30.0);
  w.s.flags |= c.flags | SAMPLE_ENVELOPE;
  w.s.loop_from = 150 * 4096 + 77;
  w.s.loop_to = 700 * 4096;
  w.s.env_rate[3] = 1 << 20;
  w.s.env_level[3] = 0;
  auto render = [&](bool two, bool vibrato) {
    mix_two_pass = two;
    reset_voices(synth_engine);
    Voice& vp = put(0, 0, c.pan_mode, V_RELEASING);
    vp.sample = &w.s;
    vp.increment = c.increment;
    vp.left_amp = 0.3;
    vp.right_amp = 0.2;
    if (vibrato) {
      vp.vib_ratio = 30;
      vp.vib_depth = 100;
    }
    vp.env_volume = 255 << 22;
    vp.env_stage = 3;
    envelope_enter_next(synth_engine, synth_engine.voice[0]);
    update_mix_levels(synth_engine, synth_engine.voice[0]);
    std::vector<int32_t> out(2 * 6000, 0);
    int32_t at = 0;
    for (int32_t n : {333, 1000, 77, 1590, 1000, 2000}) {
      if (vp.state == V_IDLE) break;
      mix_voice(synth_engine, out.data() + 2 * at, synth_engine.voice[0], n, output_format());
      at += n;
    }
    mix_two_pass = false;
    return out;
  };
  const std::vector<int32_t> one = render(false, c.vibrato), two = render(true, c.vibrato);
  // The portable loops give the AVX2 copies' sums (eight outputs a step there).
  const bool avx2 = mix_avx2;
  mix_avx2 = false;
  EXPECT_EQ(render(false, c.vibrato), one) << "portable loops against the AVX2 copies";
  EXPECT_EQ(render(true, c.vibrato), two) << "portable loops against the AVX2 copies, two passes";
  mix_avx2 = avx2;
  if (c.vibrato) {
    EXPECT_NE(one, render(false, false)) << "the vibrato moves the pitch";
  }
  EXPECT_GT(peak(one), 0);
  size_t first = 0;
  while (first < one.size() && one[first] == two[first]) ++first;
  EXPECT_EQ(first, one.size()) << "first difference at value " << first << ": " << one[first] << " against "
                               << two[first];
}

// An attack that reaches its sustain level inside a block: the rest of the
// block goes at constant levels in one pass, as the updates per period of
// the two-pass form leave it, and the control grid carries on where theirs
// does (a release comes a few blocks later, off the grid).
TEST_F(Mixer, AnAttackSettlingInsideTheBlockGivesTheTwoPassSumsAndGrid) {
  for (bool copy_pan : {false, true}) {
    OwnedSample w;
    make_sine(w, 700, 61.3, 20000.0, kRate, 441000, 30.0);
    w.s.flags |= SAMPLE_LOOP | SAMPLE_ENVELOPE;
    w.s.loop_from = 150 * 4096 + 77;
    w.s.loop_to = 700 * 4096;
    for (int k = 0; k < 3; ++k) {
      w.s.env_rate[k] = 1 << 25;
      w.s.env_level[k] = 200 << 22;
    }
    w.s.env_rate[3] = 1 << 22;
    w.s.env_level[3] = 0;
    auto render = [&](bool two, std::vector<int32_t>& counters) {
      mix_two_pass = two;
      reset_voices(synth_engine);
      Voice& vp = put(0, 0, copy_pan ? PAN_RIGHT : PAN_STEREO, V_PLAYING);
      vp.sample = &w.s;
      vp.increment = 3001;
      vp.left_amp = 0.3;
      vp.right_amp = 0.2;
      vp.env_volume = 0;
      vp.env_stage = 0;
      envelope_enter_next(synth_engine, synth_engine.voice[0]);
      update_mix_levels(synth_engine, synth_engine.voice[0]);
      std::vector<int32_t> out(2 * 8000, 0);
      int32_t at = 0;
      int blocks = 0;
      for (int32_t n : {333, 1000, 77, 1590, 1000, 2000, 1000, 900}) {
        if (vp.state == V_IDLE) break;
        if (++blocks == 6) {
          vp.state = V_RELEASING;
          vp.env_stage = 3;
          envelope_enter_next(synth_engine, synth_engine.voice[0]);
        }
        mix_voice(synth_engine, out.data() + 2 * at, synth_engine.voice[0], n, output_format());
        counters.push_back(vp.control_counter);
        at += n;
      }
      mix_two_pass = false;
      return out;
    };
    std::vector<int32_t> c1, c2;
    const std::vector<int32_t> one = render(false, c1), two = render(true, c2);
    EXPECT_GT(peak(one), 0);
    EXPECT_EQ(one, two) << "pan " << (copy_pan ? "right" : "stereo");
    EXPECT_EQ(c1, c2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixerRamped,
    ::testing::Values(RampCase{0, 4096, PAN_STEREO, INTERP_LINEAR}, RampCase{0, 3001, PAN_LEFT, INTERP_CUBIC},
                      RampCase{0, 9001, PAN_CENTRE, INTERP_SINC},
                      RampCase{SAMPLE_LOOP, 5555, PAN_STEREO, INTERP_CUBIC},
                      RampCase{SAMPLE_LOOP, 4096, PAN_CENTRE, INTERP_LINEAR},
                      // Whole frames at the start, a loop start at a fraction: the block keeps
                      // the frames themselves after the wrap.
                      RampCase{SAMPLE_LOOP, 4096, PAN_STEREO, INTERP_CUBIC},
                      RampCase{SAMPLE_LOOP | SAMPLE_PINGPONG, 7001, PAN_RIGHT, INTERP_CUBIC},
                      RampCase{SAMPLE_LOOP | SAMPLE_PINGPONG, 2047, PAN_STEREO, INTERP_SINC},
                      RampCase{SAMPLE_LOOP, 5555, PAN_STEREO, INTERP_CUBIC, true},
                      RampCase{0, 3001, PAN_CENTRE, INTERP_LINEAR, true},
                      RampCase{SAMPLE_LOOP | SAMPLE_PINGPONG, 7001, PAN_LEFT, INTERP_SINC, true}));

}  // namespace

namespace {

// A falling envelope is drawn with one level line over several control
// periods: over the volume table's stairs (above level 0) that is the flat
// line a period each gives, so the sums are the same to the bit, a release in
// the middle of a line included; in the tail below level 0 the lines cut the
// smooth curve's corners by less than -96 dB of full scale.
TEST_F(Mixer, LongLevelLinesGiveThePerPeriodSumsOnTheStairsAndDifferBelowMinus96DbInTheTail) {
  for (int interp : {INTERP_LINEAR, INTERP_CUBIC}) {
    SCOPED_TRACE(interp);
    opt_interpolation = interp;
    OwnedSample w;
    make_sine(w, 700, 61.3, 20000.0, kRate, 441000, 30.0);
    set_loop(w, 150, 700);
    w.s.flags |= SAMPLE_ENVELOPE;
    // Rates that divide no stair (1 << 23) into whole steps, so that an
    // envelope off by less than a step crosses stairs at other periods.
    w.s.env_rate[1] = 100003;  // a slow decay: a stair lasts 84 periods
    w.s.env_level[1] = 120 << 23;
    w.s.env_rate[3] = 3 << 20;  // the release: 2.7 periods a stair, then the tail
    for (int k = 3; k < 6; ++k) w.s.env_level[k] = 0;
    int32_t longest = 0, tail_from = -1;
    auto render = [&](bool long_lines) {
      mix_long_ramps = long_lines;
      reset_voices(synth_engine);
      Voice& vp = put(0, 0, PAN_STEREO, V_PLAYING);
      vp.sample = &w.s;
      vp.increment = 5555;
      vp.left_amp = 0.3;
      vp.right_amp = 0.2;
      vp.env_volume = 126 << 23;
      vp.env_stage = 1;
      envelope_enter_next(synth_engine, synth_engine.voice[0]);
      update_mix_levels(synth_engine, synth_engine.voice[0]);
      std::vector<int32_t> out(2 * 60000, 0);
      int32_t at = 0;
      int block = 0;
      while (at < 58000 && vp.state != V_IDLE) {
        const int32_t n = std::min<int32_t>(block % 3 == 0 ? 1013 : (block % 3 == 1 ? 77 : 2001), 60000 - at);
        mix_voice(synth_engine, out.data() + 2 * at, synth_engine.voice[0], n, output_format());
        at += n;
        ++block;
        if (block == 5) release_voice(synth_engine, synth_engine.voice[0]);
        longest = std::max(longest, vp.control_period);
        if (!long_lines && tail_from < 0 && vp.env_volume < 0) tail_from = at;
      }
      mix_long_ramps = true;
      return out;
    };
    longest = 0;
    const std::vector<int32_t> per_period = render(false);
    EXPECT_EQ(longest, effective_control_ratio());
    const std::vector<int32_t> lines = render(true);
    EXPECT_GT(longest, 4 * effective_control_ratio()) << "long lines were drawn";
    ASSERT_GT(tail_from, 15000) << "the release reaches the tail late in the render";
    size_t first = 0;
    while (first < lines.size() && lines[first] == per_period[first]) ++first;
    EXPECT_GE(first, 2 * static_cast<size_t>(tail_from - 2001)) << "the same sums until the tail";
    // Against the output's full scale (2^28 in the sums): the voice also ends
    // up to a line later, below -96 dB, where a line per period ends it.
    double worst = 0;
    for (size_t i = 0; i < lines.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(lines[i]) - per_period[i]));
    EXPECT_GT(peak(per_period), 1 << 24);
    EXPECT_LT(worst, std::ldexp(1.0, 28) * std::pow(10.0, -96.0 / 20.0)) << "worst " << worst;
  }
}

}  // namespace

namespace {

// The limiter's stereo form works on both sides at once; with both sides
// equal it must give exactly what its mono form gives each frame, over
// blocks of any length (the gain carries from one to the next), with values
// up to the ends of the 32-bit range.
TEST_F(Mixer, TheStereoLimiterGivesTheMonoLimitersValuesOnEqualSides) {
  const std::vector<int32_t> blocks = {4096, 1, 7, 1000, 4093, 64, 3};
  std::vector<int32_t> mono, stereo;
  uint32_t seed = 12345;
  for (int32_t frames : blocks) {
    std::vector<int32_t> m(static_cast<size_t>(frames));
    for (int32_t k = 0; k < frames; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const int32_t loud = static_cast<int32_t>(seed >> 1) - (1 << 30);
      m[k] = (k % 97 == 5) ? (k % 2 ? INT32_MIN : INT32_MAX) : (k % 500 < 200 ? loud : loud / 8);
    }
    std::vector<int32_t> s(2 * m.size());
    for (size_t k = 0; k < m.size(); ++k) s[2 * k] = s[2 * k + 1] = m[k];
    mono.insert(mono.end(), m.begin(), m.end());
    stereo.insert(stereo.end(), s.begin(), s.end());
  }
  std::vector<int32_t> a = mono, b = stereo;
  for (int cpf : {1, 2}) {
    limiter_reset(synth_engine.limiter);
    size_t at = 0;
    for (int32_t n : blocks) {
      limit_mix(synth_engine.limiter, (cpf == 1 ? a.data() : b.data()) + cpf * at, n, cpf);
      at += static_cast<size_t>(n);
    }
  }
  limiter_reset(synth_engine.limiter);
  ASSERT_EQ(b.size(), 2 * a.size());
  EXPECT_NE(a, mono) << "the limiter acted";
  for (size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(b[2 * k], a[k]) << "frame " << k;
    ASSERT_EQ(b[2 * k + 1], a[k]) << "frame " << k;
    ASSERT_LE(std::abs(static_cast<int64_t>(a[k])), int64_t{kLimitLevel});
  }
}

// The copy runs' loops give every pan mode the scalar sums, both with the
// AVX2 copies (the one-sided stereo forms there add into one side only) and
// without: odd lengths and starts, a line already part done, loud levels.
TEST(MixKernels, CopyRunsGiveTheScalarSumsForEveryPanModeWithAndWithoutAvx2) {
  const bool saved = mix_avx2;
  std::vector<int16_t> src(300);
  uint32_t seed = 12345;
  for (int16_t& v : src) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<int16_t>(seed >> 16);
  }
  using Run = void (*)(int32_t*, const int16_t*, int32_t, float, float);
  using Ramp = void (*)(int32_t*, const int16_t*, int32_t, float, float, float, float, int32_t);
  const Run runs[2][4] = {
      {mix_kernels::mix_run<1, PAN_STEREO>, mix_kernels::mix_run<1, PAN_LEFT>, mix_kernels::mix_run<1, PAN_RIGHT>,
       mix_kernels::mix_run<1, PAN_CENTRE>},
      {mix_kernels::mix_run<2, PAN_STEREO>, mix_kernels::mix_run<2, PAN_LEFT>, mix_kernels::mix_run<2, PAN_RIGHT>,
       mix_kernels::mix_run<2, PAN_CENTRE>}};
  const Ramp ramps[2][4] = {
      {mix_kernels::mix_ramp<1, PAN_STEREO>, mix_kernels::mix_ramp<1, PAN_LEFT>, mix_kernels::mix_ramp<1, PAN_RIGHT>,
       mix_kernels::mix_ramp<1, PAN_CENTRE>},
      {mix_kernels::mix_ramp<2, PAN_STEREO>, mix_kernels::mix_ramp<2, PAN_LEFT>, mix_kernels::mix_ramp<2, PAN_RIGHT>,
       mix_kernels::mix_ramp<2, PAN_CENTRE>}};
  const int pans[4] = {PAN_STEREO, PAN_LEFT, PAN_RIGHT, PAN_CENTRE};
  for (bool avx2 : {false, true}) {
    if (avx2 && !__builtin_cpu_supports("avx2")) continue;
    mix_avx2 = avx2;
    for (int out = 1; out <= 2; ++out) {
      for (int p = 0; p < 4; ++p) {
        for (int32_t n : {1, 3, 4, 7, 8, 33, 257}) {
          for (int32_t start : {0, 1, 5}) {
            SCOPED_TRACE(::testing::Message() << "avx2 " << avx2 << " out " << out << " pan " << pans[p] << " n " << n
                                              << " start " << start);
            const float l = 3791.5f, r = 9000.25f, dl = -1.75f, dr = 2.5f;
            const int32_t done = 11;
            std::vector<int32_t> got(2 * 300 + 8, 77), want(2 * 300 + 8, 77);
            runs[out - 1][p](got.data() + out * start, src.data() + start, n, l, r);
            ramps[out - 1][p](got.data() + out * start, src.data() + start, n, l, r, dl, dr, done);
            for (int32_t k = 0; k < n; ++k) {
              const int32_t x = src[static_cast<size_t>(start + k)];
              const auto step = static_cast<float>(done + k + 1);
              int32_t* at = want.data() + out * start;
              auto both = [&](float a, float b) {
                if (out == 1) {
                  at[k] += mix_kernels::scaled(x, a);
                } else if (pans[p] == PAN_STEREO) {
                  at[2 * k] += mix_kernels::scaled(x, a);
                  at[2 * k + 1] += mix_kernels::scaled(x, b);
                } else if (pans[p] == PAN_CENTRE) {
                  at[2 * k] += mix_kernels::scaled(x, a);
                  at[2 * k + 1] += mix_kernels::scaled(x, a);
                } else {
                  at[2 * k + (pans[p] == PAN_RIGHT ? 1 : 0)] += mix_kernels::scaled(x, a);
                }
              };
              both(l, r);
              both(l + dl * step, r + dr * step);
            }
            ASSERT_EQ(got, want);
          }
        }
      }
    }
  }
  mix_avx2 = saved;
}

}  // namespace
