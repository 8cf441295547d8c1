#include "gui/app.h"

#include <QAction>
#include <QMetaObject>

#include <thread>

#include "core/drivers.h"
#include "ctl/control_mode.h"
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
  debug_log_sink = [this](const char* text) { debug.append_from_any_thread(decode_output_text(text)); };
  console_sink = [this](const char* text) { console.append_from_any_thread(decode_output_text(text)); };
  refresh_list_window_hook = [this] { QMetaObject::invokeMethod(&list, [this] { list.refresh(); }); };
  shell_view.show_pause = [this](bool on) {
    QMetaObject::invokeMethod(&main_window, [this, on] { main_window.action(IDM_PAUSE)->setChecked(on); });
  };
  debug.valid = gui_settings.DebugWndFlag != 0;
  console.valid = gui_settings.ConsoleWndFlag != 0;
}

void GuiApp::start(int argc, char** argv) {
  main_window.show();
  // The core thread starts once every window exists.
  args_.assign(argv, argv + argc);
  std::thread core([this] { gui_core_thread((int)args_.size(), args_.data()); });
  core.detach();
}
