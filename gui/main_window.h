// The windowed player's main window (dialog 1156): the transport toolbar, the
// sub-window toolbar, the progress bar, the vertical volume bar, the panel and
// the canvas, laid out in dialog units that the dialog font turns into pixels.
// thread: the GUI thread, except the ShellView hooks installed by
// install_view_hooks, which the supervisor calls on the core thread: they draw
// into the panel's and canvas's images under their locks and post repaints.
#pragma once

#include <QMainWindow>
#include <QRect>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "gui/secondary_windows.h"

class QAction;
class QFontMetrics;
class QFrame;
class QToolBar;
class Panel;
class PanelWidget;
class Canvas;
class CanvasWidget;
class ProgressBar;
class VolumeBar;
struct ShellView;

// Sub-window toolbar commands.
enum : int {
  IDM_CONSOLE_WINDOW = 12511,
  IDM_LIST_WINDOW = 12512,
  IDM_TRACER_WINDOW = 12513,
  IDM_DOC_WINDOW = 12514,
  IDM_WRD_WINDOW = 12515,
  IDM_VOLUME_UP = 12521,
  IDM_VOLUME_DOWN = 12522,
};

// The volume keys' step, in percent.
constexpr int kVolumeStep = 10;

// Dialog units of a font: horizontal units are a quarter of the average
// letter width, vertical units an eighth of the line height.
struct DialogUnits {
  int base_x, base_y;
  static DialogUnits of(const QFontMetrics& fm);
  int x(int units) const { return (units * base_x + 2) / 4; }
  int y(int units) const { return (units * base_y + 4) / 8; }
  // A resource rectangle (left, top, width, height in dialog units) in pixels.
  QRect rect(int left, int top, int width, int height) const;
};

// The main window's caption; while a song plays its title (or file name)
// comes first.
constexpr const char* kMainCaption = "Zanthorp Win32GUI";
QString song_caption(const QString& title, const QString& file_name);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(TextWindow* console, TextWindow* debug, ListWindow* list);
  ~MainWindow() override;

  // The toolbar commands by id (transport 12501-12507, sub windows
  // 12511-12515). The menu reuses the transport actions, so their keys are
  // defined once.
  QAction* action(int id) const;
  // The transport and volume actions in the order of the Play menu.
  std::vector<QAction*> play_menu_actions() const;
  // The window-wide Escape action.
  QAction* quit_action() const { return quit_action_; }
  // Runs first when the window closes (the settings remembered at exit).
  std::function<void()> about_to_quit;
  // Moves the volume by step percent (the Up and Down keys).
  void step_volume(int step);
  // The caption from the current song.
  void show_song_caption();
  QToolBar* main_toolbar() const { return main_bar_; }
  QToolBar* sub_toolbar() const { return sub_bar_; }

  Panel* panel() const { return panel_.get(); }
  Canvas* canvas() const { return canvas_.get(); }
  PanelWidget* panel_widget() const { return panel_widget_; }
  CanvasWidget* canvas_widget() const { return canvas_widget_; }
  ProgressBar* progress_bar() const { return progress_; }
  VolumeBar* volume_bar() const { return volume_; }
  DialogUnits dialog_units() const { return units_; }

  // Connects the supervisor's hooks to the panel, canvas and bars.
  void install_view_hooks(ShellView& view);
  // thread: any. Refreshes and draws the panel now.
  void refresh_panel();
  // The open-file dialog (menu command 1198).
  void open_files();

  // The sub-window buttons. When set (by the menu and secondary-window code),
  // a click calls it with the command id instead of the built-in handling of
  // the console and list buttons; it then sets the check states itself.
  std::function<void(int id)> sub_window_action;
  void set_sub_check(int id, bool checked);
  // A secondary window behind a sub-window button: its check state follows
  // its visibility, and it hides while the main window is minimised.
  void register_sub_window(int id, QWidget* window);
  // A secondary window with no button that also hides while minimised.
  void add_secondary_window(QWidget* window);
  // Sets every registered button's check from its window's visibility.
  void refresh_sub_checks();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QAction* add_transport(QToolBar* bar, const QString& text, int id, int image, bool checkable);
  void sub_clicked(int id);

  struct ViewLife {
    std::mutex lock;
    bool alive = true;
  };
  std::shared_ptr<ViewLife> life_ = std::make_shared<ViewLife>();
  DialogUnits units_;
  std::vector<QAction*> actions_;
  QAction* quit_action_ = nullptr;
  QToolBar* main_bar_;
  QToolBar* sub_bar_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<Canvas> canvas_;
  QFrame* panel_frame_;
  QFrame* canvas_frame_;
  PanelWidget* panel_widget_;
  CanvasWidget* canvas_widget_;
  ProgressBar* progress_;
  VolumeBar* volume_;
  TextWindow* console_;
  TextWindow* debug_;
  ListWindow* list_;
  std::map<int, QWidget*> sub_windows_;
  std::vector<QWidget*> secondary_;
  std::vector<QWidget*> hidden_by_minimise_;
};
