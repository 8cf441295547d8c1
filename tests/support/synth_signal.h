// Small builders of in-memory samples and voices for the engine's tests, and
// the measurements the tests judge sound by: frequency, largest step, peak.
#pragma once

#include <cstdint>
#include <vector>

#include "core/drivers.h"
#include "instruments/instrum.h"

// A Sample with its own data (frames plus one zero guard frame).
struct OwnedSample {
  Sample s{};
  std::vector<int16_t> data;
  OwnedSample() = default;
  OwnedSample(const OwnedSample&) = delete;
  OwnedSample& operator=(const OwnedSample&) = delete;
};

// frames of a sine with the given period in frames, starting at phase_deg;
// rate and pitch_freq (milli-Hertz) as given, no loop, gain 1.
void make_sine(OwnedSample& out, int32_t frames, double period, double amplitude,
               int32_t rate, int32_t pitch_freq, double phase_deg = 0.0);
// frames of constant value.
void make_constant(OwnedSample& out, int32_t frames, int16_t value, int32_t rate, int32_t pitch_freq);
// frames of a ramp from 0 rising by step per frame.
void make_ramp(OwnedSample& out, int32_t frames, int32_t step, int32_t rate, int32_t pitch_freq);
// Sets a loop in whole frames and the loop flag (plus extra flags).
void set_loop(OwnedSample& out, int32_t from_frame, int32_t to_frame, uint8_t extra_flags = 0);

// Frequency in Hz from the upward zero crossings of the signal, interpolated
// between samples, first to last crossing. 0 when fewer than two.
double measured_frequency(const std::vector<int32_t>& x, double rate);
// Largest |x[i+1] - x[i]|.
int32_t largest_step(const std::vector<int32_t>& x);
int32_t peak(const std::vector<int32_t>& x);
// Cents between two frequencies.
double cents(double f, double reference);

// An output mode record for tests: rate and mono/stereo only.
struct TestPlayMode {
  PlayMode mode{};
  PlayMode* saved;
  explicit TestPlayMode(int32_t rate, bool mono = false);
  ~TestPlayMode();
};
