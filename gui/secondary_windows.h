// The windowed player's secondary windows: debug, console, list, tracer,
// document, WRD tracer and sound spectrogram, and the rule that limits how
// many of them are shown at once.
// thread: the GUI thread, except the appends marked "any", which hand the
// text to the GUI thread.
#pragma once

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QMimeData;
class QPushButton;

// Control identifiers of the window templates, kept as the widgets' object
// names so that tests and tools can find each control.
enum : int {
  IDC_CONSOLE_VERBOSITY_BOX = 1171,
  IDC_CONSOLE_VERBOSITY = 1172,
  IDC_CONSOLE_DOWN = 1168,
  IDC_CONSOLE_UP = 1169,
  IDC_TEXT = 1173,
  IDC_FLUSH = 1177,
  IDC_CLEAR = 1178,
  IDC_DOC_BACK = 1179,
  IDC_DOC_FORWARD = 1180,
  IDC_VALID = 1189,
  IDC_VALID_B = 1191,
  IDC_DOC_EDIT = 1194,
  IDC_LIST = 1197,
};

// Sub-toolbar and Window-menu command identifiers.
enum : int {
  IDM_SUB_CONSOLE = 12511,
  IDM_SUB_LIST = 12512,
  IDM_SUB_TRACER = 12513,
  IDM_SUB_DOCUMENT = 12514,
  IDM_SUB_WRD = 12515,
  IDM_SUB_SPECTROGRAM = 12516,
};

constexpr int kEditTextLimit = 65536;  // characters, a line break counting two
constexpr int kAppendCut = 1022;       // characters of one append after line-break expansion

// One append's text as the window takes it: each line feed becomes a carriage
// return and a line feed, and the copy stops before the character that would
// make it longer than kAppendCut.
QString append_copy(const QString& text);

// A top-level window whose close box only hides it; `closed` then runs (the
// owner refreshes the toolbar).
class SecondaryWindow : public QWidget {
  Q_OBJECT
 public:
  SecondaryWindow(const QString& caption, int width, int height);
  std::function<void()> closed;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// A read-only multi-line text with the edit-control limit: text that does not
// fit is dropped until the window is cleared.
// The text lives in one string; the editor's document (which costs Qt some
// hundreds of bytes of block and layout records per block: about 2 MB for a
// full window of short lines at a line a block) holds a copy only while the
// window is shown, a few dozen lines to a block, so log windows stay small
// however long the player runs.
class LimitedText : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LimitedText(QWidget* parent);
  // Appends one copy made by append_copy.
  void append_copy_text(const QString& copy);
  void clear_text();
  // Characters held, a line break counting two.
  int length() const { return length_; }
  // The text held, shown or not, each line break one '\n' (as the shown
  // document gives it back).
  const QString& toPlainText() const { return text_; }
  // Lines of the text held.
  int line_count() const { return lines_; }
  // Whether the document holds the text now.
  bool text_loaded() const { return loaded_; }
  // Lines to a block of the shown document.
  static constexpr int kLinesPerBlock = 32;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // The text as the document takes it, carrying on from what it holds.
  QString shown_form(QString text);
  void load();
  void unload();
  QString text_;
  int length_ = 0;
  int lines_ = 1;
  bool loaded_ = false;
  int shown_lines_ = 0;  // line breaks in the document's last block
  int kept_scroll_ = -1;  // the vertical position when last hidden; -1: at the end
};

// Shared by the debug and console windows: the text, its output switch
// (`valid`, the VALID box) and appends from any thread. The text takes the
// window's whole width; the controls sit in a 30-pixel row below it.
class TextWindow : public SecondaryWindow {
  Q_OBJECT
 public:
  explicit TextWindow(const QString& caption, int width = 360, int height = 292);
  // thread: any. Dropped while output is off; otherwise carried out on the
  // GUI thread (at once when called there).
  void append_from_any_thread(const QString& text);
  void clear_text() { edit_->clear_text(); }
  LimitedText* edit() const { return edit_; }
  QPushButton* clear_button() const { return clear_; }
  QCheckBox* valid_box() const { return valid_; }
  // thread: any to read. The VALID box sets it and calls output_switched.
  std::atomic<bool> valid{true};
  std::function<void(bool)> output_switched;

