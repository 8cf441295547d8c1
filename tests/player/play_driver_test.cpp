#include "player/play_driver.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/drivers.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "output/output.h"
#include "tests/support/capture_ctl.h"

using testing_support::CaptureCtl;

namespace {

class PlayDriver : public testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    play_mode = &null_play_mode;
    init_player();
  }
  void TearDown() override { reset_settings(); }
};

}  // namespace

TEST_F(PlayDriver, InitMakesChannels10And26TheOnlyDrumChannels) {
  for (int ch = 0; ch < 32; ch++) EXPECT_EQ(channel_in_set(drumchannels, ch), ch == 9 || ch == 25) << ch;
  EXPECT_EQ(quietchannels, 0u);
  for (int p : default_program) EXPECT_EQ(p, 0);
  EXPECT_STRNE(program_name, nullptr);
}

TEST_F(PlayDriver, FinishSettingsChoosesTheRate) {
  PlayMode mode = null_play_mode;
  play_mode = &mode;
  struct Case {
    int output_rate, mode_rate, want;
  } cases[] = {{0, 0, 22050}, {0, 32000, 32000}, {48000, 32000, 48000}, {48000, 0, 48000}};
  for (const Case& c : cases) {
    output_rate = c.output_rate;
    mode.sample_rate = c.mode_rate;
    finish_settings();
    EXPECT_EQ(mode.sample_rate, c.want) << c.output_rate << " " << c.mode_rate;
  }
  play_mode = &null_play_mode;
}

TEST_F(PlayDriver, FinishSettingsKeepsFragmentsUnlessGiven) {
  PlayMode mode = null_play_mode;
  play_mode = &mode;
  mode.fragments = 16;
  buffer_fragments = -1;
  finish_settings();
  EXPECT_EQ(mode.fragments, 16);
  buffer_fragments = 4;
  finish_settings();
  EXPECT_EQ(mode.fragments, 4);
  play_mode = &null_play_mode;
}

TEST_F(PlayDriver, FinishSettingsSavesTheDrumDefaults) {
  drumchannels = 0x5;
  drumchannel_mask = 0x4;
  finish_settings();
  EXPECT_EQ(default_drumchannels, 0x5u);
  EXPECT_EQ(default_drumchannel_mask, 0x4u);
}

TEST_F(PlayDriver, StopQueuedBeforeTheSongReturnsItBeforeOpening) {
  for (int code : {CMD_STOP, CMD_NEXT, CMD_PREVIOUS}) {
    CaptureCtl cap;
    cap.commands.push_back({code, 0});
    EXPECT_EQ(play_song("/nonexistent/never-opened.mid"), code);
    EXPECT_FALSE(cap.contains("never-opened")) << cap.all();
  }
}

TEST_F(PlayDriver, MissingSongFailsWithTheOpenersMessage) {
  CaptureCtl cap;
  EXPECT_EQ(play_song("/nonexistent/song.mid"), -1);
  EXPECT_TRUE(cap.contains("MIDI file: /nonexistent/song.mid")) << cap.all();
  EXPECT_TRUE(cap.contains("No such file or directory")) << cap.all();
  EXPECT_TRUE(cap.file_names.empty());
  EXPECT_EQ(resume_position, 0);
}

TEST_F(PlayDriver, StandardInputIsNamedStdinAndNotPolled) {
  ASSERT_NE(std::freopen("/dev/null", "rb", stdin), nullptr);  // never wait on a terminal
  CaptureCtl cap;
  // A queued stop would end the song if commands were polled while reading stdin.
  cap.commands.push_back({CMD_STOP, 0});
  int code = play_song("-");
  EXPECT_TRUE(from_stdin);
  ASSERT_EQ(cap.file_names.size(), 1u);
  EXPECT_EQ(cap.file_names[0], "(stdin)");
  EXPECT_NE(code, CMD_STOP);
  EXPECT_EQ(cap.commands.size(), 1u);
}
