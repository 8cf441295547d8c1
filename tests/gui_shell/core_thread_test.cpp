/*
 * Runs the windowed program's start-up with made-up command lines and checks the returned song
 * names, the playlist, the settings and the messages. These live largely in globals, so the
 * fixture resets settings and playlist around each test, and a test that swaps in its own hook or
 * play mode puts the old one back. Messages are caught by a CaptureCtl that must exist before
 * start() is called.
 */
#include "gui/shell/core_thread.h"

#include <gtest/gtest.h>

#include "core/drivers.h"
#include "core/settings.h"
#include "gui/shell/playlist.h"
#include "output/output.h"
#include "player/config_file.h"
#include "player/sf_setup.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/config_fixture.h"
#include "wrd/wrd_tracers.h"

namespace {

class CoreThreadStartup : public testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    playlist_clear_for_tests();
    play_mode = &null_play_mode;
    wrdt = find_wrd_tracer('-');
    // A path that should not exist keeps the machine's own configuration out of the tests.
    gui_config_file = "/nonexistent/zanthorp.cfg";
    settings_round_trip = nullptr;
  }
  void TearDown() override {
    playlist_clear_for_tests();
    reset_settings();
  }
  // args is taken by value so that argv can point at writable strings that live until the call
  // returns.
  std::vector<std::string> start(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return gui_core_startup((int)argv.size(), argv.data());
  }
};

}  // namespace

TEST_F(CoreThreadStartup, ABadOptionTurnsTheRestIntoSongNames) {
  testing_support::CaptureCtl cap(3);
  // 120 is applied, then 999 fails the range of 1 to 256 and is used up with its -p. The three
  // words left become songs, so the second -A never changes the amplification.
  auto songs = start({"zanthgui", "-A", "120", "-p", "999", "-A", "50", "x.mid"});
  EXPECT_EQ(songs, (std::vector<std::string>{"-A", "50", "x.mid"}));
  EXPECT_EQ(amplification, 120);  // applied before the bad one, not after
  EXPECT_EQ(voices, 256);  // the default
  EXPECT_EQ(playlist_length(), 3);
  EXPECT_TRUE(cap.contains("Polyphony must be between 1 and 256")) << cap.all();
}

TEST_F(CoreThreadStartup, AnUnknownLetterEndsTheOptionsToo) {
  testing_support::CaptureCtl cap;
  // -Z itself is dropped, while -p 8 is returned as two names and leaves voices alone.
  auto songs = start({"zanthgui", "-Z", "-p", "8", "a.mid"});
  EXPECT_EQ(songs, (std::vector<std::string>{"-p", "8", "a.mid"}));
  EXPECT_EQ(voices, 256);  // the default
}

TEST_F(CoreThreadStartup, AConfigurationWithErrorsIsAWarningAndStartUpGoesOn) {
  testing_support::ScratchDir dir;
  gui_config_file = dir.write("zanthorp.cfg", "bank 0\nnonsense directive\n");
  testing_support::CaptureCtl cap(2);
  auto songs = start({"zanthgui", "song.mid"});
  EXPECT_EQ(songs, (std::vector<std::string>{"song.mid"}));
  EXPECT_TRUE(cap.contains("Warning: Cannot read " + gui_config_file + " correctly")) << cap.all();
  EXPECT_EQ(current_file_name(), "song.mid");
  // Display events run at once when the interface does not trace.
  EXPECT_TRUE(synth_engine.trace.immediate);
}

// The drift cases of the two programs, through the windowed start-up itself.
TEST_F(CoreThreadStartup, DrumChannelsFragmentsAndConfigurationActAsInTheCommandLinePlayer) {
  testing_support::ScratchDir dir;
  const std::string mine = dir.write("mine.cfg", "bank 0\n");
  bool automatic = false;
  // Stands in for the real opening step: it notes whether a kAdd record is present, then clears
  // the records. It captures a local by reference, so it must be replaced before the test returns.
  open_soundfonts = [&] {
    for (const SoundFontRecord& r : soundfont_records) automatic |= r.kind == SoundFontRecord::kAdd;
    clear_soundfont_records();
  };
  // A copy, so that -B can change fragments from 5 to 7 without touching the shared null mode.
  PlayMode mode = null_play_mode;
  mode.fragments = 5;
  play_mode = &mode;
  testing_support::CaptureCtl cap(0);
  start({"zanthgui", "-D", "1", "-B", "7", "-c", mine, "song.mid"});
  open_soundfonts = open_configured_soundfonts;
  play_mode = &null_play_mode;
  // -D counts channels from 1, so channel 1 is index 0. Index 9 must still be in the set beside
  // it.
  EXPECT_TRUE(channel_in_set(default_drumchannels, 0));
  EXPECT_TRUE(channel_in_set(default_drumchannels, 9));
  EXPECT_EQ(mode.fragments, 7);
  // -c is what plays: no system SoundFont added on top of it.
  EXPECT_FALSE(automatic);
}
