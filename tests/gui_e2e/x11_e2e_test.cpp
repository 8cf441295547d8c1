// The real zanthgui as its users find it: under a private X server with a
// window manager, keys and clicks from xdotool, sound through a private sound
// server that plays in real time. Each case starts its own program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/gui_e2e/x11_session.h"
#include "tests/support/alsa_capture.h"
#include "tests/support/config_fixture.h"
#include "tests/support/gf1_writer.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;
using e2e::GuiProcess;
using e2e::X11Session;
using testing_support::PacedAlsaDevice;
using testing_support::ScratchDir;

namespace {

std::vector<uint8_t> sine_patch() {
  const int frames = 441;
  std::vector<int16_t> pcm(frames);
  for (int i = 0; i < frames; i++) pcm[i] = (int16_t)std::lround(12000 * std::sin(2 * M_PI * i / frames));
  testing_support::Gf1Patch patch;
  testing_support::Gf1Sample s = testing_support::looping_sample16(frames, 0, frames);
  s.data = testing_support::pcm16_bytes(pcm);
  s.root_freq = 100000;
  s.modes = 0x01 | 0x04 | 0x20;
  patch.samples.push_back(s);
  return testing_support::write_gf1(patch);
}

// A song of `seconds` quarter notes at 60 per minute, with a sequence name
// (its title) and, when given, one lyric per second.
std::string write_song(const std::string& path, const std::string& title, int first_key, int seconds,
                       const std::vector<std::string>& lyrics = {}) {
  smfw::Song song;
  song.division = 480;
  auto& t = song.add_track();
  t.tempo(0, 1000000).program(0, 0, 0);
  if (!title.empty()) t.text(0, 0x03, title);
  for (int i = 0; i < seconds; i++) {
    t.note(i * 480, 400, 0, first_key + (i % 4) * 2, 100);
    if (i < (int)lyrics.size()) t.text(i * 480, 0x05, lyrics[i]);
  }
  auto bytes = song.bytes();
  std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

class GuiUnderX11 : public testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZANTHGUI");
    ASSERT_NE(bin, nullptr) << "ZANTHGUI names the windowed program";
    program = bin;
    if (!x.missing().empty()) GTEST_SKIP() << "no X session for the end-to-end test: " << x.missing();
    if (!device.running()) GTEST_SKIP() << "no private sound server (pulseaudio and the ALSA pulse plugin are needed)";
    ASSERT_TRUE(testing_support::write_bytes_file(dir.path() + "/sine.pat", sine_patch()));
    fs::create_directories(dir.path() + "/config/zanthorp");
    fs::create_directories(dir.path() + "/home");
    dir.write("config/zanthorp/zanthorp.cfg", "dir " + dir.path() + "\nbank 0\n0 sine.pat\n");
    env = {"XDG_CONFIG_HOME=" + dir.path() + "/config", "HOME=" + dir.path() + "/home"};
    const char* shots_env = std::getenv("ZANTHGUI_SCREENSHOTS");
    shots = shots_env ? shots_env : dir.path();
    fs::create_directories(shots);
  }

  std::string song(const std::string& name, const std::string& title, int key = 60, int seconds = 20,
                   const std::vector<std::string>& lyrics = {}) {
    return write_song(dir.path() + "/" + name, title, key, seconds, lyrics);
  }

  // Starts the program and waits for its main window.
  std::unique_ptr<GuiProcess> start(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
    std::vector<std::string> e = env;
    e.insert(e.end(), more_env.begin(), more_env.end());
    auto p = std::make_unique<GuiProcess>(x, program, args, e);
    main_id = e2e::wait_for_window(x, "Zanthorp Win32GUI$", 15000);
    EXPECT_FALSE(main_id.empty()) << "no main window; the program said:\n" << p->output();
    return p;
  }

  // Keys go to the main window after it was activated.
  void key_main(const std::string& keys) {
    x.xdotool("windowactivate --sync " + main_id);
    x.xdotool("key --clearmodifiers " + keys);
  }

  X11Session x;
  PacedAlsaDevice device;
  ScratchDir dir;
  std::string program, shots, main_id;
  std::vector<std::string> env;
};

