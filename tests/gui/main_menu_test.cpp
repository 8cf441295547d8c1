// The main window's menu as the program assembles it: every item with its
// text, the Window menu's effects, the two Help boxes, the open-file dialog,
// and the two ways to end the program (eXit and Escape).
#include "gui/main_menu.h"
#include "gui/main_window.h"
#include "gui/shell/player_shell.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "player/options.h"
#include "ctl/control_mode.h"
#include "gui/app.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"

namespace {

// Builds the complete GuiApp for each test, with a settings folder of its own, and drives it as a
// user would: by triggering menu actions found by their command id, or by clicks and keys. Results
// are read from window visibility, button checks and texts. Modal boxes block the call that opens
// them, so a polling timer has to be started first to inspect and dismiss them from inside their
// own event loop. The tests that end the program run the real event loop with a watchdog, which
// turns a hang into exit code 1. Shell state and hooks are global, so set-up and tear-down reset
// them around the application's life.
class MainMenu : public testing::Test {
 protected:
  void SetUp() override {
    // The program reads and writes its settings in the user's folder.
    config_dir = testing::TempDir() + "/zt_menu_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(config_dir);
    // The variable must be set before GuiApp is constructed, or the settings would be looked up in
    // the real user's folder.
    setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
    reset_shell_for_tests();
    playlist_clear_for_tests();
    gui = std::make_unique<GuiApp>();
    bar = gui->main_window.menuBar();
  }
  void TearDown() override {
    // The application goes first, while the hooks and the settings folder it works with still
    // exist. The hooks are cleared next, and the folder is removed last.
    gui.reset();
    debug_log_sink = nullptr;
    console_sink = nullptr;
    refresh_list_window_hook = nullptr;
    shell_view = ShellView{};
    std::filesystem::remove_all(config_dir);
  }
  QAction* item(int id) {
    QAction* a = menu_action(bar, id);
    // A fatal assertion cannot be used in a function that returns a value, so an unknown id is
    // recorded as a failure and null is handed back.
    EXPECT_NE(a, nullptr) << id;
    return a;
  }
  // Runs the event loop until the program quits (0) or the watchdog fires (1).
  int run_until_quit(const std::function<void()>& action) {
    // The zero timer runs the action once exec has started. Quitting before the loop runs would
    // have no effect, and the loop would then wait for the watchdog.
    QTimer::singleShot(0, action);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
      // An open modal widget runs a nested event loop. It is closed first so that this loop can
      // unwind and the exit code reach the outer exec.
      if (QWidget* m = QApplication::activeModalWidget()) m->close();
      QApplication::exit(1);
    });
    watchdog.start(5000);
    return QApplication::exec();
  }
  std::string config_dir;
  std::unique_ptr<GuiApp> gui;
  QMenuBar* bar = nullptr;
};

// Closes the first top-level widget of type T once it appears, after letting
// inspect look at it.
template <class T>
void close_when_shown(const std::function<void(T*)>& inspect, bool* seen) {
  // The timer lives on the heap because this function returns before the dialog opens. It stops
  // and deletes itself after the first match.
  auto* poll = new QTimer;
  // The inspect function is captured by copy, as the caller's argument may be a temporary. The
  // seen flag is a pointer into the caller, which has to stay alive while the timer polls.
  QObject::connect(poll, &QTimer::timeout, [poll, inspect, seen] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) {
        *seen = true;
        inspect(t);
        // Rejecting ends the dialog as cancelled, so the blocked call that opened it returns
        // without a choice having been made.
        t->reject();
        poll->stop();
        poll->deleteLater();
        return;
      }
    }
  });
  poll->start(20);
}

}  // namespace

