// What every fuzz target sets up: an interface that shows nothing, and an
// output mode that only carries a rate.
#pragma once

#include "core/drivers.h"
#include "core/output_format.h"
#include "ctl/control_mode.h"
#include "output/output.h"

// Makes the current interface one that shows nothing. cmsg formats each
// message that passes the verbosity test before the interface sees it, so a
// high verbosity still exercises every format and its arguments.
inline int fuzz_quiet_message(int, int, const char*, ...) { return 0; }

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
