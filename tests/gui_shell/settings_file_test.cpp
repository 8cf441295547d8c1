// The settings file across runs: what a user edits by hand survives, and a
// damaged file neither crashes the start-up round trip nor slows it down.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/drivers.h"
#include "core/ini_file.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "output/output.h"
#include "tests/support/capture_ctl.h"
#include "wrd/wrd_tracers.h"

namespace {

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    path = testing::TempDir() + "/zt_settings_" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
    std::remove(path.c_str());
    settings_file_path = path;
    saved_mode = null_play_mode;
    add_control_mode(&gui_control_mode);
    previous_ctl = ctl;
    new_run();
  }
  void TearDown() override {
    std::remove(path.c_str());
    null_play_mode = saved_mode;
    ctl = previous_ctl;
    reset_settings();
  }
  // What a fresh start of the program sets before the round trip.
  void new_run() {
    reset_settings();
    null_play_mode = saved_mode;
    play_mode = &null_play_mode;
    null_play_mode.sample_rate = 44100;
    ctl = &gui_control_mode;
    gui_control_mode.verbosity = 1;
    wrdt = find_wrd_tracer('-');
    default_gui_settings(&gui_settings);
  }
  std::string read() {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string value(const std::string& text, const char* section, const char* key) {
    return profile_lookup(text, section, key, "absent");
  }
  std::string path;
  PlayMode saved_mode;
  ControlMode* previous_ctl = nullptr;
};

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Replaces the value of the first line that starts with key=.
std::string set_line(const std::string& text, const std::string& key, const std::string& value) {
  size_t at = text.find(key + "=");
  EXPECT_NE(at, std::string::npos) << key;
  size_t end = text.find_first_of("\r\n", at);
  return text.substr(0, at) + key + "=" + value + text.substr(end);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

}  // namespace

TEST_F(SettingsFile, AHandEditSurvivesTheNextRunWithItsCommentAndLineEnds) {
  settings_file_round_trip();
  const std::string first = read();
  ASSERT_EQ(value(first, "PLAYER", "SubWindowMax"), "2");
  ASSERT_EQ(count(first, "\r\n"), 0u);

  // The user switches the file to CRLF, changes two keys and adds comments.
  std::string edited = with_crlf(first);
  edited = set_line(edited, "SubWindowMax", "5");
  edited = set_line(edited, "voices", "100");
  edited.insert(edited.find("SubWindowMax="), "; at most five windows, please\r\n");
  edited = "; my player settings\r\n" + edited;
  write(edited);

  new_run();
  settings_file_round_trip();
  EXPECT_EQ(gui_settings.SubWindowMax, 5);
  EXPECT_EQ(voices, 100);
  const std::string second = read();
  EXPECT_EQ(second.rfind("; my player settings\r\n", 0), 0u);
  EXPECT_NE(second.find("; at most five windows, please\r\nSubWindowMax=5\r\n"), std::string::npos);
  EXPECT_EQ(value(second, "ZANTHORP", "voices"), "100");
  // Every line still ends in CRLF, and no key was added twice.
  EXPECT_EQ(count(second, "\n"), count(second, "\r\n"));
  EXPECT_EQ(count(second, "\n"), count(first, "\n") + 2);
  EXPECT_EQ(second, edited);
}

