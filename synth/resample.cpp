#include "synth/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/memory.h"
#include "ctl/control_mode.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "synth/envelope.h"
#include "synth/mix.h"
#include "synth/mix_kernels.h"
#include "synth/sf_voice.h"
#include "synth/synth_engine.h"


namespace {

enum class Mode : int { kOneShot = 0, kLoop = 1, kPingPong = 2 };

constexpr int32_t frames(int32_t fixed) { return fixed >> kFracBits; }
constexpr int32_t fixed(int32_t frame) { return frame << kFracBits; }

// Linear interpolation of n outputs from pos by inc. It reads the frames at
// floor(p) and floor(p) + 1, so callers keep positions below the last frame
// that may be read. The positions carry no dependency from one output to the
// next, so the compiler can vectorise the loop.
inline void lerp_run(const int16_t* __restrict d, int32_t pos, int32_t inc, int16_t* __restrict out,
                     int32_t n) noexcept {
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = pos + k * inc;
    const int32_t i = p >> kFracBits;
    const int32_t a = d[i];
    out[k] = static_cast<int16_t>(a + (((d[i + 1] - a) * (p & (kFracOne - 1))) >> kFracBits));
  }
}

// One output near the end of the data: frames past `cap` are not read; the
// neighbour there is `after` (the loop start for a forward loop).
inline int16_t lerp_edge(const int16_t* d, int32_t p, int32_t cap, int32_t after) noexcept {
  int32_t i = p >> kFracBits;
  if (i > cap) i = cap;
  if (i < 0) i = 0;
  const int32_t a = d[i];
  const int32_t b = i + 1 <= cap ? d[i + 1] : after;
  return static_cast<int16_t>(a + (((b - a) * (p & (kFracOne - 1))) >> kFracBits));
}

// Outputs at pos, pos + inc, ... that stay below `limit` (exclusive), at most `left`.
inline int32_t run_below(int32_t limit, int32_t pos, int32_t inc, int32_t left) noexcept {
  if (pos >= limit) return 0;
  if (inc <= 0) return left;
  const int64_t n = (static_cast<int64_t>(limit) - 1 - pos) / inc + 1;
  return n < left ? static_cast<int32_t>(n) : left;
}

// Outputs at pos, pos - step, ... that stay at or above `floor`, at most `left`.
inline int32_t run_down_to(int32_t floor, int32_t pos, int32_t step, int32_t left) noexcept {
  if (pos < floor) return 0;
  if (step <= 0) return left;
  const int64_t n = (static_cast<int64_t>(pos) - floor) / step + 1;
  return n < left ? static_cast<int32_t>(n) : left;
}

// ---- Cubic and windowed-sinc interpolation ----
// Both read frames before and after the position (back and ahead of it);
// where those would leave the data the edge reader supplies them: the loop's
// continuation past a forward loop's end, the start mirrored before it,
// silence past a one-shot sample's end.

constexpr int kSincHalf = 8;  // 16 taps: frames i-7 .. i+8
constexpr int kSincPhases = kFracOne;

template <int I>
struct Reach;
template <>
struct Reach<INTERP_CUBIC> {
  static constexpr int back = 1, ahead = 2;
};
template <>
struct Reach<INTERP_SINC> {
  static constexpr int back = kSincHalf - 1, ahead = kSincHalf;
};

// Weights are 14-bit fixed point (16384 = 1) in rows that sum to exactly
// 16384, so constant data stays exactly constant; a row's dot product with
// the frames is two or four multiply-adds of 16-bit pairs.
constexpr int kWeightBits = 14;

// Rounds a weight row to 14 bits keeping its sum at exactly 1.
template <int N>
void quantise_row(const double (&row)[N], int16_t* out) {
  int32_t sum = 0, top = 0;
  for (int k = 0; k < N; ++k) {
    out[k] = static_cast<int16_t>(std::lround(row[k] * (1 << kWeightBits)));
    sum += out[k];
    if (row[k] > row[top]) top = k;
  }
  out[top] = static_cast<int16_t>(out[top] + ((1 << kWeightBits) - sum));
}

// Kaiser-windowed sinc, one row of 16 weights per 1/4096 of a frame.
struct alignas(16) SincTable {
  int16_t w[kSincPhases][2 * kSincHalf];
  SincTable() {
    auto bessel0 = [](double x) {
      double sum = 1.0, term = 1.0;
      for (int k = 1; k < 30; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
      }
      return sum;
    };
    constexpr double kBeta = 9.0;
    const double norm = bessel0(kBeta);
    for (int f = 0; f < kSincPhases; ++f) {
      const double t = static_cast<double>(f) / kSincPhases;
      double row[2 * kSincHalf];
      double sum = 0.0;
      for (int k = 0; k < 2 * kSincHalf; ++k) {
        const double x = (k - (kSincHalf - 1)) - t;  // distance of frame i-7+k from the position
        const double u = x / kSincHalf;
        const double win = std::fabs(u) >= 1.0 ? 0.0 : bessel0(kBeta * std::sqrt(1.0 - u * u)) / norm;
        const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        row[k] = sinc * win;
        sum += row[k];
      }
      for (double& x : row) x /= sum;
      quantise_row(row, w[f]);
    }
  }
};

// Built on first use (a few milliseconds), not at start-up, and constant
// once built: one table for every engine of the process (a table per engine
// would be lost with each engine's thread). sinc_weights is read by the
// loops after sinc_table() has been called on their thread.
const SincTable* sinc_weights = nullptr;

const SincTable& sinc_table() {
  static const SincTable* const table = [] {
    const SincTable* t = new SincTable();
    sinc_weights = t;
    return t;
  }();
  return *table;
}

// Cubic weights for 1024 phases of a frame.
constexpr int kCubicPhaseShift = kFracBits - 10;
struct alignas(16) CubicTable {
  int16_t w[1 << 10][4];
  CubicTable() {
    for (int f = 0; f < (1 << 10); ++f) {
      const double t = static_cast<double>(f) / (1 << 10);
      double row[4];
      {
        // A 4-point, third-order polynomial optimised for images far below
        // the signal on oversampled data (Niemitalo's "optimal 2x" z-form)
        // rather than for passing through the frames: -70 dBc and better
        // where Catmull-Rom gives about -48. The weight of each frame is the
        // polynomial's response to that frame alone.
        for (int j = 0; j < 4; ++j) {
          double y[4] = {0, 0, 0, 0};
          y[j] = 1.0;
          const double z = t - 0.5;
          const double even1 = y[2] + y[1], odd1 = y[2] - y[1];
          const double even2 = y[3] + y[0], odd2 = y[3] - y[0];
          const double c0 = even1 * 0.45868970870461956 + even2 * 0.04131401926395584;
          const double c1 = odd1 * 0.48068024766578432 + odd2 * 0.17577925564495955;
          const double c2 = even1 * -0.246185007019907091 + even2 * 0.24614027139700284;
          const double c3 = odd1 * -0.36030925263849456 + odd2 * 0.10174985775982505;
          row[j] = ((c3 * z + c2) * z + c1) * z + c0;
        }
      }
      quantise_row(row, w[f]);
    }
  }
};
const CubicTable cubic_weights;

inline int32_t to_sample(int32_t sum) noexcept {
  return std::clamp((sum + (1 << (kWeightBits - 1))) >> kWeightBits, -32768, 32767);
}

// Dot products of n frames (n = 4 or 16) with a weight row.
template <int N>
inline int32_t dot(const int16_t* x, const int16_t* w) noexcept {
#if defined(__SSE2__)
  __m128i acc;
  if constexpr (N == 4) {
    acc = _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
  } else {
    acc = _mm_add_epi32(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                       _mm_load_si128(reinterpret_cast<const __m128i*>(w))),
                        _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8)),
                                       _mm_load_si128(reinterpret_cast<const __m128i*>(w + 8))));
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
  }
  acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
  return _mm_cvtsi128_si32(acc);
#else
  int32_t sum = 0;
  for (int k = 0; k < N; ++k) sum += static_cast<int32_t>(x[k]) * w[k];
  return sum;
#endif
}

// One output from frames read directly (every frame it needs is in the data).
template <int I>
inline int32_t interpolate_direct(const int16_t* d, int32_t p) noexcept {
  const int32_t i = p >> kFracBits;
  const int32_t f = p & (kFracOne - 1);
  if constexpr (I == INTERP_CUBIC)
    return to_sample(dot<4>(d + i - 1, cubic_weights.w[f >> kCubicPhaseShift]));
  else
    return to_sample(dot<2 * kSincHalf>(d + i - (kSincHalf - 1), sinc_weights->w[f]));
}

#if defined(__SSE2__)
// Four cubic outputs at p, p + inc, ... from frames read directly, as four
// interpolate_direct<INTERP_CUBIC> calls give them (the same multiply-adds
// and integer sums; the pack saturates as to_sample clamps), in 32 bits.
inline __m128i cubic4(const int16_t* d, int32_t p, int32_t inc) noexcept {
  auto frames_at = [d](int32_t q) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + (q >> kFracBits) - 1));
  };
  auto weights_at = [](int32_t q) {
    return _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(cubic_weights.w[(q & (kFracOne - 1)) >> kCubicPhaseShift]));
  };
  const int32_t p1 = p + inc, p2 = p + 2 * inc, p3 = p + 3 * inc;
  const __m128i m01 = _mm_madd_epi16(_mm_unpacklo_epi64(frames_at(p), frames_at(p1)),
                                     _mm_unpacklo_epi64(weights_at(p), weights_at(p1)));
  const __m128i m23 = _mm_madd_epi16(_mm_unpacklo_epi64(frames_at(p2), frames_at(p3)),
                                     _mm_unpacklo_epi64(weights_at(p2), weights_at(p3)));
  const __m128 a = _mm_castsi128_ps(m01), b = _mm_castsi128_ps(m23);
  const __m128i sum = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                    _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m128i scaled =
      _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
  const __m128i packed = _mm_packs_epi32(scaled, scaled);
  return _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
}

