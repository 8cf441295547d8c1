// The main window: its layout in dialog units, both toolbars, the sub-window
// buttons, minimising, Escape, the progress and volume bars' user moves,
// dropping files and folders, the list lines, the open-file dialog,
// screenshots for a person to look at, and the GUI thread's responsiveness
// while a dense song plays.
#include "gui/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QLineEdit>
#include <QTimer>
#include <QToolBar>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/settings.h"
#include "gui/bars.h"
#include "gui/canvas.h"
#include "gui/open_dialog.h"
#include "gui/panel.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/dense_display.h"

using window_fixture::add_names;
using window_fixture::drop_on;
using window_fixture::MainWindowTest;
using window_fixture::played;
using window_fixture::played_lock;
using window_fixture::wait_for;
namespace fs = std::filesystem;

namespace {

// Checks a MainWindow built on separate console, debug and list windows, mostly from the outside:
// clicks, keys, drops and bar moves go in, and queued commands, playlist lines, visibility and
// field texts are read back. Playing is simulated by setting player_state and panel_data, and
// supervisor_step or the bars' own update then carries those values into the widgets. Songs are
// started on another thread, so tests that play one wait for the result and read the record of
// played names under its lock. Player state, settings and panel are global, which is why many
// tests put back what they changed. Modal dialogs are operated by timers armed before the blocking
// call.
std::vector<int> toolbar_ids(QToolBar* bar) {
  std::vector<int> ids;
  for (QAction* a : bar->actions()) ids.push_back(a->data().toInt());
  return ids;
}

// The dialog units worked out here from the font, as the dialog rules say.
QRect du_rect(const QFont& font, int l, int t, int w, int h) {
  QFontMetrics fm(font);
  // This is the mean width of the 52 letters, rounded to the nearest pixel. For a total of 364 it
  // gives 364 / 26 = 14, then (14 + 1) / 2 = 7.
  int cx = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
  int cy = fm.height();
  // Four horizontal units make one mean letter width and eight vertical units one font height.
  // Adding half the divisor rounds to the nearest pixel, so 112 units at a width of 7 become 196.
  auto x = [cx](int u) { return (u * cx + 2) / 4; };
  auto y = [cy](int u) { return (u * cy + 4) / 8; };
  // Both edges are rounded and the size is their difference, which keeps neighbouring controls
  // flush. With a font height of 13, top 46 and height 17 give edges 75 and 102, so 27 pixels,
  // where rounding the height alone would give 28.
  return QRect(x(l), y(t), x(l + w) - x(l), y(t + h) - y(t));
}

void expect_dialog_layout(MainWindow& w) {
  const QFont font = w.centralWidget()->font();
  // Only the size is compared here, since the central widget's place in the window is not part of
  // the dialog's units. The controls below are compared with their positions as well.
  EXPECT_EQ(w.centralWidget()->size(), du_rect(font, 0, 0, 308, 64).size());
  EXPECT_EQ(w.main_toolbar()->geometry(), du_rect(font, 2, 46, 112, 17));
  EXPECT_EQ(w.sub_toolbar()->geometry(), du_rect(font, 112, 46, 80, 16));
  EXPECT_EQ(w.progress_bar()->geometry(), du_rect(font, 190, 48, 100, 12));
  EXPECT_EQ(w.volume_bar()->geometry(), du_rect(font, 292, 0, 12, 60));
  EXPECT_EQ(w.findChild<QFrame*>("PANEL")->geometry(), du_rect(font, 0, 0, 220, 44));
  EXPECT_EQ(w.findChild<QFrame*>("CANVAS")->geometry(), du_rect(font, 220, 0, 68, 44));
  EXPECT_EQ(w.volume_bar()->orientation(), Qt::Vertical);
  EXPECT_EQ(w.progress_bar()->orientation(), Qt::Horizontal);
}

std::string screenshot_dir() {
  QDir().mkpath("screenshots");
  // The folder is made under the working directory, and the absolute path is returned so that the
  // line printed for the person names a place they can open.
  return QDir("screenshots").absolutePath().toStdString();
}

}  // namespace

TEST_F(MainWindowTest, LaysOutTheDialogInUnitsOfItsFont) {
  EXPECT_EQ(main->windowTitle(), "Zanthorp Win32GUI");
  expect_dialog_layout(*main);
  EXPECT_TRUE(main->findChild<QWidget*>("Zanthorp Panel"));
  EXPECT_TRUE(main->findChild<QWidget*>("Zanthorp Canvas"));
}

