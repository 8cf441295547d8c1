// zanthgui: the windowed player.
#include <QApplication>

#include <unistd.h>

#include <cstdio>

#include "gui/app.h"

int main(int argc, char** argv) {
  // Qt takes its own options (-style, -stylesheet, -platform, ...) out of the
  // arguments here; the core sees only what is left, so they never become songs.
  QApplication app(argc, argv);
  GuiApp gui;
  gui.start(argc, argv);
  int rc = app.exec();
  std::fflush(nullptr);
  _exit(rc);  // the core thread ends with the process
}
