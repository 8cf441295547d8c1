// The presence effect: one side of the stereo output is delayed by a few
// milliseconds (-b), so the sound seems to come from the other side; with
// "both" the delay wanders from one side to the other every ten seconds.
// thread: the song thread only.
#pragma once

#include <cstdint>

// Values the delay line holds: one block of stereo frames.
constexpr int32_t kPresenceLineValues = 8192;

// Applies the effect to the first frames stereo frames of buffer, which has
// room for kPresenceLineValues values (a partial block is padded with
// silence). Does nothing for mono output or when presence is off.
void presence_apply(int32_t* buffer, int32_t frames);
// Forgets the previous block (every channel reset).
void presence_clear();
// The delay in stereo values for the current settings and output rate.
int32_t presence_delay_values();
