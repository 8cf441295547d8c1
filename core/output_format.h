// The output format songs are made for, by one rule: the output mode's rate
// (22050 when it has none), its channels, and the control ratio (-C, else
// one control update per millisecond of output), kept within 1..255.
// thread: whichever thread loads and compiles the song.
#pragma once

#include <cstdint>

#include "core/drivers.h"

struct OutputFormat {
  int32_t rate;           // Hz
  int channels;           // 1 or 2
  int32_t control_ratio;  // output samples per control update
};

// The format of `mode` (null: none selected) with the -C setting (0: none).
OutputFormat output_format_of(const PlayMode* mode, int32_t control_ratio_setting);
// The format of the selected output mode with the current -C setting.
OutputFormat current_output_format();
