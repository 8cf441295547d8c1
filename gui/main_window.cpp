/*
 * Builds the player's main window from fixed dialog-unit rectangles and joins its toolbars, panel,
 * canvas, progress bar and volume bar to the player shell. Commands enter through QActions that
 * carry an id and leave through transport_action, the volume bar or the sub-window handling.
 * Playback state comes back through the hooks set by install_view_hooks, which share a lock and an
 * alive flag with the destructor, so a late call does nothing. Show and hide events of the
 * registered windows keep their buttons' checks in step, while minimising and closing act on the
 * list of secondary windows.
 */
#include "gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QLayout>
#include <QMetaObject>
#include <QMenuBar>
#include <QMimeData>
#include <QPalette>
#include <QPointer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "gui/artwork.h"
#include "gui/bars.h"
#include "gui/canvas.h"
#include "gui/open_dialog.h"
#include "gui/panel.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"

// The width of the 52 letters is divided by 26, then halved with rounding, which gives the average
// letter width to the nearest pixel: 390 pixels give 15, then (15 + 1) / 2 = 8 for a true average
// of 7.5. Both bases stay at 1 or more, so a degenerate font cannot collapse the layout to
// nothing.
DialogUnits DialogUnits::of(const QFontMetrics& fm) {
  const int letters = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  return DialogUnits{std::max(1, (letters / 26 + 1) / 2), std::max(1, fm.height())};
}

// Both edges are scaled and then subtracted, instead of scaling the size itself, so rectangles
// that share an edge in dialog units share it in pixels too. With base_y 13, top 46 and height 17
// give edges 75 and 102, so 27 pixels; scaling 17 alone would give 28.
QRect DialogUnits::rect(int left, int top, int width, int height) const {
  const int l = x(left), t = y(top);
  return QRect(l, t, x(left + width) - l, y(top + height) - t);
}

namespace {

// Posts a repaint of a widget from any thread; dropped once the widget is gone.
std::function<void()> repaint_of(QWidget* w) {
  QPointer<QWidget> guard(w);
  return [guard] {
    // The queued call moves update() to the widget's own thread, where Qt requires it. With the
    // widget as context, a call still waiting when the widget is destroyed is discarded.
    if (QWidget* target = guard.data()) QMetaObject::invokeMethod(target, [target] { target->update(); }, Qt::QueuedConnection);
  };
}

// The frame's layout is left empty here; the constructor adds the panel or canvas widget, which
// then fills the inside of the sunken edge.
QFrame* host_frame(QWidget* parent, const char* name, const QRect& r) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  f->setLineWidth(1);
  f->setGeometry(r);
  auto* layout = new QVBoxLayout(f);
  layout->setContentsMargins(1, 1, 1, 1);
  return f;
}

// The bar is a plain child of the dialog, placed by its geometry and not by QMainWindow's toolbar
// areas, hence neither movable nor floatable.
QToolBar* make_toolbar(QWidget* parent, const char* name, const QRect& r) {
  auto* bar = new QToolBar(name, parent);
  bar->setObjectName(name);
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setIconSize(QSize(16, 16));
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  // Flat and tight, as the dialog leaves just room for its buttons at small fonts.
  bar->setStyleSheet("QToolBar { border: 0px; padding: 0px; spacing: 0px; }");
  bar->setContentsMargins(0, 0, 0, 0);
  bar->layout()->setSpacing(0);
  bar->setGeometry(r);
  return bar;
}

// Buttons as large as the toolbar allows, between the 16-pixel image with a
// one-pixel edge and 24 pixels.
void size_buttons(QToolBar* bar) {
  // Call this after the last action was added, since the count decides the size. A bar 140 pixels
  // wide and 27 high with 7 actions gives min(20, 27) = 20; at 196 pixels wide the 27 left by the
  // height is cut to 24. The lower bound of 1 avoids a division by zero on an empty bar.
  const int n = std::max(1, (int)bar->actions().size());
  const int side = std::clamp(std::min(bar->width() / n, bar->height()), 18, 24);
  for (QAction* a : bar->actions())
    if (QWidget* button = bar->widgetForAction(a)) button->setFixedSize(side, side);
}

}  // namespace