#if ZT_MIX_AVX2
// Eight cubic outputs at p, p + inc, ..., as two cubic4 calls give them:
// outputs 0-3 in the low half, 4-7 in the high one (each half's pairs
// multiplied and summed as there).
inline __m128i cubic_frames_at(const int16_t* d, int32_t q) noexcept {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + (q >> kFracBits) - 1));
}
inline __m128i cubic_weights_of(int32_t q) noexcept {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cubic_weights.w[(q & (kFracOne - 1)) >> kCubicPhaseShift]));
}
// The multiply-adds of outputs at a and b (low half) and c and e (high half).
__attribute__((target("avx2"))) inline __m256i cubic_pairs_avx2(const int16_t* d, int32_t a, int32_t b, int32_t c,
                                                                  int32_t e) noexcept {
  return _mm256_madd_epi16(_mm256_set_m128i(_mm_unpacklo_epi64(cubic_frames_at(d, c), cubic_frames_at(d, e)),
                                            _mm_unpacklo_epi64(cubic_frames_at(d, a), cubic_frames_at(d, b))),
                           _mm256_set_m128i(_mm_unpacklo_epi64(cubic_weights_of(c), cubic_weights_of(e)),
                                            _mm_unpacklo_epi64(cubic_weights_of(a), cubic_weights_of(b))));
}
__attribute__((target("avx2"))) inline __m256 cubic8_avx2(const int16_t* d, int32_t p, int32_t inc) noexcept {
  const __m256 a = _mm256_castsi256_ps(cubic_pairs_avx2(d, p, p + inc, p + 4 * inc, p + 5 * inc));
  const __m256 b = _mm256_castsi256_ps(cubic_pairs_avx2(d, p + 2 * inc, p + 3 * inc, p + 6 * inc, p + 7 * inc));
  const __m256i sum = _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                       _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
  const __m256i scaled =
      _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
  const __m256i packed = _mm256_packs_epi32(scaled, scaled);
  return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_unpacklo_epi16(packed, packed), 16));
}

template <int Out, int Pan>
__attribute__((target("avx2"))) inline void mix8_cubic_avx2(int32_t* __restrict buf, const int16_t* d, int32_t p,
                                                              int32_t inc, float l, float r) noexcept {
  mix_kernels::mix8x_avx2<Out, Pan>(buf, cubic8_avx2(d, p, inc), l, r);
}
template <int Out, int Pan>
__attribute__((target("avx2"))) inline void ramp8_cubic_avx2(int32_t* __restrict buf, const int16_t* d, int32_t p,
                                                               int32_t inc, const RampLevels& lv,
                                                               int32_t first) noexcept {
  mix_kernels::ramp8x_avx2<Out, Pan>(buf, cubic8_avx2(d, p, inc), lv.l, lv.r, lv.dl, lv.dr, first);
}
#endif

// Four sinc outputs at p, p + inc, ... from frames read directly, as four
// interpolate_direct<INTERP_SINC> calls give them: the same multiply-adds,
// their integer sums (in any order, being integers), the pack saturating as
// to_sample clamps.
inline __m128i sinc4(const int16_t* d, int32_t p, int32_t inc) noexcept {
  auto products = [d](int32_t q) {
    const int16_t* x = d + (q >> kFracBits) - (kSincHalf - 1);
    const int16_t* w = sinc_weights->w[q & (kFracOne - 1)];
    return _mm_add_epi32(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(w))),
                         _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8)),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(w + 8))));
  };
  const __m128i m0 = products(p), m1 = products(p + inc), m2 = products(p + 2 * inc), m3 = products(p + 3 * inc);
  const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(m0, m1), _mm_unpackhi_epi32(m0, m1));
  const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(m2, m3), _mm_unpackhi_epi32(m2, m3));
  const __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
  const __m128i scaled =
      _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
  const __m128i packed = _mm_packs_epi32(scaled, scaled);
  return _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
}

// Four linear outputs at p, p + inc, ... (frames floor(q) and floor(q) + 1
// inside the data), as lerp_run makes them: a * (4096 - f) + b * f is
// 4096 a + (b - a) f, so the shift gives a + ((b - a) f >> 12) exactly.
inline __m128i lerp4(const int16_t* d, int32_t p, int32_t inc) noexcept {
  auto pair_at = [d](int32_t q) {
    int32_t v;
    std::memcpy(&v, d + (q >> kFracBits), sizeof v);
    return v;
  };
  const int32_t p1 = p + inc, p2 = p + 2 * inc, p3 = p + 3 * inc;
  const __m128i frames = _mm_set_epi32(pair_at(p3), pair_at(p2), pair_at(p1), pair_at(p));
  const __m128i f = _mm_and_si128(_mm_set_epi32(p3, p2, p1, p), _mm_set1_epi32(kFracOne - 1));
  const __m128i w = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(kFracOne), f), _mm_slli_epi32(f, 16));
  return _mm_srai_epi32(_mm_madd_epi16(frames, w), kFracBits);
}
#endif

// Frames for the edges, by the rules above.
struct EdgeReader {
  const int16_t* d;
  int32_t last;  // the guard frame
  int32_t loop_from, loop_to;  // frames; loop_to > loop_from when the sample loops forward
  bool one_shot;
  int32_t at(int64_t j) const noexcept {
    // Before the start: the data mirrored through its first frame, which
    // keeps the slope the sample starts with.
    if (j < 0) return std::clamp(2 * d[0] - d[std::min<int64_t>(-j, last)], -32768, 32767);
    if (loop_to > loop_from && j >= loop_to) j = loop_from + (j - loop_to) % (loop_to - loop_from);
    if (j > last) return one_shot ? 0 : d[last];
    return d[j];
  }
};

template <int I>
inline int32_t interpolate_edge(const EdgeReader& r, int32_t p) noexcept {
  const int64_t i = p >> kFracBits;
  const int32_t f = p & (kFracOne - 1);
  constexpr int n = I == INTERP_CUBIC ? 4 : 2 * kSincHalf;
  constexpr int back = I == INTERP_CUBIC ? 1 : kSincHalf - 1;
  alignas(16) int16_t x[n];
  for (int k = 0; k < n; ++k) x[k] = static_cast<int16_t>(r.at(i - back + k));
  if constexpr (I == INTERP_CUBIC)
    return to_sample(dot<4>(x, cubic_weights.w[f >> kCubicPhaseShift]));
  else
    return to_sample(dot<n>(x, sinc_table().w[f]));
}

// Where render puts its outputs: the resample buffer, or straight into the
// mix sums at constant levels (the fused path of the mixer).
struct BufferSink {
  int16_t* out;
  void run(const int16_t* d, int32_t pos, int32_t inc, int32_t at, int32_t n) const noexcept {
    int32_t k = 0;
#if defined(__SSE2__)
    // Four a step: lerp4 gives lerp_run's values, within 16 bits.
    for (; k + 4 <= n; k += 4) {
      const __m128i v = lerp4(d, pos + k * inc, inc);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at + k), _mm_packs_epi32(v, v));
    }
#endif
    lerp_run(d, pos + k * inc, inc, out + at + k, n - k);
  }
  template <int I>
  void run_hq(const int16_t* d, int32_t pos, int32_t inc, int32_t at, int32_t n) const noexcept {
    int32_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4) {
      const __m128i v = I == INTERP_CUBIC ? cubic4(d, pos + k * inc, inc) : sinc4(d, pos + k * inc, inc);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at + k), _mm_packs_epi32(v, v));
    }
#endif
    for (; k < n; ++k) out[at + k] = static_cast<int16_t>(interpolate_direct<I>(d, pos + k * inc));
  }
  void one(int32_t at, int32_t value) const noexcept { out[at] = static_cast<int16_t>(value); }
};

