// The windowed player's main window: the transport toolbar, the Play menu
// and a status panel.
// thread: the GUI thread.
#pragma once

#include <QMainWindow>
#include <QTimer>

#include "gui/secondary_windows.h"

class QAction;
class QLabel;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(TextWindow* console, TextWindow* debug, ListWindow* list);
  QAction* action(int id) const;
  // Refreshes the status panel from the panel data.
  void refresh_panel();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QAction* add_transport(const QString& text, int id, bool checkable = false);
  QList<QAction*> actions_;
  QLabel* title_;
  QLabel* time_;
  QLabel* voices_;
  QTimer refresh_timer_;
  TextWindow* console_;
  TextWindow* debug_;
  ListWindow* list_;
};

