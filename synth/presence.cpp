/*
 * Delays one channel of an interleaved stereo block in place, or moves the delay between channels
 * in a repeating cycle. Each block is copied first, and delayed values come from that copy or, for
 * the earliest ones, from the tail the previous block left in the delay line. Blocks must
 * therefore pass through in playing order, with the same Presence object.
 */
#include "synth/presence.h"

#include <cstring>

#include "core/settings.h"
#include "synth/voice.h"

namespace {

using Wander = PresenceWander;

// Clamps before the cast, since converting an out-of-range double to int32_t is undefined.
int32_t fade(const Wander& wander, int32_t as_is, int32_t delayed) {
  const double x = as_is * wander.g1 + delayed * wander.g2;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(x);
}

// The step moves g1 by direction over the whole period while g2 goes the opposite way; the minimum
// period of 1 avoids dividing by zero.
void enter(Wander& wander, int state, int64_t period, double g1, double g2, double direction) {
  wander.state = state;
  wander.period = period > 0 ? period : 1;
  wander.counter = 0;
  wander.g1 = g1;
  wander.g2 = g2;
  wander.step = direction / static_cast<double>(wander.period);
}

// The cycle is 0, 2, 3, 1, 4, 5: ten seconds left delayed, one fading left back, one fading right
// in, ten right delayed, then left in and right out, 24 seconds in all. The first crossing passes
// through no delay, the second through both sides delayed.
void wander_frame(Wander& wander, int32_t* frame, int32_t delayed_left, int32_t delayed_right, int64_t rate) {
  switch (wander.state) {
    case 0: frame[0] = delayed_left; break;
    case 2: frame[0] = fade(wander, frame[0], delayed_left); break;
    case 3: frame[1] = fade(wander, frame[1], delayed_right); break;
    case 1: frame[1] = delayed_right; break;
    case 4: frame[0] = fade(wander, frame[0], delayed_left); frame[1] = delayed_right; break;
    case 5: frame[0] = delayed_left; frame[1] = fade(wander, frame[1], delayed_right); break;
    default: break;
  }
  if (wander.state >= 2) {
    wander.g1 += wander.step;
    wander.g2 -= wander.step;
  }
  if (++wander.counter < wander.period) return;
  switch (wander.state) {
    case 0: enter(wander, 2, rate, 0.0, 1.0, +1.0); break;
    case 2: enter(wander, 3, rate, 1.0, 0.0, -1.0); break;
    case 3: enter(wander, 1, rate * 10, 1.0, 0.0, 0.0); break;
    case 1: enter(wander, 4, rate, 1.0, 0.0, -1.0); break;
    case 4: enter(wander, 5, rate, 0.0, 1.0, +1.0); break;
    default: enter(wander, 0, rate * 10, 1.0, 0.0, 0.0); break;
  }
}

}  // namespace


int32_t presence_delay_values() {
  // At 44100 Hz, 20 ms gives 882 frames, so 1764 values; the result stays even to keep left and
  // right paired.
  double frames = output_rate_hz() * presence_delay_msec * 0.001;
  // Never more than one block: the line holds exactly one.
  if (!(frames > 0)) return 0;
  if (frames > kPresenceLineValues / 2) frames = kPresenceLineValues / 2;
  return static_cast<int32_t>(frames) * 2;
}

void presence_apply(Presence& presence, int32_t* buffer, int32_t frames) {
  if (output_is_mono() || presence_balance < 0 || presence_balance > 2) return;
  int32_t d = presence_delay_values();
  if (d == 0) return;
  if (frames < 0) frames = 0;
  if (frames > kPresenceLineValues / 2) frames = kPresenceLineValues / 2;
  int32_t n = 2 * frames;
  if (d > n) d = n;
  // From here n is always the full line length, so the saved tail ends at the same index in each
  // block.
  if (n < kPresenceLineValues) {
    std::memset(buffer + n, 0, sizeof(int32_t) * (kPresenceLineValues - n));
    n = kPresenceLineValues;
  }
  int32_t* const delay_line = presence.delay_line;
  int32_t* const block_copy = presence.block_copy;
  Wander& wander = presence.wander;
  // The loop overwrites buffer, yet later frames still need its undelayed values.
  std::memcpy(block_copy, buffer, sizeof(int32_t) * n);
  // Value k of the block takes value k - d: from the previous block's end
  // for the first d values, from this block afterwards.
  auto delayed = [&](int32_t k) { return k < d ? delay_line[n - d + k] : block_copy[k - d]; };
  const int64_t rate = output_rate_hz();
  for (int32_t f = 0; f < frames; f++) {
    const int32_t k = 2 * f;
    if (presence_balance == 2) {
      // A negative period marks a wander that has never started.
      if (wander.period < 0) enter(wander, 0, rate * 10, 1.0, 0.0, 0.0);
      wander_frame(wander, buffer + k, delayed(k), delayed(k + 1), rate);
    } else {
      buffer[k + (presence_balance == 0 ? 0 : 1)] = delayed(k + (presence_balance == 0 ? 0 : 1));
    }
  }
  // Saves the undelayed input; saving the output would feed the delay back into itself.
  std::memcpy(delay_line + n - d, block_copy + n - d, sizeof(int32_t) * d);
}

// The wander keeps its phase.
void presence_clear(Presence& presence) { std::memset(presence.delay_line, 0, sizeof presence.delay_line); }
