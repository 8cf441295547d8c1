/*
 * Works out the output format from a mode and the -C setting, and keeps one settled copy for all
 * readers until it is settled again.
 */
#include "core/output_format.h"

#include <algorithm>

#include "core/settings.h"

namespace {

// Starts as 22050 Hz, two channels and a control ratio of 22.
ZT_PER_ENGINE OutputFormat settled = output_format_of(nullptr, 0);

}  // namespace

int32_t control_ratio_at(int32_t setting, int32_t rate) {
  // At 44100 Hz with no setting this gives 44; a setting of 300 is cut to 255.
  return std::clamp(setting > 0 ? setting : rate / 1000, 1, 255);
}

OutputFormat output_format_of(const PlayMode* mode, int32_t control_ratio_setting) {
  OutputFormat f;
  f.rate = mode != nullptr && mode->sample_rate > 0 ? mode->sample_rate : 22050;
  f.channels = mode != nullptr && (mode->encoding & ENC_MONO) ? 1 : 2;
  f.control_ratio = control_ratio_at(control_ratio_setting, f.rate);
  return f;
}

const OutputFormat& output_format() { return settled; }

bool settle_output_format() {
  const OutputFormat now = output_format_of(play_mode, control_ratio);
  // Written only when it changes: other threads read it while songs play.
  if (now == settled) return false;
  settled = now;
  return true;
}
