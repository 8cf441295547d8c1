// The secondary windows: their captions and controls, the console's
// verbosity controls, appends from other threads, the edit limits and the
// rule that limits how many windows are shown at once.
#include "gui/secondary_windows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTest>

#include <map>
#include <thread>

#include "ctl/control_mode.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"

namespace {

class SecondaryWindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    default_gui_settings(&gui_settings);
    saved_verbosity = gui_control_mode.verbosity;
    gui_control_mode.verbosity = 1;
  }
  void TearDown() override {
    gui_control_mode.verbosity = saved_verbosity;
    console_sink = nullptr;
    default_gui_settings(&gui_settings);
  }
  // Each case makes its windows after setting the switches it needs.
  std::unique_ptr<SecondaryWindows> make() {
    auto w = std::make_unique<SecondaryWindows>();
    w->set_sub_check = [this](int id, bool on) { checks[id] = on; };
    return w;
  }
  static QString text_of(QWidget* w) { return static_cast<QPlainTextEdit*>(w)->toPlainText(); }
  template <class T>
  static T* control(QWidget* window, int id) {
    return window->findChild<T*>(QString::number(id));
  }
  int saved_verbosity = 1;
  std::map<int, bool> checks;
};

}  // namespace

TEST(AppendCopy, ExpandsLineFeedsAndCutsAt1022Characters) {
  struct Case {
    QString in, out;
  } cases[] = {
      {"plain", "plain"},
      {"one\ntwo\n", "one\r\ntwo\r\n"},
      {QString(1500, 'x'), QString(1022, 'x')},
      {QString(1021, 'x') + "\nmore", QString(1021, 'x')},  // half a line break never goes in
      {QString(1020, 'x') + "\nmore", QString(1020, 'x') + "\r\n"},
      {QString(600, '\n'), QString(511, '\n').replace("\n", "\r\n")},
  };
  for (const Case& c : cases) EXPECT_EQ(append_copy(c.in), c.out) << c.in.left(20).toStdString();
}

