// make_soundfont: synthesizes the built-in General MIDI bank, a small
// SoundFont 2 file of our own, so that the player makes music with no
// configuration and no instruments installed.
//
//   make_soundfont out.sf2
//
// Melodic sounds are additive: each timbre is a set of harmonics whose
// frequencies complete whole cycles over the loop, so every loop is
// seamless; chorused timbres add partials one cycle per loop above and below,
// which beat slowly. A bright attack fades into the loop. Each timbre has
// three samples (low, middle and high keys) whose harmonic count keeps them
// below the output Nyquist frequency over their range. Drums are one-shot
// samples made from noise and tuned sweeps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/sf2_writer.h"

namespace {

constexpr uint32_t kRate = 22050;
constexpr double kPi = 3.14159265358979323846;

// Deterministic noise, so the file is the same on every build.
struct Rng {
  uint32_t s = 0x12345678;
  double next() {  // -1 .. 1
    s = s * 1664525u + 1013904223u;
    // The top 24 bits, 0 to 16777215, divided by 8388608 and less 1, give -1 up to just under 1.
    // The unsigned state wraps modulo 2^32, which the generator relies on.
    return static_cast<double>(s >> 8) / 8388608.0 - 1.0;
  }
  double phase() { return (next() + 1.0) * kPi; }
};

// Clamping comes before the cast, since a value outside the int16_t range would not survive it.
// Full scale is 32767 both ways, so -32768 is not produced.
int16_t to16(double x) { return static_cast<int16_t>(std::lround(std::clamp(x, -1.0, 1.0) * 32767.0)); }

std::vector<int16_t> normalise(const std::vector<double>& x, double peak_wanted = 0.9) {
  // The tiny starting peak keeps a silent input from dividing by zero; it comes out as zeros.
  // Otherwise the loudest frame lands on peak_wanted, so 0.9 becomes 29490.
  double peak = 1e-9;
  for (double v : x) peak = std::max(peak, std::abs(v));
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); i++) out[i] = to16(x[i] / peak * peak_wanted);
  return out;
}

// ------------------------------------------------------------- melodic

// Harmonic amplitude of harmonic h whose frequency is f Hz.
using Spectrum = std::function<double(int h, double f)>;

// timbres() fills these by position, so the order of the fields matters. steady must be set,
// because make_sample calls it without a check; attack may stay null.
struct Timbre {
  const char* name;
  Spectrum steady = nullptr;
  Spectrum attack = nullptr;       // extra harmonics in the attack, fading out before the loop
  double chorus = 0.0;     // share of each harmonic moved to the detuned pair
  double attack_noise = 0; // noise burst at the start (hammer, pick, chiff)
  double breath = 0;       // noise partials that stay in the loop
  // One cycle over the loop is 22050 / 16384 = 1.35 Hz in the long loop but 5.4 Hz in the short
  // one, so the long loop gives chorus a slower beat and breath a longer time before it repeats.
  bool long_loop = false;  // a long loop for chorus and breath
};

// A bell curve over frequency: 1 at centre and about 0.37 one width away on either side. It
// depends on f and not on h, so a resonance stays at its pitch in all three samples.
double formant(double f, double centre, double width) { return std::exp(-std::pow((f - centre) / width, 2)); }

// The three samples of a timbre: period in frames (at kRate), MIDI root key
// and pitch correction worked out from the period, and the keys they serve.
struct Range {
  int period, root, low_key, high_key, max_harmonic;
};
// Each period divides both loop lengths, which keeps the number of periods whole. The periods are
// 86.1, 344.5 and 1378.1 Hz, two octaves apart like their roots, and the key ranges meet without
// gap or overlap from 0 to 127.
constexpr Range kRanges[3] = {{256, 41, 0, 53, 60}, {64, 65, 54, 77, 30}, {16, 89, 78, 127, 5}};

struct SampleRef {
  int index;
  int low_key, high_key;
};

// Renders timbres into looped samples and puts them in the bank. It keeps a reference, so the bank
// must outlive it. The sine table is made in the constructor, before make_sample can read it.
class Synth {
 public:
  explicit Synth(sf2w::Bank& bank) : bank_(bank) { make_sine_table(); }

  // Adds one sample per entry of kRanges to the bank and returns their bank indices with the keys
  // they serve. main later turns each of these into an instrument zone.
  std::vector<SampleRef> make_timbre(const Timbre& t) {
    std::vector<SampleRef> refs;
    for (const Range& r : kRanges) refs.push_back({make_sample(t, r), r.low_key, r.high_key});
    return refs;
  }

 private:
  // A multiple of both loop lengths, so a partial moves through the table in whole steps: 4
  // entries per cycle count in the short loop, 1 in the long one. Integer steps gather no rounding
  // error, which makes the loop exact.
  static constexpr int kTable = 16384;
  void make_sine_table() {
    sine_.resize(kTable);
    for (int i = 0; i < kTable; i++) sine_[i] = std::sin(2 * kPi * i / kTable);
  }

