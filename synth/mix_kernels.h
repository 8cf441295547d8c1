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

#include "synth/voice.h"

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

// n resampled outputs at constant levels.
template <int Out, int Pan>
void mix_run(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l, float r) noexcept {
  for (int32_t k = 0; k < n; ++k) add<Out, Pan>(buf, k, s[k], l, r);
}

// n outputs whose levels move by dl and dr per output from l and r, the
// levels at the start of the control period, of which `done` outputs have
// been made already (so a period split over blocks sounds the same).
template <int Out, int Pan>
void mix_ramp(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, float l, float r, float dl, float dr,
              int32_t done) noexcept {
  // Both ends of a period's line are >= 0, so every level on it is too.
  int32_t k = 0;
#if defined(__SSE2__)
  if constexpr (Out == 2 && (Pan == PAN_STEREO || Pan == PAN_CENTRE)) {
    // Two frames at a time; the levels by the same formula as below, so a
    // period split over blocks sounds the same.
    const float rr = Pan == PAN_STEREO ? r : l;
    const float drr = Pan == PAN_STEREO ? dr : dl;
    const __m128 base = _mm_set_ps(rr, l, rr, l);
    const __m128 slope = _mm_set_ps(drr, dl, drr, dl);
    __m128 step = _mm_set_ps(static_cast<float>(done + 2), static_cast<float>(done + 2), static_cast<float>(done + 1),
                             static_cast<float>(done + 1));
    const __m128 two = _mm_set1_ps(2.0f);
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
