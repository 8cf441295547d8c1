/*
 * Builds the player's auxiliary windows and controls how many of them are open together. Text
 * output may come from any thread: it is cut to size, passed to the window's own thread and kept
 * in a plain string, from which a LimitedText fills its document only while shown. The list window
 * turns keys, drags and drops into playlist calls and then brings its lines up to date.
 * SecondaryWindows holds all the windows, ages them with counters so the oldest gives way when the
 * limit is passed, and hides and restores them along with the main window it watches.
 */
#include "gui/secondary_windows.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaObject>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ctl/control_mode.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "gui/text_decode.h"

namespace {

// Every caption carries the program's window-family suffix.
QString caption(const char* name) { return QString("%1 (Zanthorp Win32GUI)").arg(name); }

// Template sizes are in dialog units; at the 9-point dialog font one unit is
// about 1.5 pixels across and 1.625 down.
int dlu_x(int units) { return units * 3 / 2; }
// Multiplying before the integer division keeps the loss under one pixel: 240 by 180 units become
// 360 by 292 pixels.
int dlu_y(int units) { return units * 13 / 8; }

constexpr int kControlRowHeight = 30;

// The object name is the control id in decimal. The parent widget deletes the button, so callers
// may keep plain pointers.
QPushButton* button(QWidget* parent, int id, const char* text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::number(id));
  b->setAutoDefault(false);
  return b;
}

QCheckBox* check_box(QWidget* parent, int id) {
  auto* c = new QCheckBox("VALID", parent);
  c->setObjectName(QString::number(id));
  return c;
}

// A row of controls of the given height under a stretching area.
QHBoxLayout* control_row(QWidget* row) {
  row->setFixedHeight(kControlRowHeight);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(2, 2, 2, 2);
  h->setSpacing(2);
  return h;
}

QVBoxLayout* column(QWidget* window) {
  // Built with the window as parent, the layout installs itself there and belongs to it. A widget
  // takes one layout only, so this is called once per window.
  auto* v = new QVBoxLayout(window);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  return v;
}

}  // namespace

// Turns each line feed into a carriage return and line feed and stops at kAppendCut characters,
// counting both. The first piece that does not fit ends the copy, so with one place left a line
// feed is dropped rather than split.
QString append_copy(const QString& text) {
  QString out;
  out.reserve(text.size() < kAppendCut ? text.size() + 16 : kAppendCut);
  for (QChar c : text) {
    if (c == '\n') {
      if (out.size() + 2 > kAppendCut) break;
      out += "\r\n";
    } else {
      if (out.size() + 1 > kAppendCut) break;
      out += c;
    }
  }
  return out;
}

QStringList dropped_paths(const QMimeData* mime) {
  QStringList out;
  // Links that are not local files are skipped, so the result can be empty even though the drag
  // carried URLs; drop_files then does nothing.
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) out << url.toLocalFile();
  return out;
}

// ---- the common pieces

SecondaryWindow::SecondaryWindow(const QString& title, int width, int height) : QWidget(nullptr, Qt::Window) {
  setWindowTitle(title);
  resize(width, height);
}

void SecondaryWindow::closeEvent(QCloseEvent* event) {
  // Only hidden, so the show-order counters and the output stay as they are.
  event->ignore();
  hide();
  // Called after hide, so a handler that asks isVisible, as refresh_checks does, already sees the
  // window gone.
  if (closed) closed();
}

LimitedText::LimitedText(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QString::number(IDC_TEXT));
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);  // both scroll bars, as a log wants
  setUndoRedoEnabled(false);
}

