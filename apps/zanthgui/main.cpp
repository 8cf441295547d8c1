// zanthgui: the windowed player.
#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "core/drivers.h"
#include "ctl/control_mode.h"
#include "gui/shell/core_thread.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"
#include "gui/main_window.h"
#include "gui/secondary_windows.h"
#include "output/output.h"
#include "wrd/wrd_tracers.h"

int main(int argc, char** argv) {
  // The core sees the arguments as given, before Qt takes its own out.
  static std::vector<char*> core_args(argv, argv + argc);
  QApplication app(argc, argv);

  // The PLAYER section is read before any window exists.
  init_settings_paths();
  default_gui_settings(&gui_settings);
  {
    GuiSettings g;
    fill_gui_settings(&g);
    load_gui_section(&g);
    apply_gui_settings(&g);
  }
  settings_round_trip = settings_file_round_trip;

  add_control_mode(&gui_control_mode);
  ctl = &gui_control_mode;
  play_mode = play_mode_list[0];
  wrdt = find_wrd_tracer('-');

  TextWindow debug("Debug");
  TextWindow console("Console");
  ListWindow list;
  MainWindow main_window(&console, &debug, &list);
  debug_log_sink = [&debug](const char* text) { debug.append_from_any_thread(decode_output_text(text)); };
  console_sink = [&console](const char* text) { console.append_from_any_thread(decode_output_text(text)); };
  refresh_list_window_hook = [&list] { QMetaObject::invokeMethod(&list, [&list] { list.refresh(); }); };
  shell_view.show_pause = [&main_window](bool on) {
    QMetaObject::invokeMethod(&main_window, [&main_window, on] { main_window.action(IDM_PAUSE)->setChecked(on); });
  };
  debug.valid = gui_settings.DebugWndFlag != 0;
  console.valid = gui_settings.ConsoleWndFlag != 0;
  main_window.show();

  // The core thread starts once every window exists.
  std::thread core([] { gui_core_thread((int)core_args.size(), core_args.data()); });
  core.detach();

  int rc = app.exec();
  std::fflush(nullptr);
  _exit(rc);  // song and core threads end with the process
}