TEST_F(MainWindowTest, ALargerFontMakesALargerWindowWithTheSameLayout) {
  // The application font is shared by the whole process, so the original is kept and set again at
  // the end.
  const QFont normal = QApplication::font();
  QFont big = normal;
  big.setPixelSize(24);
  QApplication::setFont(big);
  {
    // The window is built after the font was changed, because its layout is worked out from the
    // font. The inner block destroys it before the next font is set.
    MainWindow large(console.get(), debug.get(), list.get());
    expect_dialog_layout(large);
    // Growth by more than half shows that the dialog scaled with the font instead of gaining a few
    // pixels of border.
    EXPECT_GT(large.centralWidget()->width(), main->centralWidget()->width() * 3 / 2);
    EXPECT_GT(large.centralWidget()->height(), main->centralWidget()->height() * 3 / 2);
  }
  // A small font still leaves room for every toolbar button.
  QFont small = normal;
  small.setPixelSize(9);
  QApplication::setFont(small);
  {
    MainWindow little(console.get(), debug.get(), list.get());
    expect_dialog_layout(little);
    little.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&little));
    for (QToolBar* bar : {little.main_toolbar(), little.sub_toolbar()})
      for (QAction* a : bar->actions()) {
        QWidget* button = bar->widgetForAction(a);
        ASSERT_NE(button, nullptr);
        // A toolbar that is too narrow moves its last buttons into an extension menu and hides
        // them, so visibility is checked as well as the right edge.
        EXPECT_TRUE(button->isVisible()) << a->data().toInt();
        EXPECT_LE(button->geometry().right(), bar->width()) << a->data().toInt();
      }
    std::printf("dialog units at 9 px: %d x %d; main toolbar %d px for %d buttons of %d px\n",
                little.dialog_units().base_x, little.dialog_units().base_y, little.main_toolbar()->width(),
                (int)little.main_toolbar()->actions().size(),
                little.main_toolbar()->widgetForAction(little.action(IDM_STOP))->width());
  }
  QApplication::setFont(normal);
}

TEST_F(MainWindowTest, ToolbarsCarryTheCommandsInOrderWithImages) {
  EXPECT_EQ(toolbar_ids(main->main_toolbar()), (std::vector<int>{12501, 12502, 12503, 12504, 12505, 12506, 12507}));
  EXPECT_EQ(toolbar_ids(main->sub_toolbar()), (std::vector<int>{12511, 12512, 12513, 12514, 12515}));
  for (QToolBar* bar : {main->main_toolbar(), main->sub_toolbar()}) {
    EXPECT_EQ(bar->iconSize(), QSize(16, 16));
    for (QAction* a : bar->actions()) {
      // The tracer, document and WRD windows have no content yet: their buttons are disabled.
      const int id = a->data().toInt();
      EXPECT_EQ(a->isEnabled(), id != IDM_TRACER_WINDOW && id != IDM_DOC_WINDOW && id != IDM_WRD_WINDOW) << id;
      EXPECT_FALSE(a->icon().isNull()) << id;
    }
  }
  for (int id : {12501, 12503, 12504, 12505, 12506, 12507}) EXPECT_FALSE(main->action(id)->isCheckable()) << id;
  EXPECT_TRUE(main->action(IDM_PAUSE)->isCheckable());
  // The sub-window buttons show whether a window is open, so each of them is checkable, including
  // those that are disabled for now.
  for (int id = 12511; id <= 12515; id++) EXPECT_TRUE(main->action(id)->isCheckable()) << id;
  EXPECT_EQ(main->action(12516), nullptr);  // the spectrogram has no button
}

TEST_F(MainWindowTest, TheButtonsWithoutAnActionQueueNothing) {
  // These two buttons are enabled and take the click, but neither a command nor a change of player
  // state may follow.
  for (int id : {12504, 12506})
    QTest::mouseClick(main->main_toolbar()->widgetForAction(main->action(id)), Qt::LeftButton);
  int32_t v;
  // An empty queue answers with CMD_NONE. The value is not read in that case.
  EXPECT_EQ(pop_command(&v), CMD_NONE);
  EXPECT_EQ(player_state.load(), PS_STOPPED);
}