TEST_F(SecondaryWindowsTest, EveryWindowHasItsCaptionAndControls) {
  auto w = make();
  struct Case {
    QWidget* window;
    const char* caption;
    std::vector<std::pair<int, const char*>> controls;  // id, text ("" for boxes without a label)
  } cases[] = {
      {&w->debug, "Debug Window (Zanthorp Win32GUI)", {{IDC_CLEAR, "C L E A R"}, {IDC_VALID_B, "VALID"}, {IDC_TEXT, ""}}},
      {&w->console,
       "Console Window (Zanthorp Win32GUI)",
       {{IDC_TEXT, ""},
        {IDC_CONSOLE_VERBOSITY, "VERBOSITY"},
        {IDC_CONSOLE_VERBOSITY_BOX, ""},
        {IDC_CONSOLE_DOWN, "<<"},
        {IDC_CONSOLE_UP, ">>"},
        {IDC_VALID, "VALID"},
        {IDC_CLEAR, "C L E A R"}}},
      {&w->tracer, "Tracer Window (Zanthorp Win32GUI)", {{IDC_FLUSH, "FLUSH"}, {IDC_VALID, "VALID"}}},
      {&w->document,
       "Document Window (Zanthorp Win32GUI)",
       {{IDC_VALID_B, "VALID"}, {IDC_DOC_EDIT, ""}, {IDC_DOC_BACK, "<<"}, {IDC_DOC_FORWARD, ">>"}, {IDC_TEXT, ""}}},
      {&w->wrd, "Wrd Tracer Window (Zanthorp Win32GUI)", {{IDC_FLUSH, "FLUSH"}, {IDC_VALID_B, "VALID"}}},
      {&w->spectrogram, "Sound Spec Window (Zanthorp Win32GUI)", {{IDC_CLEAR, "C L E A R"}, {IDC_VALID_B, "VALID"}}},
      {&w->list, "List Window (Zanthorp Win32GUI)", {{IDC_LIST, ""}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.window->windowTitle().toStdString(), c.caption);
    EXPECT_FALSE(c.window->isVisible()) << c.caption;  // every one starts hidden
    for (auto [id, text] : c.controls) {
      QWidget* child = control<QWidget>(c.window, id);
      ASSERT_NE(child, nullptr) << c.caption << " " << id;
      if (auto* b = qobject_cast<QAbstractButton*>(child)) {
        EXPECT_EQ(b->text().toStdString(), text) << id;
      }
    }
  }
}

TEST_F(SecondaryWindowsTest, ConsoleGreetsAndShowsALineFeedAsALineBreak) {
  auto w = make();
  w->console.append_from_any_thread("first\nsecond");
  EXPECT_EQ(w->console.edit()->toPlainText(), "Console Window\nfirst\nsecond");
  EXPECT_EQ(w->console.edit()->line_count(), 3);
  // A line break counts two characters, as the edit control counts it.
  EXPECT_EQ(w->console.edit()->length(), 16 + 5 + 2 + 6);
}

TEST_F(SecondaryWindowsTest, MinusOneInTheVerbosityBoxHidesLevelZeroMessages) {
  auto w = make();
  ConsoleWindow* console = &w->console;
  console_sink = [console](const char* text) { console->append_from_any_thread(text); };
  gui_control_mode.message(&gui_control_mode, CMSG_INFO, VERB_NORMAL, "shown");
  console->verbosity_box()->clear();
  QTest::keyClicks(console->verbosity_box(), "-1");
  QTest::mouseClick(console->verbosity_button(), Qt::LeftButton);
  EXPECT_EQ(gui_control_mode.verbosity, -1);
  EXPECT_EQ(console->verbosity_box()->text(), "-1");
  gui_control_mode.message(&gui_control_mode, CMSG_INFO, VERB_NORMAL, "hidden");
  gui_control_mode.message(&gui_control_mode, CMSG_ERROR, VERB_NORMAL, "errors still show");
  EXPECT_EQ(console->edit()->toPlainText(), "Console Window\nshown\nerrors still show\n");
}

TEST_F(SecondaryWindowsTest, VerbosityButtonsStepAndTheBoxFollows) {
  auto w = make();
  ConsoleWindow& c = w->console;
  EXPECT_EQ(c.verbosity_box()->text(), "1");
  struct Step {
    QPushButton* button;
    const char* typed;  // typed into the box first, or null
    int verbosity;
    const char* shown;
  } steps[] = {
      {c.up_button(), nullptr, 2, "2"},
      {c.up_button(), nullptr, 3, "3"},
      {c.down_button(), nullptr, 2, "2"},
      {c.verbosity_button(), "", 2, "2"},       // an empty box changes nothing
      {c.verbosity_button(), "4x", 4, "4"},     // atol stops at the first non-digit
      {c.verbosity_button(), "abc", 0, "0"},    // and reads 0 from no digits
      {c.verbosity_button(), "12345", 123, "123"},  // the box holds three characters
  };
  for (const Step& s : steps) {
    if (s.typed) {
      c.verbosity_box()->clear();
      QTest::keyClicks(c.verbosity_box(), s.typed);
    }
    QTest::mouseClick(s.button, Qt::LeftButton);
    EXPECT_EQ(gui_control_mode.verbosity, s.verbosity) << (s.typed ? s.typed : "");
    EXPECT_EQ(c.verbosity_box()->text().toStdString(), s.shown);
  }
}

TEST_F(SecondaryWindowsTest, ValidBoxesSwitchOutputAndClearEmptiesTheText) {
  auto w = make();
  for (TextWindow* t : std::initializer_list<TextWindow*>{&w->console, &w->debug}) {
    t->append_from_any_thread("kept");
    QTest::mouseClick(t->valid_box(), Qt::LeftButton);  // off
    EXPECT_FALSE(t->valid.load());
    t->append_from_any_thread("dropped");
    EXPECT_FALSE(t->edit()->toPlainText().contains("dropped"));
    EXPECT_TRUE(t->edit()->toPlainText().contains("kept"));
    QTest::mouseClick(t->clear_button(), Qt::LeftButton);
    EXPECT_EQ(t->edit()->toPlainText(), "");
    EXPECT_EQ(t->edit()->length(), 0);
    QTest::mouseClick(t->valid_box(), Qt::LeftButton);  // on again
    t->append_from_any_thread("back");
    EXPECT_EQ(t->edit()->toPlainText(), "back");
  }
  // The switches are the settings that the file keeps.
  QTest::mouseClick(w->console.valid_box(), Qt::LeftButton);
  QTest::mouseClick(w->debug.valid_box(), Qt::LeftButton);
  EXPECT_EQ(gui_settings.ConsoleWndFlag, 0);
  EXPECT_EQ(gui_settings.DebugWndFlag, 0);
}

TEST_F(SecondaryWindowsTest, OutputSwitchesComeFromTheSettings) {
  gui_settings.ConsoleWndFlag = 0;
  gui_settings.DebugWndFlag = 0;
  gui_settings.DocWndFlag = 1;
  auto w = make();
  EXPECT_FALSE(w->console.valid.load());
  EXPECT_FALSE(w->console.valid_box()->isChecked());
  EXPECT_EQ(w->console.edit()->toPlainText(), "");  // the greeting went nowhere
  EXPECT_FALSE(w->debug.valid_box()->isChecked());
  EXPECT_EQ(w->document.edit()->toPlainText(), "Doc Window\n");
  EXPECT_TRUE(control<QCheckBox>(&w->document, IDC_VALID_B)->isChecked());
  gui_settings.DocWndFlag = 0;
  auto quiet = make();
  EXPECT_EQ(quiet->document.edit()->toPlainText(), "");
}

TEST_F(SecondaryWindowsTest, AFullTextTakesNothingMoreUntilCleared) {
  auto w = make();
  TextWindow& d = w->debug;
  const QString block = QString(999, 'a') + "\n";  // 1001 characters with its line break
  for (int i = 0; i < 70; i++) d.append_from_any_thread(block);
  EXPECT_EQ(d.edit()->length(), kEditTextLimit);
  // What shows is the text up to the limit, each line break one character there.
  EXPECT_EQ(d.edit()->toPlainText().size(), kEditTextLimit - 65);
  d.append_from_any_thread("late");
  EXPECT_FALSE(d.edit()->toPlainText().endsWith("late"));
  d.clear_text();
  d.append_from_any_thread("late");
  EXPECT_EQ(d.edit()->toPlainText(), "late");
  // A line break that would only half fit is left out.
  d.clear_text();
  for (int i = 0; i < 65; i++) d.append_from_any_thread(QString(1000, 'b'));
  d.append_from_any_thread(QString(kEditTextLimit - 1 - 65000, 'b'));
  ASSERT_EQ(d.edit()->length(), kEditTextLimit - 1);
  d.append_from_any_thread("\n");
  EXPECT_EQ(d.edit()->length(), kEditTextLimit - 1);
}

// A log window fed far more lines than its limit: it holds the text up to the
// limit, its document holds a copy (one block a line, the newest line in view
// at the end) only while shown, and the same text comes back when shown again.
TEST_F(SecondaryWindowsTest, ALogFedFarPastItsLimitHoldsItsTextAndADocumentOnlyWhileShown) {
  auto w = make();
  for (bool shown_first : {false, true}) {
    TextWindow& d = w->debug;
    d.clear_text();
    if (shown_first) {
      d.show();
      QCoreApplication::processEvents();
    }
    QString expected;
    int length = 0;
    for (int i = 0; i < 20000; i++) {
      const QString line = QString("song %1 started\n").arg(i, 5, 10, QChar('0'));
      d.append_from_any_thread(line);
      if (length + line.size() + 1 <= kEditTextLimit) {
        expected += line;
        length += (int)line.size() + 1;
      }
    }
    LimitedText* e = d.edit();
    EXPECT_GE(e->length(), kEditTextLimit - 1) << shown_first;
    ASSERT_TRUE(e->toPlainText().startsWith(expected)) << shown_first;
    EXPECT_EQ(e->toPlainText().count('\n'), expected.count('\n')) << shown_first;
    EXPECT_LT(expected.count('\n'), 20000 / 4);
    EXPECT_EQ(e->line_count(), expected.count('\n') + 1);
    d.show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(e->text_loaded());
    EXPECT_EQ(e->QPlainTextEdit::toPlainText(), e->toPlainText()) << shown_first;
    EXPECT_EQ(e->document()->blockCount(), (e->line_count() - 1) / LimitedText::kLinesPerBlock + 1);
    // The end is in view: the last full line sits in the window's last rows.
    QScrollBar* bar = e->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()) << shown_first;
    EXPECT_GT(bar->maximum(), 0);
    QTextCursor last_line(e->document());
    last_line.movePosition(QTextCursor::End);
    last_line.movePosition(QTextCursor::Up);
    last_line.movePosition(QTextCursor::StartOfLine);
    last_line.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
    EXPECT_TRUE(last_line.selectedText().startsWith("song ")) << last_line.selectedText().toStdString();
    EXPECT_LE(e->cursorRect(last_line).bottom(), e->viewport()->height());
    EXPECT_GE(e->cursorRect(last_line).top(), 0);
    // Lines keep one spacing across the blocks they are grouped in (seen
    // from the top of a tall window: the view places the lines it shows).
    const QSize size = d.size();
    d.resize(size.width(), 1000);
    bar->setValue(0);
    QCoreApplication::processEvents();
    QTextCursor walk(e->document());
    int previous_top = e->cursorRect(walk).top(), step = -1;
    for (int i = 0; i < 2 * LimitedText::kLinesPerBlock && walk.movePosition(QTextCursor::Down); i++) {
      const int top = e->cursorRect(walk).top();
      ASSERT_LT(top, e->viewport()->height()) << "the window shows fewer lines than two blocks";
      if (step < 0) step = top - previous_top;
      EXPECT_EQ(top - previous_top, step) << i;
      previous_top = top;
    }
    d.resize(size);
    bar->setValue(bar->maximum());
    d.hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(e->text_loaded());
    EXPECT_EQ(e->document()->blockCount(), 1);
    EXPECT_EQ(e->document()->characterCount(), 1);
    EXPECT_TRUE(e->toPlainText().startsWith(expected));
  }
  // A scrolled-up window comes back where it was left.
  TextWindow& d = w->debug;
  d.show();
  QCoreApplication::processEvents();
  d.edit()->verticalScrollBar()->setValue(100);
  d.hide();
  d.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(d.edit()->verticalScrollBar()->value(), 100);
  d.hide();
}

