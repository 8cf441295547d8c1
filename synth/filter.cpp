#include "synth/filter.h"

#include <algorithm>
#include <cmath>

double lowpass_q(double q_cb) {
  // A two-pole low-pass of quality Q peaks at Q / sqrt(1 - 1/(4 Q^2)) above
  // its passband; solved for the peak P the standard asks for.
  const double p = std::pow(10.0, std::clamp(q_cb, 0.0, 960.0) / 200.0);
  const double p2 = p * p;
  return std::sqrt((p2 + std::sqrt(std::max(0.0, p2 * p2 - p2))) / 2.0);
}

LowpassCoefficients lowpass_coefficients(double cutoff_cents, double q_cb, double rate) {
  double fc = 8.176 * std::exp2(std::clamp(cutoff_cents, 1500.0, 13500.0) / 1200.0);
  fc = std::min(fc, 0.45 * rate);
  const double q = lowpass_q(q_cb);
  const double w = 2.0 * M_PI * fc / rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  LowpassCoefficients c;
  c.b0 = static_cast<float>((1.0 - cw) / 2.0 / a0);
  c.b1 = 2.0f * c.b0;
  c.b2 = c.b0;
  c.a1 = static_cast<float>(-2.0 * cw / a0);
  c.a2 = static_cast<float>((1.0 - alpha) / a0);
  return c;
}
