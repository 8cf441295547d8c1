// zanthgui: the windowed player.
#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/memory.h"
#include "gui/app.h"

int main(int argc, char** argv) {
  // Out of memory in any thread ends like the guarded allocator.
  install_memory_guards();
  // The core sees the arguments as given, before Qt takes its own out.
  std::vector<char*> core_args(argv, argv + argc);
  QApplication app(argc, argv);
  GuiApp gui;
  gui.start((int)core_args.size(), core_args.data());
  int rc = app.exec();
  std::fflush(nullptr);
  _exit(rc);  // the core thread ends with the process
}
