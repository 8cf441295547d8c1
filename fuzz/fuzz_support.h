// What every fuzz target sets up: a fresh engine for each input, an
// interface that shows nothing, and an output mode that only carries a rate.
#pragma once

#include <thread>
#include <utility>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/event_collector.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "player/play_driver.h"
#include "streams/url.h"

// Gives back everything the engine's state on this thread points at (the
// library's teardown when a synthesizer goes, plus the banks and instrument
// maps a target makes), so that the leak check sees only what an input
// itself failed to free.
inline void release_fuzz_engine() { release_engine(); }

// The fuzz programs are built over the engine whose state is per thread, so
// a new thread is a new engine: nothing one input leaves behind reaches the
// next. The settings' defaults are set before main only for the main
// thread's engine; each input's engine starts from them too.
template <class Body>
void run_on_fresh_engine(Body&& body) {
  std::thread engine([&body] {
    reset_settings();
    std::forward<Body>(body)();
    release_fuzz_engine();
  });
  engine.join();
}

// Makes the current interface one that shows nothing. cmsg formats each
// message that passes the verbosity test before the interface sees it, so a
// high verbosity still exercises every format and its arguments.
inline int fuzz_quiet_message(ControlMode*, int, int, const char*, ...) { return 0; }

inline ControlMode* install_quiet_interface(int verbosity = VERB_DEBUG_SILLY) {
  static ControlMode quiet = [] {
    ControlMode m = null_control_mode;
    m.message = fuzz_quiet_message;
    return m;
  }();
  quiet.verbosity = verbosity;
  ctl = &quiet;
  return &quiet;
}

// Makes the current output mode a copy of the null mode at the given rate.
inline PlayMode* install_fuzz_output(int32_t rate = 44100) {
  static PlayMode mode;
  static bool made = false;
  if (!made) {
    mode = null_play_mode;
    made = true;
  }
  mode.sample_rate = rate;
  play_mode = &mode;
  settle_output_format();
  return &mode;
}