  // Sums the harmonics over attack and loop, measures the loop's level, then adds breath and
  // attack noise in proportion to it. The order matters: noise added before the measurement would
  // change its own scale. The result is normalised and stored with its loop points.
  int make_sample(const Timbre& t, const Range& r) {
    const int loop = t.long_loop ? 16384 : 4096;
    // The fundamental's cycles in the loop: in the short loop 16, 64 and 256 for the three ranges.
    // Harmonic h then takes h times as many.
    const int periods = loop / r.period;
    const int attack = 1536;
    // The eight frames past the loop end give an interpolating player something to read there.
    // Steady partials run on through them, so they match the frames after the loop start.
    const int total = attack + loop + 8;
    const double f0 = static_cast<double>(kRate) / r.period;
    std::vector<double> x(static_cast<size_t>(total), 0.0);
    // Seeded afresh for each sample, so adding or reordering timbres does not change the sound of
    // the others.
    Rng rng;
    // A partial of c cycles over the loop: exactly periodic in it.
    auto add = [&](double amp, int cycles, double phase, int from, int to, bool fade) {
      // Drops partials at or above half the sample rate, which would alias, and cycle counts of
      // zero or less, which are no tone.
      if (amp == 0.0 || cycles <= 0 || cycles * 2 >= loop) return;
      const int step = cycles * (kTable / loop);
      int idx = static_cast<int>(phase / (2 * kPi) * kTable) % kTable;
      // Moves the starting phase on to frame from. The product is taken in 64 bits so that a late
      // start cannot overflow it.
      idx = (idx + static_cast<int>((static_cast<int64_t>(step) * from) % kTable)) % kTable;
      for (int i = from; i < to; i++) {
        double a = amp;
        if (fade) {
          // Falls from 1 at frame 0 to nearly 0 at the last attack frame, and is squared for a
          // faster drop. It is only meant for partials that stop at attack; beyond that u turns
          // negative and its square would grow again.
          const double u = 1.0 - static_cast<double>(i) / attack;
          a *= u * u;
        }
        x[i] += a * sine_[idx];
        idx = (idx + step) % kTable;
      }
    };
    for (int h = 1; h <= r.max_harmonic; h++) {
      const double f = f0 * h;
      // Stops at 9922 Hz, a little under the 11025 Hz limit of the sample rate. The middle range
      // therefore ends at harmonic 28 (9647 Hz) and not at its limit of 30, while the low range
      // reaches all 60 at 5168 Hz.
      if (f > kRate * 0.45) break;
      const double a = t.steady(h, f);
      const double ph = rng.phase();
      // The three shares add up to a: a chorus of 0.5 leaves half in place and puts a quarter on
      // each side. One cycle more or less is still a whole number, so the detuned pair loops
      // without a seam as well.
      if (t.chorus > 0 && a != 0) {
        add(a * (1 - t.chorus), h * periods, ph, 0, total, false);
        add(a * t.chorus / 2, h * periods + 1, rng.phase(), 0, total, false);
        add(a * t.chorus / 2, h * periods - 1, rng.phase(), 0, total, false);
      } else {
        add(a, h * periods, ph, 0, total, false);
      }
      // Uses the phase of the steady harmonic, so the attack reinforces it instead of partly
      // cancelling it. It ends where the loop begins, so no trace of the fading part is repeated.
      if (t.attack) add(t.attack(h, f), h * periods, ph, 0, attack, true);
    }
    double level = 0;
    // Only the loop is measured, so a bright attack does not raise the noise levels that are
    // scaled from this value.
    for (int i = attack; i < attack + loop; i++) level = std::max(level, std::abs(x[i]));
    if (level == 0) level = 1;  // a timbre of noise only
    if (t.breath > 0) {
      // Noise made of partials that are whole cycles of the loop, 1..6 kHz.
      const int lo = static_cast<int>(1000.0 * loop / kRate), hi = static_cast<int>(6000.0 * loop / kRate);
      // Partials with random phases add up by power, so dividing by the root of their number keeps
      // the loudness independent of it. In the long loop c runs from 743 to below 4458 in fours,
      // and each partial gets about 1/30 of breath * level.
      const double each = t.breath * level / std::sqrt((hi - lo) / 4.0);
      for (int c = lo; c < hi; c += 4) add(each, c, rng.phase(), 0, total, false);
    }
    if (t.attack_noise > 0) {
      const int n = attack;
      double lp = 0;
      for (int i = 0; i < n; i++) {
        // A one-pole low-pass takes the edge off the noise. The fourth-power envelope brings it
        // almost to nothing by the end of the attack, and it must not reach into the loop, where
        // it would repeat as a rattle.
        lp += (rng.next() - lp) * 0.5;
        const double u = 1.0 - static_cast<double>(i) / n;
        x[i] += t.attack_noise * level * lp * u * u * u * u;
      }
    }
    // Correction that brings the period's frequency onto the root key.
    const double key_hz = 440.0 * std::pow(2.0, (r.root - 69) / 12.0);
    // In cents. For the low range, 87.31 Hz wanted against 86.13 Hz rendered gives 23; the other
    // two ranges give the same, as period and root both move by two octaves. It has to fit the
    // int8_t it is passed as.
    const int correction = static_cast<int>(std::lround(1200.0 * std::log2(key_hz / f0)));
    // Normalising covers attack and loop together, so a strong attack leaves the loop quieter. The
    // loop starts at attack and ends at attack + loop, leaving the spare frames outside it.
    return bank_.add_sample(std::string(t.name) + "-" + std::to_string(r.root), normalise(x), kRate,
                            static_cast<uint8_t>(r.root), static_cast<int8_t>(correction),
                            static_cast<uint32_t>(attack), static_cast<uint32_t>(attack + loop));
  }

  sf2w::Bank& bank_;
  std::vector<double> sine_;
};

// These index both timbres() and the sample lists in main. A new name goes before kTimbreCount and
// needs an entry in timbres(): without one, its empty steady function throws when make_sample
// calls it.
enum TimbreId {
  T_PIANO, T_EPIANO, T_HARPSI, T_MALLET, T_BELL, T_ORGAN, T_ACCORDION, T_GUITAR, T_DIST, T_BASS, T_SAW,
  T_STRINGS, T_CHOIR, T_BRASS, T_SAX, T_OBOE, T_CLARINET, T_FLUTE, T_SQUARE, T_PAD, T_SINE, T_SITAR, T_NOISE,
  kTimbreCount
};

