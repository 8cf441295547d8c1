// The windowed player's secondary windows: console, debug and list.
// thread: the GUI thread; other threads reach them only through the sinks,
// which post to the GUI thread.
#pragma once

#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>

class QAction;
class QMimeData;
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

// Adds dropped files or folders to the playlist, makes the first added item
// current, logs the list to the debug window and starts playing it.
void drop_files(const QStringList& paths);
// The local files of a drop.
QStringList dropped_paths(const QMimeData* mime);