// Must run on the window's thread, since it may touch the document. length_ counts a line break as
// two characters while text_ stores one: "ab\r\n" adds 4 to length_ and 3 to text_. The limit is
// checked against length_.
void LimitedText::append_copy_text(const QString& copy) {
  // A full control drops what does not fit until it is cleared.
  int room = kEditTextLimit - length_;
  if (room <= 0 || copy.isEmpty()) return;
  QString part = copy.size() > room ? copy.left(room) : copy;
  if (part.endsWith('\r')) part.chop(1);  // half a line break does not fit
  length_ += (int)part.size();
  part.replace("\r\n", "\n");
  // As the document takes them: a lone carriage return and the Unicode
  // separators break the line, a no-break space reads back as a space.
  for (QChar& c : part) {
    if (c == '\r' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = '\n';
    else if (c == QChar::Nbsp) c = ' ';
  }
  // Adds to the 1 that clear_text starts from, so "a\nb" after clearing gives 2 lines.
  lines_ += (int)part.count('\n');
  text_ += part;
  // A chopped carriage return can leave the count one short of the limit, hence the - 1.
  if (length_ >= kEditTextLimit - 1) text_.squeeze();  // full: no more growth room needed
  // While hidden, the text gathers only in text_; load puts it into the document later.
  if (!loaded_) return;
  QScrollBar* bar = verticalScrollBar();
  // Read before the insertion, which raises the maximum. The view follows new output only if it
  // was at the end, so someone who has scrolled up keeps their place.
  bool at_bottom = bar->value() == bar->maximum();
  // A separate cursor inserts at the end without setting the widget's own, so a selection further
  // up stays.
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(shown_form(part));
  if (at_bottom) bar->setValue(bar->maximum());
}

void LimitedText::clear_text() {
  clear();
  text_.clear();
  text_.squeeze();
  length_ = 0;
  lines_ = 1;
  // The emptied document starts with a fresh block, so the count of lines in the current block
  // starts over with it. loaded_ is left alone, as clearing works both while shown and while
  // hidden.
  shown_lines_ = 0;
  // -1 stands for the end of the text rather than a scroll position.
  kept_scroll_ = -1;
}

// shown_lines_ carries over between calls, so pieces must pass through once each and in document
// order. With a block size of 3, "a\nb\nc\nd" gets separators after a and b and a real line feed
// after c, which closes the block.
QString LimitedText::shown_form(QString text) {
  // Lines go into the document kLinesPerBlock to a block, joined by line
  // separators: Qt keeps a layout record of some hundreds of bytes per block,
  // and a block of a few dozen lines is still quick to lay out again when a
  // line is added. The separators read back and copy as line breaks.
  for (QChar& c : text) {
    if (c != '\n') continue;
    if (++shown_lines_ < kLinesPerBlock) {
      c = QChar::LineSeparator;
    } else {
      shown_lines_ = 0;
    }
  }
  return text;
}

void LimitedText::load() {
  if (loaded_) return;
  loaded_ = true;
  // The document is rebuilt from the start of text_, so the block count must start again too, or
  // the first block would come out short.
  shown_lines_ = 0;
  setPlainText(shown_form(text_));
  // Lay every block out now (a few dozen, quick), so the scroll range counts
  // lines and a kept position means the same line again.
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) layout->blockBoundingRect(b);
  QScrollBar* bar = verticalScrollBar();
  // The range can be smaller than when the position was kept, for instance in a taller window, so
  // the position is limited to it.
  bar->setValue(kept_scroll_ < 0 ? bar->maximum() : std::min(kept_scroll_, bar->maximum()));
}

void LimitedText::unload() {
  if (!loaded_) return;
  QScrollBar* bar = verticalScrollBar();
  // The position has to be read before clear, which collapses the scroll range. A view at the end
  // is kept as -1, so output that arrives while hidden is in sight at the next load.
  kept_scroll_ = bar->value() == bar->maximum() ? -1 : bar->value();
  loaded_ = false;
  clear();
}

void LimitedText::showEvent(QShowEvent* event) {
  // Filled before the base class handles the event. When a minimised window comes back the
  // document is still loaded, and load returns at once.
  load();
  QPlainTextEdit::showEvent(event);
}

void LimitedText::hideEvent(QHideEvent* event) {
  QPlainTextEdit::hideEvent(event);
  // A minimised window keeps its text (the system hides it on its own);
  // a window the player or its user hides lets the document go.
  if (!event->spontaneous()) unload();
}

TextWindow::TextWindow(const QString& title, int width, int height) : SecondaryWindow(title, width, height) {
  auto* v = column(this);
  edit_ = new LimitedText(this);
  // Left empty here; the derived windows put their own buttons into controls_. The text takes all
  // the spare height.
  controls_ = new QWidget(this);
  v->addWidget(edit_, 1);
  v->addWidget(controls_);
}

void TextWindow::append_from_any_thread(const QString& text) {
  // Tested on the calling thread, so switched-off output costs almost nothing, while text already
  // queued still arrives after the switch.
  if (!valid.load()) return;
  QString copy = append_copy(text);
  if (QThread::currentThread() == thread()) {
    edit_->append_copy_text(copy);
    return;
  }
  // The queued call holds its own copy of the text, so the caller's string may go. With this
  // window as context, Qt drops pending calls if the window is destroyed. Text from the window's
  // own thread goes in directly and can overtake what is still queued.
  QMetaObject::invokeMethod(this, [this, copy] { edit_->append_copy_text(copy); }, Qt::QueuedConnection);
}