// The order matters: the actions must exist before the sub windows are registered, because
// registering sets a button's check, and the panel and canvas need their real sizes before their
// first reset. The three windows passed in are not deleted here, and the registered ones must
// outlive this window, whose destructor still uses them.
MainWindow::MainWindow(TextWindow* console, TextWindow* debug, ListWindow* list)
    : console_(console), debug_(debug), list_(list) {
  setWindowTitle(kMainCaption);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  auto* dialog = new QWidget(this);
  units_ = DialogUnits::of(QFontMetrics(dialog->font()));
  dialog->setFixedSize(units_.x(308), units_.y(64));
  setCentralWidget(dialog);

  panel_frame_ = host_frame(dialog, "PANEL", units_.rect(0, 0, 220, 44));
  canvas_frame_ = host_frame(dialog, "CANVAS", units_.rect(220, 0, 68, 44));
  panel_ = std::make_unique<Panel>(gui_settings.PlayerFont);
  panel_widget_ = new PanelWidget(panel_.get(), panel_frame_);
  panel_frame_->layout()->addWidget(panel_widget_);
  const QColor scroll_bar_colour = QApplication::palette().color(QPalette::Button);
  canvas_ = std::make_unique<Canvas>(make_logo_image(), scroll_bar_colour);
  canvas_widget_ = new CanvasWidget(canvas_.get(), canvas_frame_);
  canvas_frame_->layout()->addWidget(canvas_widget_);

  main_bar_ = make_toolbar(dialog, "ToolBarMain", units_.rect(2, 46, 112, 17));
  add_transport(main_bar_, "Stop", IDM_STOP, 4, false);
  add_transport(main_bar_, "Pause", IDM_PAUSE, 3, true);
  add_transport(main_bar_, "Prev", IDM_PREV, 0, false);
  add_transport(main_bar_, "Rewind 10 s", IDM_REWIND, 1, false);
  add_transport(main_bar_, "Play", IDM_PLAY, 2, false);
  add_transport(main_bar_, "Forward 10 s", IDM_FORWARD, 5, false);
  add_transport(main_bar_, "Next", IDM_NEXT, 6, false);
  action(IDM_PLAY)->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  action(IDM_PAUSE)->setShortcut(QKeySequence(Qt::Key_Space));
  action(IDM_STOP)->setShortcut(QKeySequence(Qt::Key_S));
  action(IDM_PREV)->setShortcut(QKeySequence(Qt::Key_Left));
  action(IDM_NEXT)->setShortcut(QKeySequence(Qt::Key_Right));
  action(IDM_REWIND)->setShortcut(QKeySequence(Qt::Key_Comma));
  action(IDM_FORWARD)->setShortcut(QKeySequence(Qt::Key_Period));
  // Volume steps: the menu and the keys only, through the volume bar.
  for (auto [id, text, key] : {std::tuple{IDM_VOLUME_UP, "Volume up", Qt::Key_Up},
                               std::tuple{IDM_VOLUME_DOWN, "Volume down", Qt::Key_Down}}) {
    // With no toolbar button to carry it, the action is added to the window itself so that its key
    // works, and to actions_ so that action() finds it for the Play menu.
    auto* a = new QAction(text, this);
    a->setData(id);
    a->setShortcut(QKeySequence(key));
    a->setShortcutContext(Qt::WindowShortcut);
    const int step = id == IDM_VOLUME_UP ? kVolumeStep : -kVolumeStep;
    connect(a, &QAction::triggered, this, [this, step] { step_volume(step); });
    addAction(a);
    actions_.push_back(a);
  }
  // Escape quits from wherever the focus is, even after a menu was used; so
  // does the desktop's own quit key (Ctrl+Q on Linux desktops).
  quit_action_ = new QAction("Quit", this);
  QList<QKeySequence> quit_keys{QKeySequence(Qt::Key_Escape)};
  quit_keys += QKeySequence::keyBindings(QKeySequence::Quit);
  quit_action_->setShortcuts(quit_keys);
  quit_action_->setShortcutContext(Qt::WindowShortcut);
  connect(quit_action_, &QAction::triggered, this, [this] { close(); });
  addAction(quit_action_);
  // The filter lets eventFilter see Escape before the menu bar claims it.
  menuBar()->installEventFilter(this);

  sub_bar_ = make_toolbar(dialog, "ToolBarSubWnd", units_.rect(112, 46, 80, 16));
  const struct {
    int id, image;
    const char* text;
  } subs[] = {{IDM_CONSOLE_WINDOW, 3, "Console"},
              {IDM_LIST_WINDOW, 1, "List"},
              {IDM_TRACER_WINDOW, 2, "Tracer"},
              {IDM_DOC_WINDOW, 0, "Document"},
              {IDM_WRD_WINDOW, 4, "WRD"}};
  for (const auto& s : subs) {
    auto* a = new QAction(toolbar_icon(kSubToolbarImages, s.image), s.text, this);
    a->setCheckable(true);
    a->setData(s.id);
    // A copy for the lambda, which outlives both s and the local table.
    const int id = s.id;
    connect(a, &QAction::triggered, this, [this, id] { sub_clicked(id); });
    sub_bar_->addAction(a);
    actions_.push_back(a);
  }

  // Their windows have no content yet: shown, but not pretending to work.
  for (int id : {IDM_TRACER_WINDOW, IDM_DOC_WINDOW, IDM_WRD_WINDOW}) action(id)->setEnabled(false);

  // The buttons are sized only now that both bars hold their full set of actions.
  size_buttons(main_bar_);
  size_buttons(sub_bar_);

  progress_ = new ProgressBar(dialog);
  progress_->setGeometry(units_.rect(190, 48, 100, 12));
  volume_ = new VolumeBar(dialog);
  volume_->setGeometry(units_.rect(292, 0, 12, 60));
  // The two bars of control refer to each other through callbacks: the panel can have the volume
  // bar reread the playing volume, and the volume bar can have the panel redrawn.
  panel_->volume_bar_update = [this] { volume_->update_from_playing(); };
  volume_->refresh_panel = [this] { refresh_panel(); };

  // The window keeps the dialog's size: no sizing, no maximising.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  setAcceptDrops(true);

  register_sub_window(IDM_CONSOLE_WINDOW, console_);
  register_sub_window(IDM_LIST_WINDOW, list_);
  add_secondary_window(debug_);

  // The frames' children have their sizes once the layouts ran.
  dialog->ensurePolished();
  panel_frame_->layout()->activate();
  canvas_frame_->layout()->activate();
  // Size and repaint hook are in place before the first reset and paint, so the first picture is
  // drawn at the final size and its repaint request reaches the widget.
  panel_->set_client_size(panel_widget_->width(), panel_widget_->height());
  canvas_->set_client_size(canvas_widget_->width(), canvas_widget_->height());
  panel_->repaint_request = repaint_of(panel_widget_);
  canvas_->repaint_request = repaint_of(canvas_widget_);
  canvas_->set_created(true);
  panel_->reset();
  canvas_->reset();
  canvas_->paint();
  progress_->update_from_playing();
}

