// The two-pole resonant low-pass filter of SoundFont voices: cutoff in
// absolute cents, resonance in centibels of peak above the passband. The
// passband gain is 1 (no boost below the resonance peak), the sums are kept
// in floating point (no clipping), and the voice glides coefficient changes
// over each run so that sweeps make no zipper noise.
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

// One voice's filter: the coefficients reached and the last two inputs and
// outputs. The SoundFont voice runs it fused with its mixing loop.
struct LowpassState {
  LowpassCoefficients c;  // reached at the end of the last run
  float x1, x2, y1, y2;
  bool primed;            // c holds real coefficients
};
