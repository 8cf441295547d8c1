// The mixer's inner loops, shared by the mixer and by the resampler's fused
// path (interpolate and mix in one pass for voices at constant levels).
// Out is 1 (mono) or 2 (interleaved stereo) values per frame; Pan is the
// voice's pan mode and says which of them take the sample.
// thread: the song thread only.
#pragma once

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "synth/mix.h"
#include "synth/voice.h"

#if defined(__SSE2__) && ZT_MIX_AVX2
#include <immintrin.h>
#endif

namespace mix_kernels {

// Levels are floats (4096 = unity) so that a voice can fade far below what an
// integer level of 1 would give, and loud settings are never capped.
inline int32_t scaled(int32_t s, float level) noexcept { return static_cast<int32_t>(static_cast<float>(s) * level); }

template <int Out, int Pan>
inline void add(int32_t* __restrict buf, int32_t k, int32_t s, float l, float r) noexcept {
  if constexpr (Out == 1) {
    buf[k] += scaled(s, l);
  } else if constexpr (Pan == PAN_STEREO) {
    buf[2 * k] += scaled(s, l);
    buf[2 * k + 1] += scaled(s, r);
  } else if constexpr (Pan == PAN_CENTRE) {
    const int32_t x = scaled(s, l);
    buf[2 * k] += x;
    buf[2 * k + 1] += x;
  } else if constexpr (Pan == PAN_LEFT) {
    buf[2 * k] += scaled(s, l);
  } else {
    buf[2 * k + 1] += scaled(s, l);
  }
}

#if defined(__SSE2__)
// Four 16-bit outputs as floats.
inline __m128 four_floats(const int16_t* s) noexcept {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
}
inline __m128 four_floats(int32_t a, int32_t b, int32_t c, int32_t d) noexcept {
  return _mm_cvtepi32_ps(_mm_set_epi32(d, c, b, a));
}

#if ZT_MIX_AVX2
// Four values into one side of four stereo frames in one 8-lane add: widened
// to 64 bits they sit in the left slots (shifted, in the right ones) with
// zeros beside them, where the two-register form below spends two unpacks,
// two loads, two adds and two stores. Only called where the processor has
// AVX2: inlined into the AVX2 copies of the loops, which ask for it.
template <int Pan>
__attribute__((target("avx2"))) inline void add4_one_side_of_stereo_avx2(int32_t* __restrict buf, __m128i y) noexcept {
  __m256i w = _mm256_cvtepu32_epi64(y);
  if constexpr (Pan == PAN_RIGHT) w = _mm256_slli_epi64(w, 32);
  __m256i* at = reinterpret_cast<__m256i*>(buf);
  _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), w));
}
#endif

// Four products (outputs times their levels, truncated as scaled() does)
// added to where add<Out, Pan> puts them, for the one-sided forms: mono, or
// one side of a stereo frame. Wide: the caller is a loop's AVX2 copy.
template <int Out, int Pan, bool Wide = false>
inline void add4_one_side(int32_t* __restrict buf, __m128 x, __m128 level) noexcept {
  const __m128i y = _mm_cvttps_epi32(_mm_mul_ps(x, level));
  __m128i* at = reinterpret_cast<__m128i*>(buf);
  if constexpr (Out == 1) {
    _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), y));
  } else {
#if ZT_MIX_AVX2
    if constexpr (Wide) {
      add4_one_side_of_stereo_avx2<Pan>(buf, y);
      return;
    }
#endif
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = Pan == PAN_LEFT ? _mm_unpacklo_epi32(y, zero) : _mm_unpacklo_epi32(zero, y);
    const __m128i hi = Pan == PAN_LEFT ? _mm_unpackhi_epi32(y, zero) : _mm_unpackhi_epi32(zero, y);
    _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), lo));
    _mm_storeu_si128(at + 1, _mm_add_epi32(_mm_loadu_si128(at + 1), hi));
  }
}