std::vector<Timbre> timbres() {
  std::vector<Timbre> t(kTimbreCount);
  // The sine factor weakens harmonics near multiples of 8.3, as a string does when struck at that
  // fraction of its length. The two numbers after the spectra are chorus and attack_noise.
  t[T_PIANO] = {"piano", [](int h, double) { return std::pow(h, -1.6) * std::abs(std::sin(kPi * h / 8.3)); },
                [](int h, double f) { return f < 7000 ? 0.6 * std::pow(h, -0.9) : 0.0; }, 0.0, 0.5};
  t[T_EPIANO] = {"epiano", [](int h, double) { return h == 1 ? 1.0 : h == 2 ? 0.12 : h == 3 ? 0.04 : 0.0; },
                 [](int h, double) { return h == 7 ? 0.35 : h == 14 ? 0.2 : 0.0; }};
  // Here the sine factor is practically zero at harmonics 7, 14 and so on. A comparison such as f
  // < 6000 counts as 1 or 0 and cuts the spectrum off; the other timbres use it the same way.
  t[T_HARPSI] = {"harpsichord",
                 [](int h, double f) { return std::pow(h, -0.6) * std::abs(std::sin(kPi * h / 7.0)) * (f < 6000); },
                 [](int h, double) { return 0.3 * std::pow(h, -0.4); }, 0.0, 0.2};
  t[T_MALLET] = {"mallet", [](int h, double) { return h == 1 ? 1.0 : h == 4 ? 0.22 : h == 10 ? 0.06 : 0.0; },
                 [](int h, double) { return h == 3 ? 0.4 : h == 6 ? 0.3 : h == 9 ? 0.2 : 0.0; }, 0.0, 0.15};
  t[T_BELL] = {"bell",
               [](int h, double) { return h == 1 ? 1.0 : h == 3 ? 0.5 : h == 5 ? 0.35 : h == 7 ? 0.2 : h == 11 ? 0.12 : 0.0; },
               [](int h, double) { return h == 2 ? 0.3 : h == 13 ? 0.2 : 0.0; }};
  t[T_ORGAN] = {"organ",
                [](int h, double) {
                  switch (h) {
                    case 1: return 1.0; case 2: return 0.8; case 3: return 0.6; case 4: return 0.5;
                    case 6: return 0.3; case 8: return 0.3; default: return 0.0;
                  }
                },
                [](int h, double) { return h == 3 ? 0.4 : 0.0; }};
  t[T_ACCORDION] = {"accordion", [](int h, double f) { return std::pow(h, -0.8) * (0.4 + formant(f, 1500, 900)); },
                    nullptr, 0.5, 0.0, 0.0, true};
  t[T_GUITAR] = {"guitar", [](int h, double f) { return std::pow(h, -1.3) * std::abs(std::sin(kPi * h * 0.18)) * (f < 5000); },
                 [](int h, double f) { return f < 8000 ? 0.5 * std::pow(h, -0.8) : 0.0; }, 0.0, 0.25};
  t[T_DIST] = {"overdrive",
               [](int h, double f) { return std::pow(h, -0.7) * (0.3 + formant(f, 1600, 1200)) * (f < 5500); },
               nullptr, 0.15, 0.0, 0.0, true};
  t[T_BASS] = {"bass", [](int h, double f) { return std::pow(h, -1.8) * (f < 3000); },
               [](int h, double f) { return f < 4000 ? 0.4 * std::pow(h, -1.0) : 0.0; }, 0.0, 0.2};
  // Every harmonic at 1/h is the series of a sawtooth. The square further down keeps just the odd
  // ones, and the clarinet is close to that, with faint even harmonics.
  t[T_SAW] = {"saw", [](int h, double f) { return (f < 9000) / static_cast<double>(h); }};
  t[T_STRINGS] = {"strings",
                  [](int h, double f) { return (0.5 + formant(f, 800, 500) + 0.6 * formant(f, 2800, 900)) / h * (f < 7000); },
                  nullptr, 0.6, 0.0, 0.0, true};
  // Three fixed resonances at 720, 1150 and 2600 Hz give the vowel colour; the small 0.15 / h term
  // keeps low harmonics from vanishing when they fall below the first resonance.
  t[T_CHOIR] = {"choir",
                [](int h, double f) {
                  return (0.15 / h + formant(f, 720, 180) + 0.7 * formant(f, 1150, 220) + 0.25 * formant(f, 2600, 300)) *
                         (f < 5000);
                },
                nullptr, 0.7, 0.0, 0.05, true};
  t[T_BRASS] = {"brass", [](int h, double f) { return std::pow(h, -0.8) * (0.3 + formant(f, 1200, 700)) * (f < 6000); },
                nullptr, 0.2, 0.0, 0.0, true};
  t[T_SAX] = {"sax", [](int h, double f) { return std::pow(h, -0.9) * (0.3 + formant(f, 1500, 600)) * (h % 2 ? 1.0 : 0.7); },
              nullptr, 0.0, 0.1};
  t[T_OBOE] = {"oboe", [](int h, double f) { return (h == 1 ? 0.3 : 1.0) * std::pow(h, -0.9) * (0.2 + formant(f, 1300, 500)); }};
  t[T_CLARINET] = {"clarinet", [](int h, double f) { return (h % 2 ? 1.0 / h : 0.04 / h) * (f < 4500); }};
  t[T_FLUTE] = {"flute", [](int h, double) { return h == 1 ? 1.0 : h == 2 ? 0.25 : h == 3 ? 0.1 : h == 4 ? 0.03 : 0.0; },
                nullptr, 0.0, 0.4, 0.04, true};
  t[T_SQUARE] = {"square", [](int h, double f) { return (h % 2 ? 1.0 / h : 0.0) * (f < 9000); }};
  t[T_PAD] = {"pad", [](int h, double f) { return std::pow(h, -1.2) * (f < 4000 ? 1.0 : 0.3); }, nullptr, 0.8, 0.0,
              0.0, true};
  t[T_SINE] = {"sine", [](int h, double) { return h == 1 ? 1.0 : h == 2 ? 0.04 : 0.0; }};
  t[T_SITAR] = {"sitar", [](int h, double f) { return std::pow(h, -0.5) * (0.5 + formant(f, 2500, 1200)) * (f < 7000); },
                [](int h, double) { return 0.2 * std::pow(h, -0.3); }, 0.0, 0.3};
  // No harmonics at all, so the measured level is 0 and make_sample takes 1 in its place. Breath
  // alone then makes the sound.
  t[T_NOISE] = {"noise", [](int, double) { return 0.0; }, nullptr, 0.0, 0.0, 1.0, true};
  return t;
}

// ------------------------------------------------------------- drums

std::vector<double> shape(int frames) { return std::vector<double>(static_cast<size_t>(frames), 0.0); }

// A sine that glides from f1 to f2 (exponentially, time constant glide s),
// with an exponential decay of time constant decay s.
void sweep(std::vector<double>& x, double f1, double f2, double glide, double decay, double amp, double start = 0) {
  double ph = 0;
  // start is in seconds, and t counts from it, so both the glide and the decay begin there.
  // Earlier frames are left as they are. The result is added to x, which lets a drum layer several
  // calls.
  for (size_t i = static_cast<size_t>(start * kRate); i < x.size(); i++) {
    const double t = static_cast<double>(i) / kRate - start;
    // For the kick, 160 to 48 Hz with a glide of 0.03 s, the pitch is 48 + 112 * 0.37 = 89 Hz
    // after 0.03 s.
    const double f = f2 + (f1 - f2) * std::exp(-t / glide);
    // The phase is summed frame by frame because the frequency changes; multiplying the current
    // frequency by the time would bend the pitch wrongly.
    ph += 2 * kPi * f / kRate;
    x[i] += amp * std::sin(ph) * std::exp(-t / decay);
  }
}

// Noise through a one-pole high-pass (hp > 0) or low-pass (lp > 0) with a
// decay envelope; attack s of linear rise.
void noise(std::vector<double>& x, Rng& rng, double decay, double amp, double hp, double lp, double attack = 0.0005) {
  double low = 0, prev_in = 0, high = 0;
  const double ah = hp > 0 ? std::exp(-2 * kPi * hp / kRate) : 0;
  // With lp at 0 the coefficient is 1, so low follows v exactly and the low-pass does nothing.
  // With both cutoffs set, the two filters work in series as a band-pass.
  const double al = lp > 0 ? 1 - std::exp(-2 * kPi * lp / kRate) : 1;
  for (size_t i = 0; i < x.size(); i++) {
    const double t = static_cast<double>(i) / kRate;
    double v = rng.next();
    if (hp > 0) {
      high = ah * (high + v - prev_in);
      prev_in = v;
      v = high;
    }
    low += (v - low) * al;
    // Rises to about 1 at time attack and decays from there. An attack of 0 skips the rise and
    // never divides by it.
    const double env = (t < attack ? t / attack : 1.0) * std::exp(-(t - attack) / decay);
    x[i] += amp * low * env;
  }
}