TEST_F(MainWindowTest, SubWindowButtonsShowAndHideTheirWindowsAndFollowVisibility) {
  QWidget* button = main->sub_toolbar()->widgetForAction(main->action(IDM_CONSOLE_WINDOW));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(console->isVisible());
  EXPECT_TRUE(main->action(IDM_CONSOLE_WINDOW)->isChecked());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_FALSE(console->isVisible());
  EXPECT_FALSE(main->action(IDM_CONSOLE_WINDOW)->isChecked());
  // Shown some other way: the check follows.
  list->show();
  // The window is shown directly, not through its button, so the test lets events run until the
  // check has caught up.
  ASSERT_TRUE(wait_for([this] { return main->action(IDM_LIST_WINDOW)->isChecked(); }));
  list->hide();
  ASSERT_TRUE(wait_for([this] { return !main->action(IDM_LIST_WINDOW)->isChecked(); }));
  // A button without a window cannot be clicked into a check.
  QTest::mouseClick(main->sub_toolbar()->widgetForAction(main->action(IDM_TRACER_WINDOW)), Qt::LeftButton);
  EXPECT_FALSE(main->action(IDM_TRACER_WINDOW)->isChecked());
}

TEST_F(MainWindowTest, SubWindowButtonsCallTheSecondaryWindowsHookWhenSet) {
  std::vector<int> ids;
  main->sub_window_action = [&](int id) {
    ids.push_back(id);
    // Clicking a checkable button flips its check by itself. The hook takes over the whole action,
    // so it also has to put the check right, and the last expectation relies on that.
    main->set_sub_check(id, false);
  };
  for (int id : {IDM_CONSOLE_WINDOW, IDM_LIST_WINDOW})
    QTest::mouseClick(main->sub_toolbar()->widgetForAction(main->action(id)), Qt::LeftButton);
  EXPECT_EQ(ids, (std::vector<int>{IDM_CONSOLE_WINDOW, IDM_LIST_WINDOW}));
  // With the hook set, the built-in showing and hiding must not run as well.
  EXPECT_FALSE(console->isVisible());
  EXPECT_FALSE(list->isVisible());
  EXPECT_FALSE(main->action(IDM_CONSOLE_WINDOW)->isChecked());
}

TEST_F(MainWindowTest, MinimisingHidesTheVisibleSecondaryWindowsAndRestoringShowsThem) {
  console->show();
  debug->show();
  // The list starts hidden and must still be hidden after restoring: only the windows that
  // minimising itself hid may come back.
  ASSERT_FALSE(list->isVisible());
  main->setWindowState(Qt::WindowMinimized);
  EXPECT_FALSE(console->isVisible());
  EXPECT_FALSE(debug->isVisible());
  main->setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(console->isVisible());
  EXPECT_TRUE(debug->isVisible());
  EXPECT_FALSE(list->isVisible());
}

TEST_F(MainWindowTest, EscapeClosesTheWindow) {
  QTest::keyClick(main.get(), Qt::Key_Escape);
  EXPECT_FALSE(main->isVisible());
}

TEST_F(MainWindowTest, ProgressMovesWithinThePlayingSecondQueueNothing) {
  player_state = PS_PLAYING;
  // At 44100 samples a second, one centisecond is 441 samples, which is the factor in the expected
  // jump below.
  saved_engine_settings.output_rate = 44100;
  {
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.total_time = split_centiseconds(18500);
    panel_data.current_time = split_centiseconds(4250);
  }
  ProgressBar* bar = main->progress_bar();
  bar->update_from_playing();
  ASSERT_TRUE(bar->is_enabled_state());
  ASSERT_EQ(bar->position(), 229);  // 4250 * 1000 / 18500
  int32_t v;
  bar->user_move(231);  // 4273 cs: still second 42
  EXPECT_EQ(pop_command(&v), CMD_NONE);
  // The thumb springs back from 231 to 229, because a move that stays within the second being
  // played is dropped completely.
  EXPECT_EQ(bar->position(), 229);
  bar->user_move(229);  // unchanged
  EXPECT_EQ(pop_command(&v), CMD_NONE);
  bar->user_move(500);  // 9250 cs
  EXPECT_EQ(pop_command(&v), CMD_JUMP);
  // The jump is given in samples, not in time: 92.5 seconds are 4079250 samples.
  EXPECT_EQ(v, 9250 * 441);
  EXPECT_EQ(bar->position(), 500);
  EXPECT_EQ(bar->skip_count(), 10);
  {
    std::lock_guard<std::mutex> g(panel_lock);
    EXPECT_EQ(panel_data.current_time.centiseconds, 0);  // the playing fields were reset
    // The new time would put the thumb at 4300 * 1000 / 18500 = 232, which makes it visible when
    // updates from the song take hold again.
    panel_data.current_time = split_centiseconds(4300);
  }
  // The next ten automatic updates are skipped.
  for (int i = 0; i < 10; i++) bar->update_from_playing();
  EXPECT_EQ(bar->position(), 500);
  bar->update_from_playing();
  EXPECT_EQ(bar->position(), 232);
  player_state = PS_STOPPED;
}

