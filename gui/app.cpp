#include "gui/app.h"

#include <QAction>
#include <QMetaObject>

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <thread>

#include "core/drivers.h"
#include "ctl/control_mode.h"
#include "gui/main_menu.h"
#include "gui/mpris.h"
#include "gui/shell/core_thread.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"
#include "output/output.h"
#include "wrd/wrd_tracers.h"
#include "core/memory.h"
#include "midi/event_collector.h"
#include "midi/smf_reader.h"
#include "midi/song_record.h"

#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <chrono>
#include <string>

namespace {

std::atomic<bool> fatal_seen{false};

// On the GUI thread: the message in a box, the song stopped and the drivers
// closed, then the event loop ends with the status (main leaves with it).
void end_after_fatal_error(int status) {
  const QString text = "Zanthorp stops after a fatal error; the console window shows why.";
  std::fprintf(stderr, "zanthgui: fatal error, exiting with status %d\n", status);
  for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
  QMessageBox box(QMessageBox::Critical, "Zanthorp: fatal error", text, QMessageBox::Ok);
  // The box goes by itself after a while, so an unattended player still ends.
  QTimer::singleShot(10000, &box, [&box] { box.accept(); });
  box.exec();
  QCoreApplication::exit(status);
}

[[noreturn]] void gui_fatal_exit(int status) {
  // No other song starts while the message is up.
  shell_stopping = true;
  if (!fatal_seen.exchange(true)) {
    if (QCoreApplication::instance() != nullptr &&
        QThread::currentThread() != QCoreApplication::instance()->thread()) {
      // A core or song thread: the GUI thread ends the program while this
      // thread waits here (it must not run on with the failure, nor end the
      // process under the windows' feet).
      QMetaObject::invokeMethod(QCoreApplication::instance(), [status] { end_after_fatal_error(status); },
                                Qt::QueuedConnection);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The GUI thread itself: there is no loop to return to.
    std::fprintf(stderr, "zanthgui: fatal error, exiting with status %d\n", status);
    std::fflush(nullptr);
    _exit(status);
  }
  // A second fatal error while the first is being handled.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

void install_fatal_exit() {
  fatal_exit_hook = [](int status) { gui_fatal_exit(status); };
}

// The PLAYER section is read before any window exists.
bool GuiApp::read_player_section() {
  init_settings_paths();
  default_gui_settings(&gui_settings);
  GuiSettings g;
  fill_gui_settings(&g);
  load_gui_section(&g);
  apply_gui_settings(&g);
  settings_round_trip = settings_file_round_trip;

  add_control_mode(&gui_control_mode);
  ctl = &gui_control_mode;
  play_mode = play_mode_list[0];
  wrdt = find_wrd_tracer('-');
  return true;
}

GuiApp::GuiApp() {
  // ZANTHGUI_LOG_STDERR=1 copies console and debug text to standard error,
  // for running the windowed player from a shell or a script.
  static const bool log_stderr = std::getenv("ZANTHGUI_LOG_STDERR") != nullptr;
  debug_log_sink = [this](const char* text) {
    if (log_stderr) std::fputs(text, stderr);
    debug.append_from_any_thread(decode_output_text(text));
  };
  // A message and its line end are two appends, so a message cut at the
  // append limit still ends its line.
  console_sink = [this](const char* text) {
    if (log_stderr) std::fputs(text, stderr);
    QString t = decode_output_text(text);
    bool line_end = t.endsWith('\n');
    if (line_end) t.chop(1);
    console.append_from_any_thread(t);
    if (line_end) console.append_from_any_thread("\n");
  };
  // The list and the panel show each song's title; lyrics and other song
  // texts reach the console as they are heard.
  playlist_title_lookup = [](const char* name) {
    const char* title = get_song_title(engine_song, name);
    return std::string(title != nullptr ? title : "");
  };
  song_text_lookup = [](int index) { return event_text(engine_song.collector, index); };
  install_fatal_exit();
  if (log_stderr)
    list.line_shown = [](const QString& line) { std::fprintf(stderr, "list: %s\n", line.toLocal8Bit().constData()); };
  refresh_list_window_hook = [this] { QMetaObject::invokeMethod(&list, [this] { list.refresh(); }); };
  // The supervisor draws the panel, canvas and bars through these.
  main_window.install_view_hooks(shell_view);
  // The windows took their output switches from the PLAYER section.
  // The sub-window buttons and the Window menu go through the show limit.
  main_window.register_sub_window(IDM_SUB_TRACER, &windows.tracer);
  main_window.register_sub_window(IDM_SUB_DOCUMENT, &windows.document);
  main_window.register_sub_window(IDM_SUB_WRD, &windows.wrd);
  main_window.sub_window_action = [this](int id) { windows.sub_command(id); };
  windows.set_sub_check = [this](int id, bool checked) { main_window.set_sub_check(id, checked); };
  windows.watch_main_window(&main_window);
  MainMenuHooks menu;
  menu.open_file = [this] { main_window.open_files(); };
  menu.quit = [this] { main_window.close(); };
  menu.play_actions = main_window.play_menu_actions();
  main_window.about_to_quit = [this] {
    // Remembered for the next start: where the window was, the volume and
    // the open dialog's folder (kept in the settings as they change).
    gui_settings.MainWndX = main_window.pos().x();
    gui_settings.MainWndY = main_window.pos().y();
    save_settings_at_exit();
  };
  build_main_menu(main_window.menuBar(), &main_window, &windows, menu);
}

void GuiApp::start(int argc, char** argv) {
  if (gui_settings.MainWndX != kNoWindowPosition && gui_settings.MainWndY != kNoWindowPosition)
    main_window.move(gui_settings.MainWndX, gui_settings.MainWndY);
  main_window.show();
  // Media keys and desktops reach the player over the session bus, when there is one.
  start_mpris(&main_window);
  // For the start-up benchmark: say when the window is up, then leave.
  if (std::getenv("ZANTHGUI_REPORT_SHOWN") != nullptr)
    QTimer::singleShot(0, &main_window, [] {
      std::fprintf(stderr, "zanthgui: main window shown\n");
      QApplication::quit();
    });
  // For the fatal-error test: the first song fails as an allocation the
  // guarded allocator refuses would.
  if (std::getenv("ZANTHGUI_TEST_FATAL_ERROR") != nullptr)
    shell_play_song = [](const char*) {
      std::free(guarded_malloc(kGuardedMallocLimit + 1));
      return -1;
    };
  // The core thread starts once every window exists.
  args_.assign(argv, argv + argc);
  std::thread core([this] { gui_core_thread((int)args_.size(), args_.data()); });
  core.detach();
}
