/*
 * Builds the main window's menu bar and finds its items again by command identifier. item makes
 * each new entry, stores the identifier in the action's data and either connects an effect or
 * greys the entry out. The Play entries are ready-made actions taken from the hooks. Empty hooks
 * are replaced by standard behaviour, and menu_action later searches the finished menus.
 */
#include "gui/main_menu.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QtGlobal>

#include "player/options.h"
#include "gui/open_dialog.h"
#include "gui/secondary_windows.h"

namespace {

// The effect is copied into the connection, so the caller's may be a temporary. The menu is the
// context object, which ends the connection when it is destroyed. An ampersand in text marks the
// keyboard mnemonic.
QAction* item(QMenu* menu, const char* text, int id, const std::function<void()>& effect) {
  QAction* a = menu->addAction(text);
  a->setData(id);
  // An item with nothing behind it yet is shown disabled, never silent.
  if (effect)
    QObject::connect(a, &QAction::triggered, menu, [effect] { effect(); });
  else
    a->setEnabled(false);
  return a;
}

}  // namespace

QString about_box_text() {
  return QString(
             "Zanthorp version %1\n"
             "A MIDI player that makes its sound itself.\n"
             "\n"
             "Written by the Zanthorp developers.\n"
             "This program is distributed in the hope that it will be useful, "
             "but comes with no warranty of any kind, not even the implied "
             "warranty of merchantability or fitness for a particular purpose. "
             "You may copy and share it under the terms of the licence that "
             "comes with it.")
      .arg(kProgramVersion);
}

// The three values go in with a single arg call, so a percent sign inside a version string is not
// taken for another placeholder.
QString version_box_text() {
  return QString(
             "Zanthorp version %1\n"
             "\n"
             "History:\n"
             "  0.1.0  the windowed player: playlist, panel, console and debug windows, settings file\n"
             "\n"
             "Build: Zanthorp Win32GUI on Qt %2, compiler %3")
      .arg(kProgramVersion, QT_VERSION_STR, __VERSION__);
}

void build_main_menu(QMenuBar* bar, QWidget* parent, SecondaryWindows* windows, const MainMenuHooks& hooks) {
  // The hooks are copied into local functions and from there into the effects, because the menu
  // lives on after hooks may be gone.
  auto quit = hooks.quit ? hooks.quit : [] { QApplication::quit(); };
  auto box = hooks.message_box ? hooks.message_box : [parent](const QString& caption, const QString& text) {
    QMessageBox::information(parent, caption, text);
  };
  auto open = hooks.open_file ? hooks.open_file : [] { open_song_files_dialog(nullptr, OpenDialogHooks{}); };
  // An empty function, which makes item disable the entry.
  const std::function<void()> none;

  QMenu* file = bar->addMenu("File(&F)");
  item(file, "open File(&F)", IDM_OPEN_FILE, open);
  item(file, "open Directory(&D)", IDM_OPEN_DIRECTORY, none);
  item(file, "load Playlist(&P)", IDM_LOAD_PLAYLIST, none);
  item(file, "Save Playlist as(&S)", IDM_SAVE_PLAYLIST, none);
  file->addSeparator();
  item(file, "eXit(&X)", IDM_EXIT, quit);

  // The transport, with the keys that work anywhere in the main window.
  QMenu* play = bar->addMenu("Play(&P)");
  for (QAction* a : hooks.play_actions) {
    // The separator depends on the identifier in the action's data, so the first volume action
    // must carry IDM_VOLUME_UP_ITEM.
    if (a->data().toInt() == IDM_VOLUME_UP_ITEM) play->addSeparator();
    // Adding an existing action does not pass ownership to the menu; its keys and state stay
    // shared with the main window.
    play->addAction(a);
  }

  QMenu* config = bar->addMenu("Config(&C)");
  item(config, "ConfigA(&A)", IDM_CONFIG_A, none);
  item(config, "ConfigB(&B)", IDM_CONFIG_B, none);
  item(config, "ConfigC(&C)", IDM_CONFIG_C, none);
  item(config, "ConfigD(&D)", IDM_CONFIG_D, none);
  config->addSeparator();
  item(config, "Load ini file(&L)", IDM_LOAD_INI, none);
  item(config, "Save ini file(&S)", IDM_SAVE_INI, none);

  QMenu* window = bar->addMenu("Window(&W)");
  // Returns an effect holding the pointer and the identifier by value, so windows must outlive the
  // menu. The identifier passed on is the sub-window command, not the menu item's own.
  auto sub = [windows](int id) { return [windows, id] { windows->sub_command(id); }; };
  item(window, "play List(&L)", IDM_WND_LIST, sub(IDM_SUB_LIST));
  // The tracer, document, WRD and spectrogram windows have no content yet.
  item(window, "Tracer(&T)", IDM_WND_TRACER, none);
  item(window, "Document(&D)", IDM_WND_DOCUMENT, none);
  item(window, "Wrd tracer(&W)", IDM_WND_WRD, none);
  item(window, "sound Spectogram(&S)", IDM_WND_SPECTROGRAM, none);
  item(window, "Console(&C)", IDM_WND_CONSOLE, sub(IDM_SUB_CONSOLE));
  item(window, "deBug(&B)", IDM_WND_DEBUG, [windows] { windows->toggle_debug(); });

  QMenu* help = bar->addMenu("Help(&H)");
  item(help, "Topic(&T)", IDM_HELP_TOPIC, none);
  item(help, "Help(&H)", IDM_HELP_HELP, none);
  help->addSeparator();
  // The text is built when the item is chosen, not when the menu is made.
  item(help, "Zanthorp(&T)", IDM_HELP_ABOUT, [box] { box("Zanthorp", about_box_text()); });
  item(help, "Version(&V)", IDM_HELP_VERSION, [box] { box("Version", version_box_text()); });
}

// Looks one level deep and returns the first match, disabled items included. Separators are passed
// over because their missing data reads as 0 and would match that identifier. Callers must expect
// null for an unknown one.
QAction* menu_action(QMenuBar* bar, int id) {
  for (QAction* top : bar->actions()) {
    QMenu* menu = top->menu();
    if (!menu) continue;
    for (QAction* a : menu->actions())
      if (!a->isSeparator() && a->data().toInt() == id && a->menu() == nullptr) return a;
  }
  return nullptr;
}