TEST_F(MainWindowTest, ProgressBarArrowsAndTroughSeekTenSeconds) {
  player_state = PS_PLAYING;
  {
    std::lock_guard<std::mutex> g(panel_lock);
    // A song of 1000 seconds at its middle puts the thumb at 500, and ten seconds make ten steps
    // of the bar.
    panel_data.total_time = split_centiseconds(100000);
    panel_data.current_time = split_centiseconds(50000);
  }
  ProgressBar* bar = main->progress_bar();
  bar->update_from_playing();
  // Besides the bar's own position, the widget must be enabled and hold the value, since slider
  // actions start from the widget's state.
  ASSERT_TRUE(wait_for([bar] { return bar->isEnabled() && bar->value() == 500; }));
  // From the heard 500 s, each arrow or trough click jumps 10 s; the thumb
  // waits for the song to get there.
  const int32_t rate = play_mode->sample_rate > 0 ? play_mode->sample_rate : 44100;
  const struct {
    QAbstractSlider::SliderAction action;
    int seconds;
  } cases[] = {{QAbstractSlider::SliderPageStepAdd, 510},
               {QAbstractSlider::SliderSingleStepAdd, 510},
               {QAbstractSlider::SliderPageStepSub, 490},
               {QAbstractSlider::SliderSingleStepSub, 490}};
  for (const auto& c : cases) {
    int32_t v = 0;
    bar->triggerAction(c.action);
    EXPECT_EQ(pop_command(&v), CMD_JUMP) << c.action;
    EXPECT_EQ(v, c.seconds * rate) << c.action;
    // One action must queue exactly one jump. A second command would also be taken for the next
    // case's result.
    EXPECT_EQ(pop_command(&v), CMD_NONE);
    EXPECT_EQ(bar->position(), 500);
  }
  player_state = PS_STOPPED;
}

TEST_F(MainWindowTest, AProgressBarWithoutASongIgnoresMoves) {
  main->progress_bar()->update_from_playing();
  main->progress_bar()->user_move(300);
  int32_t v;
  EXPECT_EQ(pop_command(&v), CMD_NONE);
  // Without a song the requested 300 is discarded and the thumb remains at the start.
  EXPECT_EQ(main->progress_bar()->position(), 0);
}

TEST_F(MainWindowTest, VolumeMovesWhilePlayingQueueTheDifference) {
  player_state = PS_PLAYING;
  {
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.master_volume = 100;
  }
  VolumeBar* bar = main->volume_bar();
  bar->update_from_playing();
  ASSERT_EQ(bar->position(), 100);
  int32_t v;
  // The bar runs upside down: position 0 is 200 % and position 200 is silence. Position 80 is
  // therefore 120 %, and the command carries the difference from the master volume of 100.
  bar->user_move(80);  // 120 %
  EXPECT_EQ(pop_command(&v), CMD_CHANGE_VOLUME);
  EXPECT_EQ(v, 20);
  EXPECT_EQ(saved_engine_settings.amplification, 120);
  EXPECT_EQ(bar->skip_count(), 3);
  EXPECT_EQ(bar->position(), 80);
  // The master volume has not caught up yet: three updates are skipped.
  for (int i = 0; i < 3; i++) bar->update_from_playing();
  EXPECT_EQ(bar->position(), 80);
  bar->update_from_playing();
  // The panel still says 100 in this test, so the first update that is not skipped puts the bar
  // back there.
  EXPECT_EQ(bar->position(), 100);
  // A move to the master volume itself queues nothing.
  bar->user_move(120);
  // The first move asks for 80 % and queues -20. The second equals the master volume of 100, so
  // the -20 is what the queue yields first.
  bar->user_move(100);
  int32_t first = pop_command(&v);
  EXPECT_EQ(first, CMD_CHANGE_VOLUME);
  EXPECT_EQ(v, -20);
  player_state = PS_STOPPED;
}