// Metallic noise: square waves at inharmonic frequencies, high-passed.
void metal(std::vector<double>& x, double base, double decay, double amp, double hp) {
  const double ratios[6] = {1.0, 1.342, 1.2312, 1.6532, 1.9523, 2.1523};
  double prev = 0, high = 0;
  const double ah = std::exp(-2 * kPi * hp / kRate);
  for (size_t i = 0; i < x.size(); i++) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0;
    // The sign of each sine makes a square wave of 1 or -1. Six of them stay within -6 to 6, hence
    // the division by 6 below. No random numbers are used, so the shared noise state does not
    // move.
    for (double r : ratios) v += std::sin(2 * kPi * base * r * t) > 0 ? 1.0 : -1.0;
    high = ah * (high + v - prev);
    prev = v;
    x[i] += amp * high / 6 * std::exp(-t / decay);
  }
}

// Fades the last frames to zero so a one-shot ends without a click.
std::vector<int16_t> finish(std::vector<double> x, double peak = 0.9) {
  // At most 400 frames, about 18 ms, or a quarter of a sound shorter than 1600 frames.
  const size_t fade = std::min<size_t>(x.size() / 4, 400);
  // Counts back from the end: i = 0 is the last frame and becomes exactly zero. The fade comes
  // before normalise, so the peak is taken from what is really stored.
  for (size_t i = 0; i < fade; i++) x[x.size() - 1 - i] *= static_cast<double>(i) / fade;
  return normalise(x, peak);
}

struct Drum {
  const char* name;
  std::function<std::vector<int16_t>(Rng&)> make;
};

// The order of this list must match DrumId, because main stores the bank indices in list order and
// looks them up by that number. Each recipe layers its sources in a silent buffer and ends with
// finish.
std::vector<Drum> drums() {
  // Whole frames, rounded down. The recipes capture this by value, so they still work after
  // drums() has returned.
  auto secs = [](double s) { return static_cast<int>(s * kRate); };
  return {
      {"kick", [=](Rng& r) { auto x = shape(secs(0.45)); sweep(x, 160, 48, 0.03, 0.18, 1.0); noise(x, r, 0.004, 0.4, 0, 3000); return finish(x); }},
      {"snare", [=](Rng& r) { auto x = shape(secs(0.35)); sweep(x, 260, 180, 0.02, 0.06, 0.6); noise(x, r, 0.09, 0.9, 800, 9000); return finish(x); }},
      {"rim", [=](Rng& r) { auto x = shape(secs(0.08)); sweep(x, 1700, 1600, 0.01, 0.012, 1.0); noise(x, r, 0.005, 0.5, 2000, 0); return finish(x); }},
      {"clap", [=](Rng& r) {
         auto x = shape(secs(0.3));
         // Three bursts 11 ms apart: the first two die within a few milliseconds, and the last, at
         // 0.022, gets the long 80 ms tail.
         for (double at : {0.0, 0.011, 0.022}) {
           // Shortened by the same rounded offset that is added to the index below, so the last
           // write falls on the last frame of x and not past it.
           auto y = shape(secs(0.3) - secs(at));
           noise(y, r, at < 0.02 ? 0.006 : 0.08, 0.8, 900, 5000);
           for (size_t i = 0; i < y.size(); i++) x[i + secs(at)] += y[i];
         }
         return finish(x);
       }},
      {"tom", [=](Rng& r) { auto x = shape(secs(0.6)); sweep(x, 180, 120, 0.05, 0.22, 1.0); noise(x, r, 0.01, 0.2, 0, 4000); return finish(x); }},
      {"closed hat", [=](Rng& r) { auto x = shape(secs(0.12)); metal(x, 400, 0.025, 0.7, 6000); noise(x, r, 0.02, 0.4, 7000, 0); return finish(x, 0.6); }},
      {"pedal hat", [=](Rng& r) { auto x = shape(secs(0.15)); metal(x, 400, 0.035, 0.6, 5000); noise(x, r, 0.03, 0.3, 6000, 0); return finish(x, 0.55); }},
      {"open hat", [=](Rng& r) { auto x = shape(secs(0.6)); metal(x, 400, 0.22, 0.7, 6000); noise(x, r, 0.2, 0.4, 7000, 0); return finish(x, 0.6); }},
      {"crash", [=](Rng& r) { auto x = shape(secs(1.6)); metal(x, 300, 0.6, 0.6, 3000); noise(x, r, 0.7, 0.8, 4000, 0); return finish(x, 0.7); }},
      {"ride", [=](Rng& r) { auto x = shape(secs(1.2)); metal(x, 520, 0.5, 0.5, 4000); sweep(x, 3100, 3100, 1, 0.4, 0.2); noise(x, r, 0.3, 0.25, 6000, 0); return finish(x, 0.6); }},
      {"bell", [=](Rng&) { auto x = shape(secs(0.9)); sweep(x, 1520, 1520, 1, 0.35, 0.6); sweep(x, 2600, 2600, 1, 0.25, 0.4); sweep(x, 4100, 4100, 1, 0.2, 0.2); return finish(x, 0.6); }},
      {"tambourine", [=](Rng& r) { auto x = shape(secs(0.3)); metal(x, 900, 0.08, 0.7, 5000); noise(x, r, 0.06, 0.3, 8000, 0); return finish(x, 0.6); }},
      {"cowbell", [=](Rng&) { auto x = shape(secs(0.35)); sweep(x, 545, 545, 1, 0.09, 0.8); sweep(x, 815, 815, 1, 0.08, 0.6); return finish(x, 0.7); }},
      {"block", [=](Rng& r) { auto x = shape(secs(0.12)); sweep(x, 1200, 1100, 0.01, 0.03, 1.0); noise(x, r, 0.003, 0.2, 1000, 0); return finish(x); }},
      {"conga", [=](Rng& r) { auto x = shape(secs(0.4)); sweep(x, 380, 300, 0.01, 0.12, 1.0); noise(x, r, 0.004, 0.3, 500, 4000); return finish(x); }},
      {"shaker", [=](Rng& r) { auto x = shape(secs(0.15)); noise(x, r, 0.03, 1.0, 5000, 0, 0.02); return finish(x, 0.5); }},
      {"whistle", [=](Rng&) {
         auto x = shape(secs(0.5));
         double ph = 0;
         for (size_t i = 0; i < x.size(); i++) {
           const double t = static_cast<double>(i) / kRate;
           // The pitch swings 90 Hz either side of 2300, 28 times a second, which gives the trill.
           // The phase is summed for the same reason as in sweep.
           ph += 2 * kPi * (2300 + 90 * std::sin(2 * kPi * 28 * t)) / kRate;
           x[i] = std::sin(ph) * std::min(1.0, t / 0.02);
         }
         return finish(x, 0.5);
       }},
      {"guiro", [=](Rng& r) {
         auto x = shape(secs(0.35));
         // A decay of 10 s is nearly flat over 0.35 s. The shape comes from the next line, which
         // opens and closes the noise 40 times a second, about 14 scrapes in all.
         noise(x, r, 10, 1.0, 2000, 6000);
         for (size_t i = 0; i < x.size(); i++) x[i] *= 0.5 + 0.5 * std::sin(2 * kPi * 40 * i / kRate);
         return finish(x, 0.5);
       }},
      {"cuica", [=](Rng&) { auto x = shape(secs(0.3)); sweep(x, 400, 900, 0.08, 0.12, 1.0); return finish(x, 0.7); }},
      {"triangle", [=](Rng&) { auto x = shape(secs(1.2)); sweep(x, 4200, 4200, 1, 0.45, 0.6); sweep(x, 6800, 6800, 1, 0.3, 0.3); return finish(x, 0.5); }},
      {"vibraslap", [=](Rng& r) {
         auto x = shape(secs(0.8));
         noise(x, r, 0.3, 1.0, 2500, 0);
         // The same gating as in the guiro at 24 times a second, here over a noise that dies away,
         // so the rattle fades.
         for (size_t i = 0; i < x.size(); i++) x[i] *= 0.5 + 0.5 * std::sin(2 * kPi * 24 * i / kRate);
         return finish(x, 0.6);
       }},
      {"fx", [=](Rng& r) { auto x = shape(secs(0.3)); noise(x, r, 0.1, 1.0, 300, 2500); sweep(x, 90, 40, 0.05, 0.1, 0.8); return finish(x); }},
  };
}