// Four outputs at constant levels into both sides of two stereo frames each
// step (l, r, l, r): left and right products as add<2, Pan> makes them.
inline void add4_both_sides(int32_t* __restrict buf, __m128 x, __m128 lr) noexcept {
  __m128i* at = reinterpret_cast<__m128i*>(buf);
  const __m128i a = _mm_cvttps_epi32(_mm_mul_ps(_mm_unpacklo_ps(x, x), lr));
  const __m128i b = _mm_cvttps_epi32(_mm_mul_ps(_mm_unpackhi_ps(x, x), lr));
  _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), a));
  _mm_storeu_si128(at + 1, _mm_add_epi32(_mm_loadu_si128(at + 1), b));
}

// The same with a level pair for each of the two frame pairs (levels moving
// along a line).
inline void add4_both_sides_ramped(int32_t* __restrict buf, __m128 x, __m128 lr01, __m128 lr23) noexcept {
  __m128i* at = reinterpret_cast<__m128i*>(buf);
  const __m128i a = _mm_cvttps_epi32(_mm_mul_ps(_mm_unpacklo_ps(x, x), lr01));
  const __m128i b = _mm_cvttps_epi32(_mm_mul_ps(_mm_unpackhi_ps(x, x), lr23));
  _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), a));
  _mm_storeu_si128(at + 1, _mm_add_epi32(_mm_loadu_si128(at + 1), b));
}

// Whether a pan mode feeds only one value per output (mono, hard left or right).
template <int Out, int Pan>
inline constexpr bool kOneSide = Out == 1 || Pan == PAN_LEFT || Pan == PAN_RIGHT;
#endif

#if defined(__SSE2__) && ZT_MIX_AVX2
// Eight products (outputs times their levels, truncated as scaled() does),
// y, added to where add<Out, Pan> puts them: mono, one side of eight stereo
// frames, or (Both) both sides, y0 the levels of frames 0-3 and y1 of 4-7.
template <int Out, int Pan>
__attribute__((target("avx2"))) inline void add8_one_side_avx2(int32_t* __restrict buf, __m256i y) noexcept {
  __m256i* at = reinterpret_cast<__m256i*>(buf);
  if constexpr (Out == 1) {
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), y));
  } else {
    __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(y));
    __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(y, 1));
    if constexpr (Pan == PAN_RIGHT) {
      lo = _mm256_slli_epi64(lo, 32);
      hi = _mm256_slli_epi64(hi, 32);
    }
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), lo));
    _mm256_storeu_si256(at + 1, _mm256_add_epi32(_mm256_loadu_si256(at + 1), hi));
  }
}

// Eight outputs as floats, and each of them twice (l, r slots) for both sides.
__attribute__((target("avx2"))) inline __m256 eight_floats_avx2(const int16_t* s) noexcept {
  return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))));
}
__attribute__((target("avx2"))) inline void add8_both_sides_avx2(int32_t* __restrict buf, __m256 x, __m256 lr03,
                                                                   __m256 lr47) noexcept {
  const __m256 x03 = _mm256_permutevar8x32_ps(x, _mm256_set_epi32(3, 3, 2, 2, 1, 1, 0, 0));
  const __m256 x47 = _mm256_permutevar8x32_ps(x, _mm256_set_epi32(7, 7, 6, 6, 5, 5, 4, 4));
  __m256i* at = reinterpret_cast<__m256i*>(buf);
  _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), _mm256_cvttps_epi32(_mm256_mul_ps(x03, lr03))));
  _mm256_storeu_si256(at + 1,
                      _mm256_add_epi32(_mm256_loadu_si256(at + 1), _mm256_cvttps_epi32(_mm256_mul_ps(x47, lr47))));
}

