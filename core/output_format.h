// The output format songs are made for: the output mode's rate (22050 when it
// has none), its channels, and the control ratio (-C, else one control update
// per millisecond of output), kept within 1..255.
//
// It is settled when the output is about to be used (start-up, before the
// SoundFonts and the default instrument are made, and each time the output
// opens) and read from there by the loaders, the song compiler, the voices
// and the mixer, so that all of them make one song for one format even when
// the output mode's record or -C change in between.
// thread: whichever thread loads, compiles and plays the song.
#pragma once

#include <cstdint>

#include "core/drivers.h"

struct OutputFormat {
  int32_t rate;           // Hz
  int channels;           // 1 or 2
  int32_t control_ratio;  // output samples per control update

  bool operator==(const OutputFormat&) const = default;
};

// The format of `mode` (null: none selected) with the -C setting (0: none).
OutputFormat output_format_of(const PlayMode* mode, int32_t control_ratio_setting);
// The control ratio of the -C setting `setting` (0 or less: none) at `rate`.
int32_t control_ratio_at(int32_t setting, int32_t rate);

// The settled format (before the first settle: that of no output mode).
const OutputFormat& output_format();
// Settles the format of the selected output mode with the current -C
// setting; true when it differs from the one settled before.
bool settle_output_format();
