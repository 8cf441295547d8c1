/*
 * Low-pass filters a 16-bit sample in place with 20 symmetric taps. antialias_sample takes the
 * ratio of output to sample rate as the cutoff, lets antialias_coefficients build a
 * Kaiser-windowed sinc from it, and convolves a copy of the input with the result, limiting each
 * sum to 16 bits. No state is kept between calls, and positions beyond either end of the sample
 * count as silence.
 */
#include "synth/antialias.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "ctl/control_mode.h"

namespace {

constexpr int kHalfTaps = 10;
constexpr int kTaps = 2 * kHalfTaps;

// Modified Bessel function of the first kind, order 0, as a power series.
double bessel_i0(double x) {
  // term is (x/2)^k / k!, and its square is what the series adds. The loop ends once that square
  // is below 1e-8 of the sum.
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 26; k++) {
    term = term * (x / 2) / k;
    sum += term * term;
    if (term * term < sum * 1e-8) break;
  }
  return sum;
}

}  // namespace

void antialias_coefficients(double fc, double out[kTaps]) {
  // A Kaiser window for 40 dB of stop-band attenuation.
  const double att = 40.0 - 20.96;
  // With att = 19.04 this gives a beta of about 3.40.
  const double beta = 0.58417 * std::pow(att, 0.4) + 0.07886 * att;
  const double i0_beta = bessel_i0(beta);
  double h[kHalfTaps];
  for (int i = 0; i < kHalfTaps; i++) {
    // The half-step offset keeps x above zero, so the division below needs no special case.
    const double x = (i + 0.5) * M_PI;
    const double r = (2.0 * i + 1) / (2.0 * kHalfTaps - 1);
    const double w = bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
    h[i] = std::sin(x * fc) / x * w;
  }
  // Mirrors the half filter: h[0] lands in out[9] and out[10], h[9] in out[0] and out[19].
  for (int i = 0; i < kHalfTaps; i++) {
    out[i] = h[kHalfTaps - 1 - i];
    out[kHalfTaps + i] = h[i];
  }
}

void antialias_sample(int16_t* data, int32_t count, int32_t sample_rate, int32_t output_rate) {
  cmsg(CMSG_INFO, VERB_NOISY, "Antialiasing: Fsample=%iKHz", static_cast<int>(sample_rate / 1000));
  if (data == nullptr || count <= 0 || output_rate <= 0 || output_rate >= sample_rate) return;
  const double fc = static_cast<double>(output_rate) / sample_rate;
  cmsg(CMSG_INFO, VERB_NOISY, "Antialiasing: cutoff=%f%%", fc * 100);
  double coef[kTaps];
  antialias_coefficients(fc, coef);

  // Output j reads inputs j - 10 to j + 9, some of which data no longer holds by then.
  const std::vector<int16_t> input(data, data + count);
  int32_t clipped = 0;
  for (int32_t j = 0; j < count; j++) {
    double sum = 0.0;
    for (int k = 0; k < kTaps; k++) {
      const int64_t at = int64_t{j} - kHalfTaps + k;
      if (at >= 0 && at < count) sum += input[static_cast<size_t>(at)] * coef[k];
    }
    // Limited before the cast, because converting an out-of-range double to int16_t is undefined.
    if (sum > 32767.0) {
      sum = 32767.0;
      clipped++;
    } else if (sum < -32768.0) {
      sum = -32768.0;
      clipped++;
    }
    data[j] = static_cast<int16_t>(sum);
  }
  if (clipped > 0) cmsg(CMSG_INFO, VERB_NOISY, "Saturation %2.3f %%.", clipped * 100.0 / count);
}
