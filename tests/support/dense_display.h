// A stand-in for a dense song on the windowed player's display side: while it
// "plays" it changes the panel data the way a busy song's display events do
// (32 channels of notes, meters, voices and the time, every millisecond),
// and it ends when a stop code arrives in the command queue.
#pragma once

namespace testing_support {

// Song length shown in the panel, in centiseconds.
constexpr int kDenseSongCentiseconds = 18500;

// The shell's song function: runs until a stop code; returns it.
int dense_display_song(const char* name);

}  // namespace testing_support
