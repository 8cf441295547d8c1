#include "gui/app.h"

#include <QAction>
#include <QMetaObject>

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/drivers.h"
#include "ctl/control_mode.h"
#include "gui/main_menu.h"
#include "gui/shell/core_thread.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"
#include "output/output.h"
#include "wrd/wrd_tracers.h"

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
  build_main_menu(main_window.menuBar(), &main_window, &windows, menu);
}

void GuiApp::start(int argc, char** argv) {
  main_window.show();
  // For the start-up benchmark: say when the window is up, then leave.
  if (std::getenv("ZANTHGUI_REPORT_SHOWN") != nullptr)
    QTimer::singleShot(0, &main_window, [] {
      std::fprintf(stderr, "zanthgui: main window shown\n");
      QApplication::quit();
    });
  // The core thread starts once every window exists.
  args_.assign(argv, argv + argc);
  std::thread core([this] { gui_core_thread((int)args_.size(), args_.data()); });
  core.detach();
}