// Eight outputs (lo: the first four, hi: the next, 32-bit) at constant
// levels, and along a level line whose first output is `first` + 1 steps
// from its start: the products add<Out, Pan> and the ramp loops make. The
// halves come as SSE values so that callers built without AVX2 may name it.
template <int Out, int Pan>
__attribute__((target("avx2"))) inline void mix8x_avx2(int32_t* __restrict buf, __m256 x, float l, float r) noexcept {
  if constexpr (kOneSide<Out, Pan>) {
    add8_one_side_avx2<Out, Pan>(buf, _mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(l))));
  } else {
    const float rr = Pan == PAN_STEREO ? r : l;
    const __m256 lr = _mm256_set_ps(rr, l, rr, l, rr, l, rr, l);
    add8_both_sides_avx2(buf, x, lr, lr);
  }
}
template <int Out, int Pan>
__attribute__((target("avx2"))) inline void ramp8x_avx2(int32_t* __restrict buf, __m256 x, float l, float r, float dl,
                                                          float dr, int32_t first) noexcept {
  const __m256 f = _mm256_set1_ps(static_cast<float>(first));
  if constexpr (kOneSide<Out, Pan>) {
    const __m256 level = _mm256_add_ps(
        _mm256_set1_ps(l), _mm256_mul_ps(_mm256_set1_ps(dl), _mm256_add_ps(f, _mm256_set_ps(8, 7, 6, 5, 4, 3, 2, 1))));
    add8_one_side_avx2<Out, Pan>(buf, _mm256_cvttps_epi32(_mm256_mul_ps(x, level)));
  } else {
    const float rr = Pan == PAN_STEREO ? r : l;
    const float drr = Pan == PAN_STEREO ? dr : dl;
    const __m256 base = _mm256_set_ps(rr, l, rr, l, rr, l, rr, l);
    const __m256 slope = _mm256_set_ps(drr, dl, drr, dl, drr, dl, drr, dl);
    const __m256 s03 = _mm256_add_ps(f, _mm256_set_ps(4, 4, 3, 3, 2, 2, 1, 1));
    const __m256 s47 = _mm256_add_ps(f, _mm256_set_ps(8, 8, 7, 7, 6, 6, 5, 5));
    add8_both_sides_avx2(buf, x, _mm256_add_ps(base, _mm256_mul_ps(slope, s03)),
                         _mm256_add_ps(base, _mm256_mul_ps(slope, s47)));
  }
}
template <int Out, int Pan>
__attribute__((target("avx2"))) inline void mix8_avx2(int32_t* __restrict buf, __m128i lo, __m128i hi, float l,
                                                        float r) noexcept {
  mix8x_avx2<Out, Pan>(buf, _mm256_cvtepi32_ps(_mm256_set_m128i(hi, lo)), l, r);
}
template <int Out, int Pan>
__attribute__((target("avx2"))) inline void ramp8_avx2(int32_t* __restrict buf, __m128i lo, __m128i hi, float l,
                                                         float r, float dl, float dr, int32_t first) noexcept {
  ramp8x_avx2<Out, Pan>(buf, _mm256_cvtepi32_ps(_mm256_set_m128i(hi, lo)), l, r, dl, dr, first);
}

// mix_run_loop's outputs eight a step; returns how many it made (a multiple of 8).
template <int Out, int Pan>
__attribute__((target("avx2"))) inline int32_t mix_run8_avx2(int32_t* __restrict buf, const int16_t* __restrict s,
                                                               int32_t n, float l, float r) noexcept {
  int32_t k = 0;
  if constexpr (kOneSide<Out, Pan>) {
    const __m256 level = _mm256_set1_ps(l);
    for (; k + 8 <= n; k += 8)
      add8_one_side_avx2<Out, Pan>(buf + Out * k, _mm256_cvttps_epi32(_mm256_mul_ps(eight_floats_avx2(s + k), level)));
  } else {
    const float rr = Pan == PAN_STEREO ? r : l;
    const __m256 lr = _mm256_set_ps(rr, l, rr, l, rr, l, rr, l);
    for (; k + 8 <= n; k += 8) add8_both_sides_avx2(buf + 2 * k, eight_floats_avx2(s + k), lr, lr);
  }
  return k;
}