template <int Out, int Pan, bool Wide = false>
struct MixSink {
  int32_t* buf;
  float l, r;
  void run(const int16_t* d, int32_t pos, int32_t inc, int32_t at, int32_t n) const noexcept {
    int32_t k = 0;
#if defined(__SSE2__)
    const float rr = Pan == PAN_STEREO ? r : l;
    const __m128 level = mix_kernels::kOneSide<Out, Pan> ? _mm_set1_ps(l) : _mm_set_ps(rr, l, rr, l);
#if ZT_MIX_AVX2
    if constexpr (Wide)
      for (; k + 8 <= n; k += 8) {
        const int32_t p = pos + k * inc;
        mix_kernels::mix8_avx2<Out, Pan>(buf + Out * (at + k), lerp4(d, p, inc), lerp4(d, p + 4 * inc, inc), l, r);
      }
#endif
    for (; k + 4 <= n; k += 4) {
      const __m128 x = _mm_cvtepi32_ps(lerp4(d, pos + k * inc, inc));
      if constexpr (mix_kernels::kOneSide<Out, Pan>)
        mix_kernels::add4_one_side<Out, Pan, Wide>(buf + Out * (at + k), x, level);
      else
        mix_kernels::add4_both_sides(buf + 2 * (at + k), x, level);
    }
#endif
    mix_kernels::lerp_mix<Out, Pan>(buf + (at + k) * Out, d, pos + k * inc, inc, n - k, l, r);
  }
  template <int I>
  void run_hq(const int16_t* d, int32_t pos, int32_t inc, int32_t at, int32_t n) const noexcept {
    int32_t k = 0;
#if defined(__SSE2__)
    // Four outputs a step, each product as add() makes it.
    const float rr = Pan == PAN_STEREO ? r : l;
    const __m128 level = mix_kernels::kOneSide<Out, Pan> ? _mm_set1_ps(l) : _mm_set_ps(rr, l, rr, l);
#if ZT_MIX_AVX2
    if constexpr (Wide && I == INTERP_CUBIC)
      for (; k + 8 <= n; k += 8) {
        const int32_t p = pos + k * inc;
        mix8_cubic_avx2<Out, Pan>(buf + Out * (at + k), d, p, inc, l, r);
      }
#endif
    for (; k + 4 <= n; k += 4) {
      const int32_t p = pos + k * inc;
      __m128 x;
      if constexpr (I == INTERP_CUBIC)
        x = _mm_cvtepi32_ps(cubic4(d, p, inc));
      else
        x = _mm_cvtepi32_ps(sinc4(d, p, inc));
      if constexpr (mix_kernels::kOneSide<Out, Pan>)
        mix_kernels::add4_one_side<Out, Pan, Wide>(buf + Out * (at + k), x, level);
      else
        mix_kernels::add4_both_sides(buf + 2 * (at + k), x, level);
    }
#endif
    for (; k < n; ++k) mix_kernels::add<Out, Pan>(buf, at + k, interpolate_direct<I>(d, pos + k * inc), l, r);
  }
  void one(int32_t at, int32_t value) const noexcept { mix_kernels::add<Out, Pan>(buf, at, value, l, r); }
};

// Straight into the sums at levels moving along the control period's line
// (mix_kernels::mix_ramp's arithmetic), each output first cut to 16 bits as
// the resample buffer would hold it.
template <int Out, int Pan, bool Wide = false>
struct RampSink {
  int32_t* buf;
  RampLevels lv;
  inline void put(int32_t at, int16_t s) const noexcept {
    const auto step = static_cast<float>(lv.done + at + 1);
    mix_kernels::add<Out, Pan>(buf, at, s, lv.l + lv.dl * step, lv.r + lv.dr * step);
  }
#if defined(__SSE2__)
  static constexpr bool kPairs = Out == 2 && (Pan == PAN_STEREO || Pan == PAN_CENTRE);
  // Two frames in one register, by mix_ramp's formula for them.
  inline void put2(int32_t at, int16_t s0, int16_t s1) const noexcept {
    const float rr = Pan == PAN_STEREO ? lv.r : lv.l;
    const float drr = Pan == PAN_STEREO ? lv.dr : lv.dl;
    const auto a = static_cast<float>(lv.done + at + 1), b = static_cast<float>(lv.done + at + 2);
    const __m128 level = _mm_add_ps(_mm_set_ps(rr, lv.l, rr, lv.l), _mm_mul_ps(_mm_set_ps(drr, lv.dl, drr, lv.dl),
                                                                                _mm_set_ps(b, b, a, a)));
    const __m128 x = _mm_set_ps(s1, s1, s0, s0);
    __m128i* to = reinterpret_cast<__m128i*>(buf + 2 * at);
    _mm_storeu_si128(to, _mm_add_epi32(_mm_loadu_si128(to), _mm_cvttps_epi32(_mm_mul_ps(x, level))));
  }
  static constexpr bool kQuads = true;
  // Four outputs, by mix_ramp's formula for them.
  inline void put4(int32_t at, int16_t s0, int16_t s1, int16_t s2, int16_t s3) const noexcept {
    put4x(at, mix_kernels::four_floats(s0, s1, s2, s3));
  }
  inline void put4x(int32_t at, __m128 x) const noexcept {
    const int32_t first = lv.done + at;
    if constexpr (mix_kernels::kOneSide<Out, Pan>) {
      const __m128 step = _mm_set_ps(static_cast<float>(first + 4), static_cast<float>(first + 3),
                                     static_cast<float>(first + 2), static_cast<float>(first + 1));
      const __m128 level = _mm_add_ps(_mm_set1_ps(lv.l), _mm_mul_ps(_mm_set1_ps(lv.dl), step));
      mix_kernels::add4_one_side<Out, Pan, Wide>(buf + Out * at, x, level);
    } else {
      const float rr = Pan == PAN_STEREO ? lv.r : lv.l;
      const float drr = Pan == PAN_STEREO ? lv.dr : lv.dl;
      const __m128 base = _mm_set_ps(rr, lv.l, rr, lv.l), slope = _mm_set_ps(drr, lv.dl, drr, lv.dl);
      const auto a = static_cast<float>(first + 1), b = static_cast<float>(first + 2);
      const auto c = static_cast<float>(first + 3), d = static_cast<float>(first + 4);
      mix_kernels::add4_both_sides_ramped(buf + 2 * at, x, _mm_add_ps(base, _mm_mul_ps(slope, _mm_set_ps(b, b, a, a))),
                                          _mm_add_ps(base, _mm_mul_ps(slope, _mm_set_ps(d, d, c, c))));
    }
  }
#else
  static constexpr bool kPairs = false, kQuads = false;
  inline void put2(int32_t, int16_t, int16_t) const noexcept {}
  inline void put4(int32_t, int16_t, int16_t, int16_t, int16_t) const noexcept {}
#endif
  static inline int16_t lerp_at(const int16_t* d, int32_t p) noexcept {
    const int32_t i = p >> kFracBits;
    const int32_t a = d[i];
    return static_cast<int16_t>(a + (((d[i + 1] - a) * (p & (kFracOne - 1))) >> kFracBits));
  }
  void run(const int16_t* d, int32_t pos, int32_t inc, int32_t at, int32_t n) const noexcept {
    int32_t k = 0;
#if defined(__SSE2__)
#if ZT_MIX_AVX2
    if constexpr (Wide)
      for (; k + 8 <= n; k += 8) {
        const int32_t p = pos + k * inc;
        mix_kernels::ramp8_avx2<Out, Pan>(buf + Out * (at + k), lerp4(d, p, inc), lerp4(d, p + 4 * inc, inc), lv.l,
                                          lv.r, lv.dl, lv.dr, lv.done + at + k);
      }
#endif
    for (; k + 4 <= n; k += 4) put4x(at + k, _mm_cvtepi32_ps(lerp4(d, pos + k * inc, inc)));
#endif
    if constexpr (kPairs)
      for (; k + 2 <= n; k += 2) put2(at + k, lerp_at(d, pos + k * inc), lerp_at(d, pos + (k + 1) * inc));
    for (; k < n; ++k) put(at + k, lerp_at(d, pos + k * inc));
  }
  template <int I>
  void run_hq(const int16_t* d, int32_t pos, int32_t inc, int32_t at, int32_t n) const noexcept {
    int32_t k = 0;
#if defined(__SSE2__)
#if ZT_MIX_AVX2
    if constexpr (Wide && I == INTERP_CUBIC)
      for (; k + 8 <= n; k += 8) {
        const int32_t p = pos + k * inc;
        ramp8_cubic_avx2<Out, Pan>(buf + Out * (at + k), d, p, inc, lv, lv.done + at + k);
      }
#endif
    if constexpr (I == INTERP_CUBIC)
      for (; k + 4 <= n; k += 4) put4x(at + k, _mm_cvtepi32_ps(cubic4(d, pos + k * inc, inc)));
    else
      for (; k + 4 <= n; k += 4) put4x(at + k, _mm_cvtepi32_ps(sinc4(d, pos + k * inc, inc)));
#endif
    if constexpr (kQuads)
      for (; k + 4 <= n; k += 4) {
        const int32_t p = pos + k * inc;
        put4(at + k, static_cast<int16_t>(interpolate_direct<I>(d, p)),
             static_cast<int16_t>(interpolate_direct<I>(d, p + inc)),
             static_cast<int16_t>(interpolate_direct<I>(d, p + 2 * inc)),
             static_cast<int16_t>(interpolate_direct<I>(d, p + 3 * inc)));
      }
    if constexpr (kPairs)
      for (; k + 2 <= n; k += 2)
        put2(at + k, static_cast<int16_t>(interpolate_direct<I>(d, pos + k * inc)),
             static_cast<int16_t>(interpolate_direct<I>(d, pos + (k + 1) * inc)));
    for (; k < n; ++k) put(at + k, static_cast<int16_t>(interpolate_direct<I>(d, pos + k * inc)));
  }
  void one(int32_t at, int32_t value) const noexcept { put(at, static_cast<int16_t>(value)); }
};

// The loops end a voice without the engine at hand; the entry points below
// tell the interface (reported_end).
void end_voice(Voice& vp) { vp.state = V_IDLE; }

// A loop the resampler can follow without running off the data or spinning.
bool loop_usable(const Sample& s) {
  return s.loop_from >= 0 && s.loop_to > s.loop_from && s.loop_from < s.length && frames(s.length) >= 1;
}

Mode voice_mode(Voice& vp) {
  const Sample& s = *vp.sample;
  if ((s.flags & SAMPLE_LOOP) && loop_usable(s) &&
      ((s.flags & SAMPLE_ENVELOPE) || (vp.state & (V_PLAYING | V_HELD | V_FADING)))) {
    if (s.flags & SAMPLE_PINGPONG) {
      vp.cache_entry = nullptr;
      return Mode::kPingPong;
    }
    return Mode::kLoop;
  }
  // A looping sample without envelope stops looping once released and plays
  // out; a cut one loops on through its fade.
  return Mode::kOneShot;
}

