// zanthgui: the windowed player.
#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/memory.h"
#include "gui/app.h"
#include "gui/secondary_windows.h"
#include "gui/shell/ini_settings.h"
#include "gui/single_instance.h"

int main(int argc, char** argv) {
  // Out of memory in any thread ends like the guarded allocator.
  install_memory_guards();
  // Qt takes its own options (-style, -stylesheet, -platform, ...) out of the
  // arguments here; the core sees only what is left, so they never become songs.
  QApplication app(argc, argv);
  // Songs handed to an already running player (a double click in the file
  // manager) join its playlist instead of starting a second player.
  init_settings_paths();
  SingleInstance instance(QString::fromStdString(settings_file_path));
  const bool alone = std::getenv("ZANTHGUI_NEW_INSTANCE") != nullptr;
  if (!alone && instance.hand_over(song_arguments(argc, argv))) {
    std::fflush(nullptr);
    _exit(0);
  }
  GuiApp gui;
  if (!alone) {
    instance.listen();
    QObject::connect(&instance, &SingleInstance::songs_received, &gui.main_window, [&gui](const QStringList& songs) {
      if (!songs.isEmpty()) drop_files(songs);
      gui.main_window.raise();
      gui.main_window.activateWindow();
    });
  }
  gui.start(argc, argv);
  int rc = app.exec();
  std::fflush(nullptr);
  _exit(rc);  // the core thread ends with the process
}
