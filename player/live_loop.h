// The live synthesizer of the command-line player: renders continuously and
// plays incoming MIDI as it arrives until interrupted. Inputs: a JACK client
// (audio through JACK), the ALSA sequencer port "Zanthorp", or raw MIDI
// bytes from a file, a FIFO or standard input; the last two play on the
// audio device at a small period, or, with a file output mode, into the file
// paced by the clock (events land at the frame of their arrival).
// thread: run_live on the main thread; it starts the input and render threads.
#pragma once

#include <cstdint>
#include <string>

struct LiveRequest {
  bool wanted = false;
  // "" chooses: JACK when a server runs, else the ALSA sequencer. "jack",
  // "alsa", "-" (standard input) or the name of a file or FIFO of raw bytes.
  std::string source;
  int32_t period = 256;  // frames of the audio device's period (not JACK's)
  int32_t periods = 2;
};

// --live [SOURCE], --live=SOURCE, --live-period N, --live-periods N: 1 taken
// (index moved past it), 0 not ours, -1 a bad value (reported when apply).
int take_live_long_option(int argc, char** argv, int& index, LiveRequest& request, bool apply);

// The rate the live player starts from when -s does not say.
constexpr int32_t kLiveDefaultRate = 48000;

// Runs until the interface returns a stop code, the server goes away, or a
// raw input ends and its sound has rung out. 0, or 1 when nothing could start.
int run_live(const LiveRequest& request);
