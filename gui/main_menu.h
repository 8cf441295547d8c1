// The main window's menu (1301): File, Config, Window and Help, each item
// carrying its command identifier in its action's data.
// thread: the GUI thread.
#pragma once

#include <QString>

#include <functional>
#include <vector>

class QAction;
class QMenuBar;
class QWidget;
class SecondaryWindows;

enum : int {
  IDM_OPEN_FILE = 1198,
  IDM_OPEN_DIRECTORY = 1199,
  IDM_LOAD_PLAYLIST = 1200,
  IDM_SAVE_PLAYLIST = 1201,
  IDM_EXIT = 1202,
  IDM_CONFIG_A = 201,
  IDM_CONFIG_B = 202,
  IDM_CONFIG_C = 203,
  IDM_CONFIG_D = 204,
  IDM_LOAD_INI = 1203,
  IDM_SAVE_INI = 1204,
  IDM_WND_LIST = 1205,
  IDM_WND_TRACER = 1206,
  IDM_WND_DOCUMENT = 1207,
  IDM_WND_WRD = 1208,
  IDM_WND_SPECTROGRAM = 1209,
  IDM_WND_CONSOLE = 1210,
  IDM_WND_DEBUG = 1211,
  IDM_HELP_TOPIC = 1212,
  IDM_HELP_HELP = 1213,
  IDM_HELP_ABOUT = 1044,
  IDM_HELP_VERSION = 1214,
};

struct MainMenuHooks {
  // The open-file dialog; empty means the standard one.
  std::function<void()> open_file;
  // Ends the message loop and with it the program; empty means quit the
  // application.
  std::function<void()> quit;
  // Shows a message box; empty means a modal information box.
  std::function<void(const QString& caption, const QString& text)> message_box;
  // The Play menu's items (the main window's transport actions, which carry
  // their keys).
  std::vector<QAction*> play_actions;
};

// The first of the volume items, after which the Play menu has a separator.
constexpr int IDM_VOLUME_UP_ITEM = 12521;

// The texts of the two Help boxes: the version with the licence notice, and
// the version history with the build name.
QString about_box_text();
QString version_box_text();

// Fills bar with menu 1301; windows receive the Window menu's commands.
// parent owns the dialogs. Returns nothing; find items with menu_action.
void build_main_menu(QMenuBar* bar, QWidget* parent, SecondaryWindows* windows, const MainMenuHooks& hooks);
// The action of a command identifier in bar's menus, or null.
QAction* menu_action(QMenuBar* bar, int id);