// Positions in the list of drums(); insert a drum at the same place in both. Program also stores
// these as -1 - DrumId, which keeps even D_KICK, number 0, below zero and apart from the timbres.
enum DrumId { D_KICK, D_SNARE, D_RIM, D_CLAP, D_TOM, D_CHAT, D_PHAT, D_OHAT, D_CRASH, D_RIDE, D_BELL, D_TAMB,
              D_COWBELL, D_BLOCK, D_CONGA, D_SHAKER, D_WHISTLE, D_GUIRO, D_CUICA, D_TRIANGLE, D_VIBRASLAP, D_FX };

// Notes 27..87: the drum sample, the key it sounds at (its pitch), pan (-500..500),
// attenuation (cB) and exclusive class (hats cut each other).
struct DrumNote {
  // pitch 60 plays the sample as it was made and 72 an octave higher, whatever note triggers it.
  // Notes with the same nonzero excl cut each other off; 0 leaves a note free to ring.
  int note, drum, pitch, pan, att, excl;
};
// Besides the hats in class 1, the whistles, guiros, cuicas and the triangles on 80 and 81 each
// form a class, so a short stroke stops the long one.
const DrumNote kDrumNotes[] = {
    {27, D_FX, 70, 0, 60, 0},        {28, D_SNARE, 50, 0, 80, 0},      {29, D_GUIRO, 55, 0, 60, 0},
    {30, D_GUIRO, 60, 0, 60, 0},     {31, D_RIM, 64, 0, 40, 0},        {32, D_RIM, 72, 0, 60, 0},
    {33, D_BLOCK, 84, 0, 80, 0},     {34, D_BELL, 72, 0, 80, 0},       {35, D_KICK, 55, 0, 0, 0},
    {36, D_KICK, 60, 0, 0, 0},       {37, D_RIM, 60, 0, 20, 0},        {38, D_SNARE, 60, 0, 0, 0},
    {39, D_CLAP, 60, -100, 20, 0},   {40, D_SNARE, 64, 0, 10, 0},      {41, D_TOM, 48, -250, 30, 0},
    {42, D_CHAT, 60, 150, 0, 1},    {43, D_TOM, 52, -170, 30, 0},      {44, D_PHAT, 60, 150, 0, 1},
    {45, D_TOM, 55, -90, 30, 0},      {46, D_OHAT, 60, 150, 10, 1},     {47, D_TOM, 58, 0, 30, 0},
    {48, D_TOM, 62, 90, 30, 0},       {49, D_CRASH, 60, -200, 30, 0},   {50, D_TOM, 66, 170, 30, 0},
    {51, D_RIDE, 60, 200, 40, 0},    {52, D_CRASH, 56, 250, 40, 0},    {53, D_BELL, 60, 200, 50, 0},
    {54, D_TAMB, 60, 100, 40, 0},    {55, D_CRASH, 67, -150, 50, 0},   {56, D_COWBELL, 60, 100, 40, 0},
    {57, D_CRASH, 62, 200, 30, 0},   {58, D_VIBRASLAP, 60, -100, 40, 0}, {59, D_RIDE, 63, 200, 40, 0},
    {60, D_CONGA, 72, 150, 30, 0},   {61, D_CONGA, 67, 150, 30, 0},    {62, D_CONGA, 62, -150, 20, 0},
    {63, D_CONGA, 60, -150, 20, 0},  {64, D_CONGA, 55, -150, 20, 0},   {65, D_TOM, 72, 100, 30, 0},
    {66, D_TOM, 67, 100, 30, 0},     {67, D_COWBELL, 72, -200, 50, 0}, {68, D_COWBELL, 67, -200, 50, 0},
    {69, D_SHAKER, 55, -250, 40, 0}, {70, D_SHAKER, 64, 250, 40, 0},   {71, D_WHISTLE, 62, 200, 60, 2},
    {72, D_WHISTLE, 60, 200, 60, 2}, {73, D_GUIRO, 64, -250, 40, 3},   {74, D_GUIRO, 58, -250, 40, 3},
    {75, D_BLOCK, 72, 200, 30, 0},   {76, D_BLOCK, 67, 250, 30, 0},    {77, D_BLOCK, 62, 250, 30, 0},
    {78, D_CUICA, 64, -200, 40, 4},  {79, D_CUICA, 58, -200, 40, 4},   {80, D_TRIANGLE, 60, 250, 50, 5},
    {81, D_TRIANGLE, 60, 250, 40, 5}, {82, D_SHAKER, 60, 150, 40, 0},  {83, D_TAMB, 72, -150, 50, 0},
    {84, D_TRIANGLE, 72, 100, 60, 0}, {85, D_RIM, 67, -100, 40, 0},    {86, D_CONGA, 50, 0, 30, 0},
    {87, D_CONGA, 45, 0, 30, 0},
};

// ------------------------------------------------------------- programs