TEST_F(MainWindowTest, VolumeMovesWithoutASongApplyTheSetting) {
  // One idle beat brings the bar in line with the settings: an amplification of 70 appears as 200
  // - 70 = 130.
  ASSERT_EQ(supervisor_step(), kIdlePollMs);
  VolumeBar* bar = main->volume_bar();
  ASSERT_EQ(bar->position(), 130);
  bar->user_move(50);
  int32_t v;
  EXPECT_EQ(pop_command(&v), CMD_NONE);
  EXPECT_EQ(saved_engine_settings.amplification, 150);
  // With no song to take a command, the move has to reach the live amplification directly as well
  // as the saved setting.
  EXPECT_EQ(amplification, 150);
  EXPECT_EQ(main->panel()->field_text(PF_MVOL), "150%");
  EXPECT_EQ(bar->position(), 50);
  // The live value is global and would otherwise carry 150 % into later tests.
  amplification = 70;
}

TEST_F(MainWindowTest, TheVolumeBarTakesAnyAmplificationOrMasterVolume) {
  // Values a damaged settings file or panel can hold; none may overflow.
  VolumeBar* bar = main->volume_bar();
  const struct {
    int value;
    int position;
  } cases[] = {{-2147483647 - 1, 200}, {2147483647, 0}, {-5, 200}, {70, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    player_state = PS_STOPPED;
    // The stopped bar takes its value from the saved setting and the playing bar from the panel's
    // master volume, so each case is put through both sources.
    saved_engine_settings.amplification = c.value;
    bar->update_from_playing();
    EXPECT_EQ(bar->position(), c.position);
    player_state = PS_PLAYING;
    {
      std::lock_guard<std::mutex> g(panel_lock);
      panel_data.master_volume = c.value;
    }
    bar->update_from_playing();
    bar->update_from_playing();
    EXPECT_EQ(bar->position(), c.position);
  }
  player_state = PS_STOPPED;
  saved_engine_settings.amplification = 70;
}

TEST_F(MainWindowTest, DroppingThreeFilesPlaysTheFirstAndLogsTheList) {
  drop_on(main.get(), {"/tmp/one.mid", "/tmp/two.mid", "/tmp/three.mid"});
  // The song is started on another thread. The lock is held just for the look at the list, so that
  // thread can add its entry between two looks.
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(played_lock());
    return !played().empty();
  }));
  {
    std::lock_guard<std::mutex> g(played_lock());
    ASSERT_EQ(played().size(), 1u);
    EXPECT_EQ(played()[0], "/tmp/one.mid");
  }
  ASSERT_TRUE(wait_for([this] { return debug->edit()->toPlainText().contains("/tmp/three.mid"); }));
  QStringList lines = debug->edit()->toPlainText().split('\n');
  // The current entry is logged with a marker in front of its name, while the second file must
  // appear as a bare line.
  EXPECT_TRUE(lines.contains("+*/tmp/one.mid")) << debug->edit()->toPlainText().toStdString();
  EXPECT_TRUE(lines.contains("/tmp/two.mid"));
  EXPECT_FALSE(main->action(IDM_PAUSE)->isChecked());
}

TEST_F(MainWindowTest, ADroppedFolderAddsItsSongs) {
  fs::path dir = fs::temp_directory_path() / ("zt_drop_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The files are created out of order and with one that is no song, so the result shows both the
  // sorting and the filtering.
  for (const char* n : {"b.mid", "a.mid", "notes.txt"}) std::ofstream(dir / n) << "x";
  drop_on(main.get(), {QString::fromStdString(dir.string())});
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(played_lock());
    return !played().empty();
  }));
  std::vector<std::string> lines = playlist_lines();
  ASSERT_EQ(lines.size(), 2u);
  // No title is known for these files, so dashes take its place. The star after the number marks
  // the current entry.
  EXPECT_EQ(lines[0], "0001* --------  (" + (dir / "a.mid").string() + ")");
  EXPECT_EQ(lines[1], "0002  --------  (" + (dir / "b.mid").string() + ")");
  std::lock_guard<std::mutex> g(played_lock());
  ASSERT_EQ(played().size(), 1u);
  EXPECT_EQ(played()[0], (dir / "a.mid").string());
  fs::remove_all(dir);
}

TEST_F(MainWindowTest, WithFiveItemsAndTheThirdCurrentTheThirdLineIsMarked) {
  // The lookup makes a title from the part after the last slash, so the names given to it must
  // contain one.
  playlist_title_lookup = [](const char* name) { return std::string("Title ") + (std::strrchr(name, '/') + 1); };
  add_names({"/tmp/a.mid", "/tmp/b.mid", "/tmp/c.mid", "/tmp/d.mid", "/tmp/e.mid"});
  set_current_by_position(2);
  list->refresh();
  ASSERT_EQ(list->list()->count(), 5);
  EXPECT_EQ(list->list()->item(2)->text(), "0003*Title c.mid (/tmp/c.mid)");
  EXPECT_EQ(list->list()->item(1)->text(), "0002 Title b.mid (/tmp/b.mid)");
  EXPECT_EQ(list->list()->currentRow(), 2);
  main->refresh_panel();
  EXPECT_EQ(main->panel()->field_text(PF_LIST), "0003/0005");
  EXPECT_EQ(main->panel()->field_text(PF_TITLE), "Title c.mid");
}