// ---- debug window 1157

DebugWindow::DebugWindow() : TextWindow(caption("Debug Window"), dlu_x(240), dlu_y(180)) {
  auto* row = control_row(controls_);
  clear_ = button(controls_, IDC_CLEAR, "C L E A R");
  valid_ = check_box(controls_, IDC_VALID_B);
  row->addWidget(clear_);
  row->addWidget(valid_);
  row->addStretch(1);
  valid = gui_settings.DebugWndFlag != 0;
  // Set before the connection below, so showing the stored state does not run the handler and
  // report a switch that nobody made.
  valid_->setChecked(valid.load());
  connect(clear_, &QPushButton::clicked, this, [this] { clear_text(); });
  connect(valid_, &QCheckBox::toggled, this, [this](bool on) {
    valid = on;
    gui_settings.DebugWndFlag = on ? 1 : 0;
    if (output_switched) output_switched(on);
  });
}

// ---- console window 1158

ConsoleWindow::ConsoleWindow() : TextWindow(caption("Console Window"), dlu_x(240), dlu_y(180)) {
  auto* row = control_row(controls_);
  verbosity_button_ = button(controls_, IDC_CONSOLE_VERBOSITY, "VERBOSITY");
  verbosity_box_ = new QLineEdit(controls_);
  verbosity_box_->setObjectName(QString::number(IDC_CONSOLE_VERBOSITY_BOX));
  verbosity_box_->setMaxLength(3);
  verbosity_box_->setFixedWidth(dlu_x(16) + 8);
  down_ = button(controls_, IDC_CONSOLE_DOWN, "<<");
  up_ = button(controls_, IDC_CONSOLE_UP, ">>");
  valid_ = check_box(controls_, IDC_VALID);
  clear_ = button(controls_, IDC_CLEAR, "C L E A R");
  for (QPushButton* b : {down_, up_}) b->setFixedWidth(28);
  row->addWidget(verbosity_button_);
  row->addWidget(verbosity_box_);
  row->addWidget(down_);
  row->addWidget(up_);
  row->addWidget(valid_);
  row->addStretch(1);
  row->addWidget(clear_);
  valid = gui_settings.ConsoleWndFlag != 0;

  connect(verbosity_button_, &QPushButton::clicked, this, [this] {
    QByteArray text = verbosity_box_->text().toLatin1();
    // An empty box leaves the verbosity alone. atol reads leading digits and gives 0 for other
    // text, so "12x" means 12 and "abc" means 0; refresh_controls then writes back the number
    // taken.
    if (!text.isEmpty()) gui_control_mode.verbosity = (int)std::atol(text.constData());
    refresh_controls();
  });
  // Return in the box means the same as the button.
  connect(verbosity_box_, &QLineEdit::returnPressed, verbosity_button_, &QPushButton::click);
  connect(down_, &QPushButton::clicked, this, [this] {
    gui_control_mode.verbosity--;
    refresh_controls();
  });
  connect(up_, &QPushButton::clicked, this, [this] {
    gui_control_mode.verbosity++;
    refresh_controls();
  });
  connect(clear_, &QPushButton::clicked, this, [this] {
    clear_text();
    refresh_controls();
  });
  // clicked comes from user action only, unlike toggled, so the setChecked call in
  // refresh_controls does not set off this handler again.
  connect(valid_, &QCheckBox::clicked, this, [this](bool on) {
    valid = on;
    gui_settings.ConsoleWndFlag = on ? 1 : 0;
    if (output_switched) output_switched(on);
    refresh_controls();
  });
  // Passes the same valid test as other output, so the line appears only if the console is
  // switched on at start; valid must therefore be set before this.
  append_from_any_thread("Console Window\n");
  refresh_controls();
}

void ConsoleWindow::refresh_controls() {
  verbosity_box_->setText(QString::number(gui_control_mode.verbosity));
  valid_->setChecked(valid.load());
}

// ---- list window 2001