TEST_F(GuiUnderX11, TheListAndTheCaptionCarryTheSongsTitle) {
  const std::string a = song("dawn.mid", "Dawn Chorus");
  auto gui = start({"-s", "44100", a});
  ASSERT_FALSE(main_id.empty());
  EXPECT_TRUE(gui->wait_for("list: 0001*Dawn Chorus (" + a + ")", 10000)) << gui->output();
  ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
  const auto caption = [&] { return x.xdotool("getwindowname " + main_id); };
  for (int i = 0; i < 100 && caption().find("Dawn Chorus") == std::string::npos; i++) pause_ms(50);
  EXPECT_EQ(caption(), "Dawn Chorus - Zanthorp Win32GUI");

  // Screenshots: the main window playing (the canvas moves between two
  // shots a second apart), then the list window with the title.
  pause_ms(1500);
  ASSERT_TRUE(x.screenshot(main_id, shots + "/main-playing-1.png"));
  pause_ms(1000);
  ASSERT_TRUE(x.screenshot(main_id, shots + "/main-playing-2.png"));
  // The canvas is the panel's right-hand neighbour: compare that part.
  auto canvas_pixels = [&](const std::string& png) {
    return x.run("/usr/bin/convert " + png + " -gravity NorthEast -crop 28%x60%+10+30 +repage rgb:- 2>/dev/null");
  };
  const std::string c1 = canvas_pixels(shots + "/main-playing-1.png"), c2 = canvas_pixels(shots + "/main-playing-2.png");
  ASSERT_FALSE(c1.empty());
  EXPECT_NE(c1, c2) << "the canvas did not move in a second of playing";
  key_main("alt+w");
  pause_ms(300);
  x.xdotool("key l");
  const std::string list = e2e::wait_for_window(x, "List Window", 5000);
  ASSERT_FALSE(list.empty()) << "the Window menu did not show the list";
  pause_ms(300);
  EXPECT_TRUE(x.screenshot(list, shots + "/list-with-titles.png"));
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

TEST_F(GuiUnderX11, AKaraokeSongsLyricsReachTheConsole) {
  const std::string k = song("sing.kar", "Sing Along", 60, 6, {"Twin", "kle ", "twin", "kle"});
  auto gui = start({"-s", "44100", k});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + k, 10000)) << gui->output();
  EXPECT_TRUE(gui->wait_until([](const std::string& all) {
    return all.find("Twin") != std::string::npos && all.find("kle") != std::string::npos;
  }, 8000)) << gui->output();
  key_main("alt+w");
  pause_ms(300);
  x.xdotool("key c");
  const std::string console = e2e::wait_for_window(x, "Console Window", 5000);
  ASSERT_FALSE(console.empty());
  pause_ms(300);
  EXPECT_TRUE(x.screenshot(console, shots + "/console-with-lyrics.png"));
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

// A corpus song with about 150 lyric events, when the corpus is there: its
// first lyrics reach the console as they are sung.
TEST_F(GuiUnderX11, ACorpusSongsLyricsReachTheConsole) {
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr) GTEST_SKIP() << "ZANTHORP_CORPUS is not set";
  const std::string song_path = std::string(corpus) + "/midi/lyrics/omsx_city_blues_redfarn.mid";
  if (access(song_path.c_str(), R_OK) != 0) GTEST_SKIP() << song_path << " is not in the corpus";
  auto gui = start({"-s", "44100", song_path});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + song_path, 15000)) << gui->output();
  EXPECT_TRUE(gui->wait_until([](const std::string& all) {
    return all.find("\nIf") != std::string::npos && all.find("\nyou're") != std::string::npos;
  }, 20000)) << gui->output();
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

// The keys work wherever the focus is in the main window (here after a click
// on the panel and after a menu was opened and closed).
TEST_F(GuiUnderX11, RightAndLeftOnTheMainWindowChangeTheSong) {
  const std::string a = song("one.mid", "One", 60), b = song("two.mid", "Two", 72);
  auto gui = start({"-s", "44100", a, b});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
  x.xdotool("windowactivate --sync " + main_id);
  x.xdotool("mousemove --window " + main_id + " 60 60 click 1");
  key_main("Right");
  ASSERT_TRUE(gui->wait_for("MIDI file: " + b, 5000)) << "Right did not move on:\n" << gui->output();
  key_main("alt+f");
  pause_ms(200);
  x.xdotool("key Escape");
  pause_ms(200);
  key_main("Left");
  EXPECT_TRUE(gui->wait_until([&](const std::string& all) { return all.rfind("MIDI file: " + a) > all.find("MIDI file: " + b); },
                              5000))
      << "Left did not go back:\n" << gui->output();
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0) << gui->output();
}