TEST_F(MainMenu, EveryItemIsPresentWithItsTextInOrder) {
  struct Menu {
    const char* title;
    std::vector<std::pair<int, const char*>> items;
  } menus[] = {
      {"File(&F)",
       {{1198, "open File(&F)"},
        {1199, "open Directory(&D)"},
        {1200, "load Playlist(&P)"},
        {1201, "Save Playlist as(&S)"},
        {1202, "eXit(&X)"}}},
      {"Play(&P)",
       {{IDM_PLAY, "Play"},
        {IDM_PAUSE, "Pause"},
        {IDM_STOP, "Stop"},
        {IDM_PREV, "Prev"},
        {IDM_NEXT, "Next"},
        {IDM_REWIND, "Rewind 10 s"},
        {IDM_FORWARD, "Forward 10 s"},
        {IDM_VOLUME_UP, "Volume up"},
        {IDM_VOLUME_DOWN, "Volume down"}}},
      {"Config(&C)",
       {{201, "ConfigA(&A)"},
        {202, "ConfigB(&B)"},
        {203, "ConfigC(&C)"},
        {204, "ConfigD(&D)"},
        {1203, "Load ini file(&L)"},
        {1204, "Save ini file(&S)"}}},
      {"Window(&W)",
       {{1205, "play List(&L)"},
        {1206, "Tracer(&T)"},
        {1207, "Document(&D)"},
        {1208, "Wrd tracer(&W)"},
        {1209, "sound Spectogram(&S)"},
        {1210, "Console(&C)"},
        {1211, "deBug(&B)"}}},
      {"Help(&H)", {{1212, "Topic(&T)"}, {1213, "Help(&H)"}, {1044, "Zanthorp(&T)"}, {1214, "Version(&V)"}}},
  };
  // Top-level entries count only if they open a menu. The size is asserted before the index loop,
  // which would otherwise run past the end of a shorter list.
  std::vector<QMenu*> tops;
  for (QAction* a : bar->actions())
    if (a->menu()) tops.push_back(a->menu());
  ASSERT_EQ(tops.size(), std::size(menus));
  for (size_t m = 0; m < std::size(menus); m++) {
    EXPECT_EQ(tops[m]->title().toStdString(), menus[m].title);
    std::vector<std::pair<int, std::string>> got;
    // Separators carry no command and are skipped. For the rest, the action's data holds the id
    // that the program dispatches on.
    for (QAction* a : tops[m]->actions())
      if (!a->isSeparator()) got.emplace_back(a->data().toInt(), a->text().toStdString());
    ASSERT_EQ(got.size(), menus[m].items.size()) << menus[m].title;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, menus[m].items[i].first);
      EXPECT_EQ(got[i].second, menus[m].items[i].second);
    }
  }
}

TEST_F(MainMenu, WindowItemsToggleTheirWindowsAndTheButtonsFollow) {
  gui->main_window.show();
  struct Case {
    int item;
    QWidget* window;
    int button;  // 0: no button
  } cases[] = {
      {IDM_WND_LIST, &gui->list, IDM_SUB_LIST},
      {IDM_WND_CONSOLE, &gui->console, IDM_SUB_CONSOLE},
      {IDM_WND_DEBUG, &gui->debug, 0},
  };
  for (const Case& c : cases) {
    // The same item is triggered twice: the first time must show the window and check its button,
    // the second must undo both.
    item(c.item)->trigger();
    EXPECT_TRUE(c.window->isVisible()) << c.item;
    if (c.button) {
      EXPECT_TRUE(gui->main_window.action(c.button)->isChecked()) << c.item;
    }
    item(c.item)->trigger();
    EXPECT_FALSE(c.window->isVisible()) << c.item;
    if (c.button) {
      EXPECT_FALSE(gui->main_window.action(c.button)->isChecked()) << c.item;
    }
  }
  // The windows with no content yet: their items and buttons are disabled.
  for (auto [menu, button] : {std::pair{IDM_WND_TRACER, IDM_SUB_TRACER}, {IDM_WND_DOCUMENT, IDM_SUB_DOCUMENT},
                              {IDM_WND_WRD, IDM_SUB_WRD}}) {
    EXPECT_FALSE(item(menu)->isEnabled()) << menu;
    EXPECT_FALSE(gui->main_window.action(button)->isEnabled()) << menu;
  }
  EXPECT_FALSE(item(IDM_WND_SPECTROGRAM)->isEnabled());
}

TEST_F(MainMenu, TheSubToolbarGoesThroughTheShowLimit) {
  // With room for one sub-window, opening the list must hide the console, and the console's button
  // must lose its check although it was not clicked itself.
  gui_settings.SubWindowMax = 1;
  gui->main_window.show();
  QTest::mouseClick(gui->main_window.sub_toolbar()->widgetForAction(gui->main_window.action(IDM_SUB_CONSOLE)),
                    Qt::LeftButton);
  ASSERT_TRUE(gui->console.isVisible());
  QTest::mouseClick(gui->main_window.sub_toolbar()->widgetForAction(gui->main_window.action(IDM_SUB_LIST)),
                    Qt::LeftButton);
  EXPECT_TRUE(gui->list.isVisible());
  EXPECT_FALSE(gui->console.isVisible());
  QCoreApplication::processEvents();
  EXPECT_TRUE(gui->main_window.action(IDM_SUB_LIST)->isChecked());
  EXPECT_FALSE(gui->main_window.action(IDM_SUB_CONSOLE)->isChecked());
}