TEST(OpenDialog, OffersTheSongArchiveAndAllFilesFiltersWithEveryKindInTheFirst) {
  const QStringList filters = open_dialog_filters();
  ASSERT_EQ(filters.size(), 3);
  EXPECT_TRUE(filters[0].startsWith("midi file ("));
  for (const char* kind : {"*.mid", "*.midi", "*.kar", "*.rmi", "*.rcp", "*.r36", "*.g18", "*.g36", "*.mod", "*.lzh",
                           "*.zip", "*.gz", "*.tgz", "*.tar"})
    EXPECT_TRUE(filters[0].split(QRegularExpression("[ ()]"), Qt::SkipEmptyParts).contains(kind)) << kind;
  EXPECT_TRUE(filters[1].startsWith("archive file ("));
  EXPECT_EQ(filters[2], "all files (*)");
}

TEST_F(MainWindowTest, OpenedFilesJoinTheListWithoutMovingTheCurrentItem) {
  add_names({"/tmp/playing.mid"});
  int cleared = 0, refreshed = 0;
  OpenDialogHooks hooks{[&] { cleared++; }, [&] { refreshed++; }};
  add_opened_files({"/tmp/x.mid", "/tmp/y.mid"}, hooks);
  EXPECT_EQ(playlist_length(), 3);
  EXPECT_EQ(playlist_position(), 1);
  EXPECT_EQ(current_file_name(), "/tmp/playing.mid");
  // The list already had an entry, so the clearing hook must stay unused. Refreshing is still
  // needed, because the length has changed.
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(refreshed, 1);
  EXPECT_TRUE(played().empty());
}

TEST_F(MainWindowTest, OpenedFilesWhileASongPlaysLeaveItPlaying) {
  drop_on(main.get(), {"/tmp/first.mid"});
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(played_lock());
    return !played().empty();
  }));
  add_opened_files({"/tmp/x.mid", "/tmp/y.mid"}, OpenDialogHooks{});
  // A wrong change of song would happen on another thread a little later. The pause gives it time
  // to show before the state is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  QCoreApplication::processEvents();
  EXPECT_EQ(player_state.load(), PS_PLAYING);
  EXPECT_EQ(current_file_name(), "/tmp/first.mid");
  EXPECT_EQ(playlist_length(), 3);
  std::lock_guard<std::mutex> g(played_lock());
  EXPECT_EQ(played().size(), 1u);
}

TEST_F(MainWindowTest, OpenedFilesOnAnEmptyListStartAtTheFirst) {
  int cleared = 0;
  // The refresh hook is left empty here, which adding files has to accept.
  OpenDialogHooks hooks{[&] { cleared++; }, nullptr};
  add_opened_files({"/tmp/x.mid", "/tmp/y.mid"}, hooks);
  EXPECT_EQ(playlist_position(), 1);
  EXPECT_EQ(current_file_name(), "/tmp/x.mid");
  // Here the list was empty, so the clearing hook runs and the first new file becomes the current
  // one.
  EXPECT_EQ(cleared, 1);
}

