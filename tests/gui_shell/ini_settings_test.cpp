/*
 * Checks how the settings file, the settings in memory and the driver tables are brought into line
 * at start-up. Most cases write a small file, run settings_file_round_trip and then look at both
 * sides: the globals it set and the file it wrote back. Values out of range are clamped, and
 * missing keys keep what memory held before. Settings and drivers are globals, so the fixture
 * resets or restores them around each case.
 */
#include "gui/shell/ini_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/drivers.h"
#include "core/ini_file.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "gui/shell/gui_ctl.h"
#include "output/output.h"
#include "tests/support/capture_ctl.h"
#include "wrd/wrd_tracers.h"

namespace {

class IniSettings : public testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    // ctest runs each case in its own process at the same time: one file each.
    path = testing::TempDir() + "/zt_ini_" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
    std::remove(path.c_str());
    settings_file_path = path;
    // This is a copy of the whole mode, since a round trip changes its rate and fragment count.
    // TearDown copies it back so that later cases in the same process see the original values.
    saved_mode = null_play_mode;
    play_mode = &null_play_mode;
    null_play_mode.sample_rate = 44100;
    null_play_mode.fragments = 16;
    add_control_mode(&gui_control_mode);
    previous_ctl = ctl;
    ctl = &gui_control_mode;
    wrdt = find_wrd_tracer('-');
    default_gui_settings(&gui_settings);
  }
  void TearDown() override {
    std::remove(path.c_str());
    null_play_mode = saved_mode;
    ctl = previous_ctl;
    reset_settings();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Opening also truncates, which drops whatever an earlier round trip wrote.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Reads the file again rather than memory. A missing key gives the text "absent", which keeps it
  // apart from a key with an empty value.
  std::string value(const char* section, const char* key) {
    char buf[512];
    get_profile_string(section, key, "absent", buf, sizeof buf, path.c_str());
    return buf;
  }
  std::string path;
  PlayMode saved_mode;
  ControlMode* previous_ctl = nullptr;
};

}  // namespace

TEST_F(IniSettings, SubWindowMaxIsClampedOneToTen) {
  for (auto [text, want] : {std::pair<const char*, int>{"0", 1}, {"25", 10}, {"4", 4}}) {
    write(std::string("[PLAYER]\nSubWindowMax=") + text + "\n");
    GuiSettings g;
    // Filling comes before loading because a key missing from the file leaves its field as it was.
    // DebugWndFlag is such a key here and keeps its 1.
    fill_gui_settings(&g);
    load_gui_section(&g);
    apply_gui_settings(&g);
    EXPECT_EQ(gui_settings.SubWindowMax, want) << text;
    EXPECT_EQ(gui_settings.DebugWndFlag, 1);  // absent keys keep their values
  }
}

TEST_F(IniSettings, RoundTripWritesEveryKeyAndClampsTheRate) {
  // A rate of 100 is raised to 4000, and the raised value is also what the file gets, so the next
  // start reads a valid rate.
  write("[ZANTHORP]\noutput_rate=100\n");
  settings_file_round_trip();
  EXPECT_EQ(null_play_mode.sample_rate, 4000);
  EXPECT_EQ(value("ZANTHORP", "output_rate"), "4000");
  EXPECT_EQ(value("PLAYER", "DocFileExt"), "doc;txt;hed");
  // The keys ending in 31, 63 and 3 are the last elements of their arrays, so finding them shows
  // that the arrays are written to the end.
  EXPECT_EQ(value("ZANTHORP", "default_program31"), "0");
  EXPECT_EQ(value("ZANTHORP", "opt_default_mid_str63"), "0");
  EXPECT_EQ(value("ZANTHORP", "ns_tap3"), "0");
  EXPECT_EQ(value("ZANTHORP", "wrdt_id"), "-");
  EXPECT_EQ(value("ZANTHORP", "ctl_id_character"), "w");
  std::ifstream in(path);
  int lines = 0;
  for (std::string line; std::getline(in, line);) lines++;
  // 2 section lines, 45 PLAYER keys, 49 ZANTHORP entries of which four are arrays.
  EXPECT_EQ(lines, 2 + 45 + (49 - 4) + 32 + 32 + 64 + 4);
}