// Renders up to count outputs of voice v in mode M, with vibrato when Vib.
// Returns the outputs made; fewer than count only when a one-shot voice ended
// (it is then idle).
template <Mode M, bool Vib, class Sink>
int32_t render(Voice& vp, Sink out, int32_t count) noexcept {
  const Sample& s = *vp.sample;
  const int16_t* d = s.pcm;
  const int32_t last = frames(s.length);  // the guard frame's index
  int32_t pos = vp.position;
  int32_t inc = vp.increment;
  if constexpr (M != Mode::kPingPong) inc = std::abs(inc);
  int32_t made = 0;
  bool ended = false;

  // Frames a loop may read: the real ones; past them the loop's own continuation.
  const int32_t cap = M == Mode::kOneShot ? last : last - 1;
  const int32_t fast_limit = fixed(cap);  // positions below this read frames <= cap
  const int32_t after = M == Mode::kLoop ? d[frames(s.loop_from)] : d[cap];
  const int32_t loop_len = s.loop_to - s.loop_from;

  while (made < count) {
    if constexpr (Vib) {
      if (vp.vib_counter <= 0) {
        vp.vib_counter = vp.vib_ratio;
        vp.increment = inc;
        inc = vibrato_increment(vp, M == Mode::kPingPong && inc < 0);
        if constexpr (M != Mode::kPingPong) inc = std::abs(inc);
      }
    }
    int32_t left = count - made;
    if constexpr (Vib) left = std::min(left, vp.vib_counter);
    const int32_t o = made;
    int32_t n = 0;

    if constexpr (M == Mode::kOneShot) {
      int32_t deliver;
      if (pos >= s.length) {
        deliver = 0;
        ended = true;
      } else if (inc <= 0) {
        deliver = left;
      } else {
        const int64_t nb = (static_cast<int64_t>(s.length) - pos) / inc + 1;
        if (nb > left) {
          deliver = left;
        } else {
          // The last output would sit at or just past the end: not delivered.
          deliver = static_cast<int32_t>(nb) - 1;
          ended = true;
        }
      }
      const int32_t fast = std::min(deliver, run_below(fast_limit, pos, inc, deliver));
      out.run(d, pos, inc, o, fast);
      pos += fast * inc;
      for (int32_t k = fast; k < deliver; ++k, pos += inc) out.one(o + k, lerp_edge(d, pos, cap, d[cap]));
      // Landing exactly on the end also ends the voice, in this block.
      if (pos >= s.length) ended = true;
      n = deliver;
    } else if constexpr (M == Mode::kLoop) {
      if (pos >= s.loop_to) pos = s.loop_from + (pos - s.loop_from) % loop_len;
      const int32_t limit = std::min(s.loop_to, fast_limit);
      n = run_below(limit, pos, inc, left);
      if (n > 0) {
        out.run(d, pos, inc, o, n);
      } else {
        out.one(o, lerp_edge(d, pos, cap, after));
        n = 1;
      }
      // Summed wide: a loop ending near the top of the 20.12 range must not wrap.
      int64_t next = static_cast<int64_t>(pos) + static_cast<int64_t>(n) * inc;
      if (next >= s.loop_to) next = s.loop_from + (next - s.loop_from) % loop_len;
      pos = static_cast<int32_t>(next);
    } else {  // ping-pong
      int64_t next;
      bool before_loop = false;
      if (inc >= 0) {
        // Up to the loop end (the part before the loop start included).
        const int32_t limit = std::min(s.loop_to, fast_limit);
        n = run_below(limit, pos, inc, left);
        if (n > 0) {
          out.run(d, pos, inc, o, n);
        } else {
          out.one(o, lerp_edge(d, pos, cap, after));
          n = 1;
        }
        next = static_cast<int64_t>(pos) + static_cast<int64_t>(n) * inc;
        if (next >= s.loop_to) {
          next = 2 * static_cast<int64_t>(s.loop_to) - next;
          inc = -inc;
        } else {
          before_loop = next < s.loop_from;
        }
      } else {
        const int32_t step = -inc;
        if (pos >= fast_limit) {
          out.one(o, lerp_edge(d, pos, cap, after));
          n = 1;
        } else {
          n = std::max(1, run_down_to(s.loop_from, pos, step, left));
          out.run(d, pos, inc, o, n);
        }
        next = static_cast<int64_t>(pos) + static_cast<int64_t>(n) * inc;
        if (next < s.loop_from) {
          next = 2 * static_cast<int64_t>(s.loop_from) - next;
          inc = -inc;
        }
      }
      // Only an increment longer than the loop can leave it after a
      // reflection; the part before the loop start plays on as it is.
      pos = before_loop ? static_cast<int32_t>(next)
                        : static_cast<int32_t>(std::clamp<int64_t>(next, s.loop_from, s.loop_to));
    }

    made += n;
    if constexpr (Vib) vp.vib_counter -= n;
    if (ended) break;
  }
  vp.position = pos;
  vp.increment = inc;
  if (ended) end_voice(vp);
  return made;
}

// A voice stepping whole frames from a whole frame plays the frames
// themselves in every mode (the cubic kernel smooths even there).
inline bool exact_frames(const Voice& vp) noexcept {
  return std::abs(vp.increment) == kFracOne && (vp.position & (kFracOne - 1)) == 0;
}

// render for the cubic and sinc modes: the same walk through the sample,
// with runs read directly where every frame a kernel needs is inside the
// data and the edge reader elsewhere.
template <Mode M, bool Vib, int I, class Sink>
int32_t render_hq(Voice& vp, Sink out, int32_t count) noexcept {
  const Sample& s = *vp.sample;
  const int16_t* d = s.pcm;
  const int32_t last = frames(s.length);
  int32_t pos = vp.position;
  int32_t inc = vp.increment;
  if constexpr (M != Mode::kPingPong) inc = std::abs(inc);
  int32_t made = 0;
  bool ended = false;

  constexpr int back = Reach<I>::back;
  constexpr int ahead = Reach<I>::ahead;
  if constexpr (I == INTERP_SINC) sinc_table();
  const EdgeReader edge{d, last, M == Mode::kLoop ? frames(s.loop_from) : 0, M == Mode::kLoop ? frames(s.loop_to) : 0,
                        M == Mode::kOneShot};
  const int32_t cap = M == Mode::kOneShot ? last : last - 1;
  // Positions in [lo, hi) read only frames of the data (and, looping, none
  // past the frame at the loop's end).
  const int32_t lo = fixed(back);
  int64_t hi64 = cap - ahead + 1 > 0 ? static_cast<int64_t>(cap - ahead + 1) << kFracBits : 0;
  if constexpr (M != Mode::kOneShot) hi64 = std::min<int64_t>(hi64, static_cast<int64_t>(s.loop_to) - fixed(ahead - 1));
  const auto hi = static_cast<int32_t>(std::max<int64_t>(hi64, 0));
  const int32_t loop_len = s.loop_to - s.loop_from;

  // n outputs from pos onwards at a step of inc >= 0, into outputs o...
  auto forward = [&](int32_t o, int32_t n) {
    int32_t k = 0;
    while (k < n) {
      if (pos >= lo && pos < hi) {
        const int32_t m = run_below(hi, pos, inc, n - k);
        out.template run_hq<I>(d, pos, inc, o + k, m);
        pos = static_cast<int32_t>(static_cast<int64_t>(pos) + static_cast<int64_t>(m) * inc);
        k += m;
      } else {
        out.one(o + k, interpolate_edge<I>(edge, pos));
        pos = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(pos) + inc, 2147483647));
        ++k;
      }
    }
  };

  while (made < count) {
    if constexpr (Vib) {
      if (vp.vib_counter <= 0) {
        vp.vib_counter = vp.vib_ratio;
        vp.increment = inc;
        inc = vibrato_increment(vp, M == Mode::kPingPong && inc < 0);
        if constexpr (M != Mode::kPingPong) inc = std::abs(inc);
      }
    }
    int32_t left = count - made;
    if constexpr (Vib) left = std::min(left, vp.vib_counter);
    const int32_t o = made;
    int32_t n = 0;

    if constexpr (M == Mode::kOneShot) {
      int32_t deliver;
      if (pos >= s.length) {
        deliver = 0;
        ended = true;
      } else if (inc <= 0) {
        deliver = left;
      } else {
        const int64_t nb = (static_cast<int64_t>(s.length) - pos) / inc + 1;
        if (nb > left) {
          deliver = left;
        } else {
          deliver = static_cast<int32_t>(nb) - 1;
          ended = true;
        }
      }
      forward(o, deliver);
      if (pos >= s.length) ended = true;
      n = deliver;
    } else if constexpr (M == Mode::kLoop) {
      if (pos >= s.loop_to) pos = s.loop_from + (pos - s.loop_from) % loop_len;
      n = std::max(1, run_below(s.loop_to, pos, inc, left));
      forward(o, n);
      if (pos >= s.loop_to) pos = s.loop_from + (pos - s.loop_from) % loop_len;
    } else {  // ping-pong
      int64_t next;
      bool before_loop = false;
      if (inc >= 0) {
        n = std::max(1, run_below(s.loop_to, pos, inc, left));
        forward(o, n);
        next = pos;
        if (next >= s.loop_to) {
          next = 2 * static_cast<int64_t>(s.loop_to) - next;
          inc = -inc;
        } else {
          before_loop = next < s.loop_from;
        }
      } else {
        const int32_t step = -inc;
        n = std::max(1, run_down_to(s.loop_from, pos, step, left));
        int64_t q = pos;
        for (int32_t k = 0; k < n; ++k, q -= step) {
          const auto p = static_cast<int32_t>(q);
          out.one(o + k, p >= lo && p < hi ? interpolate_direct<I>(d, p) : interpolate_edge<I>(edge, p));
        }
        next = q;
        if (next < s.loop_from) {
          next = 2 * static_cast<int64_t>(s.loop_from) - next;
          inc = -inc;
        }
      }
      // The part before the loop start plays on as it is.
      pos = before_loop ? static_cast<int32_t>(next)
                        : static_cast<int32_t>(std::clamp<int64_t>(next, s.loop_from, s.loop_to));
    }

    made += n;
    if constexpr (Vib) vp.vib_counter -= n;
    if (ended) break;
  }
  vp.position = pos;
  vp.increment = inc;
  if (ended) end_voice(vp);
  return made;
}

