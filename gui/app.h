// The windowed program put together: settings, driver selection, windows and
// the sinks between the shell and the windows, then the core thread. The
// program's main and the end-to-end tests both build exactly this.
// thread: the GUI thread.
#pragma once

#include <vector>

#include "gui/main_window.h"
#include "gui/secondary_windows.h"

// fatal_exit in the windowed player: the GUI thread shows the message and
// ends the program with the status; the failing thread waits.
void install_fatal_exit();

class GuiApp {
 public:
  // Reads the PLAYER section, selects the drivers and creates every window.
  GuiApp();
  // Shows the main window and starts the core thread with the arguments.
  void start(int argc, char** argv);

  // Runs before the windows below are made: members start in this order.
  static bool read_player_section();
  bool settings_ready = read_player_section();

  SecondaryWindows windows;
  DebugWindow& debug = windows.debug;
  ConsoleWindow& console = windows.console;
  ListWindow& list = windows.list;
  MainWindow main_window{&console, &debug, &list};

 private:
  std::vector<char*> args_;
};
