#include "tests/support/alias_measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/settings.h"
#include "synth/resample.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/synth_signal.h"

namespace testing_support {

namespace {

constexpr int32_t kRate = 44100;
constexpr int kN = 32768;  // analysed outputs

void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> u = 1;
      for (size_t k = 0; k < len / 2; k++, u *= w) {
        const std::complex<double> x = a[i + k], y = a[i + k + len / 2] * u;
        a[i + k] = x + y;
        a[i + k + len / 2] = x - y;
      }
    }
  }
}

// Power spectrum of kN outputs under a 4-term Blackman-Harris window
// (side lobes below -92 dB, main lobe within 4 bins).
std::vector<double> power_spectrum(const std::vector<int32_t>& x) {
  std::vector<std::complex<double>> a(kN);
  for (int i = 0; i < kN; i++) {
    const double t = 2 * M_PI * i / kN;
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    a[i] = w * x[i];
  }
  fft(a);
  std::vector<double> p(kN / 2);
  for (int k = 0; k < kN / 2; k++) p[k] = std::norm(a[k]);
  return p;
}

// Outputs of one voice playing s at increment inc, after a settling start.
std::vector<int32_t> play(const Sample& s, int32_t inc) {
  reset_voices(synth_engine);
  Voice& vp = synth_engine.voice[0];
  vp = Voice{};
  vp.state = V_PLAYING;
  vp.sample = &s;
  vp.increment = inc;
  vp.frequency = vp.base_frequency = s.pitch_freq;
  synth_engine.highest_voice = 1;
  std::vector<int32_t> out;
  while (static_cast<int>(out.size()) < kN + 1000) {
    int32_t n = 4096;
    const int16_t* p = resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[0], &n);
    if (n <= 0) break;
    out.insert(out.end(), p, p + n);
  }
  reset_voices(synth_engine);
  out.erase(out.begin(), out.begin() + 1000);
  out.resize(kN);
  return out;
}

// Worst bin outside +-8 bins of every wanted frequency (and of DC), in dB
// against the strongest wanted one.
double worst_outside(const std::vector<double>& p, const std::vector<double>& wanted_hz) {
  std::vector<bool> masked(p.size(), false);
  auto mask = [&](double hz) {
    const long c = std::lround(hz * kN / kRate);
    for (long k = c - 8; k <= c + 8; k++)
      if (k >= 0 && k < static_cast<long>(p.size())) masked[k] = true;
  };
  mask(0.0);
  double top = 0;
  for (double hz : wanted_hz) {
    mask(hz);
    const long c = std::lround(hz * kN / kRate);
    for (long k = std::max(0L, c - 4); k <= c + 4 && k < static_cast<long>(p.size()); k++) top = std::max(top, p[k]);
  }
  double worst = 1e-30;
  for (size_t k = 0; k < p.size(); k++)
    if (!masked[k]) worst = std::max(worst, p[k]);
  return 10 * std::log10(worst / top);
}

}  // namespace

AliasFigures measure_aliasing(int interpolation) {
  const int saved = opt_interpolation;
  opt_interpolation = interpolation;
  TestPlayMode mode(kRate);
  AliasFigures f{};

  // Sawtooth recorded at 32 kHz, 250 Hz, harmonics to 10 kHz: an octave up
  // they reach 20 kHz, all below the output's Nyquist frequency.
  {
    constexpr int kPeriod = 128, kPeriods = 16, kHarmonics = 40;
    constexpr int kFrames = kPeriod * kPeriods;
    OwnedSample s;
    // One frame past the loop, as the next cycle begins.
    make_constant(s, kFrames + 1, 0, 32000, 250000);
    for (int i = 0; i <= kFrames; i++) {
      double y = 0;
      for (int h = 1; h <= kHarmonics; h++) y += std::sin(2 * M_PI * h * i / kPeriod) / h;
      s.data[i] = static_cast<int16_t>(std::lround(y * 12000.0));
    }
    set_loop(s, 0, kFrames);
    const auto inc = static_cast<int32_t>(std::lround(2.0 * 32000 / kRate * kFracOne));
    std::vector<double> wanted;
    // The output fundamental: source cycles per output sample times the rate.
    const double f0 = static_cast<double>(inc) / kFracOne / kPeriod * kRate;
    for (int h = 1; h <= kHarmonics; h++) wanted.push_back(f0 * h);
    f.sawtooth_dbc = worst_outside(power_spectrum(play(s.s, inc)), wanted);
  }

  // A 5 kHz sine at 44.1 kHz (50 cycles in 441 frames), at two other pitches.
  {
    OwnedSample s;
    make_sine(s, 441 * 20 + 1, 44100.0 / 5000.0, 20000.0, kRate, 5000000);
    set_loop(s, 0, 441 * 20);
    double worst = -1000;
    for (double ratio : {1.1, 0.8}) {
      const auto inc = static_cast<int32_t>(std::lround(ratio * kFracOne));
      const double hz = 5000.0 * inc / kFracOne;
      worst = std::max(worst, worst_outside(power_spectrum(play(s.s, inc)), {hz}));
    }
    f.sine_dbc = worst;
  }
  opt_interpolation = saved;
  return f;
}

}  // namespace testing_support
