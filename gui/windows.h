// The windowed player's windows: the main window with the transport toolbar
// and a status panel, the console, debug and list windows.
// thread: the GUI thread; other threads reach them only through the sinks,
// which post to the GUI thread.
#pragma once

#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTimer>

class QAction;
class QLabel;

// A text window that accepts output only while valid (its VALID box).
class TextWindow : public QWidget {
  Q_OBJECT
 public:
  TextWindow(const QString& title, QWidget* parent = nullptr);
  // thread: any.
  void append_from_any_thread(const QString& text);
  QPlainTextEdit* edit() const { return edit_; }
  bool valid = true;

 private:
  QPlainTextEdit* edit_;
};

class ListWindow : public QWidget {
  Q_OBJECT
 public:
  explicit ListWindow(QWidget* parent = nullptr);
  QListWidget* list() const { return list_; }
  // Replaces only the lines that differ and selects the current item.
  void refresh();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void choose(int row);
  QListWidget* list_;
};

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

// Adds dropped files or folders to the playlist, makes the first added item
// current, logs the list to the debug window and starts playing it.
void drop_files(const QStringList& paths);