// mix_ramp_loop's outputs eight a step, the levels by its formula.
template <int Out, int Pan>
__attribute__((target("avx2"))) inline int32_t mix_ramp8_avx2(int32_t* __restrict buf, const int16_t* __restrict s,
                                                                int32_t n, float l, float r, float dl, float dr,
                                                                int32_t done) noexcept {
  int32_t k = 0;
  const auto d = static_cast<float>(done);
  const __m256 eight = _mm256_set1_ps(8.0f);
  if constexpr (kOneSide<Out, Pan>) {
    const __m256 base = _mm256_set1_ps(l), slope = _mm256_set1_ps(dl);
    __m256 step = _mm256_add_ps(_mm256_set1_ps(d), _mm256_set_ps(8, 7, 6, 5, 4, 3, 2, 1));
    for (; k + 8 <= n; k += 8) {
      const __m256 level = _mm256_add_ps(base, _mm256_mul_ps(slope, step));
      add8_one_side_avx2<Out, Pan>(buf + Out * k, _mm256_cvttps_epi32(_mm256_mul_ps(eight_floats_avx2(s + k), level)));
      step = _mm256_add_ps(step, eight);
    }
  } else {
    const float rr = Pan == PAN_STEREO ? r : l;
    const float drr = Pan == PAN_STEREO ? dr : dl;
    const __m256 base = _mm256_set_ps(rr, l, rr, l, rr, l, rr, l);
    const __m256 slope = _mm256_set_ps(drr, dl, drr, dl, drr, dl, drr, dl);
    __m256 s03 = _mm256_add_ps(_mm256_set1_ps(d), _mm256_set_ps(4, 4, 3, 3, 2, 2, 1, 1));
    __m256 s47 = _mm256_add_ps(_mm256_set1_ps(d), _mm256_set_ps(8, 8, 7, 7, 6, 6, 5, 5));
    for (; k + 8 <= n; k += 8) {
      add8_both_sides_avx2(buf + 2 * k, eight_floats_avx2(s + k), _mm256_add_ps(base, _mm256_mul_ps(slope, s03)),
                           _mm256_add_ps(base, _mm256_mul_ps(slope, s47)));
      s03 = _mm256_add_ps(s03, eight);
      s47 = _mm256_add_ps(s47, eight);
    }
  }
  return k;
}
#endif

// n resampled outputs at constant levels.
template <int Out, int Pan, bool Wide>
inline void mix_run_loop(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l, float r) noexcept {
  int32_t k = 0;
#if defined(__SSE2__) && ZT_MIX_AVX2
  if constexpr (Wide) k = mix_run8_avx2<Out, Pan>(buf, s, n, l, r);
#endif
#if defined(__SSE2__)
  if constexpr (kOneSide<Out, Pan>) {
    const __m128 level = _mm_set1_ps(l);
    for (; k + 4 <= n; k += 4) add4_one_side<Out, Pan, Wide>(buf + Out * k, four_floats(s + k), level);
  } else {
    const float rr = Pan == PAN_STEREO ? r : l;
    const __m128 lr = _mm_set_ps(rr, l, rr, l);
    for (; k + 4 <= n; k += 4) add4_both_sides(buf + 2 * k, four_floats(s + k), lr);
  }
#endif
  for (; k < n; ++k) add<Out, Pan>(buf, k, s[k], l, r);
}

#if ZT_MIX_AVX2 && defined(__SSE2__)
template <int Out, int Pan>
ZT_AVX2_COPY void mix_run_avx2(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l,
                               float r) noexcept {
  mix_run_loop<Out, Pan, true>(buf, s, n, l, r);
}
#endif

template <int Out, int Pan>
void mix_run(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l, float r) noexcept {
#if ZT_MIX_AVX2 && defined(__SSE2__)
  if (mix_avx2) return mix_run_avx2<Out, Pan>(buf, s, n, l, r);
#endif
  mix_run_loop<Out, Pan, false>(buf, s, n, l, r);
}