MainWindow::~MainWindow() {
  {
    // Taking the lock waits for a hook in progress; once alive is false, later hooks return before
    // touching the panel, canvas or bars. The hooks hold their own reference to life_, so the
    // mutex stays valid after this object is gone.
    std::lock_guard<std::mutex> g(life_->lock);
    life_->alive = false;
  }
  for (auto& [id, w] : sub_windows_)
    if (w) w->removeEventFilter(this);
  panel_->repaint_request = nullptr;
  canvas_->repaint_request = nullptr;
}

// The id is stored as the action's data, which is what action() searches, and is also what a click
// passes on to transport_action.
QAction* MainWindow::add_transport(QToolBar* bar, const QString& text, int id, int image, bool checkable) {
  auto* a = new QAction(toolbar_icon(kMainToolbarImages, image), text, this);
  a->setCheckable(checkable);
  // The keys act wherever the focus is in the main window (the toolbar's
  // buttons never take it); the list window is a window of its own, so Enter
  // there still chooses a line.
  a->setShortcutContext(Qt::WindowShortcut);
  a->setData(id);
  connect(a, &QAction::triggered, this, [id] { transport_action(id); });
  bar->addAction(a);
  actions_.push_back(a);
  return a;
}

// Gives null for an unknown id. The quit action is not in actions_ and has its own accessor.
QAction* MainWindow::action(int id) const {
  for (QAction* a : actions_)
    if (a->data().toInt() == id) return a;
  return nullptr;
}