ListWindow::ListWindow() : SecondaryWindow(caption("List Window"), dlu_x(240), dlu_y(180)) {
  list_ = new QListWidget(this);
  list_->setObjectName(QString::number(IDC_LIST));
  column(this)->addWidget(list_);
  setAcceptDrops(true);
  // Lines are reordered by dragging them; dropped files go to the window.
  list_->setDragDropMode(QAbstractItemView::InternalMove);
  list_->setDefaultDropAction(Qt::MoveAction);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  connect(list_->model(), &QAbstractItemModel::rowsMoved, this,
          [this](const QModelIndex&, int start, int, const QModelIndex&, int row) {
            move_line(start, row > start ? row - 1 : row);
          });
  connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { choose(list_->row(item)); });
}

// Lines are updated in place, and line_shown hears only of new or changed ones. Surplus items at
// the end are deleted, then the line that was topmost is scrolled back to the top.
void ListWindow::refresh() {
  std::vector<std::string> lines = playlist_lines();
  int top = list_->indexAt(QPoint(0, 0)).row();
  for (size_t i = 0; i < lines.size(); i++) {
    QString line = decode_output_text(lines[i].c_str());
    if ((int)i < list_->count()) {
      if (list_->item((int)i)->text() == line) continue;
      list_->item((int)i)->setText(line);
    } else {
      list_->addItem(line);
    }
    if (line_shown) line_shown(line);
  }
  while (list_->count() > (int)lines.size()) delete list_->takeItem(list_->count() - 1);
  if (top >= 0 && top < list_->count()) list_->scrollToItem(list_->item(top), QAbstractItemView::PositionAtTop);
  int pos = playlist_position();
  // Playlist positions count from 1 and rows from 0, so position 5 selects row 4. A position of 0
  // or past the end leaves the selection alone.
  if (pos > 0 && pos <= list_->count()) list_->setCurrentRow(pos - 1);
}

void ListWindow::choose(int row) {
  // The choice is made before the song thread call, so that the call finds the new current item.
  set_current_by_position(row);
  start_song_thread(CMD_STOP);
  refresh();
}

void ListWindow::move_line(int from, int to) {
  playlist_move(from, to);
  refresh_list_window();
}

void ListWindow::remove_line(int row) {
  // If the playlist refuses the removal, the window is left untouched.
  if (!playlist_remove(row)) return;
  refresh_list_window();
  // The line that followed has moved up into the freed row and is selected. After removing the
  // last of five lines, row 4 is gone and row 3 is taken.
  if (list_->count() > 0) list_->setCurrentRow(std::min(row, list_->count() - 1));
}

void ListWindow::keyPressEvent(QKeyEvent* event) {
  // Without a current line currentRow is -1, and the key goes on to the base class.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && list_->currentRow() >= 0) {
    choose(list_->currentRow());
    return;
  }
  if (event->key() == Qt::Key_Delete && list_->currentRow() >= 0) {
    remove_line(list_->currentRow());
    return;
  }
  QWidget::keyPressEvent(event);
}

void ListWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Qt delivers a drop only if the drag was accepted on entry, so drags without URLs never get as
  // far as dropEvent.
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
  // The cut counts characters before the conversion, so the local form can be longer than 1000
  // bytes.
  for (const QString& p : paths) names.push_back(p.left(1000).toLocal8Bit().toStdString());
  std::vector<char*> argv;
  // The pointers lead into the strings in names, so they are gathered only once that vector is
  // complete; adding to it later could move the strings and leave the pointers dangling. names
  // must also live until add_songs returns.
  for (std::string& n : names) argv.push_back(n.data());
  add_songs((int)argv.size(), argv.data(), true);
  for (const std::string& line : playlist_dump_lines()) debug_log("%s\n", line.c_str());
  start_song_thread(CMD_STOP);
  if (shell_view.show_pause) shell_view.show_pause(false);
  refresh_list_window();
}

// ---- tracer 1160, WRD tracer 1175, sound spectrogram 1176, document 1161

TracerWindow::TracerWindow() : SecondaryWindow(caption("Tracer Window"), dlu_x(320), dlu_y(220)) {
  auto* v = column(this);
  // The stretch takes up the spare height, which keeps the control row at the bottom edge.
  v->addStretch(1);
  auto* controls = new QWidget(this);
  auto* row = control_row(controls);
  row->addWidget(button(controls, IDC_FLUSH, "FLUSH"));
  row->addWidget(check_box(controls, IDC_VALID));
  row->addStretch(1);
  v->addWidget(controls);
}

