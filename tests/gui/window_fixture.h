// The main window with its secondary windows, a song function that plays
// until it is stopped, and helpers that wait while the GUI thread runs its
// events.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "ctl/control_mode.h"
#include "gui/main_window.h"
#include "gui/secondary_windows.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"
#include "output/output.h"

namespace window_fixture {

// A static local of an inline function is one object for all sources that include this header.
// Hold played_lock() while using it, since the song function writes from another thread.
inline std::vector<std::string>& played() {
  static std::vector<std::string> names;
  return names;
}
inline std::mutex& played_lock() {
  static std::mutex m;
  return m;
}

// Plays until a stop code arrives; records the name.
inline int song_until_stopped(const char* name) {
  {
    std::lock_guard<std::mutex> g(played_lock());
    played().push_back(name);
  }
  for (;;) {
    int32_t v;
    // Whichever stop code arrives, the caller gets CMD_STOP, so a test cannot tell from the result
    // which command ended the song.
    if (is_stop_code(pop_command(&v))) return CMD_STOP;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// f runs on the calling thread between rounds of events, so it may depend on queued GUI calls but
// must take the locks it needs itself.
inline bool wait_for(const std::function<bool()>& f, int ms = 3000) {
  for (int i = 0; i < ms / 5; i++) {
    if (f()) return true;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

inline void drop_on(QWidget* target, const QStringList& paths) {
  // May live on the stack, because sendEvent handles each event before it returns.
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  mime.setUrls(urls);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

inline void add_names(const std::vector<std::string>& names) {
  // add_songs takes writable char pointers, which the const names cannot give. The copy ends with
  // this function.
  std::vector<std::string> copy = names;
  std::vector<char*> argv;
  for (auto& n : copy) argv.push_back(n.data());
  add_songs((int)argv.size(), argv.data(), false);
}

// Pixels of a that differ from b, as "x,y" texts (the first few).
inline std::string differing_pixels(const QImage& a, const QImage& b, int limit = 8) {
  std::string out;
  int count = 0;
  for (int y = 0; y < a.height(); y++)
    for (int x = 0; x < a.width(); x++)
      if (a.pixel(x, y) != b.pixel(x, y)) {
        // Counting goes on past the limit for the total: with limit 8 and 10 differing pixels,
        // eight places are followed by "... (10 in all)". Equal images give an empty text. b must
        // be at least as large as a.
        if (count < limit) out += std::to_string(x) + "," + std::to_string(y) + " ";
        count++;
      }
  if (count > limit) out += "... (" + std::to_string(count) + " in all)";
  return out;
}

// A fresh shell, list and engine record, and the main window with its hooks.
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_shell_for_tests();
    playlist_clear_for_tests();
    playlist_title_lookup = nullptr;
    play_mode = &null_play_mode;
    settle_output_format();  // tests that act as if a song played never open the output
    fill_engine_settings(&saved_engine_settings);
    // Fixed values over the filled-in record, so tests start from a known volume and voice count.
    saved_engine_settings.amplification = 70;
    saved_engine_settings.voices = 32;
    reset_panel_data(PanelReset::full);
    {
      std::lock_guard<std::mutex> g(panel_lock);
      panel_data.total_time = PanelTime{};
    }
    // Set after the shell reset and before any window can start a song.
    shell_play_song = song_until_stopped;
    {
      std::lock_guard<std::mutex> g(played_lock());
      played().clear();
    }
    console = std::make_unique<TextWindow>("Console");
    debug = std::make_unique<TextWindow>("Debug");
    list = std::make_unique<ListWindow>();
    main = std::make_unique<MainWindow>(console.get(), debug.get(), list.get());
    // The sink may be called off the GUI thread, hence the append made for any thread; the raw
    // bytes are decoded first.
    debug_log_sink = [this](const char* text) { debug->append_from_any_thread(decode_output_text(text)); };
    refresh_list_window_hook = [this] { QMetaObject::invokeMethod(list.get(), [this] { list->refresh(); }); };
    main->install_view_hooks(shell_view);
    main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
  }
  void TearDown() override {
    // Without this stop, song_until_stopped would keep running and the wait below could only time
    // out.
    push_command(CMD_STOP, 0);
    wait_for_song_threads(3000);
    refresh_list_window_hook = nullptr;
    // This sink and the refresh hook capture the fixture, so both are replaced while it still
    // exists.
    debug_log_sink = [](const char*) {};
    reset_shell_for_tests();
    playlist_clear_for_tests();
    playlist_title_lookup = nullptr;
    // Delivers calls still queued while their windows are alive, so none are left over for the
    // next test.
    QCoreApplication::processEvents();
  }
  std::unique_ptr<TextWindow> console, debug;
  std::unique_ptr<ListWindow> list;
  // Members are destroyed in reverse order, so the main window goes before the three windows it
  // points to.
  std::unique_ptr<MainWindow> main;
};

}  // namespace window_fixture