// Quitting with the list and the console open, by each of the ways: Escape,
// the desktop's quit key (Ctrl+Q), the File menu and the close box.
TEST_F(GuiUnderX11, QuittingWithTwoSecondaryWindowsOpenEndsTheProgram) {
  const std::string a = song("one.mid", "One");
  struct Way {
    const char* name;
    std::vector<const char*> keys;
  } ways[] = {{"Escape", {"Escape"}},
              {"Ctrl+Q", {"ctrl+q"}},
              {"File eXit", {"alt+f", "x"}},
              {"the close box", {"alt+F4"}}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto gui = start({"-s", "44100", a});
    ASSERT_FALSE(main_id.empty());
    ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
    for (const char* letter : {"l", "c"}) {
      key_main("alt+w");
      pause_ms(300);
      x.xdotool(std::string("key ") + letter);
      pause_ms(300);
    }
    ASSERT_FALSE(x.windows("List Window").empty());
    ASSERT_FALSE(x.windows("Console Window").empty());
    x.xdotool("windowactivate --sync " + main_id);
    const auto pressed = std::chrono::steady_clock::now();
    for (const char* k : way.keys) {
      x.xdotool(std::string("key --clearmodifiers ") + k);
      pause_ms(150);
    }
    const int status = gui->wait_exit(2000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    EXPECT_EQ(status, 0) << "still running (or failed) after " << took.count() << " ms:\n" << gui->output();
  }
}

TEST_F(GuiUnderX11, QtsOwnOptionsAreNotSongs) {
  const std::string a = song("one.mid", "One");
  const std::string qss = dir.write("dark.qss", "QWidget { background: #202020; }\n");
  auto gui = start({"-s", "44100", a, "-stylesheet", qss});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
  pause_ms(500);
  EXPECT_EQ(gui->count("list: "), 1) << gui->output();
  EXPECT_EQ(gui->output().find("stylesheet"), std::string::npos) << gui->output();
  EXPECT_EQ(gui->output().find("dark.qss"), std::string::npos) << gui->output();
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

TEST_F(GuiUnderX11, AnAllFailingListStopsAfterOnePassWithAMessage) {
  auto gui = start({dir.path() + "/missing-one.mid", dir.path() + "/missing-two.mid"});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("No song of the list could be played: stopped.", 10000)) << gui->output();
  const int tries = gui->count("MidiPlayThread : Start.");
  pause_ms(3000);
  EXPECT_EQ(tries, 2) << gui->output();
  EXPECT_EQ(gui->count("MidiPlayThread : Start."), tries) << "it went on trying:\n" << gui->output();
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

TEST_F(GuiUnderX11, AFatalErrorShowsItsMessageAndEndsWithStatus10) {
  const std::string a = song("one.mid", "One");
  // The main window may already be gone when the box is up: only the box is waited for.
  std::vector<std::string> e = env;
  e.push_back("ZANTHGUI_TEST_FATAL_ERROR=1");
  auto gui = std::make_unique<GuiProcess>(x, program, std::vector<std::string>{"-s", "44100", a}, e);
  const std::string box = e2e::wait_for_window(x, "fatal error", 10000);
  ASSERT_FALSE(box.empty()) << "no message box:\n" << gui->output();
  EXPECT_TRUE(x.screenshot(box, shots + "/fatal-error.png"));
  EXPECT_NE(gui->output().find("Strange, I feel like allocating"), std::string::npos) << gui->output();
  x.xdotool("windowactivate --sync " + box);
  x.xdotool("key Return");
  EXPECT_EQ(gui->wait_exit(5000), 10) << gui->output();
}

// The volume, the window's place and the trace switch are in the settings
// file after the program ended.
TEST_F(GuiUnderX11, TheVolumeAndTheWindowPlaceAreRememberedAtExit) {
  const std::string a = song("one.mid", "One");
  auto gui = start({"-s", "44100", a});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
  // The settings file written at start holds the volume before the keys.
  const std::string ini_path = dir.path() + "/config/zanthorp/zanthgui.ini";
  const std::string before = slurp(ini_path);
  const size_t at = before.find("\namplification=");
  ASSERT_NE(at, std::string::npos) << before;
  const int start_volume = std::atoi(before.c_str() + at + 15);
  // Past the song's start, which clears the command queue: the device has sound.
  for (int i = 0; i < 200 && device.captured().empty(); i++) pause_ms(50);
  pause_ms(300);
  x.xdotool("windowmove --sync " + main_id + " 200 150");
  key_main("Up");
  pause_ms(200);
  key_main("Up");
  pause_ms(300);
  key_main("Escape");
  ASSERT_EQ(gui->wait_exit(3000), 0) << gui->output();
  const std::string ini = slurp(ini_path);
  EXPECT_NE(ini.find("\namplification=" + std::to_string(start_volume + 20)), std::string::npos) << ini;
  EXPECT_NE(ini.find("ctl_trace_playing=1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("MainWndX="), std::string::npos) << ini;
  EXPECT_EQ(ini.find("MainWndX=-32768"), std::string::npos) << ini;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Desktop control over MPRIS on a private session bus (the test runs under
// dbus-run-session): PlayPause pauses and resumes, Next moves on, and the
// properties say so.
TEST_F(GuiUnderX11, MprisPlayPauseAndNextOnAPrivateSessionBus) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || access("/usr/bin/dbus-send", X_OK) != 0)
    GTEST_SKIP() << "no session bus: run under dbus-run-session (Debian dbus, dbus-bin)";
  const std::string a = song("one.mid", "One", 60), b = song("two.mid", "Two", 72);
  auto gui = start({"-s", "44100", a, b});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
  const std::string send =
      "dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.zanthgui /org/mpris/MediaPlayer2 ";
  auto call = [&](const std::string& method) { return x.run(send + "org.mpris.MediaPlayer2.Player." + method + " 2>&1"); };
  auto property = [&](const std::string& name) {
    return x.run(send + "org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player string:" + name +
                 " 2>&1");
  };
  auto status_is = [&](const std::string& want) {
    for (int i = 0; i < 50; i++) {
      if (property("PlaybackStatus").find("\"" + want + "\"") != std::string::npos) return true;
      pause_ms(100);
    }
    return false;
  };
  ASSERT_TRUE(status_is("Playing")) << property("PlaybackStatus");
  EXPECT_NE(property("Metadata").find("One"), std::string::npos) << property("Metadata");
  // The position is what has been heard, not what was rendered (which runs
  // a whole device buffer ahead): near what the device was given (the
  // capture). The device's own estimate counts from its opening, so a sound
  // server's start-up stall is allowed for.
  pause_ms(2500);
  const std::string pos = property("Position");
  const double written_s = device.captured().size() / 4.0 / 44100;
  const size_t at = pos.find("int64 ");
  ASSERT_NE(at, std::string::npos) << pos;
  const double heard_s = std::atof(pos.c_str() + at + 6) / 1e6;
  std::printf("position %.2f s, written to the device %.2f s\n", heard_s, written_s);
  EXPECT_LE(heard_s, written_s + 1.5);
  EXPECT_GT(heard_s, written_s - 3.0);
  EXPECT_GT(heard_s, 1.0);
  call("PlayPause");
  EXPECT_TRUE(status_is("Paused")) << property("PlaybackStatus");
  call("PlayPause");
  EXPECT_TRUE(status_is("Playing")) << property("PlaybackStatus");
  call("Next");
  ASSERT_TRUE(gui->wait_for("MIDI file: " + b, 5000)) << gui->output();
  for (int i = 0; i < 50 && property("Metadata").find("Two") == std::string::npos; i++) pause_ms(100);
  const std::string meta = property("Metadata");
  EXPECT_NE(meta.find("Two"), std::string::npos) << meta;
  EXPECT_NE(meta.find("mpris:length"), std::string::npos) << meta;
  call("Stop");
  EXPECT_TRUE(status_is("Stopped")) << property("PlaybackStatus");
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

// The list window: Delete removes the chosen line, dragging a line moves it.
TEST_F(GuiUnderX11, TheListIsPrunedWithDeleteAndReorderedByDragging) {
  const std::string a = song("one.mid", "One"), b = song("two.mid", "Two"), c = song("three.mid", "Three");
  auto gui = start({"-s", "44100", a, b, c});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
  key_main("alt+w");
  pause_ms(300);
  x.xdotool("key l");
  const std::string list = e2e::wait_for_window(x, "List Window", 5000);
  ASSERT_FALSE(list.empty());
  x.xdotool("windowactivate --sync " + list);
  // The first line, chosen with a click, then Delete.
  x.xdotool("mousemove --window " + list + " 40 8 click 1");
  pause_ms(200);
  x.xdotool("key Delete");
  ASSERT_TRUE(gui->wait_for("list: 0001*Two (" + b + ")", 3000)) << gui->output();
  EXPECT_TRUE(gui->wait_for("list: 0002 Three (" + c + ")", 3000)) << gui->output();
  // Drag the second line (Three) above the first.
  x.xdotool("mousemove --window " + list + " 40 26 mousedown 1");
  for (int y : {22, 18, 14, 10, 6, 3}) {
    x.xdotool("mousemove --window " + list + " 40 " + std::to_string(y));
    pause_ms(60);
  }
  x.xdotool("mouseup 1");
  EXPECT_TRUE(gui->wait_for("list: 0001 Three (" + c + ")", 3000)) << gui->output();
  EXPECT_TRUE(gui->wait_for("list: 0002*Two (" + b + ")", 3000)) << gui->output();
  pause_ms(300);
  EXPECT_TRUE(x.screenshot(list, shots + "/list-reordered.png"));
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

// '.' and a click in the progress trough right of the thumb each jump 10 s
// on: a 25-second song ends within a few seconds.
TEST_F(GuiUnderX11, PeriodAndTheProgressTroughSeekOn) {
  const std::string a = song("long.mid", "Long", 60, 25), b = song("two.mid", "Two", 72);
  auto gui = start({"-s", "44100", a, b});
  ASSERT_FALSE(main_id.empty());
  ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
  pause_ms(1500);
  const auto started = std::chrono::steady_clock::now();
  key_main("period");
  pause_ms(500);
  // The trough: the progress bar lies along the bottom right of the window.
  std::istringstream geometry(x.xdotool("getwindowgeometry " + main_id));
  int w = 0, h = 0;
  for (std::string word; geometry >> word;)
    if (word.find('x') != std::string::npos && std::sscanf(word.c_str(), "%dx%d", &w, &h) == 2) break;
  ASSERT_GT(w, 0);
  for (int i = 0; i < 2; i++) {
    x.xdotool("mousemove --window " + main_id + " " + std::to_string(w * 90 / 100) + " " + std::to_string(h - 18) +
              " click 1");
    pause_ms(300);
  }
  ASSERT_TRUE(gui->wait_for("MIDI file: " + b, 12000)) << "no seek: the first song played on\n" << gui->output();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(took.count(), 15) << "the 25 s song ended " << took.count() << " s after the seeks";
  key_main("Escape");
  EXPECT_EQ(gui->wait_exit(3000), 0);
}

// At twice the scale with a long path: a screenshot for the eye (labels
// whole, the path cut in its middle), and the window is twice as large.
TEST_F(GuiUnderX11, AtTwiceTheScaleTheWindowDoublesAndALongPathIsCutInTheMiddle) {
  const std::string folder = dir.path() + "/a rather long folder name for the panel/and another one below it";
  fs::create_directories(folder);
  const std::string a = write_song(folder + "/the-song-with-a-long-name.mid", "", 60, 20);
  int widths[2] = {0, 0};
  for (int scale : {1, 2}) {
    auto gui = start({"-s", "44100", a}, {"QT_SCALE_FACTOR=" + std::to_string(scale)});
    ASSERT_FALSE(main_id.empty());
    ASSERT_TRUE(gui->wait_for("MIDI file: " + a, 10000)) << gui->output();
    pause_ms(800);
    EXPECT_TRUE(x.screenshot(main_id, shots + "/main-long-path-" + std::to_string(scale) + "x.png"));
    std::istringstream geometry(x.xdotool("getwindowgeometry " + main_id));
    for (std::string word; geometry >> word;)
      if (std::sscanf(word.c_str(), "%dx%*d", &widths[scale - 1]) == 1 && word.find('x') != std::string::npos) break;
    // The caption names the file when the song has no title.
    EXPECT_EQ(x.xdotool("getwindowname " + main_id), "the-song-with-a-long-name.mid - Zanthorp Win32GUI");
    key_main("Escape");
    EXPECT_EQ(gui->wait_exit(3000), 0);
  }
  EXPECT_GE(widths[1], widths[0] * 19 / 10) << widths[0] << " and " << widths[1];
}
