#include "core/output_format.h"

#include <algorithm>

#include "core/settings.h"

OutputFormat output_format_of(const PlayMode* mode, int32_t control_ratio_setting) {
  OutputFormat f;
  f.rate = mode != nullptr && mode->sample_rate > 0 ? mode->sample_rate : 22050;
  f.channels = mode != nullptr && (mode->encoding & ENC_MONO) ? 1 : 2;
  f.control_ratio = std::clamp(control_ratio_setting > 0 ? control_ratio_setting : f.rate / 1000, 1, 255);
  return f;
}

OutputFormat current_output_format() { return output_format_of(play_mode, control_ratio); }
