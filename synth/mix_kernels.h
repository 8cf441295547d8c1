// The mixer's inner loops, shared by the mixer and by the resampler's fused
// path (interpolate and mix in one pass for voices at constant levels).
// Out is 1 (mono) or 2 (interleaved stereo) values per frame; Pan is the
// voice's pan mode and says which of them take the sample.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "synth/voice.h"

namespace mix_kernels {

template <int Out, int Pan>
inline void add(int32_t* __restrict buf, int32_t k, int32_t s, int32_t l, int32_t r) noexcept {
  if constexpr (Out == 1) {
    buf[k] += s * l;
  } else if constexpr (Pan == PAN_STEREO) {
    buf[2 * k] += s * l;
    buf[2 * k + 1] += s * r;
  } else if constexpr (Pan == PAN_CENTRE) {
    buf[2 * k] += s * l;
    buf[2 * k + 1] += s * l;
  } else if constexpr (Pan == PAN_LEFT) {
    buf[2 * k] += s * l;
  } else {
    buf[2 * k + 1] += s * l;
  }
}

// n resampled outputs at constant levels.
template <int Out, int Pan>
void mix_run(int32_t* __restrict buf, const int16_t* __restrict s, int32_t n, int32_t l, int32_t r) noexcept {
  for (int32_t k = 0; k < n; ++k) add<Out, Pan>(buf, k, s[k], l, r);
}

// 20.12 linear interpolation straight into the sums. It reads the frames at
// floor(p) and floor(p) + 1 (the caller keeps both inside the data); no
// dependency runs from one output to the next, so the compiler can vectorise it.
template <int Out, int Pan>
void lerp_mix(int32_t* __restrict buf, const int16_t* __restrict d, int32_t pos, int32_t inc, int32_t n, int32_t l,
              int32_t r) noexcept {
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = pos + k * inc;
    const int32_t i = p >> 12;
    const int32_t a = d[i];
    add<Out, Pan>(buf, k, a + (((d[i + 1] - a) * (p & 4095)) >> 12), l, r);
  }
}

}  // namespace mix_kernels