void MainWindow::install_view_hooks(ShellView& view) {
  // The core thread may still call these after the window is gone (the
  // supervisor never ends); each hook runs only while the window lives, and
  // the destructor waits for a running one.
  std::shared_ptr<ViewLife> life = life_;
  // The lock is held for the whole of f, so f must not call another of these hooks: the mutex is
  // not recursive and the thread would block on itself.
  auto guarded = [life](std::function<void()> f) {
    return [life, f] {
      std::lock_guard<std::mutex> g(life->lock);
      if (life->alive) f();
    };
  };
  Panel* panel = panel_.get();
  Canvas* canvas = canvas_.get();
  ProgressBar* progress = progress_;
  VolumeBar* volume = volume_;
  view.idle_canvas = guarded([canvas] {
    reset_panel_data(PanelReset::idle);
    canvas->reset();
    canvas->update();
    canvas->paint();
  });
  view.idle_panel = guarded([panel] {
    reset_panel_data(PanelReset::idle);
    panel->force_values();
    panel->refresh();
  });
  view.update_progress = guarded([progress] { progress->update_from_playing(); });
  // Once the window is gone this answers true without reading the canvas.
  view.canvas_is_logo = [life, canvas] {
    std::lock_guard<std::mutex> g(life->lock);
    return !life->alive || canvas->mode() == Canvas::kLogo;
  };
  view.update_canvas = guarded([canvas] {
    canvas->update();
    canvas->paint();
  });
  view.refresh_panel = guarded([panel] { panel->refresh(); });
  view.update_volume = guarded([volume] { volume->update_from_playing(); });
  // The shared panel data is reset first, so the canvas and panel are redrawn from cleared values
  // and not from the previous song's. The caption is posted because a window title may be changed
  // only on the GUI thread.
  view.song_start_display = guarded([this, panel, canvas] {
    reset_panel_data(PanelReset::song_start);
    canvas->reset();
    canvas->update();
    panel->reset();
    panel->refresh();
    QMetaObject::invokeMethod(this, [this] { show_song_caption(); }, Qt::QueuedConnection);
  });
  view.show_pause = [life, this](bool on) {
    std::lock_guard<std::mutex> g(life->lock);
    // setChecked does not emit triggered, so showing the pause state here does not send a pause
    // command back to the player.
    if (life->alive) QMetaObject::invokeMethod(this, [this, on] { action(IDM_PAUSE)->setChecked(on); });
  };
}

void MainWindow::refresh_panel() { panel_->refresh(); }

// A blank title falls back to the last part of the path: "/songs/a.mid" gives "a.mid" before the
// main caption. With both empty the main caption stands alone.
QString song_caption(const QString& title, const QString& file_name) {
  QString shown = title.trimmed();
  if (shown.isEmpty()) shown = file_name.section('/', -1);
  return shown.isEmpty() ? QString(kMainCaption) : shown + " - " + kMainCaption;
}

// Reads the current item when it runs, which may be later than the song start that posted it.
void MainWindow::show_song_caption() {
  const PlaylistItem* item = current_item();
  if (item == nullptr) {
    setWindowTitle(kMainCaption);
    return;
  }
  setWindowTitle(song_caption(decode_output_text(item->title), decode_output_text(item->file_name)));
}

void MainWindow::open_files() {
  OpenDialogHooks hooks;
  hooks.clear_panel_names = [this] { panel_->clear_names(); };
  hooks.refresh_panel = [this] { refresh_panel(); };
  open_song_files_dialog(nullptr, hooks);
}

void MainWindow::set_sub_check(int id, bool checked) {
  if (QAction* a = action(id)) a->setChecked(checked);
}

// The check is set at once from the window's visibility and from then on follows its show and hide
// events. A null window is ignored.
void MainWindow::register_sub_window(int id, QWidget* window) {
  if (window == nullptr) return;
  sub_windows_[id] = window;
  window->installEventFilter(this);
  add_secondary_window(window);
  set_sub_check(id, window->isVisible());
}

void MainWindow::add_secondary_window(QWidget* window) {
  if (window != nullptr && std::find(secondary_.begin(), secondary_.end(), window) == secondary_.end())
    secondary_.push_back(window);
}