 protected:
  QWidget* controls_;  // the row below the text
  LimitedText* edit_;
  QPushButton* clear_ = nullptr;
  QCheckBox* valid_ = nullptr;
};

// Window 1157: the program's own diagnostic lines.
class DebugWindow : public TextWindow {
  Q_OBJECT
 public:
  DebugWindow();
};

// Window 1158: messages and the verbosity controls.
class ConsoleWindow : public TextWindow {
  Q_OBJECT
 public:
  ConsoleWindow();
  QLineEdit* verbosity_box() const { return verbosity_box_; }
  QPushButton* verbosity_button() const { return verbosity_button_; }
  QPushButton* down_button() const { return down_; }
  QPushButton* up_button() const { return up_; }
  // Shows the interface's verbosity and the output switch.
  void refresh_controls();

 private:
  QLineEdit* verbosity_box_;
  QPushButton* verbosity_button_;
  QPushButton* down_;
  QPushButton* up_;
};

// Window 2001: the playlist, one line per item.
class ListWindow : public SecondaryWindow {
  Q_OBJECT
 public:
  ListWindow();
  QListWidget* list() const { return list_; }
  // A line dragged from row from to row to, and the Delete key on a line:
  // the playlist follows (a removed current song plays on to its end).
  void move_line(int from, int to);
  void remove_line(int row);
  // Replaces only the lines that differ and selects the current item.
  void refresh();
  // Called with each line refresh wrote anew.
  std::function<void(const QString&)> line_shown;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void choose(int row);
  QListWidget* list_;
};

// Windows 1160, 1175 and 1176: the layout only; their content comes later.
class TracerWindow : public SecondaryWindow {
  Q_OBJECT
 public:
  TracerWindow();
};
class WrdTracerWindow : public SecondaryWindow {
  Q_OBJECT
 public:
  WrdTracerWindow();
};
class SpectrogramWindow : public SecondaryWindow {
  Q_OBJECT
 public:
  SpectrogramWindow();
};

// Window 1161: greets when document output is on; no document is loaded yet.
class DocumentWindow : public SecondaryWindow {
  Q_OBJECT
 public:
  explicit DocumentWindow(bool output_on);
  LimitedText* edit() const { return edit_; }

 private:
  LimitedText* edit_;
};

// The windows of the show limit, in table order.
enum class SubWindow : int { console, list, tracer, document, wrd, spectrogram };
constexpr int kSubWindowCount = 6;

// Every secondary window, the show-order counters and the minimise memory.
class SecondaryWindows : public QObject {
  Q_OBJECT
 public:
  SecondaryWindows();
  ~SecondaryWindows() override;

  DebugWindow debug;
  ConsoleWindow console;
  ListWindow list;
  TracerWindow tracer;
  DocumentWindow document;
  WrdTracerWindow wrd;
  SpectrogramWindow spectrogram;

  QWidget* window(SubWindow w);
  // The show limit: at most SubWindowMax windows of the table are visible;
  // showing one more hides the one shown earliest and takes its place.
  void show(SubWindow w);
  void hide(SubWindow w);
  void toggle(SubWindow w);
  // Menu "deBug": the debug window is outside the limit.
  void toggle_debug();
  int counter(SubWindow w) const { return counters_[(int)w]; }

  // A sub-toolbar or Window-menu command (12511..12516).
  void sub_command(int id);
  // Calls set_sub_check for each sub-toolbar button with its window's visibility.
  void refresh_checks();
  std::function<void(int id, bool checked)> set_sub_check;

  // The main window was minimised / is being restored.
  void main_minimised();
  void main_restored();
  // Calls main_minimised and main_restored as the window's state changes.
  void watch_main_window(QWidget* main);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Memory {
    bool exists = false, minimised = false, hidden = true;
  };
  int counters_[kSubWindowCount] = {};
  Memory memory_[kSubWindowCount];
  QPointer<QWidget> main_;  // may go before these windows
};

// The sub-toolbar command of a table window, and back (0 / -1 when none).
int sub_command_of(SubWindow w);

// Adds dropped files or folders to the playlist, makes the first added item
// current, logs the list to the debug window and starts playing it.
void drop_files(const QStringList& paths);
// The local files of a drop.
QStringList dropped_paths(const QMimeData* mime);