template <Mode M, bool Vib, int I = INTERP_LINEAR>
int32_t render_buffered(Voice& vp, int16_t* out, int32_t count) noexcept {
  if constexpr (I == INTERP_LINEAR)
    return render<M, Vib>(vp, BufferSink{out}, count);
  else if (exact_frames(vp))
    return render<M, Vib>(vp, BufferSink{out}, count);
  else
    return render_hq<M, Vib, I>(vp, BufferSink{out}, count);
}

using RenderFn = int32_t (*)(Voice&, int16_t*, int32_t) noexcept;
template <int I>
constexpr RenderFn kRenderOf[2][3] = {
    {render_buffered<Mode::kOneShot, false, I>, render_buffered<Mode::kLoop, false, I>,
     render_buffered<Mode::kPingPong, false, I>},
    {render_buffered<Mode::kOneShot, true, I>, render_buffered<Mode::kLoop, true, I>,
     render_buffered<Mode::kPingPong, true, I>},
};
// Indexed by [interpolation][vibrato][mode].
constexpr const RenderFn (*kRender[3])[3] = {kRenderOf<INTERP_LINEAR>, kRenderOf<INTERP_CUBIC>, kRenderOf<INTERP_SINC>};

int interpolation_mode() { return std::clamp(opt_interpolation, 0, 2); }

// Wide: called from the loop's AVX2 copy, so one-sided voices may add into
// their side of four frames in one AVX2 add.
template <Mode M, int Out, int Pan, int I, bool Wide = false>
int32_t render_mixed(Voice& vp, int32_t* buf, int32_t count) noexcept {
  const MixSink<Out, Pan, Wide> sink{buf, vp.left_mix, vp.right_mix};
  if constexpr (I == INTERP_LINEAR)
    return render<M, false>(vp, sink, count);
  else if (exact_frames(vp))
    return render<M, false>(vp, sink, count);
  else
    return render_hq<M, false, I>(vp, sink, count);
}

using MixedFn = int32_t (*)(Voice&, int32_t*, int32_t) noexcept;

#if ZT_MIX_AVX2
template <Mode M, int Out, int Pan, int I>
ZT_AVX2_COPY int32_t render_mixed_avx2(Voice& vp, int32_t* buf, int32_t count) noexcept {
  return render_mixed<M, Out, Pan, I, true>(vp, buf, count);
}
#endif

template <Mode M, int I, bool Avx2>
constexpr MixedFn mixed_of(int out, int pan) {
#if ZT_MIX_AVX2
  if constexpr (Avx2) {
    constexpr MixedFn t[2][4] = {
        {render_mixed_avx2<M, 1, PAN_STEREO, I>, render_mixed_avx2<M, 1, PAN_LEFT, I>,
         render_mixed_avx2<M, 1, PAN_RIGHT, I>, render_mixed_avx2<M, 1, PAN_CENTRE, I>},
        {render_mixed_avx2<M, 2, PAN_STEREO, I>, render_mixed_avx2<M, 2, PAN_LEFT, I>,
         render_mixed_avx2<M, 2, PAN_RIGHT, I>, render_mixed_avx2<M, 2, PAN_CENTRE, I>},
    };
    return t[out][pan];
  }
#endif
  constexpr MixedFn t[2][4] = {
      {render_mixed<M, 1, PAN_STEREO, I>, render_mixed<M, 1, PAN_LEFT, I>, render_mixed<M, 1, PAN_RIGHT, I>,
       render_mixed<M, 1, PAN_CENTRE, I>},
      {render_mixed<M, 2, PAN_STEREO, I>, render_mixed<M, 2, PAN_LEFT, I>, render_mixed<M, 2, PAN_RIGHT, I>,
       render_mixed<M, 2, PAN_CENTRE, I>},
  };
  return t[out][pan];
}

// The loop for a mode, interpolation, output width and pan mode, in the
// instruction set chosen at start-up.
template <Mode M>
MixedFn mixed_fn(int interp, int out, int pan) {
  if (mix_avx2) {
    switch (interp) {
      case INTERP_LINEAR: return mixed_of<M, INTERP_LINEAR, true>(out, pan);
      case INTERP_CUBIC: return mixed_of<M, INTERP_CUBIC, true>(out, pan);
      default: return mixed_of<M, INTERP_SINC, true>(out, pan);
    }
  }
  switch (interp) {
    case INTERP_LINEAR: return mixed_of<M, INTERP_LINEAR, false>(out, pan);
    case INTERP_CUBIC: return mixed_of<M, INTERP_CUBIC, false>(out, pan);
    default: return mixed_of<M, INTERP_SINC, false>(out, pan);
  }
}

template <Mode M, bool Vib, int Out, int Pan, int I, bool Wide = false>
int32_t render_ramped(Voice& vp, int32_t* buf, int32_t count, const RampLevels& lv) noexcept {
  const RampSink<Out, Pan, Wide> sink{buf, lv};
  if constexpr (I == INTERP_LINEAR)
    return render<M, Vib>(vp, sink, count);
  else if (lv.exact)
    return render<M, Vib>(vp, sink, count);
  else
    return render_hq<M, Vib, I>(vp, sink, count);
}

#if ZT_MIX_AVX2
template <Mode M, bool Vib, int Out, int Pan, int I>
ZT_AVX2_COPY int32_t render_ramped_avx2(Voice& vp, int32_t* buf, int32_t count, const RampLevels& lv) noexcept {
  return render_ramped<M, Vib, Out, Pan, I, true>(vp, buf, count, lv);
}
#endif

using RampedFn = int32_t (*)(Voice&, int32_t*, int32_t, const RampLevels&) noexcept;

template <Mode M, bool Vib, int I, bool Avx2, int Out, int Pan>
constexpr RampedFn ramped_one() {
#if ZT_MIX_AVX2
  if constexpr (Avx2) return render_ramped_avx2<M, Vib, Out, Pan, I>;
#endif
  return render_ramped<M, Vib, Out, Pan, I>;
}

template <Mode M, bool Vib, int I, bool Avx2>
RampedFn ramped_of(int out, int pan) {
  constexpr RampedFn t[2][4] = {
      {ramped_one<M, Vib, I, Avx2, 1, PAN_STEREO>(), ramped_one<M, Vib, I, Avx2, 1, PAN_LEFT>(),
       ramped_one<M, Vib, I, Avx2, 1, PAN_RIGHT>(), ramped_one<M, Vib, I, Avx2, 1, PAN_CENTRE>()},
      {ramped_one<M, Vib, I, Avx2, 2, PAN_STEREO>(), ramped_one<M, Vib, I, Avx2, 2, PAN_LEFT>(),
       ramped_one<M, Vib, I, Avx2, 2, PAN_RIGHT>(), ramped_one<M, Vib, I, Avx2, 2, PAN_CENTRE>()},
  };
  return t[out][pan];
}

template <Mode M, bool Vib, bool Avx2>
RampedFn ramped_by_interp(int interp, int out, int pan) {
  switch (interp) {
    case INTERP_LINEAR: return ramped_of<M, Vib, INTERP_LINEAR, Avx2>(out, pan);
    case INTERP_CUBIC: return ramped_of<M, Vib, INTERP_CUBIC, Avx2>(out, pan);
    default: return ramped_of<M, Vib, INTERP_SINC, Avx2>(out, pan);
  }
}

template <Mode M>
RampedFn ramped_fn(bool vib, int interp, int out, int pan) {
  if (mix_avx2) return vib ? ramped_by_interp<M, true, true>(interp, out, pan)
                           : ramped_by_interp<M, false, true>(interp, out, pan);
  return vib ? ramped_by_interp<M, true, false>(interp, out, pan) : ramped_by_interp<M, false, false>(interp, out, pan);
}

// The cached copy plays at exactly one frame per output: plain copies.
int32_t copy_one_shot(Voice& vp, int16_t* out, int32_t count) {
  const Sample& s = *vp.sample;
  const int32_t start = frames(vp.position);
  const int32_t avail = std::max(0, frames(s.length) - start);
  const int32_t n = std::min(count, avail);
  if (n > 0) std::memcpy(out, s.pcm + start, static_cast<size_t>(n) * sizeof(int16_t));
  vp.position = fixed(start + n);
  if (n == avail) end_voice(vp);
  return n;
}