int tc(double seconds) { return static_cast<int>(std::lround(1200.0 * std::log2(std::max(seconds, 0.001)))); }

// The initialisers below fill this by position, so a new field belongs at the end. sustain_db is
// how far the held level lies below the peak: 0 holds at full level and 100 is silence.
struct Program {
  int timbre;       // TimbreId, or -1 - DrumId for a pitched one-shot drum sample
  double attack, decay, sustain_db, release;
  int coarse = 0;   // semitones
  int att = 0;      // centibels
  int vib = 0;      // vibrato depth in cents
  double vib_hz = 5.5;
  int trem = 0;     // tremolo depth in centibels
  double trem_hz = 5.0;
};

// Envelopes by kind: percussive (long decay to silence), plucked, sustained.
Program perc(int t, double decay, double release = 0.4) { return {t, 0.001, decay, 100, release}; }
// With a sustain of 0 dB there is nothing to decay to, so the 1.0 s has no audible effect. The two
// zeros are coarse and att, passed so that vib can be reached.
Program sus(int t, double attack, double release, int vib = 0) { return {t, attack, 1.0, 0, release, 0, 0, vib}; }

std::vector<Program> programs() {
  std::vector<Program> p(128);
  // Copies the list into consecutive programs from number from, eight per group here. It replaces
  // whole entries, so changes to single fields must follow the set call of their group.
  auto set = [&](int from, std::initializer_list<Program> list) {
    int i = from;
    for (const Program& x : list) p[static_cast<size_t>(i++)] = x;
  };
  // Piano
  set(0, {perc(T_PIANO, 7), perc(T_PIANO, 6), perc(T_HARPSI, 6), perc(T_HARPSI, 4), perc(T_EPIANO, 5),
          perc(T_EPIANO, 4, 0.3), perc(T_HARPSI, 3, 0.2), perc(T_SITAR, 1.2, 0.1)});
  p[1].att = 20;
  p[3].vib = 8;  // honky-tonk
  p[4].trem = 30;
  // Chromatic percussion
  set(8, {perc(T_BELL, 2.5), perc(T_BELL, 2.0), perc(T_BELL, 1.5), perc(T_MALLET, 3.0), perc(T_MALLET, 1.0),
          perc(T_MALLET, 0.5, 0.2), perc(T_BELL, 5.0, 1.0), perc(T_HARPSI, 2.0)});
  // Twelve semitones up. main moves the sample ranges the opposite way, so the higher notes come
  // from the samples with fewer harmonics.
  p[8].coarse = 12;
  p[9].coarse = 24;
  p[10].coarse = 12;
  p[11].trem = 40;
  p[11].trem_hz = 4.5;
  p[13].coarse = 12;
  // Organ
  set(16, {sus(T_ORGAN, 0.005, 0.05), sus(T_ORGAN, 0.002, 0.03), sus(T_SAW, 0.01, 0.08), sus(T_ORGAN, 0.08, 0.6),
           sus(T_ACCORDION, 0.05, 0.15), sus(T_ACCORDION, 0.04, 0.1), sus(T_ACCORDION, 0.03, 0.1),
           sus(T_SAX, 0.03, 0.08, 12)});
  p[17].trem = 40;  // percussive organ with a rotary feel
  p[19].coarse = -12;
  p[19].att = 20;
  p[22].coarse = 12;  // harmonica
  // Guitar
  set(24, {perc(T_GUITAR, 3), perc(T_GUITAR, 3.5), perc(T_GUITAR, 4), perc(T_GUITAR, 2.5), perc(T_GUITAR, 0.5, 0.1),
           sus(T_DIST, 0.005, 0.15), sus(T_DIST, 0.003, 0.15), perc(T_SINE, 2.0)});
  p[26].att = 20;
  p[31].coarse = 12;
  // Bass
  set(32, {perc(T_BASS, 3), perc(T_BASS, 2.5), perc(T_BASS, 2.0), perc(T_BASS, 1.5), perc(T_SAW, 1.2),
           perc(T_SAW, 2.0), perc(T_SAW, 1.8, 0.15), sus(T_SQUARE, 0.005, 0.1)});
  p[36].att = 30;
  p[37].att = 30;
  p[38].att = 40;
  p[39].att = 40;
  // Strings
  set(40, {sus(T_STRINGS, 0.06, 0.25, 18), sus(T_STRINGS, 0.08, 0.3, 16), sus(T_STRINGS, 0.1, 0.35, 14),
           sus(T_STRINGS, 0.1, 0.4, 12), sus(T_STRINGS, 0.2, 0.5), perc(T_GUITAR, 0.4, 0.1), perc(T_SINE, 3.0, 0.5),
           Program{-1 - D_TOM, 0.001, 1, 0, 0.5}});
  p[40].coarse = 12;
  p[43].coarse = -12;
  p[46].coarse = 12;
  // Ensemble
  set(48, {sus(T_STRINGS, 0.15, 0.5), sus(T_STRINGS, 0.35, 0.6), sus(T_PAD, 0.2, 0.5), sus(T_PAD, 0.4, 0.7),
           sus(T_CHOIR, 0.15, 0.5), sus(T_CHOIR, 0.1, 0.4, 10), sus(T_CHOIR, 0.3, 0.8), perc(T_BRASS, 0.4, 0.2)});
  p[53].att = 20;
  // Brass
  set(56, {sus(T_BRASS, 0.03, 0.12, 8), sus(T_BRASS, 0.04, 0.15), sus(T_BRASS, 0.05, 0.2), sus(T_OBOE, 0.03, 0.1),
           sus(T_BRASS, 0.06, 0.25, 6), sus(T_BRASS, 0.05, 0.2), sus(T_SAW, 0.02, 0.15), sus(T_SAW, 0.05, 0.2)});
  p[56].coarse = 12;
  p[58].coarse = -12;
  p[59].coarse = 12;
  // Reed
  set(64, {sus(T_SAX, 0.03, 0.1, 10), sus(T_SAX, 0.03, 0.1, 10), sus(T_SAX, 0.03, 0.12, 10), sus(T_SAX, 0.04, 0.12, 10),
           sus(T_OBOE, 0.03, 0.1, 10), sus(T_OBOE, 0.04, 0.12, 8), sus(T_OBOE, 0.04, 0.1, 6), sus(T_CLARINET, 0.03, 0.1, 6)});
  p[64].coarse = 12;
  p[67].coarse = -12;
  p[70].coarse = -12;
  // Pipe
  set(72, {sus(T_FLUTE, 0.03, 0.1, 10), sus(T_FLUTE, 0.04, 0.12, 10), sus(T_FLUTE, 0.03, 0.1, 4), sus(T_FLUTE, 0.06, 0.2, 6),
           sus(T_SINE, 0.05, 0.2), sus(T_FLUTE, 0.08, 0.2, 14), sus(T_SINE, 0.02, 0.05, 8), sus(T_SINE, 0.03, 0.1, 6)});
  p[72].coarse = 12;
  p[78].coarse = 12;
  // Near-sine timbres carry more energy for their peak: a little quieter.
  for (int i = 72; i < 80; i++) p[static_cast<size_t>(i)].att = 40;
  // Synth lead
  set(80, {sus(T_SQUARE, 0.003, 0.05), sus(T_SAW, 0.003, 0.05), sus(T_FLUTE, 0.01, 0.08, 8), sus(T_SAW, 0.002, 0.05),
           sus(T_DIST, 0.003, 0.08), sus(T_CHOIR, 0.03, 0.15, 8), sus(T_SAW, 0.005, 0.08), sus(T_SAW, 0.005, 0.08)});
  for (int i = 80; i < 88; i++) p[static_cast<size_t>(i)].att = 40;
  // Synth pad
  set(88, {sus(T_PAD, 0.3, 1.0), sus(T_PAD, 0.5, 1.2), sus(T_SAW, 0.4, 1.0), sus(T_CHOIR, 0.5, 1.2), sus(T_BELL, 0.01, 1.0),
           sus(T_STRINGS, 0.8, 1.5), sus(T_PAD, 1.0, 1.5, 10), sus(T_PAD, 0.4, 1.5)});
  p[92].trem = 20;
  // Synth effects
  set(96, {perc(T_BELL, 2.0, 1.0), sus(T_PAD, 0.6, 1.5), perc(T_BELL, 3.0, 1.5), sus(T_PAD, 0.2, 1.0), perc(T_BELL, 4.0, 1.2),
           sus(T_CHOIR, 0.6, 1.5, 20), perc(T_EPIANO, 3.0, 1.5), sus(T_SAW, 0.1, 1.0, 30)});
  p[96].coarse = 12;
  p[97].trem = 40;
  // Ethnic
  set(104, {perc(T_SITAR, 3.0), perc(T_SITAR, 1.2, 0.1), perc(T_SITAR, 1.0, 0.1), perc(T_HARPSI, 2.0),
            perc(T_MALLET, 1.2), sus(T_OBOE, 0.02, 0.1), sus(T_STRINGS, 0.04, 0.2, 16), sus(T_OBOE, 0.02, 0.1, 12)});
  p[111].coarse = 12;
  // Percussive
  set(112, {perc(T_BELL, 1.5), Program{-1 - D_COWBELL, 0.001, 1, 0, 0.3}, perc(T_MALLET, 1.2), Program{-1 - D_BLOCK, 0.001, 1, 0, 0.2},
            Program{-1 - D_KICK, 0.001, 1, 0, 0.3}, Program{-1 - D_TOM, 0.001, 1, 0, 0.3}, Program{-1 - D_TOM, 0.001, 1, 0, 0.3},
            sus(T_NOISE, 1.5, 0.3)});
  p[112].coarse = 12;
  // Sound effects
  set(120, {Program{-1 - D_SHAKER, 0.001, 1, 0, 0.1}, sus(T_NOISE, 0.1, 0.3), sus(T_NOISE, 1.0, 1.5), sus(T_SINE, 0.01, 0.1, 80),
            sus(T_SQUARE, 0.001, 0.05), sus(T_NOISE, 0.2, 0.5), sus(T_NOISE, 0.5, 1.0), Program{-1 - D_SNARE, 0.001, 1, 0, 0.3}});
  p[122].trem = 80;
  // A very slow swell, one in about 6.7 s, for waves on a shore.
  p[122].trem_hz = 0.15;
  p[123].vib_hz = 12;
  p[123].att = 40;
  p[123].coarse = 24;
  // 200 centibels is 20 dB either way, 20 times a second, which chops the tone into a ring.
  p[124].trem = 200;
  p[124].trem_hz = 20;
  p[125].trem = 120;
  p[125].trem_hz = 12;
  p[126].trem = 30;
  p[126].trem_hz = 9;
  return p;
}

