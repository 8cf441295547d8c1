#include "gui/main_window.h"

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

namespace {


QString two(int v) { return QString::asprintf("%02d", v); }

QString time_text(const PanelTime& t) {
  return QString::asprintf("%d:%s:%s", t.hours * 60 + t.minutes, qPrintable(two(t.seconds)), qPrintable(two(t.cs)));
}

}  // namespace

MainWindow::MainWindow(TextWindow* console, TextWindow* debug, ListWindow* list)
    : console_(console), debug_(debug), list_(list) {
  setWindowTitle("Zanthorp");
  auto* bar = addToolBar("Transport");
  bar->setMovable(false);
  add_transport("Play", IDM_PLAY);
  add_transport("Pause", IDM_PAUSE, true);
  add_transport("Stop", IDM_STOP);
  add_transport("Prev", IDM_PREV);
  add_transport("Next", IDM_NEXT);
  bar->addActions(actions_);
  // The transport also sits in a Play menu, with keys of its own.
  QMenu* play_menu = menuBar()->addMenu("&Play");
  play_menu->addActions(actions_);
  action(IDM_PLAY)->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  action(IDM_PAUSE)->setShortcut(QKeySequence(Qt::Key_Space));
  action(IDM_STOP)->setShortcut(QKeySequence(Qt::Key_S));
  action(IDM_PREV)->setShortcut(QKeySequence(Qt::Key_Left));
  action(IDM_NEXT)->setShortcut(QKeySequence(Qt::Key_Right));
  bar->addSeparator();
  bar->addAction("Console", this, [this] { console_->show(); });
  bar->addAction("List", this, [this] { list_->show(); });
  bar->addAction("Debug", this, [this] { debug_->show(); });

  auto* panel = new QWidget(this);
  auto* grid = new QGridLayout(panel);
  title_ = new QLabel(panel);
  time_ = new QLabel(panel);
  voices_ = new QLabel(panel);
  grid->addWidget(title_, 0, 0, 1, 2);
  grid->addWidget(time_, 1, 0);
  grid->addWidget(voices_, 1, 1);
  setCentralWidget(panel);
  setAcceptDrops(true);
  resize(420, 140);

  connect(&refresh_timer_, &QTimer::timeout, this, &MainWindow::refresh_panel);
  refresh_timer_.start(kBusyPollMs);
  refresh_panel();
}

QAction* MainWindow::add_transport(const QString& text, int id, bool checkable) {
  auto* a = new QAction(text, this);
  a->setCheckable(checkable);
  // The keys act only while the main window has the focus, so Enter in the
  // list window still chooses a line there.
  a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  a->setData(id);
  connect(a, &QAction::triggered, this, [id] { transport_action(id); });
  actions_ << a;
  return a;
}

QAction* MainWindow::action(int id) const {
  for (QAction* a : actions_)
    if (a->data().toInt() == id) return a;
  return nullptr;
}

void MainWindow::refresh_panel() {
  PanelData d;
  {
    std::lock_guard<std::mutex> g(panel_lock);
    d = panel_data;
  }
  title_->setText(d.file_name[0] ? decode_output_text(d.file_name) : QString("(no song)"));
  time_->setText(time_text(d.current_time) + " / " + time_text(d.total_time));
  voices_->setText(QString::asprintf("voices %d/%d  volume %d%%", d.voices_in_use, d.voice_limit, d.master_volume));
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  drop_files(dropped_paths(event->mimeData()));
  event->acceptProposedAction();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  shell_shutdown();
  event->accept();
  QApplication::quit();
}