int32_t copy_loop(Voice& vp, int16_t* out, int32_t count) {
  const Sample& s = *vp.sample;
  const int32_t to = frames(s.loop_to);
  const int32_t len = frames(s.loop_to - s.loop_from);
  int32_t idx = frames(vp.position);
  int32_t made = 0;
  while (made < count) {
    if (idx >= to) idx = to - len + (idx - to) % len;
    const int32_t n = std::min(count - made, to - idx);
    std::memcpy(out + made, s.pcm + idx, static_cast<size_t>(n) * sizeof(int16_t));
    idx += n;
    made += n;
  }
  vp.position = fixed(idx);
  return made;
}

int32_t render_path(Voice& vp, Mode mode, int16_t* out, int32_t count) {
  if (vp.vib_ratio != 0) {
    vp.cache_entry = nullptr;
    return kRender[interpolation_mode()][1][static_cast<int>(mode)](vp, out, count);
  }
  if (vp.cache_entry != nullptr && std::abs(vp.increment) == kFracOne) {
    if (mode == Mode::kOneShot) return copy_one_shot(vp, out, count);
    if (mode == Mode::kLoop && frames(vp.sample->loop_to - vp.sample->loop_from) > 0 &&
        frames(vp.sample->loop_to) <= frames(vp.sample->length))
      return copy_loop(vp, out, count);
  }
  return kRender[interpolation_mode()][0][static_cast<int>(mode)](vp, out, count);
}

}  // namespace

bool interpolation_is_cubic_or_better() { return interpolation_mode() != INTERP_LINEAR; }

const int16_t* cubic_weights_at(uint32_t fraction) { return cubic_weights.w[fraction >> 22]; }
const int16_t* cubic_weight_table() { return cubic_weights.w[0]; }

bool resample_can_mix(const Voice& vp) {
  return vp.sample->rate != 0 && vp.porta_ratio == 0 && vp.vib_ratio == 0 &&
         !(vp.cache_entry != nullptr && std::abs(vp.increment) == kFracOne);
}

bool resample_can_ramp(const Voice& vp) {
  // A ping-pong walk that ends a call before the loop start lands on the
  // loop start: the control periods would then cut it short where the
  // buffered path, a whole block per call, does not.
  // Vibrato comes before the cached copies, as in the buffered path.
  return vp.sample->rate != 0 && vp.porta_ratio == 0 &&
         (vp.vib_ratio != 0 || !(vp.cache_entry != nullptr && std::abs(vp.increment) == kFracOne)) &&
         !((vp.sample->flags & SAMPLE_PINGPONG) && vp.position < vp.sample->loop_from);
}

bool resample_exact_frames(const Voice& vp) { return exact_frames(vp); }

bool resample_plays_copy(Voice& vp) {
  const Sample& s = *vp.sample;
  if (s.rate == 0 || vp.porta_ratio != 0 || vp.vib_ratio != 0) return false;
  const Mode mode = voice_mode(vp);
  if (vp.cache_entry == nullptr || std::abs(vp.increment) != kFracOne) return false;
  // The same choice as render_path's.
  return mode == Mode::kOneShot || (mode == Mode::kLoop && frames(s.loop_to - s.loop_from) > 0 &&
                                    frames(s.loop_to) <= frames(s.length));
}

const int16_t* resample_copy_run(SynthEngine& eng, Voice& vp, int32_t* count) {
  const Sample& s = *vp.sample;
  const int32_t want = std::max(0, *count);
  if (voice_mode(vp) == Mode::kOneShot) {
    // copy_one_shot's walk.
    const int32_t start = frames(vp.position);
    const int32_t avail = std::max(0, frames(s.length) - start);
    const int32_t n = std::min(want, avail);
    vp.position = fixed(start + n);
    if (n == avail) {
      end_voice(vp);
      report_voice(eng, vp);
    }
    *count = n;
    return s.pcm + std::min(start, frames(s.length));
  }
  // copy_loop's walk, one stretch up to the loop end.
  const int32_t to = frames(s.loop_to);
  const int32_t len = frames(s.loop_to - s.loop_from);
  int32_t idx = frames(vp.position);
  if (idx >= to) idx = to - len + (idx - to) % len;
  const int32_t n = std::min(want, to - idx);
  vp.position = fixed(idx + n);
  *count = n;
  return s.pcm + idx;
}

RampRun resample_ramp_run(Voice& vp, bool stereo) {
  const int out = stereo ? 1 : 0;
  const int pan = vp.pan_mode & 3;
  const int i = interpolation_mode();
  const Mode mode = voice_mode(vp);
  // A voice with vibrato plays no cached copy (its pitch moves).
  const bool vib = vp.vib_ratio != 0;
  if (vib) vp.cache_entry = nullptr;
  switch (mode) {
    case Mode::kOneShot: return ramped_fn<Mode::kOneShot>(vib, i, out, pan);
    case Mode::kLoop: return ramped_fn<Mode::kLoop>(vib, i, out, pan);
    default: return ramped_fn<Mode::kPingPong>(vib, i, out, pan);
  }
}

namespace {

// Runs an entry point's work and reports the voice if it ended there.
template <class Work>
auto reported_end(SynthEngine& eng, Voice& vp, Work work) {
  const bool live = vp.state != V_IDLE;
  const auto result = work();
  if (live && vp.state == V_IDLE) report_voice(eng, vp);
  return result;
}

int32_t mix_voice_direct(Voice& vp, int32_t* buf, int32_t count, bool stereo) {
  const Sample& s = *vp.sample;
  // Pitch that moves, copies of cached or pre-resampled data: the buffered path.
  if (s.rate == 0 || vp.porta_ratio != 0 || vp.vib_ratio != 0 ||
      (vp.cache_entry != nullptr && std::abs(vp.increment) == kFracOne))
    return -1;
  const int32_t n = std::clamp(count, 0, kResampleBufferSize);
  const int out = stereo ? 1 : 0;
  const int pan = vp.pan_mode & 3;
  const int i = interpolation_mode();
  switch (voice_mode(vp)) {
    case Mode::kOneShot: return mixed_fn<Mode::kOneShot>(i, out, pan)(vp, buf, n);
    case Mode::kLoop: return mixed_fn<Mode::kLoop>(i, out, pan)(vp, buf, n);
    default: return mixed_fn<Mode::kPingPong>(i, out, pan)(vp, buf, n);
  }
}

const int16_t* buffered_voice(SynthEngine& eng, ResampleScratch& scratch, Voice& vp, int32_t* count) {
  int16_t* const resample_buffer = scratch.resample_buffer;
  const Sample& s = *vp.sample;
  int32_t n = std::clamp(*count, 0, kResampleBufferSize);

  if (s.rate == 0) {
    // Already at the output rate: hand out the data itself.
    const int32_t start = frames(vp.position);
    const int32_t avail = frames(s.length) - start;
    if (avail <= 0 || n >= avail) {
      n = std::max(0, avail);
      end_voice(vp);
    } else {
      vp.position += n * kFracOne;
    }
    *count = n;
    return s.pcm + std::max(0, std::min(start, frames(s.length)));
  }

  const Mode mode = voice_mode(vp);
  if (vp.porta_ratio == 0) {
    *count = render_path(vp, mode, resample_buffer, n);
    return resample_buffer;
  }

  // Portamento: the pitch moves every porta_ratio outputs, so the buffer is
  // filled in pieces between the steps.
  vp.cache_entry = nullptr;
  int32_t c = vp.porta_counter;
  int32_t made = 0;
  while (made < n) {
    if (c <= 0) {
      c = portamento_step(eng, vp);
      if (c == 0) {
        made += render_path(vp, mode, resample_buffer + made, n - made);
        break;
      }
    }
    const int32_t want = std::min(c, n - made);
    const int32_t got = render_path(vp, mode, resample_buffer + made, want);
    made += got;
    c -= got;
    if (vp.state == V_IDLE) break;
  }
  vp.porta_counter = c;
  *count = made;
  return resample_buffer;
}

}  // namespace

int32_t resample_mix_voice(SynthEngine& eng, Voice& vp, int32_t* buf, int32_t count, bool stereo) {
  return reported_end(eng, vp, [&] { return mix_voice_direct(vp, buf, count, stereo); });
}

const int16_t* resample_voice(SynthEngine& eng, ResampleScratch& scratch, Voice& vp, int32_t* count) {
  return reported_end(eng, vp, [&] { return buffered_voice(eng, scratch, vp, count); });
}

// ---------------------------------------------------------------------------
// Load-time pre-resampling of fixed-note samples.

namespace {

const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Source samples per output sample for sample s sounding at note k.
double note_step(const Sample& s, int note) {
  return static_cast<double>(s.rate) * freq_table[note & 127] /
         (static_cast<double>(s.pitch_freq) * output_rate_hz());
}

int16_t clamp16(double y) {
  if (y > 32767.0) return 32767;
  if (y < -32768.0) return -32768;
  return static_cast<int16_t>(y);
}

}  // namespace

