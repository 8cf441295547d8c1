#include "synth/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "synth/envelope.h"

namespace {

int16_t resample_buffer[kResampleBufferSize];

enum class Mode : int { kOneShot = 0, kLoop = 1, kPingPong = 2 };

constexpr int32_t frames(int32_t fixed) { return fixed >> kFracBits; }
constexpr int32_t fixed(int32_t frame) { return frame << kFracBits; }

// Linear interpolation of n outputs from pos by inc. It reads the frames at
// floor(p) and ceil(p) only, so a position on a whole frame never touches the
// frame after it. The positions carry no dependency from one output to the
// next, so the compiler can vectorise the loop.
inline void lerp_run(const int16_t* __restrict d, int32_t pos, int32_t inc, int16_t* __restrict out,
                     int32_t n) noexcept {
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = pos + k * inc;
    const int32_t a = d[p >> kFracBits];
    const int32_t b = d[(p + (kFracOne - 1)) >> kFracBits];
    out[k] = static_cast<int16_t>(a + (((b - a) * (p & (kFracOne - 1))) >> kFracBits));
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

void end_voice(int v) {
  voice[v].state = V_IDLE;
  report_voice(v);
}

// A loop the resampler can follow without running off the data or spinning.
bool loop_usable(const Sample& s) {
  return s.loop_from >= 0 && s.loop_to > s.loop_from && s.loop_from < s.length && frames(s.length) >= 1;
}

Mode voice_mode(Voice& vp) {
  const Sample& s = *vp.sample;
  if ((s.flags & SAMPLE_LOOP) && loop_usable(s) &&
      ((s.flags & SAMPLE_ENVELOPE) || (vp.state & (V_PLAYING | V_HELD)))) {
    if (s.flags & SAMPLE_PINGPONG) {
      vp.cache_entry = nullptr;
      return Mode::kPingPong;
    }
    return Mode::kLoop;
  }
  // A looping sample without envelope stops looping once released and plays out.
  return Mode::kOneShot;
}

// Renders up to count outputs of voice v in mode M, with vibrato when Vib.
// Returns the outputs made; fewer than count only when a one-shot voice ended
// (it is then idle).
template <Mode M, bool Vib>
int32_t render(int v, int16_t* out, int32_t count) noexcept {
  Voice& vp = voice[v];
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
  const int32_t fast_limit = fixed(cap) + 1;  // positions below this read frames <= cap
  const int32_t after = M == Mode::kLoop ? d[frames(s.loop_from)] : d[cap];
  const int32_t loop_len = s.loop_to - s.loop_from;

  while (made < count) {
    if constexpr (Vib) {
      if (vp.vib_counter <= 0) {
        vp.vib_counter = vp.vib_ratio;
        vp.increment = inc;
        inc = vibrato_increment(v, M == Mode::kPingPong && inc < 0);
        if constexpr (M != Mode::kPingPong) inc = std::abs(inc);
      }
    }
    int32_t left = count - made;
    if constexpr (Vib) left = std::min(left, vp.vib_counter);
    int16_t* o = out + made;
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
      lerp_run(d, pos, inc, o, fast);
      pos += fast * inc;
      for (int32_t k = fast; k < deliver; ++k, pos += inc) o[k] = lerp_edge(d, pos, cap, d[cap]);
      n = deliver;
    } else if constexpr (M == Mode::kLoop) {
      if (pos >= s.loop_to) pos = s.loop_from + (pos - s.loop_from) % loop_len;
      const int32_t limit = std::min(s.loop_to, fast_limit);
      n = run_below(limit, pos, inc, left);
      if (n > 0) {
        lerp_run(d, pos, inc, o, n);
        pos += n * inc;
      } else {
        o[0] = lerp_edge(d, pos, cap, after);
        pos += inc;
        n = 1;
      }
    } else {  // ping-pong
      if (inc >= 0) {
        // Up to the loop end (the part before the loop start included).
        const int32_t limit = std::min(s.loop_to, fast_limit);
        n = run_below(limit, pos, inc, left);
        if (n > 0) {
          lerp_run(d, pos, inc, o, n);
          pos += n * inc;
        } else {
          o[0] = lerp_edge(d, pos, cap, after);
          pos += inc;
          n = 1;
        }
        if (pos >= s.loop_to) {
          pos = 2 * s.loop_to - pos;
          inc = -inc;
        }
      } else {
        const int32_t step = -inc;
        if (pos >= fast_limit) {
          o[0] = lerp_edge(d, pos, cap, after);
          pos += inc;
          n = 1;
        } else {
          n = std::max(1, run_down_to(s.loop_from, pos, step, left));
          lerp_run(d, pos, inc, o, n);
          pos += n * inc;
        }
        if (pos < s.loop_from) {
          pos = 2 * s.loop_from - pos;
          inc = -inc;
        }
      }
      // Only an increment longer than the loop can leave it after a reflection.
      if (pos < s.loop_from) pos = s.loop_from;
      if (pos > s.loop_to) pos = s.loop_to;
    }

    made += n;
    if constexpr (Vib) vp.vib_counter -= n;
    if (ended) break;
  }
  vp.position = pos;
  vp.increment = inc;
  if (ended) end_voice(v);
  return made;
}

using RenderFn = int32_t (*)(int, int16_t*, int32_t) noexcept;
// Indexed by [vibrato][mode].
constexpr RenderFn kRender[2][3] = {
    {render<Mode::kOneShot, false>, render<Mode::kLoop, false>, render<Mode::kPingPong, false>},
    {render<Mode::kOneShot, true>, render<Mode::kLoop, true>, render<Mode::kPingPong, true>},
};

// The cached copy plays at exactly one frame per output: plain copies.
int32_t copy_one_shot(int v, int16_t* out, int32_t count) {
  Voice& vp = voice[v];
  const Sample& s = *vp.sample;
  const int32_t start = frames(vp.position);
  const int32_t avail = std::max(0, frames(s.length) - start);
  const int32_t n = std::min(count, avail);
  if (n > 0) std::memcpy(out, s.pcm + start, static_cast<size_t>(n) * sizeof(int16_t));
  vp.position = fixed(start + n);
  if (n == avail) end_voice(v);
  return n;
}

int32_t copy_loop(int v, int16_t* out, int32_t count) {
  Voice& vp = voice[v];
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

int32_t render_path(int v, Mode mode, int16_t* out, int32_t count) {
  Voice& vp = voice[v];
  if (vp.vib_ratio != 0) {
    vp.cache_entry = nullptr;
    return kRender[1][static_cast<int>(mode)](v, out, count);
  }
  if (vp.cache_entry != nullptr && std::abs(vp.increment) == kFracOne) {
    if (mode == Mode::kOneShot) return copy_one_shot(v, out, count);
    if (mode == Mode::kLoop && frames(vp.sample->loop_to - vp.sample->loop_from) > 0 &&
        frames(vp.sample->loop_to) <= frames(vp.sample->length))
      return copy_loop(v, out, count);
  }
  return kRender[0][static_cast<int>(mode)](v, out, count);
}

}  // namespace

const int16_t* resample_voice(int v, int32_t* count) {
  Voice& vp = voice[v];
  const Sample& s = *vp.sample;
  int32_t n = std::clamp(*count, 0, kResampleBufferSize);

  if (s.rate == 0) {
    // Already at the output rate: hand out the data itself.
    const int32_t start = frames(vp.position);
    const int32_t avail = frames(s.length) - start;
    if (avail <= 0 || n >= avail) {
      n = std::max(0, avail);
      end_voice(v);
    } else {
      vp.position += n * kFracOne;
    }
    *count = n;
    return s.pcm + std::max(0, std::min(start, frames(s.length)));
  }

  const Mode mode = voice_mode(vp);
  if (vp.porta_ratio == 0) {
    *count = render_path(v, mode, resample_buffer, n);
    return resample_buffer;
  }

  // Portamento: the pitch moves every porta_ratio outputs, so the buffer is
  // filled in pieces between the steps.
  vp.cache_entry = nullptr;
  int32_t c = vp.porta_counter;
  int32_t made = 0;
  while (made < n) {
    if (c <= 0) {
      c = portamento_step(v);
      if (c == 0) {
        made += render_path(v, mode, resample_buffer + made, n - made);
        break;
      }
    }
    const int32_t want = std::min(c, n - made);
    const int32_t got = render_path(v, mode, resample_buffer + made, want);
    made += got;
    c -= got;
    if (vp.state == V_IDLE) break;
  }
  vp.porta_counter = c;
  *count = made;
  return resample_buffer;
}
