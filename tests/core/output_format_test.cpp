#include "core/output_format.h"

#include <gtest/gtest.h>

TEST(OutputFormat, OneRuleForRateChannelsAndControlRatio) {
  PlayMode stereo{};
  stereo.sample_rate = 44100;
  PlayMode mono{};
  mono.sample_rate = 8000;
  mono.encoding = ENC_MONO;
  PlayMode unset{};
  struct Case {
    const PlayMode* mode;
    int32_t setting;
    OutputFormat want;
  } cases[] = {
      {&stereo, 0, {44100, 2, 44}},   // one update per millisecond
      {&stereo, 7, {44100, 2, 7}},    // -C
      {&stereo, 999, {44100, 2, 255}},
      {&mono, 0, {8000, 1, 8}},
      {&unset, 0, {22050, 2, 22}},    // a mode without a rate
      {nullptr, 0, {22050, 2, 22}},   // none selected
      {&unset, -3, {22050, 2, 22}},
  };
  for (const Case& c : cases) {
    const OutputFormat f = output_format_of(c.mode, c.setting);
    EXPECT_EQ(f.rate, c.want.rate);
    EXPECT_EQ(f.channels, c.want.channels);
    EXPECT_EQ(f.control_ratio, c.want.control_ratio) << c.setting;
  }
}