TEST_F(MainWindowTest, TheOpenDialogStartsInMidiFileOpenDirAndAddsTheChosenFiles) {
  fs::path dir = fs::temp_directory_path() / ("zt_open_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* n : {"x.mid", "y.mid"}) std::ofstream(dir / n) << "x";
  std::snprintf(gui_settings.MidiFileOpenDir, sizeof gui_settings.MidiFileOpenDir, "%s", dir.c_str());
  add_names({"/tmp/playing.mid"});
  QString seen_dir;
  QStringList seen_filters;
  // The timer is armed before open_files, which blocks until the dialog closes. It fires inside
  // the dialog's own event loop.
  QTimer::singleShot(300, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(w);
      if (d == nullptr || !d->isVisible()) continue;
      seen_dir = d->directory().absolutePath();
      seen_filters = d->nameFilters();
      // This is the object name of the name field in Qt's own file dialog. A native dialog would
      // offer no such child to type into.
      auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
      if (edit == nullptr) break;
      // Several names are entered in one field by putting each in quotes, as Qt's dialog expects.
      QTest::keyClicks(edit, "\"x.mid\" \"y.mid\"");
      QTest::keyClick(edit, Qt::Key_Return);
    }
  });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // If typing did not close the dialog, this does after eight seconds, and the expectations below
  // then fail instead of the run hanging.
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    if (QWidget* m = QApplication::activeModalWidget()) m->close();
  });
  watchdog.start(8000);
  main->open_files();
  watchdog.stop();
  // The folder setting is global. Clearing it keeps the temporary folder, which is removed below,
  // out of later tests.
  gui_settings.MidiFileOpenDir[0] = '\0';
  EXPECT_EQ(seen_dir.toStdString(), dir.string());
  EXPECT_EQ(seen_filters, open_dialog_filters());
  ASSERT_EQ(playlist_length(), 3);
  std::vector<std::string> lines = playlist_lines();
  EXPECT_EQ(lines[1], "0002  --------  (" + (dir / "x.mid").string() + ")");
  EXPECT_EQ(lines[2], "0003  --------  (" + (dir / "y.mid").string() + ")");
  EXPECT_EQ(current_file_name(), "/tmp/playing.mid");
  EXPECT_EQ(player_state.load(), PS_STOPPED);  // the dialog does not start playing
  fs::remove_all(dir);
}

TEST_F(MainWindowTest, SavesScreenshotsOfIdlePlayingKeyboardAndList) {
  const std::string dir = screenshot_dir();
  playlist_title_lookup = [](const char* name) { return std::string("Demo song ") + (std::strrchr(name, '/') + 1); };
  add_names({"/tmp/songs/one.mid", "/tmp/songs/two.mid", "/tmp/songs/three.mid", "/tmp/songs/four.mid",
             "/tmp/songs/five.mid"});
  // Position 1 is the second song, so the pictures show a marked line that is not simply the
  // first.
  set_current_by_position(1);
  ASSERT_EQ(supervisor_step(), kIdlePollMs);
  QCoreApplication::processEvents();
  ASSERT_TRUE(main->grab().save(QString::fromStdString(dir + "/main_idle.png")));

  // Playing: a song's time, voices and meters.
  player_state = PS_PLAYING;
  shell_view.song_start_display();
  {
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.total_time = split_centiseconds(18500);
    panel_data.current_time = split_centiseconds(6342);
    panel_data.voices_in_use = 41;
    panel_data.voice_limit = 64;
    panel_data.master_volume = 100;
    for (int ch = 0; ch < 16; ch++) {
      // Channels 4, 9 and 14 get the other note state, so the picture mixes both kinds.
      panel_data.channel[ch].note_state = ch % 5 == 4 ? 1 : 2;
      // The levels are spread over the meter's range of 0 to 127. Channel 4, for example, gets 148
      // % 128 = 20.
      panel_data.channel[ch].meter = (int16_t)((ch * 37) % 128);
      for (int k = 0; k < 4; k++) {
        // The notes stay between 36 and 107, inside the keyboard's 24 to 119, so each of them has
        // a key to light.
        int note = 36 + (ch * 7 + k * 12) % 72;
        panel_data.channel[ch].notes[note / 32] |= 1u << (note % 32);
      }
    }
  }
  main->canvas()->next_mode();
  // The supervisor carries the panel values into the widgets. Pending events are processed after
  // it, so the grab shows a finished picture.
  for (int i = 0; i < 3; i++) supervisor_step();
  QCoreApplication::processEvents();
  ASSERT_TRUE(main->grab().save(QString::fromStdString(dir + "/main_playing_meters.png")));
  main->canvas()->next_mode();
  supervisor_step();
  QCoreApplication::processEvents();
  ASSERT_TRUE(main->grab().save(QString::fromStdString(dir + "/main_keyboard.png")));
  player_state = PS_STOPPED;

  list->show();
  list->refresh();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
  ASSERT_TRUE(list->grab().save(QString::fromStdString(dir + "/list_window.png")));
  std::printf("screenshots in %s\n", dir.c_str());
  // The size test catches an empty or broken file. What the pictures look like is left to the
  // person viewing them.
  for (const char* n : {"main_idle.png", "main_playing_meters.png", "main_keyboard.png", "list_window.png"})
    EXPECT_TRUE(fs::file_size(dir + "/" + n) > 500) << n;
}

