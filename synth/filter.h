// The two-pole resonant low-pass filter of SoundFont voices: cutoff in
// absolute cents, resonance in centibels of peak above the passband. The
// passband gain is 1 (no boost below the resonance peak), the sums are kept
// in floating point (no clipping), and coefficient changes are spread over
// each run so that sweeps make no zipper noise.
// thread: the song thread only.
#pragma once

#include <cstdint>

struct LowpassCoefficients {
  float b0, b1, b2, a1, a2;  // b1 = 2 * b0 = 2 * b2 for a low-pass
};

// Coefficients for a cutoff (absolute cents, 8.176 Hz at 0) and a resonance
// (centibels, 0 = no peak: -3 dB at the cutoff) at the output rate.
LowpassCoefficients lowpass_coefficients(double cutoff_cents, double q_cb, double rate);
// The quality factor whose peak stands q_cb centibels above the passband.
double lowpass_q(double q_cb);

struct LowpassState {
  LowpassCoefficients c;  // reached at the end of the last run
  float x1, x2, y1, y2;
  bool primed;            // c holds real coefficients
};

// Filters n values in place, moving the coefficients linearly from the
// state's to target over the run.
void lowpass_run(LowpassState& st, const LowpassCoefficients& target, float* data, int32_t n);
