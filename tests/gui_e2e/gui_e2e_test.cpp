// Starts the windowed program's real objects with two songs on a sound device
// that plays in real time, checks that what the device played is the first
// song (against a raw render of the same song by the command-line program),
// presses Next, and checks that the second song follows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QToolBar>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

#include "gui/app.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/player_shell.h"
#include "tests/support/alsa_capture.h"
#include "tests/support/config_fixture.h"
#include "tests/support/gf1_writer.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;
using testing_support::PacedAlsaDevice;
using testing_support::ScratchDir;

namespace {

constexpr int kRate = 44100;
constexpr size_t kFrameBytes = 4;  // 16-bit stereo

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A looping sine patch rooted at middle C.
std::vector<uint8_t> sine_patch() {
  const int frames = 441;  // 100 Hz at 44100: whole periods loop cleanly
  std::vector<int16_t> pcm(frames);
  for (int i = 0; i < frames; i++) pcm[i] = (int16_t)std::lround(12000 * std::sin(2 * M_PI * i / frames));
  testing_support::Gf1Patch patch;
  testing_support::Gf1Sample s = testing_support::looping_sample16(frames, 0, frames);
  s.data = testing_support::pcm16_bytes(pcm);
  s.root_freq = 100000;  // 100 Hz in milli-Hertz
  s.modes = 0x01 | 0x04 | 0x20;  // 16-bit, looping, sustained
  patch.samples.push_back(s);
  return testing_support::write_gf1(patch);
}

std::string write_song(const ScratchDir& dir, const std::string& name, int first_key) {
  smfw::Song song;
  song.division = 480;
  auto& t = song.add_track();
  t.tempo(0, 500000).program(0, 0, 0);
  for (int i = 0; i < 16; i++) t.note(i * 480, 440, 0, first_key + (i % 4) * 2, 100);
  auto bytes = song.bytes();
  std::string path = dir.path() + "/" + name;
  std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
  return path;
}

bool wait_until(const std::function<bool()>& done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string panel_file_name() {
  std::lock_guard<std::mutex> g(panel_lock);
  return panel_data.file_name;
}

// Frames at which a and b first differ, within the shorter of the two.
size_t matching_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return i;
  return n;
}

// The 16-bit samples around a place, for the failure message.
std::string samples_at(const std::vector<uint8_t>& a, size_t byte) {
  std::string out;
  for (size_t i = byte & ~size_t{3}; i + 1 < a.size() && i < (byte & ~size_t{3}) + 32; i += 2)
    out += std::to_string((int16_t)(a[i] | a[i + 1] << 8)) + " ";
  return out;
}

}  // namespace

// Two songs, a sine patch, a configuration in a private configuration folder,
// and raw renders of both songs by the command-line program.
class GuiEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!device.running()) GTEST_SKIP() << "no private sound server (pulseaudio and the ALSA pulse plugin are needed)";
    const char* cli = std::getenv("ZANTHORP_CLI");
    ASSERT_NE(cli, nullptr) << "ZANTHORP_CLI names the command-line program";
    ASSERT_TRUE(testing_support::write_bytes_file(dir.path() + "/sine.pat", sine_patch()));
    fs::create_directories(dir.path() + "/config/zanthorp");
    const std::string cfg =
        dir.write("config/zanthorp/zanthorp.cfg", "dir " + dir.path() + "\nbank 0\n0 sine.pat\n");
    setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    song1 = write_song(dir, "first.mid", 60);
    song2 = write_song(dir, "second.mid", 72);
    for (auto [song, out] : {std::pair{song1, "ref1.raw"}, std::pair{song2, "ref2.raw"}}) {
      std::string cmd = std::string(cli) + " -c " + cfg + " -s " + std::to_string(kRate) + " -Or -o " +
                        dir.path() + "/" + out + " " + song + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    ref1 = slurp(dir.path() + "/ref1.raw");
    ref2 = slurp(dir.path() + "/ref2.raw");
    ASSERT_GT(ref1.size(), kRate * kFrameBytes * 4) << "the reference render is shorter than the song";
  }
  PacedAlsaDevice device;
  ScratchDir dir;
  std::string song1, song2;
  std::vector<uint8_t> ref1, ref2;
};

TEST_F(GuiEndToEnd, PlaysTheFirstSongOnTheDeviceAndNextStartsTheSecond) {
  GuiApp gui;
  std::vector<std::string> args{"zanthgui", "-s", std::to_string(kRate), song1, song2};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  gui.start((int)argv.size(), argv.data());

  // About one second of the first song through the device.
  const size_t second = kRate * kFrameBytes;
  ASSERT_TRUE(wait_until([&] { return device.captured().size() >= second; }, 15000))
      << "the device played " << device.captured().size() << " bytes in 15 s";
  EXPECT_EQ(panel_file_name(), song1);
  auto played = device.captured();
  size_t same = matching_bytes(played, ref1);
  EXPECT_GE(same, second) << "the device's samples differ from the first song's render at byte " << same
                          << "\n device: " << samples_at(played, same) << "\n render: " << samples_at(ref1, same);

  // Next: the device is opened afresh for the second song.
  QToolBar* bar = gui.main_window.findChild<QToolBar*>();
  QTest::mouseClick(bar->widgetForAction(gui.main_window.action(IDM_NEXT)), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return panel_file_name() == song2; }, 10000)) << "the second song did not start";
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = device.captured();
        return now.size() >= second / 2 && matching_bytes(now, ref2) >= second / 2;
      },
      10000))
      << "the device's samples after Next are not the second song's";
  shell_shutdown();
}

// The real program under a real X server: the first song reaches the device.
TEST_F(GuiEndToEnd, TheProgramUnderXvfbPlaysItsFirstSong) {
  const char* gui_bin = std::getenv("ZANTHGUI");
  if (gui_bin == nullptr || access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run or zanthgui missing";
  // xvfb-run stops its X server once the program ends, so ending the program
  // (found by the unique song path) ends everything.
  std::string cmd = "QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s '-screen 0 1024x768x24' " + std::string(gui_bin) +
                    " -s " + std::to_string(kRate) + " " + song1 + " " + song2 + " > " + dir.path() + "/gui.log 2>&1";
  std::thread runner([cmd] { (void)std::system(cmd.c_str()); });
  const size_t second = kRate * kFrameBytes;
  bool played = wait_until([&] { return device.captured().size() >= second; }, 30000);
  (void)std::system(("pkill -f '" + song1 + "'").c_str());
  runner.join();
  ASSERT_TRUE(played) << "the device played " << device.captured().size() << " bytes in 30 s";
  auto got = device.captured();
  size_t same = matching_bytes(got, ref1);
  EXPECT_GE(same, second) << "the device's samples differ from the first song's render at byte " << same;
}

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);  // the core thread ends with the process
}