TEST_F(SettingsFile, GarbageNeverCrashesTheRoundTripAndStaysFast) {
  std::string binary;
  for (int i = 0; i < 4096; i++) binary += (char)((i * 37 + 11) & 0xff);
  const std::string long_value(100000, 'x');
  struct Case {
    const char* name;
    std::string text;
  };
  std::string repeated = "[PLAYER]\nSubWindowMax=3\n";
  for (int i = 0; i < 10000; i++) repeated += "SubWindowMax=7\n";
  const Case cases[] = {
      {"binary bytes", binary},
      {"binary inside the sections", "[PLAYER]\n" + binary + "\nSubWindowMax=4\n[ZANTHORP]\n" + binary + "\n"},
      {"100,000-character lines",
       "[PLAYER]\nConfigFile=" + long_value + "\n" + long_value + "\nPlayerFont=" + long_value +
           "\n[ZANTHORP]\nOutputName=" + long_value + "\nvoices=" + long_value + "\n"},
      {"a key repeated 10,000 times", repeated},
      {"a header 100,000 characters long", "[" + long_value + "]\nSubWindowMax=9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_run();
    write(c.text);
    testing_support::CaptureCtl quiet;  // bad letters are reported, not fatal
    ctl = &gui_control_mode;
    auto start = std::chrono::steady_clock::now();
    settings_file_round_trip();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // About 0.5 s for the repeated key in an optimised build; the bound leaves
    // room for sanitizer builds and still catches a blow-up per line.
    EXPECT_LT(seconds, 5.0);
    std::printf("%s: round trip %.3f s\n", c.name, seconds);
    EXPECT_GE(gui_settings.SubWindowMax, 1);
    EXPECT_LE(gui_settings.SubWindowMax, 10);
    EXPECT_LT(std::strlen(gui_settings.ConfigFile), sizeof gui_settings.ConfigFile);
    EXPECT_GE(voices, 1);
    EXPECT_LE(voices, 256);
    // The rewritten file holds every key and reads back.
    const std::string after = read();
    EXPECT_NE(value(after, "ZANTHORP", "ns_tap3"), "absent");
  }
  // The first of the repeated keys won; the long texts were cut to their fields.
  new_run();
  write(repeated);
  settings_file_round_trip();
  EXPECT_EQ(gui_settings.SubWindowMax, 3);
  new_run();
  write("[PLAYER]\nConfigFile=" + long_value + "\n");
  settings_file_round_trip();
  // A field of n bytes is read through a buffer of n - 1, so it keeps n - 2 characters.
  EXPECT_EQ(std::string(gui_settings.ConfigFile), std::string(sizeof gui_settings.ConfigFile - 2, 'x'));
}

// A write that fails part way (here the file-size limit stands in for a full
// disk) leaves the old file whole: the new text goes to a temporary file
// that replaces the old one only once it was written.
TEST_F(SettingsFile, AWriteThatFailsPartWayLeavesTheOldFileWhole) {
  settings_file_round_trip();
  std::string old = read();
  // A long comment makes the file larger than the limit below.
  old = "; " + std::string(20000, 'c') + "\n" + old;
  write(old);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
    struct rlimit limit{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The round trip selects the GUI interface from the file: its console gets the message.
    static bool said = false;
    console_sink = [](const char* text) { said = said || std::strstr(text, "Cannot write the settings file"); };
    new_run();
    settings_file_round_trip();
    _exit(said ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no message about the failed write";
  EXPECT_EQ(read(), old);
  // No temporary file is left beside it.
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string base = path.substr(path.rfind('/') + 1);
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_NE(e.path().filename().string().rfind(base + ".", 0), 0u) << e.path();
}

TEST_F(SettingsFile, AnUnwritableFolderGivesOneClearMessage) {
  settings_file_path = "/proc/zanthorp-no-such-folder/zanthgui.ini";
  std::string all;
  auto saved_sink = console_sink;
  console_sink = [&all](const char* text) { all += text; };
  settings_file_round_trip();
  settings_file_round_trip();
  console_sink = saved_sink;
  EXPECT_EQ(count(all, "Cannot write the settings file /proc/zanthorp-no-such-folder/zanthgui.ini"), 1u) << all;
}

// The settings folder by the XDG rules; never the current folder.
TEST(SettingsFolder, FollowsTheXdgRulesAndNeverTheCurrentFolder) {
  const std::string home = testing::TempDir();
  const struct {
    const char* xdg;
    const char* home;
    const char* account;
    std::string folder;
  } cases[] = {
      {"/x/config", home.c_str(), "/root", "/x/config/zanthorp"},
      {"", home.c_str(), "/root", home + "/.config/zanthorp"},
      {"relative/config", home.c_str(), "/root", home + "/.config/zanthorp"},
      {nullptr, nullptr, home.c_str(), home + "/.config/zanthorp"},
      {nullptr, "", home.c_str(), home + "/.config/zanthorp"},
      {nullptr, "relative-home", home.c_str(), home + "/.config/zanthorp"},
      {nullptr, "/no/such/home", home.c_str(), home + "/.config/zanthorp"},
      {nullptr, nullptr, nullptr, ""},
      {nullptr, "", "/no/such/home", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") + (c.xdg ? c.xdg : "(unset)") + " HOME=" + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(settings_folder(c.xdg, c.home, c.account), c.folder);
  }
}

TEST(SettingsFolder, WithNoUsableHomeTheFileIsNotInTheCurrentFolder) {
  const char* saved_home = std::getenv("HOME");
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string keep_home = saved_home ? saved_home : "", keep_xdg = saved_xdg ? saved_xdg : "";
  for (const char* home : {"", "relative"}) {
    setenv("HOME", home, 1);
    unsetenv("XDG_CONFIG_HOME");
    init_settings_paths();
    EXPECT_TRUE(settings_file_path.empty() || settings_file_path[0] == '/') << settings_file_path;
    EXPECT_NE(settings_file_path, "./zanthgui.ini");
  }
  if (saved_home) setenv("HOME", keep_home.c_str(), 1); else unsetenv("HOME");
  if (saved_xdg) setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1);
}