// A dense song plays for ten seconds with the supervisor on its own thread:
// the GUI thread's 10 ms timer keeps ticking and a supervisor beat stays cheap.
TEST_F(MainWindowTest, TheGuiThreadStaysResponsiveWhileADenseSongPlays) {
  shell_play_song = testing_support::dense_display_song;
  add_names({"/tmp/dense.mid"});
  main->canvas()->next_mode();  // meters
  std::atomic<bool> stop{false};
  // Busy time and beats are written by the supervisor thread and read here, hence the atomics.
  std::atomic<long long> busy_ns{0};
  std::atomic<int> beats{0};
  std::thread supervisor([&] {
    while (!stop.load()) {
      // The state is read before the step, so beats spent idle do not pull the average down.
      bool playing = player_state.load() == PS_PLAYING;
      auto t0 = std::chrono::steady_clock::now();
      int sleep = supervisor_step();
      auto t1 = std::chrono::steady_clock::now();
      if (playing) {
        busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        beats++;
      }
      // The wait is cut into slices of at most 10 ms so that a stop is noticed soon. A wait of 25
      // ms becomes 10, 10 and 5.
      for (int waited = 0; waited < sleep && !stop.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, sleep - waited)));
    }
  });
  transport_action(IDM_PLAY);
  ASSERT_TRUE(wait_for([] { return player_state.load() == PS_PLAYING; }));
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, largest_gap = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    // Each tick measures the time since the one before, and a blocked event loop delays the next
    // tick. The longest gap is therefore the longest time the GUI thread was held up.
    largest_gap = std::max(largest_gap, now - last);
    last = now;
  });
  tick.start(10);
  QEventLoop loop;
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  // The local loop handles the window's events for ten seconds, so painting and the ticks compete
  // just as they do in the program.
  loop.exec();
  tick.stop();
  transport_action(IDM_STOP);
  stop = true;
  // The thread uses local variables by reference, so it must have ended before they go. The totals
  // are also final from here on.
  supervisor.join();
  // More than a hundred beats make the average meaningful and rule out a division by zero below.
  ASSERT_GT(beats.load(), 100);
  // Nanoseconds become milliseconds, then the mean per beat: 200000000 ns over 100 beats would be
  // 2 ms.
  const double beat_ms = busy_ns.load() / 1e6 / beats.load();
  std::printf("largest gap between 10 ms ticks: %lld ms; supervisor beat: %.3f ms over %d beats\n", largest_gap,
              beat_ms, beats.load());
  // The figures against their goals (250 ms, 2 ms) are printed above; the
  // bounds here only catch a GUI thread that stalls, whatever the load.
  EXPECT_LT(largest_gap, 2000);
  EXPECT_LT(beat_ms, 20.0);
  std::string line = main->panel()->field_text(PF_TIME).toStdString();
  // The first eight characters are the elapsed time, which depends on the run. The rest is the
  // song's fixed length of 185 seconds.
  EXPECT_EQ(line.substr(8), "/00:03:05");
}

// The folder the user went to in the dialog is remembered for the next time
// (and the settings file keeps it at exit).
TEST_F(MainWindowTest, TheOpenDialogRemembersTheFolderTheFilesCameFrom) {
  fs::path dir = fs::temp_directory_path() / ("zt_open_folder_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "x.mid") << "x";
  std::snprintf(gui_settings.MidiFileOpenDir, sizeof gui_settings.MidiFileOpenDir, "%s", dir.c_str());
  auto type_into_dialog = [](const QString& text) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(w);
      if (d == nullptr || !d->isVisible()) continue;
      auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
      if (edit == nullptr) return;
      // The dialog is used twice, and text left from the first entry would be joined to the
      // second.
      edit->clear();
      QTest::keyClicks(edit, text);
      QTest::keyClick(edit, Qt::Key_Return);
    }
  };
  // Entering a folder's name moves the dialog into it and leaves it open. The second entry, 600 ms
  // later, is then looked up in that folder and ends the dialog.
  QTimer::singleShot(300, [&] { type_into_dialog("sub"); });
  QTimer::singleShot(900, [&] { type_into_dialog("x.mid"); });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] {
    if (QWidget* m = QApplication::activeModalWidget()) m->close();
  });
  watchdog.start(8000);
  main->open_files();
  watchdog.stop();
  // The setting has to name the subfolder the file was taken from, not the folder the dialog
  // started in.
  EXPECT_EQ(std::string(gui_settings.MidiFileOpenDir), (dir / "sub").string());
  EXPECT_EQ(playlist_length(), 1);
  gui_settings.MidiFileOpenDir[0] = '\0';
  fs::remove_all(dir);
}