// The document takes a lone carriage return and the Unicode separators as
// line breaks and gives a no-break space back as a space; the text held reads
// as the shown document does.
TEST_F(SecondaryWindowsTest, TheTextHeldReadsAsTheShownDocument) {
  auto w = make();
  TextWindow& d = w->console;
  d.clear_text();
  const QString odd = QString("a\rb") + QChar(QChar::ParagraphSeparator) + "c" + QChar(QChar::LineSeparator) + "d" +
                      QChar(QChar::Nbsp) + "e\tf\n";
  d.append_from_any_thread(odd);
  d.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(d.edit()->toPlainText(), d.edit()->QPlainTextEdit::toPlainText());
  EXPECT_EQ(d.edit()->toPlainText(), "a\nb\nc\nd e\tf\n");
  d.append_from_any_thread(odd);  // shown: into both at once
  EXPECT_EQ(d.edit()->toPlainText(), d.edit()->QPlainTextEdit::toPlainText());
  EXPECT_EQ(d.edit()->document()->blockCount(), 1);  // 12 lines, one block
  // Select all and copy takes the whole text, line breaks as line feeds.
  d.edit()->selectAll();
  EXPECT_EQ(d.edit()->textCursor().selectedText().size(), d.edit()->toPlainText().size());
  d.edit()->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), d.edit()->toPlainText());
  d.hide();
}