WrdTracerWindow::WrdTracerWindow() : SecondaryWindow(caption("Wrd Tracer Window"), dlu_x(320), dlu_y(220)) {
  auto* v = column(this);
  v->addStretch(1);
  auto* controls = new QWidget(this);
  auto* row = control_row(controls);
  row->addWidget(button(controls, IDC_FLUSH, "FLUSH"));
  row->addWidget(check_box(controls, IDC_VALID_B));
  row->addStretch(1);
  v->addWidget(controls);
}

SpectrogramWindow::SpectrogramWindow() : SecondaryWindow(caption("Sound Spec Window"), dlu_x(240), dlu_y(180)) {
  auto* v = column(this);
  v->addStretch(1);
  auto* controls = new QWidget(this);
  auto* row = control_row(controls);
  row->addWidget(button(controls, IDC_CLEAR, "C L E A R"));
  row->addWidget(check_box(controls, IDC_VALID_B));
  row->addStretch(1);
  v->addWidget(controls);
}

DocumentWindow::DocumentWindow(bool output_on) : SecondaryWindow(caption("Document Window"), dlu_x(240), dlu_y(180)) {
  auto* v = column(this);
  auto* controls = new QWidget(this);
  auto* row = control_row(controls);
  QCheckBox* valid = check_box(controls, IDC_VALID_B);
  valid->setChecked(output_on);  // shows the switch; no document is loaded yet
  row->addWidget(valid);
  auto* name = new QLineEdit(controls);
  name->setObjectName(QString::number(IDC_DOC_EDIT));
  row->addWidget(name, 1);
  row->addWidget(button(controls, IDC_DOC_BACK, "<<"));
  row->addWidget(button(controls, IDC_DOC_FORWARD, ">>"));
  edit_ = new LimitedText(this);
  // Here the controls go above the text, the other way round from TextWindow.
  v->addWidget(controls);
  v->addWidget(edit_, 1);
  // Goes straight to the text control, since the constructor already runs on the window's thread,
  // but still through append_copy for the line-break form that append_copy_text counts in.
  if (output_on) edit_->append_copy_text(append_copy("Doc Window\n"));
}

// ---- the show limit

int sub_command_of(SubWindow w) {
  switch (w) {
    case SubWindow::console: return IDM_SUB_CONSOLE;
    case SubWindow::list: return IDM_SUB_LIST;
    case SubWindow::tracer: return IDM_SUB_TRACER;
    case SubWindow::document: return IDM_SUB_DOCUMENT;
    case SubWindow::wrd: return IDM_SUB_WRD;
    case SubWindow::spectrogram: return IDM_SUB_SPECTROGRAM;
  }
  return 0;
}

SecondaryWindows::SecondaryWindows() : document(gui_settings.DocWndFlag != 0) {
  for (int i = 0; i < kSubWindowCount; i++) {
    // The cast from QWidget holds because every window that window() returns derives from
    // SecondaryWindow; a new kind has to do the same. The debug window is not a SubWindow and is
    // connected on its own below.
    auto* w = static_cast<SecondaryWindow*>(window((SubWindow)i));
    w->closed = [this] { refresh_checks(); };
  }
  debug.closed = [this] { refresh_checks(); };
}

SecondaryWindows::~SecondaryWindows() {
  if (main_) main_->removeEventFilter(this);
}

QWidget* SecondaryWindows::window(SubWindow w) {
  switch (w) {
    case SubWindow::console: return &console;
    case SubWindow::list: return &list;
    case SubWindow::tracer: return &tracer;
    case SubWindow::document: return &document;
    case SubWindow::wrd: return &wrd;
    case SubWindow::spectrogram: return &spectrogram;
  }
  return nullptr;
}

// A counter of 0 means not counted, 1 the newest, and higher numbers are older. With a limit of 2,
// console and then list stand at 2 and 1; showing wrd raises them to 3 and 2, so console is hidden
// and reset to 0, and wrd opens in its place with 1.
void SecondaryWindows::show(SubWindow w) {
  QWidget* shown = window(w);
  if (shown->isVisible()) return;
  const int limit = gui_settings.SubWindowMax;  // clamped 1..10 when the settings were applied
  int pushed_out = -1, largest = 0;
  QPoint place;
  for (int i = 0; i < kSubWindowCount; i++) {
    if (i == (int)w || counters_[i] <= 0) continue;
    counters_[i]++;
    if (counters_[i] > limit) {
      // More than one window can be over the limit if it was lowered in the meantime. All of them
      // are hidden, but the new window takes the place of the oldest.
      if (counters_[i] > largest) {
        largest = counters_[i];
        pushed_out = i;
        place = window((SubWindow)i)->pos();
      }
      window((SubWindow)i)->hide();
      counters_[i] = 0;
    }
  }
  if (pushed_out >= 0) shown->move(place);
  shown->show();
  counters_[(int)w] = 1;
  refresh_checks();
}