// Indexed by program number, in step with programs(). main uses each name for both the instrument
// and its preset.
const char* const kProgramNames[128] = {
    "Acoustic Grand", "Bright Piano", "Electric Grand", "Honky-tonk", "Electric Piano 1", "Electric Piano 2",
    "Harpsichord", "Clavinet", "Celesta", "Glockenspiel", "Music Box", "Vibraphone", "Marimba", "Xylophone",
    "Tubular Bells", "Dulcimer", "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ", "Reed Organ",
    "Accordion", "Harmonica", "Tango Accordion", "Nylon Guitar", "Steel Guitar", "Jazz Guitar", "Clean Guitar",
    "Muted Guitar", "Overdrive Guitar", "Distortion Guitar", "Guitar Harmonics", "Acoustic Bass", "Finger Bass",
    "Pick Bass", "Fretless Bass", "Slap Bass 1", "Slap Bass 2", "Synth Bass 1", "Synth Bass 2", "Violin", "Viola",
    "Cello", "Contrabass", "Tremolo Strings", "Pizzicato Strings", "Harp", "Timpani", "Strings", "Slow Strings",
    "Synth Strings 1", "Synth Strings 2", "Choir Aahs", "Voice Oohs", "Synth Voice", "Orchestra Hit", "Trumpet",
    "Trombone", "Tuba", "Muted Trumpet", "French Horn", "Brass Section", "Synth Brass 1", "Synth Brass 2",
    "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax", "Oboe", "English Horn", "Bassoon", "Clarinet", "Piccolo",
    "Flute", "Recorder", "Pan Flute", "Blown Bottle", "Shakuhachi", "Whistle", "Ocarina", "Square Lead", "Saw Lead",
    "Calliope Lead", "Chiff Lead", "Charang Lead", "Voice Lead", "Fifths Lead", "Bass and Lead", "New Age Pad",
    "Warm Pad", "Polysynth Pad", "Choir Pad", "Bowed Pad", "Metallic Pad", "Halo Pad", "Sweep Pad", "Rain",
    "Soundtrack", "Crystal", "Atmosphere", "Brightness", "Goblins", "Echoes", "Sci-fi", "Sitar", "Banjo", "Shamisen",
    "Koto", "Kalimba", "Bagpipe", "Fiddle", "Shanai", "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock",
    "Taiko Drum", "Melodic Tom", "Synth Drum", "Reverse Cymbal", "Fret Noise", "Breath Noise", "Seashore",
    "Bird Tweet", "Telephone", "Helicopter", "Applause", "Gunshot",
};