void preresample_sample(Sample* sp) {
  if (sp == nullptr || sp->pcm == nullptr || sp->rate == 0 || sp->pitch_freq <= 0) return;
  const int note = sp->fixed_note & 127;
  cmsg(CMSG_INFO, VERB_DEBUG, " * pre-resampling for note %d (%s%d)", note, kNoteNames[note % 12], note / 12);

  const double a = note_step(*sp, note);
  if (!(a > 0.0) || !std::isfinite(a)) return;
  const double new_length = sp->length / a;
  // The result must stay a 20.12 length, and the step below divides by n - 1.
  if (!(new_length < 2147483647.0)) return;
  const auto length = static_cast<int32_t>(new_length);
  const int32_t n = length >> kFracBits;
  if (n < 2) return;

  auto* out = static_cast<int16_t*>(guarded_malloc(static_cast<size_t>(n + 1) * sizeof(int16_t)));
  const int16_t* src = sp->pcm;
  const int32_t last = frames(sp->length);  // guard frame: the last readable index
  auto at = [&](int64_t i) -> double { return src[i < 0 ? 0 : (i > last ? last : i)]; };
  const int64_t d = (static_cast<int64_t>(sp->length) - kFracOne) / (n - 1);

  out[0] = src[0];
  for (int32_t k = 1; k <= n - 3; ++k) {
    const int64_t p = d * k;
    const int64_t i = p >> kFracBits;
    const double t = static_cast<double>(p & (kFracOne - 1)) / kFracOne;
    const double ym1 = at(i - 1), y0 = at(i), y1 = at(i + 1), y2 = at(i + 2);
    const double y = y0 + t / 6.0 *
                              (t * (t * (3.0 * (y0 - y1) + y2 - ym1) + 3.0 * (ym1 + y1 - 2.0 * y0)) +
                               6.0 * y1 - 3.0 * y0 - 2.0 * ym1 - y2);
    out[k] = clamp16(y);
  }
  // The end: the linear value at the next position, then two halvings.
  const int64_t p = d * (n - 2);
  const int64_t i = p >> kFracBits;
  const int32_t f = static_cast<int32_t>(p & (kFracOne - 1));
  int32_t y = static_cast<int32_t>(at(i));
  if (f != 0) y += ((static_cast<int32_t>(at(i + 1)) - y) * f) >> kFracBits;
  out[n - 2] = static_cast<int16_t>(y);
  out[n - 1] = static_cast<int16_t>(y / 2);
  out[n] = static_cast<int16_t>(y / 2 / 2);

  sp->length = length;
  sp->loop_from = static_cast<int32_t>(sp->loop_from / a);
  sp->loop_to = static_cast<int32_t>(sp->loop_to / a);
  if (sp->owns_pcm) std::free(sp->pcm);
  sp->pcm = out;
  sp->owns_pcm = 1;
  sp->rate = 0;
}

// ---------------------------------------------------------------------------
// The resample cache.

namespace {

constexpr int kBuckets = kResampleCacheBuckets;
using CacheState = ResampleCache;

int bucket_of(const Sample* s, int note) {
  const auto key = reinterpret_cast<uintptr_t>(s) >> 3;
  return static_cast<int>((key * 31u + static_cast<uintptr_t>(note)) % kBuckets);
}

CacheEntry* find_entry(const CacheState& cache, const Sample* s, int note) {
  for (CacheEntry* e = cache.buckets[bucket_of(s, note)]; e != nullptr; e = e->next)
    if (e->sample == s && e->note == note) return e;
  return nullptr;
}

CacheEntry* find_or_add_entry(CacheState& cache, const Sample* s, int note) {
  if (CacheEntry* e = find_entry(cache, s, note)) return e;
  auto* e = static_cast<CacheEntry*>(pool_alloc(&cache.pool, sizeof(CacheEntry)));
  const int b = bucket_of(s, note);
  *e = CacheEntry{note, s, 0, 0.0, nullptr, cache.buckets[b], cache.entries++};
  cache.buckets[b] = e;
  return e;
}

void end_use(CacheState& cache, int ch, int note, int32_t time) {
  CacheState::Use& u = cache.use[ch][note];
  CacheEntry* e = u.entry;
  u.entry = nullptr;
  if (e == nullptr || e->sample->rate == 0) return;
  double d = static_cast<double>(time) - u.start;
  if (d < 0) return;
  const Sample& s = *e->sample;
  if (!(s.flags & SAMPLE_LOOP)) {
    const double play_out = s.length / 4096.0 / note_step(s, e->note);
    if (std::isfinite(play_out) && d > play_out) d = play_out;
  }
  const double sum = e->usage + d;
  e->usage = sum > 2147483647.0 ? 2147483647 : static_cast<int32_t>(sum);
}

void end_channel_uses(CacheState& cache, int ch, int32_t time) {
  for (int n = 0; n < 128; ++n) end_use(cache, ch, n, time);
}

void record_use(SynthEngine& eng, CacheState& cache, const Voice& vp, int32_t time) {
  const Sample& s = *vp.sample;
  // SoundFont voices play their samples in place and never a copy.
  if (vp.vib_ratio != 0 || eng.channel[vp.channel].portamento_switch || (s.flags & SAMPLE_PINGPONG) ||
      vp.frequency != vp.base_frequency || s.rate == 0 || sf_is_zone_sample(&s))
    return;
  const int note = s.fixed_note ? s.fixed_note & 127 : vp.note & 127;
  const int ch = vp.channel % kChannelCount;
  const int key = vp.note & 127;
  if (cache.use[ch][key].entry != nullptr) end_use(cache, ch, key, time);
  cache.use[ch][key] = {time, find_or_add_entry(cache, &s, note)};
}

// The shape of an entry's copy at the output rate.
struct Geometry {
  double step;       // source frames per output frame, quantised to 1/4096
  int32_t frames;    // N, 0 when the copy cannot be made
  int32_t loop_from; // 20.12, whole frames
  int32_t loop_to;
};

Geometry copy_geometry(const CacheEntry& e) {
  const Sample& s = *e.sample;
  Geometry g{0.0, 0, 0, 0};
  const double raw = note_step(s, e.note) * 4096.0;
  if (!std::isfinite(raw) || raw < 1.0 || raw > 2147483647.0) return g;
  const double a = std::trunc(raw) / 4096.0;
  double n = std::trunc(s.length / a / 4096.0 + 0.5);
  double from = std::trunc(s.loop_from / a + 0.5);
  double to = std::trunc(s.loop_to / a + 0.5);
  if ((s.flags & SAMPLE_LOOP) && (static_cast<int64_t>(to - from) >> kFracBits) < 1024) {
    // Short loops are lengthened by whole loop lengths so copies run long.
    const double d = (s.loop_to - s.loop_from) / a;
    if (!(d > 0.0)) return g;
    const double end = std::trunc(s.loop_to / a + d * (std::trunc(1024.0 / (d / 4096.0) + 0.0001) + 1.0) + 0.5);
    n += std::floor(end / 4096.0) - std::floor(to / 4096.0);
    to = end;
  }
  // The copy's length is a 20.12 number too: at most 2^19 - 1 frames (a low
  // note stretches a sample far).
  if (!std::isfinite(n) || !std::isfinite(to) || n < 1.0 || n > 524287.0 || to > 2147483647.0) return g;
  g.step = a;
  g.frames = static_cast<int32_t>(n);
  g.loop_from = static_cast<int32_t>(from) & ~(kFracOne - 1);
  g.loop_to = static_cast<int32_t>(to) & ~(kFracOne - 1);
  return g;
}

// One source frame pair interpolated for the copy; reads stay inside the data.
int16_t source_at(const Sample& s, int32_t p, bool loops) {
  const int32_t last = frames(s.length);
  if (interpolation_mode() != INTERP_LINEAR) {
    // The copy sounds as the voice would with the chosen interpolation.
    // Where every frame the kernel reads is in the data (before any loop
    // end), the frames are read directly: the edge reader would give them.
    const int64_t i = p >> kFracBits;
    const int64_t end = loops ? std::min<int64_t>(last, frames(s.loop_to) - 1) : last;
    if (interpolation_mode() == INTERP_CUBIC) {
      if (i - Reach<INTERP_CUBIC>::back >= 0 && i + Reach<INTERP_CUBIC>::ahead <= end)
        return static_cast<int16_t>(interpolate_direct<INTERP_CUBIC>(s.pcm, p));
    } else {
      sinc_table();
      if (i - Reach<INTERP_SINC>::back >= 0 && i + Reach<INTERP_SINC>::ahead <= end)
        return static_cast<int16_t>(interpolate_direct<INTERP_SINC>(s.pcm, p));
    }
    const EdgeReader r{s.pcm, last, loops ? frames(s.loop_from) : 0, loops ? frames(s.loop_to) : 0, !loops};
    return static_cast<int16_t>(interpolation_mode() == INTERP_CUBIC ? interpolate_edge<INTERP_CUBIC>(r, p)
                                                                     : interpolate_edge<INTERP_SINC>(r, p));
  }
  int32_t i = std::clamp(p >> kFracBits, 0, last);
  const int32_t a = s.pcm[i];
  int32_t b;
  if (i + 1 < last || (!loops && i + 1 <= last))
    b = s.pcm[i + 1];
  else
    b = loops ? s.pcm[std::clamp(frames(s.loop_from), 0, last)] : s.pcm[last];
  return static_cast<int16_t>(a + (((b - a) * (p & (kFracOne - 1))) >> kFracBits));
}

void build_copy(CacheState& cache, CacheEntry& e, const Geometry& g) {
  const Sample& s = *e.sample;
  auto* copy = static_cast<Sample*>(pool_alloc(&cache.pool, sizeof(Sample)));
  *copy = s;
  int16_t* data = cache.area + cache.fill;
  const bool loops = (s.flags & SAMPLE_LOOP) && s.loop_to > s.loop_from;
  const auto r = static_cast<int32_t>(g.step * 4096.0 + 0.5);
  const int32_t loop_len = s.loop_to - s.loop_from;
  int32_t p = 0;
  const int64_t direct_end = (loops ? std::min<int64_t>(frames(s.length), frames(s.loop_to) - 1) : frames(s.length)) -
                             Reach<INTERP_CUBIC>::ahead;
  for (int32_t k = 0; k < g.frames; ++k) {
#if defined(__SSE2__)
    // Four cubic outputs at once where all four read only frames of the data
    // before the loop end (source_at's direct reading; no wrap or end in
    // between, so only the last step can meet one).
    if (interpolation_mode() == INTERP_CUBIC && r > 0 && k + 4 <= g.frames && p >= fixed(Reach<INTERP_CUBIC>::back) &&
        ((static_cast<int64_t>(p) + 3 * static_cast<int64_t>(r)) >> kFracBits) <= direct_end) {
      const __m128i v = cubic4(s.pcm, p, r);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(data + k), _mm_packs_epi32(v, v));
      k += 3;
      p += 4 * r;
    } else if (interpolation_mode() == INTERP_LINEAR && r > 0 && k + 4 <= g.frames && p >= 0 &&
               ((static_cast<int64_t>(p) + 3 * static_cast<int64_t>(r)) >> kFracBits) + 1 < frames(s.length) &&
               (!loops || static_cast<int64_t>(p) + 3 * static_cast<int64_t>(r) < s.loop_to)) {
      // The same for linear copies: both frames of each of the four in the
      // data, no loop wrap before the last step.
      const __m128i v = lerp4(s.pcm, p, r);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(data + k), _mm_packs_epi32(v, v));
      k += 3;
      p += 4 * r;
    } else {
      data[k] = source_at(s, p, loops);
      p += r;
    }
#else
    data[k] = source_at(s, p, loops);
    p += r;
#endif
    if (loops) {
      while (p >= s.loop_to) p -= loop_len;
    } else if (p > s.length) {
      p = s.length;
    }
  }
  data[g.frames] = 0;
  copy->pcm = data;
  copy->owns_pcm = 0;
  copy->length = g.frames * kFracOne;
  copy->loop_from = g.loop_from;
  copy->loop_to = g.loop_to;
  if (loops) {
    const int32_t start = frames(g.loop_from);
    const int32_t end = std::min(frames(g.loop_to), g.frames);
    const int32_t m = std::min({256, start, end - start});
    // Cross-fade the end of the loop into its start so the jump does not click.
    for (int32_t j = 0; j < m; ++j) {
      const double x = static_cast<double>(j) / m;
      const int32_t at = end - m + j;
      data[at] = clamp16(x * data[start - m + j] + (1.0 - x) * data[at]);
    }
    if (start <= g.frames && end <= g.frames) data[end] = data[start];
  }
  copy->pitch_freq = freq_table[e.note & 127];
  copy->rate = output_rate_hz();
  e.resampled = copy;
  cache.fill += g.frames + 1;
}