// Closes the gap in the ages: with console 3, list 2 and wrd 1, hiding list brings console down to
// 2 and leaves wrd, which is newer, at 1.
void SecondaryWindows::hide(SubWindow w) {
  QWidget* hidden = window(w);
  if (!hidden->isVisible()) return;
  const int mine = counters_[(int)w];
  for (int i = 0; i < kSubWindowCount; i++) {
    if (i == (int)w || counters_[i] < mine) continue;
    if (counters_[i] > 0) counters_[i]--;
  }
  hidden->hide();
  counters_[(int)w] = 0;
  refresh_checks();
}

void SecondaryWindows::toggle(SubWindow w) {
  if (window(w)->isVisible())
    hide(w);
  else
    show(w);
}

// The debug window has no counter, so it neither uses up the show limit nor is pushed out by it.
void SecondaryWindows::toggle_debug() {
  debug.setVisible(!debug.isVisible());
}

void SecondaryWindows::sub_command(int id) {
  switch (id) {
    case IDM_SUB_CONSOLE: toggle(SubWindow::console); break;
    case IDM_SUB_LIST: toggle(SubWindow::list); break;
    // These buttons only follow their windows, which nothing shows yet.
    case IDM_SUB_TRACER:
    case IDM_SUB_DOCUMENT:
    case IDM_SUB_WRD: break;
    default: return;
  }
  // Also runs when nothing was toggled, which sets a button that was pressed back to the state of
  // its window. Ids not listed above return before this.
  refresh_checks();
}

void SecondaryWindows::refresh_checks() {
  // The callback is optional. The spectrogram and debug windows are not in the list below, so no
  // check is set for them.
  if (!set_sub_check) return;
  for (SubWindow w : {SubWindow::console, SubWindow::list, SubWindow::tracer, SubWindow::document, SubWindow::wrd})
    set_sub_check(sub_command_of(w), window(w)->isVisible());
}

void SecondaryWindows::main_minimised() {
  for (int i = 0; i < kSubWindowCount; i++) {
    QWidget* w = window((SubWindow)i);
    // The state is recorded before hide, after which isVisible would be false for every window.
    // Hiding goes directly to the widget, because the hide method of this class would renumber the
    // counters.
    memory_[i] = Memory{true, w->isMinimized(), !w->isVisible()};
    w->hide();
  }
  refresh_checks();
}

void SecondaryWindows::main_restored() {
  for (int i = 0; i < kSubWindowCount; i++) {
    // Before the first minimising nothing is recorded, and the windows are left as they are.
    if (!memory_[i].exists) continue;
    QWidget* w = window((SubWindow)i);
    // Tested first, so a window that was both hidden and minimised stays hidden. Text windows fill
    // their documents again from the kept string when shown.
    if (memory_[i].hidden)
      w->hide();
    else if (memory_[i].minimised)
      w->showMinimized();
    else
      w->show();
  }
  refresh_checks();
}

void SecondaryWindows::watch_main_window(QWidget* main) {
  // The old window loses its filter before main_ changes. Passing null therefore just ends the
  // watching.
  if (main_) main_->removeEventFilter(this);
  main_ = main;
  if (main_) main_->installEventFilter(this);
}

bool SecondaryWindows::eventFilter(QObject* watched, QEvent* event) {
  if (watched == main_ && event->type() == QEvent::WindowStateChange) {
    auto* change = static_cast<QWindowStateChangeEvent*>(event);
    bool was = change->oldState() & Qt::WindowMinimized;
    bool is = main_->windowState() & Qt::WindowMinimized;
    // Only a change of the minimised bit counts: maximising sends the same event type with that
    // bit unchanged and does nothing here. The event itself is passed on through the base class.
    if (is && !was) main_minimised();
    if (was && !is) main_restored();
  }
  return QObject::eventFilter(watched, event);
}