// n outputs whose levels move by dl and dr per output from l and r, the
// levels at the start of the control period, of which `done` outputs have
// been made already (so a period split over blocks sounds the same).
template <int Out, int Pan, bool Wide>
inline void mix_ramp_loop(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l, float r, float dl,
                          float dr, int32_t done) noexcept {
  // Both ends of a period's line are >= 0, so every level on it is too.
  int32_t k = 0;
#if defined(__SSE2__) && ZT_MIX_AVX2
  if constexpr (Wide) k = mix_ramp8_avx2<Out, Pan>(buf, s, n, l, r, dl, dr, done);
#endif
#if defined(__SSE2__)
  if constexpr (kOneSide<Out, Pan>) {
    // Four outputs at a time; the levels by the formula below.
    const __m128 base = _mm_set1_ps(l), slope = _mm_set1_ps(dl), four = _mm_set1_ps(4.0f);
    __m128 step = _mm_set_ps(static_cast<float>(done + k + 4), static_cast<float>(done + k + 3),
                             static_cast<float>(done + k + 2), static_cast<float>(done + k + 1));
    for (; k + 4 <= n; k += 4) {
      add4_one_side<Out, Pan, Wide>(buf + Out * k, four_floats(s + k), _mm_add_ps(base, _mm_mul_ps(slope, step)));
      step = _mm_add_ps(step, four);
    }
  } else {
    // Two frames at a time; the levels by the same formula as below, so a
    // period split over blocks sounds the same.
    const float rr = Pan == PAN_STEREO ? r : l;
    const float drr = Pan == PAN_STEREO ? dr : dl;
    const __m128 base = _mm_set_ps(rr, l, rr, l);
    const __m128 slope = _mm_set_ps(drr, dl, drr, dl);
    __m128 step = _mm_set_ps(static_cast<float>(done + k + 2), static_cast<float>(done + k + 2),
                             static_cast<float>(done + k + 1), static_cast<float>(done + k + 1));
    const __m128 two = _mm_set1_ps(2.0f), four = _mm_set1_ps(4.0f);
    for (; k + 4 <= n; k += 4) {
      add4_both_sides_ramped(buf + 2 * k, four_floats(s + k), _mm_add_ps(base, _mm_mul_ps(slope, step)),
                             _mm_add_ps(base, _mm_mul_ps(slope, _mm_add_ps(step, two))));
      step = _mm_add_ps(step, four);
    }
    for (; k + 2 <= n; k += 2) {
      const __m128 level = _mm_add_ps(base, _mm_mul_ps(slope, step));
      const __m128 x = _mm_set_ps(s[k + 1], s[k + 1], s[k], s[k]);
      __m128i* at = reinterpret_cast<__m128i*>(buf + 2 * k);
      _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), _mm_cvttps_epi32(_mm_mul_ps(x, level))));
      step = _mm_add_ps(step, two);
    }
  }
#endif
  for (; k < n; ++k) {
    const auto step = static_cast<float>(done + k + 1);
    add<Out, Pan>(buf, k, s[k], l + dl * step, r + dr * step);
  }
}

#if ZT_MIX_AVX2 && defined(__SSE2__)
template <int Out, int Pan>
ZT_AVX2_COPY void mix_ramp_avx2(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l, float r,
                                float dl, float dr, int32_t done) noexcept {
  mix_ramp_loop<Out, Pan, true>(buf, s, n, l, r, dl, dr, done);
}
#endif

template <int Out, int Pan>
void mix_ramp(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l, float r, float dl, float dr,
              int32_t done) noexcept {
#if ZT_MIX_AVX2 && defined(__SSE2__)
  if (mix_avx2) return mix_ramp_avx2<Out, Pan>(buf, s, n, l, r, dl, dr, done);
#endif
  mix_ramp_loop<Out, Pan, false>(buf, s, n, l, r, dl, dr, done);
}

// 20.12 linear interpolation straight into the sums. It reads the frames at
// floor(p) and floor(p) + 1 (the caller keeps both inside the data); no
// dependency runs from one output to the next, so the compiler can vectorise it.
template <int Out, int Pan>
void lerp_mix(int32_t* __restrict buf, const int16_t* __restrict d, int32_t pos, int32_t inc, int32_t n, float l,
              float r) noexcept {
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = pos + k * inc;
    const int32_t i = p >> 12;
    const int32_t a = d[i];
    add<Out, Pan>(buf, k, a + (((d[i + 1] - a) * (p & 4095)) >> 12), l, r);
  }
}

}  // namespace mix_kernels