// Relies on the sub-window ids being consecutive. An id with no registered window is unchecked.
void MainWindow::refresh_sub_checks() {
  for (int id = IDM_CONSOLE_WINDOW; id <= IDM_WRD_WINDOW; id++) {
    auto it = sub_windows_.find(id);
    set_sub_check(id, it != sub_windows_.end() && it->second->isVisible());
  }
}

// Qt has already toggled the button when this runs, so the check may be wrong until
// sub_window_action or the refresh at the end sets it from what is really shown.
void MainWindow::sub_clicked(int id) {
  if (sub_window_action) {
    sub_window_action(id);
    return;
  }
  auto it = sub_windows_.find(id);
  if ((id == IDM_CONSOLE_WINDOW || id == IDM_LIST_WINDOW) && it != sub_windows_.end()) {
    QWidget* w = it->second;
    if (w->isVisible()) {
      w->hide();
    } else {
      // The list is brought up to date before it becomes visible.
      if (id == IDM_LIST_WINDOW) refresh_list_window();
      w->show();
      w->raise();
    }
  }
  refresh_sub_checks();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // A menu bar left in keyboard mode (a menu closed with Escape) claims the
  // next Escape for itself; with no menu open, Escape quits as always.
  if (watched == menuBar() && event->type() == QEvent::ShortcutOverride &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && QApplication::activePopupWidget() == nullptr) {
    // Returning true keeps the event from the menu bar, and leaving it ignored lets Escape go on
    // to the quit shortcut.
    event->ignore();
    return true;
  }
  if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
    // The refresh is queued, so it reads the visibility after the window has finished changing.
    for (auto& [id, w] : sub_windows_)
      if (w == watched) QMetaObject::invokeMethod(this, [this] { refresh_sub_checks(); }, Qt::QueuedConnection);
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    auto* e = static_cast<QWindowStateChangeEvent*>(event);
    const bool was_minimised = e->oldState() & Qt::WindowMinimized;
    const bool minimised = windowState() & Qt::WindowMinimized;
    if (minimised && !was_minimised) {
      // Only the windows visible at this moment are remembered, so with the console open and the
      // list closed, restoring brings back the console alone.
      hidden_by_minimise_.clear();
      for (QWidget* w : secondary_)
        if (w->isVisible()) hidden_by_minimise_.push_back(w);
      for (QWidget* w : hidden_by_minimise_) w->hide();
    } else if (!minimised && was_minimised) {
      for (QWidget* w : hidden_by_minimise_) w->show();
      hidden_by_minimise_.clear();
    }
  }
  QMainWindow::changeEvent(event);
}

// Catches an Escape that arrives as an ordinary key press and not through the quit action's
// shortcut.
void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QMainWindow::keyPressEvent(event);
}

void MainWindow::step_volume(int step) {
  // The bar's position runs against the volume, so a louder step is subtracted: Volume up at 130
  // gives 120, and at 5 it stops at 0.
  volume_->user_move(std::clamp(volume_->position() - step, 0, 200));
}

// These are the window's own actions, not copies, so a menu showing them shares their keys, checks
// and enabled state.
std::vector<QAction*> MainWindow::play_menu_actions() const {
  std::vector<QAction*> out;
  for (int id : std::initializer_list<int>{IDM_PLAY, IDM_PAUSE, IDM_STOP, IDM_PREV, IDM_NEXT, IDM_REWIND, IDM_FORWARD, IDM_VOLUME_UP,
                 IDM_VOLUME_DOWN})
    if (QAction* a = action(id)) out.push_back(a);
  return out;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // A drag that is not accepted here never reaches dropEvent.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  drop_files(dropped_paths(event->mimeData()));
  event->acceptProposedAction();
  refresh_panel();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Runs before any window is hidden below, so the callback can still see which ones are open.
  if (about_to_quit) about_to_quit();
  shell_shutdown();
  event->accept();
  // The secondary windows only hide when closed, and quit() would stop at
  // the first that refuses: they go with the main window, and the loop ends
  // without asking them.
  for (QWidget* w : secondary_) w->hide();
  for (auto& [id, w] : sub_windows_) w->hide();
  QCoreApplication::exit(0);
}
