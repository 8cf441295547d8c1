#include "core/output_format.h"

#include <gtest/gtest.h>

#include "core/settings.h"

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

// What the loaders, the compiler, the voices and the mixer read changes only
// when the format is settled again (the output opening), not with the mode's
// record or -C in between.
TEST(OutputFormat, TheSettledFormatHoldsUntilItIsSettledAgain) {
  PlayMode* const saved_mode = play_mode;
  const int saved_ratio = control_ratio;
  PlayMode mode{};
  mode.sample_rate = 32000;
  play_mode = &mode;
  control_ratio = 7;
  settle_output_format();
  EXPECT_EQ(output_format(), (OutputFormat{32000, 2, 7}));
  EXPECT_FALSE(settle_output_format());
  mode.sample_rate = 44100;
  mode.encoding = ENC_MONO;
  control_ratio = 0;
  EXPECT_EQ(output_format(), (OutputFormat{32000, 2, 7}));
  EXPECT_TRUE(settle_output_format());
  EXPECT_EQ(output_format(), (OutputFormat{44100, 1, 44}));
  play_mode = saved_mode;
  control_ratio = saved_ratio;
  settle_output_format();
}
