#include "gui/main_window.h"
#include "gui/secondary_windows.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMimeData>
#include <QTest>
#include <QToolBar>
#include <QUrl>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/drivers.h"
#include "ctl/control_mode.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "output/output.h"

namespace {

std::vector<std::string> played;
std::mutex played_lock;

// Hands back the stop code it popped, so the caller sees which one ended the song. Other commands
// are popped and dropped.
int blocking_song(const char* name) {
  {
    // The lock covers only the push. Held through the loop below, it would block every test that
    // reads the names while a song plays.
    std::lock_guard<std::mutex> g(played_lock);
    played.push_back(name);
  }
  for (;;) {
    int32_t v;
    int code = pop_command(&v);
    if (is_stop_code(code)) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool wait_for(const std::function<bool()>& f, int ms = 3000) {
  // The default 3000 ms gives 600 rounds of 5 ms. Time spent in f and in events comes on top, so
  // ms is no strict limit.
  for (int i = 0; i < ms / 5; i++) {
    if (f()) return true;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Catches a condition that came true during the last sleep; with ms below 5 this is the only
  // check.
  return f();
}

class Windows : public testing::Test {
 protected:
  void SetUp() override {
    reset_shell_for_tests();
    playlist_clear_for_tests();
    play_mode = &null_play_mode;
    debug_log_sink = [](const char*) {};
    shell_play_song = blocking_song;
    played.clear();
    console = std::make_unique<TextWindow>("Console");
    debug = std::make_unique<TextWindow>("Debug");
    list = std::make_unique<ListWindow>();
    main = std::make_unique<MainWindow>(console.get(), debug.get(), list.get());
    shell_view.show_pause = [this](bool on) { main->action(IDM_PAUSE)->setChecked(on); };
    // The list is the context object: a call from another thread is queued to the GUI thread,
    // while one from the GUI thread runs at once.
    refresh_list_window_hook = [this] { QMetaObject::invokeMethod(list.get(), [this] { list->refresh(); }); };
    main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
  }
  void TearDown() override {
    // The stop must precede the wait, because blocking_song never returns by itself.
    push_command(CMD_STOP, 0);
    wait_for_song_threads(3000);
    // The hook captures this fixture, so it must not outlive it.
    refresh_list_window_hook = nullptr;
    reset_shell_for_tests();
    playlist_clear_for_tests();
  }
  void click(int id) {
    QToolBar* bar = main->findChild<QToolBar*>();
    QTest::mouseClick(bar->widgetForAction(main->action(id)), Qt::LeftButton);
  }
  void drop_on(QWidget* target, const QStringList& paths) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime->setUrls(urls);
    // A drop follows an accepted enter in a real drag, so both are sent in that order. sendEvent
    // returns after handling, which is why mime can be deleted at the end.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    delete mime;
  }
  std::unique_ptr<TextWindow> console, debug;
  std::unique_ptr<ListWindow> list;
  // Declared last and so destroyed first, before the windows whose raw pointers it holds.
  std::unique_ptr<MainWindow> main;
};

}  // namespace

TEST_F(Windows, PlayWithAnEmptyListPlaysNothing) {
  click(IDM_PLAY);
  ASSERT_TRUE(wait_for_song_threads(2000));
  EXPECT_EQ(player_state.load(), PS_STOPPED);
  EXPECT_TRUE(played.empty());
}

TEST_F(Windows, DroppingThreeFilesPlaysTheFirstAndListsThem) {
  drop_on(main.get(), {"/tmp/one.mid", "/tmp/two.mid", "/tmp/three.mid"});
  ASSERT_TRUE(wait_for([] { return player_state.load() == PS_PLAYING; }));
  {
    std::lock_guard<std::mutex> g(played_lock);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0], "/tmp/one.mid");
  }
  // The refresh may arrive as a queued call, so the count is polled.
  ASSERT_TRUE(wait_for([this] { return list->list()->count() == 3; }));
  EXPECT_TRUE(list->list()->item(0)->text().startsWith("0001*"));
  EXPECT_EQ(list->list()->currentRow(), 0);
}

TEST_F(Windows, PauseButtonIsCheckedOnlyWhilePaused) {
  drop_on(list.get(), {"/tmp/a.mid", "/tmp/b.mid"});
  ASSERT_TRUE(wait_for([] { return player_state.load() == PS_PLAYING; }));
  click(IDM_PAUSE);
  EXPECT_TRUE(main->action(IDM_PAUSE)->isChecked());
  click(IDM_NEXT);
  EXPECT_FALSE(main->action(IDM_PAUSE)->isChecked());
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(played_lock);
    return played.size() == 2;
  }));
  EXPECT_EQ(played[1], "/tmp/b.mid");
}

TEST_F(Windows, ChoosingALineInTheListPlaysThatSong) {
  std::vector<std::string> names{"/tmp/x.mid", "/tmp/y.mid", "/tmp/z.mid"};
  std::vector<char*> argv;
  // The pointers lead into names, which must stay unchanged until add_songs returns.
  for (auto& n : names) argv.push_back(n.data());
  add_songs(3, argv.data(), false);
  list->refresh();
  // Enter goes to the list window when it is the active one (the main
  // window's own Enter plays the current song).
  list->show();
  list->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(list.get()));
  // Rows count from 0, so row 2 is z.mid.
  list->list()->setCurrentRow(2);
  QTest::keyClick(list.get(), Qt::Key_Return);
  ASSERT_TRUE(wait_for([] { return player_state.load() == PS_PLAYING; }));
  std::lock_guard<std::mutex> g(played_lock);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0], "/tmp/z.mid");
}

TEST_F(Windows, ConsoleShowsMessagesWhileValid) {
  console->append_from_any_thread("first line\n");
  console->valid = true;
  QCoreApplication::processEvents();
  EXPECT_EQ(console->edit()->toPlainText(), "first line\n");
  console->valid = false;
  console->append_from_any_thread("hidden\n");
  QCoreApplication::processEvents();
  EXPECT_EQ(console->edit()->toPlainText(), "first line\n");
}

int main(int argc, char** argv) {
  // The 0 keeps a platform already set in the environment. It has to come before QApplication,
  // which reads it.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // test listing runs without a display too
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