TEST_F(SecondaryWindowsTest, AppendsFromOtherThreadsArriveInOrderOnTheGuiThread) {
  auto w = make();
  TextWindow& d = w->debug;
  std::thread writer([&d] {
    for (int i = 0; i < 200; i++) d.append_from_any_thread(QString("line %1\n").arg(i));
  });
  writer.join();
  EXPECT_EQ(d.edit()->toPlainText(), "");  // nothing yet: the GUI thread carries them out
  QCoreApplication::processEvents();
  QStringList lines = d.edit()->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 201);
  for (int i = 0; i < 200; i++) EXPECT_EQ(lines[i], QString("line %1").arg(i));
}

TEST_F(SecondaryWindowsTest, WithOneWindowAllowedTheListTakesTheConsolesPlace) {
  gui_settings.SubWindowMax = 1;
  auto w = make();
  w->show(SubWindow::console);
  w->console.move(231, 157);
  QCoreApplication::processEvents();
  const QPoint where = w->console.pos();
  ASSERT_EQ(where, QPoint(231, 157));
  w->list.move(10, 10);
  w->show(SubWindow::list);
  EXPECT_FALSE(w->console.isVisible());
  EXPECT_TRUE(w->list.isVisible());
  EXPECT_EQ(w->list.pos(), where);
  EXPECT_EQ(w->counter(SubWindow::console), 0);
  EXPECT_EQ(w->counter(SubWindow::list), 1);
  EXPECT_FALSE(checks[IDM_SUB_CONSOLE]);
  EXPECT_TRUE(checks[IDM_SUB_LIST]);
}

TEST_F(SecondaryWindowsTest, WithTwoAllowedShowingAgainAfterHidingKeepsTwo) {
  gui_settings.SubWindowMax = 2;
  auto w = make();
  w->show(SubWindow::console);
  w->show(SubWindow::list);
  EXPECT_EQ(w->counter(SubWindow::console), 2);
  w->hide(SubWindow::console);
  EXPECT_EQ(w->counter(SubWindow::list), 1);  // shown after the console, so it keeps its place
  w->show(SubWindow::console);
  EXPECT_TRUE(w->console.isVisible());
  EXPECT_TRUE(w->list.isVisible());
  EXPECT_EQ(w->counter(SubWindow::console), 1);
  EXPECT_EQ(w->counter(SubWindow::list), 2);
  // A third pushes out the one shown earliest, the list.
  w->show(SubWindow::tracer);
  EXPECT_FALSE(w->list.isVisible());
  EXPECT_TRUE(w->console.isVisible());
  EXPECT_TRUE(w->tracer.isVisible());
  EXPECT_TRUE(checks[IDM_SUB_TRACER]);
}

