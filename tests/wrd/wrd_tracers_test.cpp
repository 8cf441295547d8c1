/*
 * Plays WRD events into the global tracers and checks what comes out: messages held by CaptureCtl,
 * bytes written to wrd_output, or the cells, cursor and attribute of the console screen. Leading
 * arguments go in as WRD_ARG events and the last one rides on the command's own event, so the
 * order within a case matters. Text events carry an index into engine_song.collector, so the Texts
 * that filled it has to stay in scope while they are played.
 */
#include "wrd/wrd_tracers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "midi/event_collector.h"
#include "midi/midi_event.h"
#include "midi/song_record.h"
#include "tests/support/capture_ctl.h"
#include "wrd/wrd_reader.h"
#include "wrd/wrd_screen.h"

using testing_support::CaptureCtl;

namespace {

constexpr int kNone = kWrdNoArg;

// Song texts for text events: index of each stored text.
class Texts {
 public:
  // Whatever the shared collector held is dropped first, so the indexes refer to these texts
  // alone. Freezing comes after the last text is added and before a tracer looks one up.
  explicit Texts(const std::vector<std::string>& texts) {
    free_song_texts(engine_song.collector);
    collector_reset(engine_song.collector);
    for (const std::string& t : texts) {
      MidiEvent ev{};
      make_text_event(engine_song.collector, &ev, ME_WRD, t.c_str(), false);
      // The event holds the index as two bytes, the low one in a: a = 2, b = 1 gives 258.
      indexes.push_back(ev.a + 256 * ev.b);
    }
    freeze_song_texts(engine_song.collector);
  }
  ~Texts() {
    collector_release(engine_song.collector);
    free_song_texts(engine_song.collector);
  }
  std::vector<int> indexes;
};

struct Event {
  int code, value;
};
void play(WrdTracer& t, const std::vector<Event>& events) {
  for (const Event& e : events) t.apply(&t, e.code, e.value);
}

// Captures what the "t" and "d" tracers write.
class Output {
 public:
  Output() : file_(std::tmpfile()) { wrd_output = file_; }
  ~Output() {
    // Cleared before the close, so the global never points at a closed stream. Only one Output may
    // live at a time, since destroying one clears it for both.
    wrd_output = nullptr;
    std::fclose(file_);
  }
  // Rewinds and reads from the start, so a second call returns the whole output again.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    int c;
    while ((c = std::fgetc(file_)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }

 private:
  std::FILE* file_;
};

TEST(WrdTracerList, ListsTheFourTracersByLetter) {
  EXPECT_EQ(find_wrd_tracer('w'), &console_wrd_tracer);
  EXPECT_EQ(find_wrd_tracer('t'), &tty_wrd_tracer);
  EXPECT_EQ(find_wrd_tracer('d'), &dumb_wrd_tracer);
  EXPECT_EQ(find_wrd_tracer('-'), &null_wrd_tracer);
  EXPECT_EQ(find_wrd_tracer('x'), nullptr);
  EXPECT_STREQ(tty_wrd_tracer.name, "TTY WRD tracer");
  EXPECT_STREQ(dumb_wrd_tracer.name, "dumb WRD tracer");
  EXPECT_STREQ(null_wrd_tracer.name, "No WRD trace");
  for (WrdTracer* t : {&console_wrd_tracer, &tty_wrd_tracer, &dumb_wrd_tracer, &null_wrd_tracer}) {
    EXPECT_EQ(t->open(t, ""), 0);
    t->close(t);
    EXPECT_EQ(t->opened, 0);
  }
}

TEST(DumbWrdTracer, ReportsEachCommandWithItsArguments) {
  Texts texts({"pic.mag", "hello"});
  // An absent argument prints as *, and in @MAG it follows the file name without a comma. @GINIT
  // prints nothing although its event carries 0.
  struct Case {
    std::vector<Event> events;
    const char* message;
  } cases[] = {
      {{{WRD_ARG, 3}, {WRD_LOCATE, 5}}, "@LOCATE(3,5)"},
      {{{WRD_EX_VSRES, kNone}}, "^VSRES(*)"},
      {{{WRD_ARG, 1}, {WRD_EX_PAL, kNone}}, "^PAL(1,*)"},
      {{{WRD_COLOR, 17}}, "@COLOR(17)"},
      {{{WRD_ARG, 0}, {WRD_ARG, 16}, {WRD_FADE, 2}}, "@FADE(0,16,2)"},
      {{{WRD_FADESTEP, 4}}, "@FADESTEP(4/12)"},
      {{{WRD_GINIT, 0}}, "@GINIT()"},
      {{{WRD_TEXT, texts.indexes[1]}}, "hello"},
      {{{WRD_ARG, texts.indexes[0]}, {WRD_ARG, kNone}, {WRD_ARG, 5}, {WRD_ARG, 1}, {WRD_MAG, 7}},
       "@MAG(pic.mag*,5,1,7)"},
      {{{WRD_STARTUP, 427}}, "@STARTUP(427)"},
  };
  for (const Case& c : cases) {
    CaptureCtl ctl(1);
    dumb_wrd_tracer.open(&dumb_wrd_tracer, "");
    play(dumb_wrd_tracer, c.events);
    EXPECT_TRUE(ctl.contains(c.message)) << c.message << " got: " << ctl.all();
    dumb_wrd_tracer.end(&dumb_wrd_tracer);
  }
}

TEST(DumbWrdTracer, ShowsThePaletteInHexadecimal) {
  CaptureCtl ctl(1);
  dumb_wrd_tracer.open(&dumb_wrd_tracer, "");
  std::vector<Event> e{{WRD_ARG, 2}};
  // Multiplying by 0x111 repeats a digit: i = 10 gives 0xaaa. With the leading 2 and the final
  // 0xFFF, 17 arguments have to be kept in order.
  for (int i = 0; i < 15; i++) e.push_back({WRD_ARG, i * 0x111});
  e.push_back({WRD_PAL, 0xFFF});
  play(dumb_wrd_tracer, e);
  EXPECT_TRUE(ctl.contains("@PAL(002,000,111,222,333,444,555,666,777,888,999,aaa,bbb,ccc,ddd,eee,fff)")) << ctl.all();
}

TEST(DumbWrdTracer, MarksEventsDuringAKeyWait) {
  Output out;
  CaptureCtl ctl(1);
  dumb_wrd_tracer.open(&dumb_wrd_tracer, "");
  play(dumb_wrd_tracer, {{WRD_INKEY, kNone}, {WRD_ARG, 1}, {WRD_COLOR, 2}, {WRD_OUTKEY, kNone}, {WRD_COLOR, 3}});
  // Comparing the whole output fixes the count: five events leave just two marks, so the marking
  // has to stop again.
  EXPECT_EQ(out.text(), "* * ");
  EXPECT_TRUE(ctl.contains("@INKEY - begin"));
  EXPECT_TRUE(ctl.contains("@INKEY - end"));
}

TEST(WrdTracers, AnArgumentLeftBeforeEndIsGoneForTheNextSong) {
  for (WrdTracer* t : {&dumb_wrd_tracer, &tty_wrd_tracer, &console_wrd_tracer}) {
    Output out;
    CaptureCtl ctl(1);
    t->open(t, "");
    t->apply(t, WRD_ARG, 9);
    t->end(t);
    // The tracer is not reopened here, so end alone has to drop the 9; if it stayed, the command
    // would see 9,1,2.
    play(*t, {{WRD_ARG, 1}, {WRD_GSCREEN, 2}});
    EXPECT_TRUE(ctl.contains("@GSCREEN(1,2)")) << t->name << ": " << ctl.all();
    t->close(t);
  }
}

TEST(WrdTracers, PictureAnnouncementsDoNotShiftTheNextCommandsArguments) {
  CaptureCtl ctl(1);
  dumb_wrd_tracer.open(&dumb_wrd_tracer, "");
  // If the picture event's 1 were kept as an argument, @LOCATE would see 1,3,5.
  play(dumb_wrd_tracer, {{WRD_PICTURE, 1}, {WRD_ARG, 3}, {WRD_LOCATE, 5}});
  EXPECT_TRUE(ctl.contains("@LOCATE(3,5)")) << ctl.all();
}

TEST(TtyWrdTracer, WritesColoursCursorMovesAndTexts) {
  Texts texts({"Hi", "2J"});
  // @LOCATE takes the column first while the terminal wants the row first, so 10,3 becomes 3;10.
  // An @ESC text gets ESC [ put in front.
  struct Case {
    std::vector<Event> events;
    std::string output;
  } cases[] = {
      {{{WRD_COLOR, 17}}, "\033[31m"},
      {{{WRD_COLOR, 37}}, "\033[37m"},
      {{{WRD_ARG, 10}, {WRD_LOCATE, 3}}, "\033[3;10H"},
      {{{WRD_TEXT, texts.indexes[0]}, {WRD_NEWLINE, kNone}}, "Hi\n"},
      {{{WRD_ESC, texts.indexes[1]}}, "\033[2J"},
      {{{WRD_STARTUP, 0}}, "\033[0m\033[H\033[J"},
  };
  for (const Case& c : cases) {
    Output out;
    CaptureCtl ctl(1);
    tty_wrd_tracer.open(&tty_wrd_tracer, "");
    play(tty_wrd_tracer, c.events);
    EXPECT_EQ(out.text(), c.output);
  }
  Output out;
  tty_wrd_tracer.end(&tty_wrd_tracer);
  EXPECT_EQ(out.text(), "\033[0m\n");
}

TEST(TtyWrdTracer, EscapesComeFromUsNeverFromTheScript) {
  // A script's texts and @ESC arguments aimed at the terminal itself.
  Texts texts({"\033]0;owned\007title", "]0;owned\007", "6n", "2;5H", "31m", "2J\033[6n", "\x9b" "6n"});
  // Control bytes in a text come out in caret form, ESC as ^[. An @ESC argument is passed on or
  // dropped whole: 2J followed by a second sequence prints nothing, not even the 2J.
  struct Case {
    std::vector<Event> events;
    std::string output;
  } cases[] = {
      {{{WRD_TEXT, texts.indexes[0]}}, "^[]0;owned^Gtitle"},
      {{{WRD_ESC, texts.indexes[1]}}, ""},
      {{{WRD_ESC, texts.indexes[2]}}, ""},  // a cursor report would be typed into standard input
      {{{WRD_ESC, texts.indexes[3]}}, "\033[2;5H"},
      {{{WRD_ESC, texts.indexes[4]}}, "\033[31m"},
      {{{WRD_ESC, texts.indexes[5]}}, ""},
      {{{WRD_ESC, texts.indexes[6]}}, ""},
      {{{WRD_ARG, 1}, {WRD_ARG, 1}, {WRD_ARG, 3}, {WRD_ARG, 1}, {WRD_ARG, 40}, {WRD_TCLS, 0x1B}},
       "\0337\033[40m\033[1;1H  \0338"},  // then the current colour again
  };
  for (const Case& c : cases) {
    Output out;
    CaptureCtl ctl(1);
    tty_wrd_tracer.open(&tty_wrd_tracer, "");
    play(tty_wrd_tracer, c.events);
    // The fill ends by setting the current colour again, which depends on what was played before,
    // so only the part up to the cursor restore is compared.
    if (c.events.back().code == WRD_TCLS) {
      EXPECT_EQ(out.text().substr(0, std::min(out.text().size(), c.output.size())), c.output);
    } else {
      EXPECT_EQ(out.text(), c.output);
    }
  }
}

TEST(TtyWrdTracer, FillsARectangleAndRestoresCursorAndColour) {
  Output out;
  tty_wrd_tracer.open(&tty_wrd_tracer, "");
  // Columns 2 up to but not including 5 and rows 3 to 4 inclusive make two runs of three. After
  // the cursor is restored, colour 20 is sent again as 34.
  play(tty_wrd_tracer, {{WRD_COLOR, 20}, {WRD_ARG, 2}, {WRD_ARG, 3}, {WRD_ARG, 5}, {WRD_ARG, 4}, {WRD_ARG, 44},
                        {WRD_TCLS, '#'}});
  EXPECT_EQ(out.text(), "\033[34m\0337\033[44m\033[3;2H###\033[4;2H###\0338\033[34m");
}

class ConsoleWrdTracer : public testing::Test {
 protected:
  void SetUp() override {
    screen().set_attribute(WrdScreen::kDefaultAttribute);
    screen().clear();
    console_wrd_tracer.open(&console_wrd_tracer, "");
  }
  void TearDown() override {
    console_wrd_tracer.end(&console_wrd_tracer);
    console_wrd_tracer.close(&console_wrd_tracer);
  }
  static WrdScreen& screen() { return wrd_console_screen(); }
  // The Texts object dies on return, so the tracer has to finish with the text inside apply.
  void write(const std::string& text) {
    Texts t({text});
    console_wrd_tracer.apply(&console_wrd_tracer, WRD_TEXT, t.indexes[0]);
  }
};

TEST_F(ConsoleWrdTracer, OpenHidesTheCursorAndEndShowsIt) {
  EXPECT_FALSE(screen().cursor_visible());
  // TearDown calls end once more, so end must cope with a second call after one open.
  console_wrd_tracer.end(&console_wrd_tracer);
  EXPECT_TRUE(screen().cursor_visible());
}

TEST_F(ConsoleWrdTracer, TextGoesToTheCursorAndNewLinesMoveToTheNextRow) {
  write("AB");
  console_wrd_tracer.apply(&console_wrd_tracer, WRD_NEWLINE, kNone);
  // The literal is split because C would be read as another hex digit. 82 A0 is one double-byte
  // character taking two columns, so the cursor ends at 1 + 2 + 1 = 4.
  write("\x82\xa0" "C");
  EXPECT_EQ(screen().row_text(1).substr(0, 2), "AB");
  EXPECT_EQ(screen().row_text(2).substr(0, 3), "\x82\xa0" "C");
  EXPECT_EQ(screen().cursor_row(), 2);
  EXPECT_EQ(screen().cursor_column(), 4);
}

TEST_F(ConsoleWrdTracer, EscapeSequencesMoveTheCursor) {
  // Expected values are column then row, the reverse of the sequence. Moves stop at the edges
  // (99;99 gives 80,25), and a missing count means 1.
  struct Case {
    const char* text;
    int column, row;
  } cases[] = {
      {"\033[2;5H", 5, 2},        {"\033[2;5H\033[3C", 8, 2}, {"\033[9;9f\033[2A", 9, 7},
      {"\033[9;9H\033[B", 9, 10}, {"\033[9;9H\033[4D", 5, 9}, {"\033[99;99H", 80, 25},
      {"\033[H\033[5D", 1, 1},    {"\033[3;3H\033E", 1, 4},   {"\033[3;3H\033D", 3, 4},
      {"\033[3;3H\033M", 3, 2},   {"\033[5;5H\t", 9, 5},      {"\033[5;5H\b\r", 1, 5},
  };
  for (const Case& c : cases) {
    screen().clear();
    write(c.text);
    EXPECT_EQ(screen().cursor_column(), c.column) << c.text + 1;
    EXPECT_EQ(screen().cursor_row(), c.row) << c.text + 1;
  }
}

TEST_F(ConsoleWrdTracer, EscapeSequencesClearAndInsertAndDeleteRows) {
  write("row1\nrow2\nrow3\n");
  // Row 2 becomes blank while row2 and row3 move down one; deleting two rows at the top then
  // brings row2 to row 1.
  write("\033[2;1H\033[L");
  EXPECT_EQ(screen().row_text(2).substr(0, 4), "    ");
  EXPECT_EQ(screen().row_text(3).substr(0, 4), "row2");
  write("\033[1;1H\033[2M");
  EXPECT_EQ(screen().row_text(1).substr(0, 4), "row2");
  write("\033[1;3H\033[K");
  EXPECT_EQ(screen().row_text(1).substr(0, 4), "ro  ");
  write("\033[2J");
  EXPECT_EQ(screen().row_text(2).substr(0, 4), "    ");
}

TEST_F(ConsoleWrdTracer, AnUnknownSequenceShowsItsEscapeByte) {
  write("\033Zx");
  EXPECT_EQ(screen().row_text(1).substr(0, 3), "\033Zx");
}

TEST_F(ConsoleWrdTracer, ColourCodesFollowTheConsoleColourTable) {
  // The low four bits are the foreground and the next four the background: red is C in both 17
  // (0x0C) and 41 (0xC0).
  struct Case {
    int code;
    uint16_t attribute;
  } cases[] = {
      {17, 0x0C}, {37, 0x0F}, {34, 0x09}, {30, 0x00},
      {44, 0x90},  // light blue background, the open background (black) as foreground
      {41, 0xC0},
  };
  for (const Case& c : cases) {
    console_wrd_tracer.apply(&console_wrd_tracer, WRD_COLOR, 0);
    console_wrd_tracer.apply(&console_wrd_tracer, WRD_COLOR, c.code);
    EXPECT_EQ(screen().attribute(), c.attribute) << c.code;
  }
  console_wrd_tracer.apply(&console_wrd_tracer, WRD_COLOR, 4);
  EXPECT_EQ(screen().attribute() & 0x400, 0x400);
  // The whole attribute is compared, so the 0 in the sequence must also clear the 0x400 bit and
  // the background left by code 41.
  write("\033[0;32m");
  EXPECT_EQ(screen().attribute(), 0x0A);
}

TEST_F(ConsoleWrdTracer, LocateAndRectangleFillDrawOnTheScreen) {
  play(console_wrd_tracer, {{WRD_ARG, 2}, {WRD_ARG, 3}, {WRD_ARG, 5}, {WRD_ARG, 4}, {WRD_ARG, 44}, {WRD_TCLS, '#'}});
  EXPECT_EQ(screen().row_text(3).substr(0, 6), " ###  ");
  EXPECT_EQ(screen().row_text(4).substr(0, 6), " ###  ");
  EXPECT_EQ(screen().row_text(5).substr(0, 6), "      ");
  EXPECT_EQ(screen().cell(2, 3).attribute, 0x90);
  EXPECT_EQ(screen().attribute(), WrdScreen::kDefaultAttribute);
  // Row 0 is raised to 1, the first row.
  play(console_wrd_tracer, {{WRD_ARG, 7}, {WRD_LOCATE, 0}});
  EXPECT_EQ(screen().cursor_column(), 7);
  EXPECT_EQ(screen().cursor_row(), 1);
}

TEST_F(ConsoleWrdTracer, StartupClearsTheWindow) {
  CaptureCtl ctl(1);
  write("text");
  console_wrd_tracer.apply(&console_wrd_tracer, WRD_STARTUP, 1);
  EXPECT_EQ(screen().row_text(1).substr(0, 4), "    ");
  EXPECT_TRUE(ctl.contains("@STARTUP(1)"));
}

TEST_F(ConsoleWrdTracer, WritingPastTheLastRowScrollsTheWindowUp) {
  write("top\n");
  // The first line leaves the cursor on row 2, so 23 rounds reach row 25 and the last two line
  // feeds scroll; the first scroll already removes "top".
  for (int i = 0; i < 25; i++) write("x\n");
  EXPECT_EQ(screen().row_text(1).substr(0, 1), "x");
  EXPECT_EQ(screen().cursor_row(), 25);
}

}  // namespace
