/*
 * Makes test samples with known content and measures rendered output. The make_ functions fill the
 * data and pass it to finish, which rebuilds the Sample around it; set_loop must come afterwards,
 * or its flags and loop points are lost. TestPlayMode swaps the global play mode for its lifetime.
 */
#include "tests/support/synth_signal.h"

#include <cmath>
#include <cstdlib>

#include "core/output_format.h"

namespace {

void finish(OwnedSample& out, int32_t frames, int32_t rate, int32_t pitch_freq) {
  // The extra frame is not counted in length, so a read one past the last frame stays inside the
  // buffer. It is added before pcm is taken, because push_back may move the data.
  out.data.push_back(0);  // guard frame
  Sample& s = out.s;
  s = Sample{};
  s.length = frames * kFracOne;
  s.rate = rate;
  s.key_low_freq = 0;
  s.key_high_freq = 2147483647;
  s.pitch_freq = pitch_freq;
  s.pan = 64;
  s.gain = 1.0;
  s.pcm = out.data.data();
  s.flags = SAMPLE_16BIT;
  s.vel_high = 127;
}

}  // namespace

void make_sine(OwnedSample& out, int32_t frames, double period, double amplitude, int32_t rate,
               int32_t pitch_freq, double phase_deg) {
  out.data.assign(static_cast<size_t>(frames), 0);
  const double phase = phase_deg * M_PI / 180.0;
  for (int32_t i = 0; i < frames; ++i)
    out.data[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * i / period + phase)));
  finish(out, frames, rate, pitch_freq);
}

void make_constant(OwnedSample& out, int32_t frames, int16_t value, int32_t rate, int32_t pitch_freq) {
  out.data.assign(static_cast<size_t>(frames), value);
  finish(out, frames, rate, pitch_freq);
}

void make_ramp(OwnedSample& out, int32_t frames, int32_t step, int32_t rate, int32_t pitch_freq) {
  out.data.resize(static_cast<size_t>(frames));
  // Values must fit 16 bits for a straight ramp: with step 100, frame 327 holds 32700 and is the
  // last that fits.
  for (int32_t i = 0; i < frames; ++i) out.data[i] = static_cast<int16_t>(i * step);
  finish(out, frames, rate, pitch_freq);
}

void set_loop(OwnedSample& out, int32_t from_frame, int32_t to_frame, uint8_t extra_flags) {
  out.s.loop_from = from_frame * kFracOne;
  out.s.loop_to = to_frame * kFracOne;
  out.s.flags |= SAMPLE_LOOP | extra_flags;
}

// Times the upward zero crossings. Eleven crossings spread over 1000 frames at 44100 span ten
// periods, giving 441 Hz; fewer than two give 0.
double measured_frequency(const std::vector<int32_t>& x, double rate) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Places the crossing between frames by a straight line: -100 at frame 3 and 300 at frame 4
      // give 3.25.
      const double t = (i - 1) + static_cast<double>(-x[i - 1]) / (x[i] - x[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * rate / (last - first);
}

int32_t largest_step(const std::vector<int32_t>& x) {
  int32_t m = 0;
  for (size_t i = 1; i < x.size(); ++i) m = std::max(m, std::abs(x[i] - x[i - 1]));
  return m;
}

int32_t peak(const std::vector<int32_t>& x) {
  int32_t m = 0;
  for (int32_t v : x) m = std::max(m, std::abs(v));
  return m;
}

// Positive when f is the higher one: 880 against 440 gives 1200. Both must be above zero.
double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

TestPlayMode::TestPlayMode(int32_t rate, bool mono) : saved(play_mode) {
  mode.sample_rate = rate;
  mode.encoding = ENC_SIGNED | ENC_16BIT | (mono ? ENC_MONO : 0);
  mode.handle = -1;
  mode.id_name = "test";
  mode.id_character = 't';
  play_mode = &mode;
  settle_output_format();  // as opening the output does
}

TestPlayMode::~TestPlayMode() {
  // The old mode goes back first, so that the format is settled for it and not for the test's
  // mode.
  play_mode = saved;
  settle_output_format();
}
