// The presence effect: one side of the stereo output is delayed by a few
// milliseconds (-b), so the sound seems to come from the other side; with
// "both" the delay wanders from one side to the other every ten seconds.
// thread: the song thread only.
#pragma once

#include <cstdint>

// Values the delay line holds: one block of stereo frames.
constexpr int32_t kPresenceLineValues = 8192;

// The wandering presence: which side is delayed, and the cross-fades
// between. Kept across blocks and songs.
struct PresenceWander {
  int state = 0;
  int64_t counter = 0;
  int64_t period = -1;  // frames; set from the rate at first use
  double g1 = 1.0;      // gain of the value as it is
  double g2 = 0.0;      // gain of the delayed value
  double step = 0.0;
};

// One presence effect's state: the end of the previous block, the copy of
// the block being delayed, and the wander.
struct Presence {
  int32_t delay_line[kPresenceLineValues] = {};
  int32_t block_copy[kPresenceLineValues] = {};
  PresenceWander wander;
};

// Applies the effect to the first frames stereo frames of buffer, which has
// room for kPresenceLineValues values (a partial block is padded with
// silence). Does nothing for mono output or when presence is off.
void presence_apply(Presence& presence, int32_t* buffer, int32_t frames);
// Forgets the previous block (every channel reset).
void presence_clear(Presence& presence);
// The delay in stereo values for the current settings and output rate.
int32_t presence_delay_values();
