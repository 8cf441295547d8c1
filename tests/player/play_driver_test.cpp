/*
 * Exercises the player's life cycle: init_player sets the defaults, finish_settings completes
 * them, and play_song plays one song and returns a command code or -1. These calls share global
 * settings and the play_mode pointer, so the fixture resets the settings around each test, and
 * tests that install their own mode put null_play_mode back. CaptureCtl stands in for the control
 * interface, feeding queued commands in and collecting messages and file names. The last test goes
 * through start_player instead and compares whole renders.
 */
#include "player/play_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "output/output.h"
#include "player/startup.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/config_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/gf1_writer.h"
#include "tools/smf_writer.h"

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
  // Channels count from 0 here, so channels 10 and 26 are 9 and 25.
  for (int ch = 0; ch < 32; ch++) EXPECT_EQ(channel_in_set(drumchannels, ch), ch == 9 || ch == 25) << ch;
  EXPECT_EQ(quietchannels, 0u);
  for (int p : default_program) EXPECT_EQ(p, 0);
  EXPECT_STRNE(program_name, nullptr);
}

TEST_F(PlayDriver, FinishSettingsChoosesTheRate) {
  // finish_settings writes into the mode that play_mode points to, so a copy keeps the shared
  // null_play_mode unchanged for other tests.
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
  // The mode is a local, so the global pointer must leave it before the test returns.
  play_mode = &null_play_mode;
}

TEST_F(PlayDriver, FinishSettingsKeepsFragmentsUnlessGiven) {
  PlayMode mode = null_play_mode;
  play_mode = &mode;
  mode.fragments = 16;
  // -1 stands for no value given, so the mode's 16 fragments survive; 4 replaces them below.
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
  // The path doesn't exist, so an attempt to open it would show up as a message with its name or
  // as -1 instead of the queued code.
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
  // The stop is still queued, which shows that nothing took it during the whole call.
  EXPECT_EQ(cap.commands.size(), 1u);
}

// Instruments are made for the output format (envelope, tremolo and vibrato
// steps per control period at the output rate). When the output opens at
// another format than the songs before it played at, the next song must
// sound as it would in a run that started at that format, not with
// instruments made for the old one.
TEST_F(PlayDriver, ASongAfterAFormatChangeSoundsAsInARunStartedAtThatFormat) {
  testing_support::ScratchDir dir;
  testing_support::Gf1Patch patch;
  testing_support::Gf1Sample tone = testing_support::looping_sample16(4410, 1000, 1628);
  tone.modes |= 0x20 | 0x40;  // sustain, envelope
  tone.trem_sweep = 10, tone.trem_rate = 40, tone.trem_depth = 60;
  tone.vib_sweep = 10, tone.vib_rate = 50, tone.vib_depth = 40;
  patch.samples.push_back(tone);
  ASSERT_TRUE(testing_support::write_bytes_file(dir.path() + "/tone.pat", testing_support::write_gf1(patch)));
  const std::string cfg = dir.write("tone.cfg", "dir " + dir.path() + "\nbank 0\n0 tone.pat\n");
  smfw::Song song;
  smfw::Track& t = song.add_track();
  t.program(0, 0, 0).note(0, 700, 0, 60, 110).note(480, 600, 1, 67, 90).program(0, 1, 5);
  const std::string song_path = dir.path() + "/song.mid";
  ASSERT_TRUE(song.write(song_path));

  struct Format {
    int rate, control_ratio;
  };
  struct Case {
    const char* name;
    Format first, then;
    bool default_instrument;  // -P: program 5 plays it
  } cases[] = {
      {"a rate change", {22050, 0}, {44100, 0}, false},
      {"a -C change", {44100, 0}, {44100, 7}, false},
      {"a rate change with a default instrument", {22050, 0}, {48000, 0}, true},
  };
  // Each case renders the song three times: in a run started at the second format, in one started
  // at the first, and again in that same run after the format changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::CapturePlayMode out;
    out.mode.open = [](PlayMode*) { return 0; };
    out.mode.close = [](PlayMode*) {};
    // Starts the player from a clean configuration, as a command line would. The argv pointers
    // refer to the strings in args, so they are collected only once args is complete; a later
    // insertion could move the strings and leave them dangling.
    auto start = [&](Format f) {
      testing_support::reset_configuration_state();
      play_mode = &out.mode;
      out.mode.sample_rate = f.rate;
      std::vector<std::string> args = {"zanthorp", "-c", cfg, "-s", std::to_string(f.rate)};
      if (f.control_ratio != 0) args.insert(args.end(), {"-C", std::to_string(f.control_ratio)});
      if (c.default_instrument) args.insert(args.end(), {"-P", dir.path() + "/tone.pat"});
      args.push_back(song_path);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      StartupPlan plan;
      plan.open_soundfonts = [] {};
      ASSERT_EQ(start_player(plan, static_cast<int>(argv.size()), argv.data()).outcome, StartupResult::kReady);
    };
    // Returns a value, so it checks with EXPECT: gtest's ASSERT macros work only in functions
    // returning void.
    auto render = [&] {
      out.values.clear();
      EXPECT_EQ(open_output(), 0);
      EXPECT_EQ(play_song(song_path.c_str()), CMD_SONG_END);
      play_mode->close(play_mode);
      return out.values;
    };
    CaptureCtl cap(0);
    start(c.then);
    const std::vector<int32_t> fresh = render();
    // Two silent renders could compare equal, so the reference must be audible first.
    ASSERT_GT(out.peak_value, 1000) << "the song did not sound";

    start(c.first);
    const std::vector<int32_t> before = render();
    // The output changes format between songs, as a settings change does.
    out.mode.sample_rate = c.then.rate;
    control_ratio = c.then.control_ratio;
    const std::vector<int32_t> after = render();
    EXPECT_EQ(output_format().rate, c.then.rate);
    // If both formats gave the same values, the comparison below would pass even with stale
    // instruments.
    EXPECT_NE(before, fresh);
    EXPECT_TRUE(after == fresh) << after.size() << " values, " << fresh.size() << " in the fresh run";
    testing_support::reset_configuration_state();
  }
  // The capture mode ended with its loop pass, so play_mode is set to a lasting object before the
  // format is settled.
  play_mode = &null_play_mode;
  settle_output_format();
}