TEST_F(MainMenu, HelpBoxesShowTheVersionLicenceAndBuild) {
  struct Case {
    int id;
    const char* caption;
    std::vector<const char*> contains;
  } cases[] = {
      {IDM_HELP_ABOUT, "Zanthorp", {kProgramVersion, "Zanthorp", "warranty", "licence"}},
      {IDM_HELP_VERSION, "Version", {kProgramVersion, "History", "Build"}},
  };
  for (const Case& c : cases) {
    bool seen = false;
    QString caption, text;
    // The poll is set up before the trigger, since the trigger does not return while the box is
    // open.
    close_when_shown<QMessageBox>(
        [&caption, &text](QMessageBox* box) {
          caption = box->windowTitle();
          text = box->text();
        },
        &seen);
    item(c.id)->trigger();  // modal: returns once the box is closed
    // If no box was seen, the caption and text would still be empty, so the test stops here
    // instead of comparing them.
    ASSERT_TRUE(seen) << c.id;
    EXPECT_EQ(caption.toStdString(), c.caption);
    for (const char* part : c.contains) EXPECT_TRUE(text.contains(part)) << c.id << " " << part;
  }
}

TEST_F(MainMenu, OpenFileShowsTheFileDialog) {
  bool seen = false;
  QStringList filters;
  close_when_shown<QFileDialog>([&filters](QFileDialog* d) { filters = d->nameFilters(); }, &seen);
  item(IDM_OPEN_FILE)->trigger();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(filters.isEmpty());
  EXPECT_EQ(playlist_length(), 0);  // cancelled: nothing added
}

TEST_F(MainMenu, ExitEndsTheProgram) {
  gui->main_window.show();
  // Code 0 means that the item itself ended the loop. A program that keeps running would come back
  // with the watchdog's 1.
  EXPECT_EQ(run_until_quit([this] { item(IDM_EXIT)->trigger(); }), 0);
  EXPECT_FALSE(gui->main_window.isVisible());
}

TEST_F(MainMenu, EscapeEndsTheProgram) {
  gui->main_window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui->main_window));
  EXPECT_EQ(run_until_quit([this] { QTest::keyClick(&gui->main_window, Qt::Key_Escape); }), 0);
  EXPECT_FALSE(gui->main_window.isVisible());
}

TEST_F(MainMenu, ItemsWithoutEffectDoNothing) {
  // Triggering a disabled action, such as the spectrogram item, emits nothing in Qt. The enabled
  // ones are run and must open no window.
  for (int id : {IDM_OPEN_DIRECTORY, IDM_LOAD_PLAYLIST, IDM_SAVE_PLAYLIST, IDM_CONFIG_A, IDM_CONFIG_B, IDM_CONFIG_C,
                 IDM_CONFIG_D, IDM_LOAD_INI, IDM_SAVE_INI, IDM_WND_SPECTROGRAM, IDM_HELP_TOPIC, IDM_HELP_HELP})
    item(id)->trigger();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != &gui->main_window) {
      EXPECT_FALSE(w->isVisible()) << w->windowTitle().toStdString();
    }
}

TEST_F(MainMenu, AMessageCutAtTheAppendLimitStillEndsItsLine) {
  // The program's console takes a message and its line end as two appends.
  const std::string long_text(1500, 'm');
  // The 1500 characters are cut to 1022. Because the line end is appended separately, the cut
  // cannot swallow it, and "next" starts on a line of its own.
  gui_control_mode.message(&gui_control_mode, CMSG_ERROR, VERB_NORMAL, "%s", long_text.c_str());
  gui_control_mode.message(&gui_control_mode, CMSG_ERROR, VERB_NORMAL, "next");
  QCoreApplication::processEvents();
  QStringList lines = gui->console.edit()->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 4);  // greeting, the long message, "next", and the empty rest
  EXPECT_EQ(lines[1], QString(1022, 'm'));
  EXPECT_EQ(lines[2], "next");
}
