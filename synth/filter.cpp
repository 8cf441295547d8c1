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

void lowpass_run(LowpassState& st, const LowpassCoefficients& target, float* data, int32_t n) {
  if (!st.primed) {
    st.c = target;
    st.primed = true;
  }
  if (n <= 0) return;
  const float inv = 1.0f / static_cast<float>(n);
  const float db0 = (target.b0 - st.c.b0) * inv, da1 = (target.a1 - st.c.a1) * inv, da2 = (target.a2 - st.c.a2) * inv;
  float b0 = st.c.b0, a1 = st.c.a1, a2 = st.c.a2;
  float x1 = st.x1, x2 = st.x2, y1 = st.y1, y2 = st.y2;
  for (int32_t k = 0; k < n; ++k) {
    b0 += db0;
    a1 += da1;
    a2 += da2;
    const float x = data[k];
    const float y = b0 * (x + 2.0f * x1 + x2) - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    data[k] = y;
  }
  // Denormals would slow every later run of a silent voice.
  if (std::fabs(y1) < 1e-20f) y1 = 0.0f;
  if (std::fabs(y2) < 1e-20f) y2 = 0.0f;
  st.x1 = x1;
  st.x2 = x2;
  st.y1 = y1;
  st.y2 = y2;
  st.c = target;
}
