#include "gui/secondary_windows.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QMimeData>
#include <QToolBar>
#include <QVBoxLayout>

#include <cstdio>
#include <string>
#include <vector>

#include "ctl/control_mode.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"

QStringList dropped_paths(const QMimeData* mime) {
  QStringList out;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) out << url.toLocalFile();
  return out;
}

TextWindow::TextWindow(const QString& title, QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(title);
  edit_ = new QPlainTextEdit(this);
  edit_->setReadOnly(true);
  edit_->setMaximumBlockCount(5000);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(edit_);
  resize(480, 300);
}

void TextWindow::append_from_any_thread(const QString& text) {
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        if (!valid) return;
        QString t = text;
        if (t.endsWith('\n')) t.chop(1);
        edit_->appendPlainText(t.left(1022));
      },
      Qt::QueuedConnection);
}

ListWindow::ListWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle("Playlist");
  list_ = new QListWidget(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);
  setAcceptDrops(true);
  list_->setAcceptDrops(false);
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { choose(list_->row(item)); });
  resize(420, 300);
}

void ListWindow::refresh() {
  std::vector<std::string> lines = playlist_lines();
  int top = list_->indexAt(QPoint(0, 0)).row();
  for (size_t i = 0; i < lines.size(); i++) {
    QString line = decode_output_text(lines[i].c_str());
    if ((int)i < list_->count()) {
      if (list_->item((int)i)->text() != line) list_->item((int)i)->setText(line);
    } else {
      list_->addItem(line);
    }
  }
  if (top >= 0 && top < list_->count()) list_->scrollToItem(list_->item(top), QAbstractItemView::PositionAtTop);
  int pos = playlist_position();
  if (pos > 0 && pos <= list_->count()) list_->setCurrentRow(pos - 1);
}

void ListWindow::choose(int row) {
  set_current_by_position(row);
  start_song_thread(CMD_STOP);
  refresh();
}

void ListWindow::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && list_->currentRow() >= 0) {
    choose(list_->currentRow());
    return;
  }
  QWidget::keyPressEvent(event);
}

void ListWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void ListWindow::dropEvent(QDropEvent* event) {
  drop_files(dropped_paths(event->mimeData()));
  event->acceptProposedAction();
  refresh();
}

void drop_files(const QStringList& paths) {
  if (paths.isEmpty()) return;
  std::vector<std::string> names;
  for (const QString& p : paths) names.push_back(p.left(1000).toLocal8Bit().toStdString());
  std::vector<char*> argv;
  for (std::string& n : names) argv.push_back(n.data());
  add_songs((int)argv.size(), argv.data(), true);
  for (const std::string& line : playlist_dump_lines()) debug_log("%s\n", line.c_str());
  start_song_thread(CMD_STOP);
  if (shell_view.show_pause) shell_view.show_pause(false);
  refresh_list_window();
}