TEST_F(SecondaryWindowsTest, HidingMovesLaterWindowsUpAndShowingTwiceCountsOnce) {
  gui_settings.SubWindowMax = 10;
  auto w = make();
  for (SubWindow s : {SubWindow::console, SubWindow::list, SubWindow::tracer, SubWindow::document})
    w->show(s);
  w->show(SubWindow::list);  // already visible: nothing changes
  EXPECT_EQ(w->counter(SubWindow::console), 4);
  EXPECT_EQ(w->counter(SubWindow::list), 3);
  w->hide(SubWindow::list);
  // Those shown before the list (larger counters) move up by one.
  EXPECT_EQ(w->counter(SubWindow::console), 3);
  EXPECT_EQ(w->counter(SubWindow::list), 0);
  EXPECT_EQ(w->counter(SubWindow::tracer), 2);
  EXPECT_EQ(w->counter(SubWindow::document), 1);
  w->hide(SubWindow::list);  // hidden already: nothing changes
  EXPECT_EQ(w->counter(SubWindow::console), 3);
}

TEST_F(SecondaryWindowsTest, TheCloseBoxHidesWithoutTouchingTheCounters) {
  auto w = make();
  w->show(SubWindow::console);
  w->show(SubWindow::list);
  ASSERT_TRUE(checks[IDM_SUB_LIST]);
  w->list.close();
  EXPECT_FALSE(w->list.isVisible());
  EXPECT_EQ(w->counter(SubWindow::list), 1);
  EXPECT_EQ(w->counter(SubWindow::console), 2);
  EXPECT_FALSE(checks[IDM_SUB_LIST]);
  w->debug.show();
  w->debug.close();
  EXPECT_FALSE(w->debug.isVisible());
}

TEST_F(SecondaryWindowsTest, SubToolbarCommandsToggleOrOnlyFollow) {
  auto w = make();
  w->sub_command(IDM_SUB_CONSOLE);
  EXPECT_TRUE(w->console.isVisible());
  EXPECT_TRUE(checks[IDM_SUB_CONSOLE]);
  w->sub_command(IDM_SUB_CONSOLE);
  EXPECT_FALSE(w->console.isVisible());
  EXPECT_FALSE(checks[IDM_SUB_CONSOLE]);
  w->sub_command(IDM_SUB_LIST);
  EXPECT_TRUE(w->list.isVisible());
  // The tracer, document and WRD buttons only follow their windows.
  for (int id : {IDM_SUB_TRACER, IDM_SUB_DOCUMENT, IDM_SUB_WRD, IDM_SUB_SPECTROGRAM}) {
    checks[id] = true;
    w->sub_command(id);
  }
  EXPECT_FALSE(w->tracer.isVisible());
  EXPECT_FALSE(w->document.isVisible());
  EXPECT_FALSE(w->wrd.isVisible());
  EXPECT_FALSE(w->spectrogram.isVisible());
  EXPECT_FALSE(checks[IDM_SUB_TRACER]);
  EXPECT_FALSE(checks[IDM_SUB_DOCUMENT]);
  EXPECT_FALSE(checks[IDM_SUB_WRD]);
  w->toggle_debug();
  EXPECT_TRUE(w->debug.isVisible());
  w->toggle_debug();
  EXPECT_FALSE(w->debug.isVisible());
}

TEST_F(SecondaryWindowsTest, MinimisingTheMainWindowHidesAndRestoringBringsBack) {
  auto w = make();
  QWidget main;
  main.show();
  w->watch_main_window(&main);
  w->show(SubWindow::console);
  w->show(SubWindow::list);
  main.setWindowState(Qt::WindowMinimized);
  for (int i = 0; i < kSubWindowCount; i++) EXPECT_FALSE(w->window((SubWindow)i)->isVisible()) << i;
  EXPECT_FALSE(checks[IDM_SUB_CONSOLE]);
  main.setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(w->console.isVisible());
  EXPECT_TRUE(w->list.isVisible());
  EXPECT_FALSE(w->tracer.isVisible());
  EXPECT_TRUE(checks[IDM_SUB_CONSOLE]);
  // The counters stay as they were.
  EXPECT_EQ(w->counter(SubWindow::console), 2);
  w->watch_main_window(nullptr);
}