TEST_F(IniSettings, FragmentsMinusOneKeepTheModesCount) {
  // -1 means no count of its own, so the mode's 7 stays. 2000 is an actual count and is capped at
  // 1000.
  null_play_mode.fragments = 7;
  write("[ZANTHORP]\nbuffer_fragments=-1\n");
  settings_file_round_trip();
  EXPECT_EQ(null_play_mode.fragments, 7);
  write("[ZANTHORP]\nbuffer_fragments=2000\n");
  settings_file_round_trip();
  EXPECT_EQ(null_play_mode.fragments, 1000);
}

TEST_F(IniSettings, DefaultMidTextIsStoredAsLittleEndianIntegers) {
  // Each integer holds two characters, low byte first. 25185 is 0x6261, the text "ab", which names
  // no known system and gives 0. 29543 is 0x7367, the text "gs", which gives 0x41.
  write("[ZANTHORP]\nopt_default_mid_str0=25185\n");
  settings_file_round_trip();
  EXPECT_EQ(opt_default_mid, 0);
  write("[ZANTHORP]\nopt_default_mid_str0=29543\n");
  settings_file_round_trip();
  EXPECT_EQ(opt_default_mid, 0x41);
  EXPECT_EQ(value("ZANTHORP", "opt_default_mid_str0"), "29543");
  EXPECT_EQ(value("ZANTHORP", "opt_default_mid_str1"), "0");
}

TEST_F(IniSettings, NoiseShapingTakesTheFirstDigitAndTheFileKeepsTheValue) {
  // Memory gets 1, the first digit, but the file keeps 12, so the round trip must not write the
  // shortened value back.
  write("[ZANTHORP]\nnoise_shap_type=12\n");
  settings_file_round_trip();
  EXPECT_EQ(noise_shap_type, 1);
  EXPECT_EQ(value("ZANTHORP", "noise_shap_type"), "12");
}

TEST_F(IniSettings, ControlRatioZeroFollowsTheRate) {
  write("[ZANTHORP]\ncontrol_ratio=0\noutput_rate=44100\n");
  settings_file_round_trip();
  // 44100 / 1000 is 44.1, cut to 44.
  EXPECT_EQ(control_ratio, 44);
}

TEST_F(IniSettings, InvalidParameterTextCountsAsAbsent) {
  // The marker is recognised in either case of letters. voices keeps the 77 set here, and
  // amplification the 70 left by reset_settings; the file then gets the 77 in place of the marker.
  voices = 77;
  write("[ZANTHORP]\nvoices=INVALID PARAMETER\namplification=invalid parameter\n");
  settings_file_round_trip();
  EXPECT_EQ(voices, 77);
  EXPECT_EQ(amplification, 70);
  EXPECT_EQ(value("ZANTHORP", "voices"), "77");
}

TEST_F(IniSettings, FileOverridesTheCommandLineAndSelectsDrivers) {
  // The 300 plays the part of a command-line value. The file's 1200 wins over it and is then
  // capped at 800. In the same way 5 for tracing becomes 1, and the unknown tracer letter leaves
  // the '-' tracer selected.
  amplification = 300;
  write("[ZANTHORP]\namplification=1200\nctl_trace_playing=5\nctl_verbosity=3\nwrdt_id=?\n");
  testing_support::CaptureCtl quiet;  // the bad tracer letter is reported, not fatal
  ctl = &gui_control_mode;
  settings_file_round_trip();
  EXPECT_EQ(amplification, 800);
  EXPECT_EQ(gui_control_mode.trace_playing, 1);
  EXPECT_EQ(gui_control_mode.verbosity, 3);
  EXPECT_EQ(wrdt, find_wrd_tracer('-'));
  // TearDown does not restore these two fields of the global interface, so they are put back here.
  gui_control_mode.trace_playing = 0;
  gui_control_mode.verbosity = 1;
}