struct Kept {
  CacheEntry* entry;
  Geometry geometry;
};

// Cheapest copy per output sample first; equal ratios in the order the
// song first sounded them, so the same song always keeps the same copies.
void sort_by_cost(Kept* a, int n) {
  std::sort(a, a + n, [](const Kept& x, const Kept& y) {
    if (x.entry->cost_ratio != y.entry->cost_ratio) return x.entry->cost_ratio < y.entry->cost_ratio;
    return x.entry->order < y.entry->order;
  });
}

void report_size(double samples, double* value, char* unit) {
  if (samples < 1048576.0) {
    *value = samples / 1024.0;
    *unit = 'K';
  } else {
    *value = samples / 1048576.0;
    *unit = 'M';
  }
}

void build_cache(CacheState& cache) {
  int keys = 0, kept_count = 0;
  double usage_all = 0.0;
  for (CacheEntry* b : cache.buckets)
    for (CacheEntry* e = b; e != nullptr; e = e->next) {
      ++keys;
      usage_all += e->usage;
    }
  Kept* kept = keys > 0 ? static_cast<Kept*>(guarded_large_malloc(sizeof(Kept) * keys)) : nullptr;
  for (CacheEntry* b : cache.buckets)
    for (CacheEntry* e = b; e != nullptr; e = e->next) {
      if (e->usage <= 0) continue;
      const Geometry g = copy_geometry(*e);
      if (g.frames == 0) continue;
      e->cost_ratio = static_cast<double>(g.frames) / e->usage;
      kept[kept_count++] = {e, g};
    }
  if (kept_count == 0) {
    cmsg(CMSG_INFO, VERB_VERBOSE, "No pre-resampling cache hit");
    std::free(kept);
    return;
  }
  // The buckets' order follows addresses; the sort makes the choice stable.
  sort_by_cost(kept, kept_count);

  int built = 0;
  double usage_built = 0.0;
  for (int k = 0; k < kept_count; ++k) {
    const Geometry& g = kept[k].geometry;
    if (static_cast<int64_t>(cache.fill) + g.frames + 1 > cache.capacity) continue;
    build_copy(cache, *kept[k].entry, g);
    ++built;
    usage_built += kept[k].entry->usage;
  }
  double built_value, all_value;
  char built_unit, all_unit;
  report_size(usage_built, &built_value, &built_unit);
  report_size(usage_all, &all_value, &all_unit);
  cmsg(CMSG_INFO, VERB_NOISY, "Resample cache: Key %d/%d(%.1f%%) Sample %.1f%c/%.1f%c(%.1f%%)", built,
       kept_count, 100.0 * built / kept_count, built_value, built_unit, all_value, all_unit,
       usage_all > 0 ? 100.0 * usage_built / usage_all : 0.0);
  if (built < keys) {
    // Entries without a copy would only make lookups slower.
    for (CacheEntry*& head : cache.buckets) {
      CacheEntry** link = &head;
      while (*link != nullptr) {
        if ((*link)->resampled == nullptr)
          *link = (*link)->next;
        else
          link = &(*link)->next;
      }
    }
  }
  std::free(kept);
}

}  // namespace


void cache_init(ResampleCache& cache) {
  if (cache.area == nullptr && allocate_cache_size > 0) {
    cache.capacity = (allocate_cache_size & ~1) / 2;
    cache.area = static_cast<int16_t*>(guarded_large_malloc(static_cast<size_t>(cache.capacity) * sizeof(int16_t)));
  }
  cache.fill = 0;
  cache.entries = 0;
  for (CacheEntry*& b : cache.buckets) b = nullptr;
  for (auto& row : cache.use)
    for (auto& u : row) u = {0, nullptr};
  pool_release(&cache.pool);
}

void cache_free(ResampleCache& cache) {
  cache_init(cache);
  std::free(cache.area);
  cache.area = nullptr;
  cache.capacity = 0;
}

int32_t cache_fill_count(const ResampleCache& cache) { return cache.fill; }

CacheEntry* cache_lookup(const ResampleCache& cache, const Sample* sample, int note) {
  if (sample == nullptr || sample->vib_ratio != 0 || (sample->flags & SAMPLE_PINGPONG) || sample->rate == 0)
    return nullptr;
  CacheEntry* e = find_entry(cache, sample, note & 127);
  return e != nullptr && e->resampled != nullptr ? e : nullptr;
}

void cache_prescan(SynthEngine& eng, ResampleCache& cache, const MidiEventList* list) {
  if (list == nullptr || list->events == nullptr || allocate_cache_size <= 0) return;
  eng.prescan_silent = true;
  set_system_mode(engine_song, 0);
  reset_all_channels(eng);
  cache_init(cache);
  if (cache.area == nullptr) {
    eng.prescan_silent = false;
    return;
  }

  int found[kMaxVoices];
  int32_t end_time = 0;
  for (int32_t k = 0; k < list->count; ++k) {
    const MidiEvent& ev = list->events[k];
    const int ch = ev.channel % kChannelCount;
    end_time = ev.time;
    if (ev.type == ME_EOT) break;
    switch (ev.type) {
      case ME_NOTEON: {
        if (eng.channel[ch].slide_time && eng.channel[ch].portamento_switch) break;
        const int n = find_note_voices(eng, ev, found);
        for (int i = 0; i < n; ++i) {
          start_voice(eng, ev, eng.voice[found[i]], 0, n - 1 - i);
          if (eng.voice[found[i]].state != V_IDLE) record_use(eng, cache, eng.voice[found[i]], ev.time);
          eng.voice[found[i]].state = V_IDLE;
        }
        break;
      }
      case ME_NOTEOFF:
        end_use(cache, ch, note_identity(eng, ev) & 127, ev.time);
        break;
      case ME_PITCHWHEEL:
      case ME_ALL_SOUNDS_OFF:
      case ME_ALL_NOTES_OFF:
      case ME_MONO:
      case ME_POLY:
        end_channel_uses(cache, ch, ev.time);
        break;
      case ME_PROGRAM:
      case ME_TONE_BANK_MSB:
      case ME_TONE_BANK_LSB:
      case ME_PORTAMENTO_TIME:
      case ME_PORTAMENTO:
      case ME_DRUMPART:
      case ME_RESET:
        apply_channel_event(eng, ev);
        break;
      case ME_RESET_CONTROLLERS:
        apply_channel_event(eng, ev);
        end_channel_uses(cache, ch, ev.time);
        break;
      case ME_KEYSHIFT:
        end_channel_uses(cache, ch, ev.time);
        apply_channel_event(eng, ev);
        break;
      default:
        break;
    }
  }
  for (int ch = 0; ch < kChannelCount; ++ch) end_channel_uses(cache, ch, end_time);
  build_cache(cache);
  reset_voices(eng);
  eng.prescan_silent = false;
}