using sf2w::Gen;
using sf2w::Zone;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_soundfont out.sf2\n");
    return 2;
  }
  sf2w::Bank bank;
  bank.name = "Zanthorp built-in GM bank";

  // Needs the bank to exist already, and adds to it with every make_timbre call below.
  Synth synth(bank);
  const std::vector<Timbre> ts = timbres();
  std::vector<std::vector<SampleRef>> timbre_samples;
  // One entry per timbre in the order of TimbreId, so p.timbre can index it directly.
  for (const Timbre& t : ts) timbre_samples.push_back(synth.make_timbre(t));
  // One generator serves all the drums in turn, so a change in how much noise one drum draws also
  // alters the noise of those after it.
  Rng rng;
  std::vector<int> drum_samples;
  // Stored with root key 60 and no loop points; the kit's root key sum further down counts on that
  // 60.
  for (const Drum& d : drums()) drum_samples.push_back(bank.add_sample(d.name, d.make(rng), kRate, 60));

  const std::vector<Program> ps = programs();
  for (int i = 0; i < 128; i++) {
    const Program& p = ps[static_cast<size_t>(i)];
    std::vector<Zone> zones;
    // Called between the key range and the sample number, because SoundFont wants the range first
    // in a zone and the sample last. Settings left at 0 are the format's defaults and are not
    // written.
    auto common = [&](Zone& z) {
      if (p.att != 0) z.push_back({sf2w::kAttenuation, static_cast<int16_t>(p.att)});
      if (p.coarse != 0) z.push_back({sf2w::kCoarseTune, static_cast<int16_t>(p.coarse)});
      if (p.vib != 0) {
        z.push_back({sf2w::kVibLfoDelay, static_cast<int16_t>(tc(0.25))});
        z.push_back({sf2w::kVibLfoToPitch, static_cast<int16_t>(p.vib)});
        // LFO rates are stored in cents relative to 8.176 Hz, and tc already takes a ratio to
        // cents. 5.5 Hz gives -686.
        z.push_back({sf2w::kVibLfoFreq, static_cast<int16_t>(tc(p.vib_hz / 8.176))});
      }
      if (p.trem != 0) {
        z.push_back({sf2w::kModLfoToVolume, static_cast<int16_t>(p.trem)});
        z.push_back({sf2w::kModLfoFreq, static_cast<int16_t>(tc(p.trem_hz / 8.176))});
      }
    };
    if (p.timbre >= 0) {
      for (const SampleRef& r : timbre_samples[static_cast<size_t>(p.timbre)]) {
        // Keys move against the coarse tuning, so each sample still serves
        // the pitches its harmonics were made for.
        const int lo = r.low_key == 0 ? 0 : std::clamp(r.low_key - p.coarse, 1, 127);
        // With coarse at 12 the ranges become 0..41, 42..65 and 66..127: the inner borders move,
        // and the outer ends stay so that no key falls silent.
        const int hi = r.high_key == 127 ? 127 : std::clamp(r.high_key - p.coarse, 0, 126);
        // A large shift can push a range off the keyboard. With coarse at 80 the middle one would
        // be 1..0, and it is dropped.
        if (hi < lo) continue;
        Zone z{sf2w::range(sf2w::kKeyRange, lo, hi)};
        // Times are stored as 1200 * log2(seconds): 0.001 s is -11959 and 1 s is 0. tc treats
        // anything shorter as 0.001, so a time of 0 does not reach the logarithm.
        z.push_back({sf2w::kVolAttack, static_cast<int16_t>(tc(p.attack))});
        z.push_back({sf2w::kVolDecay, static_cast<int16_t>(tc(p.decay))});
        // Decibels to centibels, so perc's 100 becomes 1000.
        z.push_back({sf2w::kVolSustain, static_cast<int16_t>(std::lround(p.sustain_db * 10))});
        z.push_back({sf2w::kVolRelease, static_cast<int16_t>(tc(p.release))});
        common(z);
        // Mode 1 loops the sample for as long as the note sounds, release included. The steady
        // partials were built for this.
        z.push_back({sf2w::kSampleModes, 1});
        z.push_back({sf2w::kSampleId, static_cast<int16_t>(r.index)});
        zones.push_back(z);
      }
    } else {
      // A single zone across the keyboard with no loop: the drum sample's own decay shapes the
      // note, and key 60 plays it as made.
      Zone z{sf2w::range(sf2w::kKeyRange, 0, 127)};
      common(z);
      // Undoes -1 - DrumId: D_TOM is 4, stored as -5, and -1 + 5 is 4 again.
      z.push_back({sf2w::kSampleId, static_cast<int16_t>(drum_samples[static_cast<size_t>(-1 - p.timbre)])});
      zones.push_back(z);
    }
    const int inst = bank.add_instrument(kProgramNames[i], zones);
    // The preset holds one zone that points to the instrument, so the instrument has to be added
    // first to have a number. Bank 0 carries the melodic programs.
    bank.add_preset(kProgramNames[i], 0, i, {Zone{{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
  }

  std::vector<Zone> kit;
  for (const DrumNote& d : kDrumNotes) {
    Zone z{sf2w::range(sf2w::kKeyRange, d.note, d.note)};
    if (d.pan != 0) z.push_back({sf2w::kPan, static_cast<int16_t>(d.pan)});
    if (d.att != 0) z.push_back({sf2w::kAttenuation, static_cast<int16_t>(d.att)});
    if (d.excl != 0) z.push_back({sf2w::kExclusiveClass, static_cast<int16_t>(d.excl)});
    // The root is placed so that d.note sounds at d.pitch. For note 35 with pitch 55 it is 40: the
    // key lies five semitones below it, just as 55 lies below the recorded 60.
    z.push_back({sf2w::kRootKey, static_cast<int16_t>(d.note - d.pitch + 60)});
    z.push_back({sf2w::kSampleId, static_cast<int16_t>(drum_samples[static_cast<size_t>(d.drum)])});
    kit.push_back(z);
  }
  const int kit_inst = bank.add_instrument("Standard Kit", kit);
  // All of these names lead to the same kit instrument, so a song that asks for another drum set
  // by number still gets drums. They go into bank 128, where SoundFont keeps percussion.
  const struct {
    int number;
    const char* name;
  } kits[] = {{0, "Standard"}, {8, "Room"}, {16, "Power"}, {24, "Electronic"}, {25, "Analog"},
              {32, "Jazz"},    {40, "Brush"}, {48, "Orchestra"}};
  for (const auto& k : kits)
    bank.add_preset(k.name, 128, k.number, {Zone{{sf2w::kInstrument, static_cast<int16_t>(kit_inst)}}});

  // Must come after the last addition, since the file is built from what the bank holds now.
  const std::vector<uint8_t> out = bank.write();
  FILE* f = std::fopen(argv[1], "wb");
  // fclose is checked as well, because buffered data may only reach the disk there, and a full
  // disk would otherwise pass unnoticed.
  if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
