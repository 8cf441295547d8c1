/*
 * Checks the reader that turns a WRD script into timed events. WrdScript reads a script given as a
 * string, and the tests compare its events as time in ticks, code and value. A command with
 * several fields arrives as one WRD_ARG event for each field but the last, which the command's own
 * event carries. CaptureCtl collects the messages for the error tests. The WrdSong fixture instead
 * reads a song and its script from disk, where times come out in samples, and swaps two
 * process-wide pointers for that.
 */
#include "wrd/wrd_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "midi/event_collector.h"
#include "midi/song_reader.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/song_fixture.h"
#include "tests/support/wrd_fixture.h"
#include "tools/smf_writer.h"
#include "wrd/wrd_tracers.h"

using testing_support::CaptureCtl;
using testing_support::WrdEvent;
using testing_support::WrdScript;

namespace {

using Events = std::vector<WrdEvent>;
constexpr int kBar = 4 * 480;  // one bar at division 480
// The value of an event whose field was left empty, or whose code carries none, such as
// WRD_NEWLINE.
constexpr int kNone = kWrdNoArg;

// The events other than STARTUP (explicit, or implicit at time 0).
Events after_startup(const WrdScript& s) {
  Events out;
  for (const WrdEvent& e : s.events)
    if (e.code != WRD_STARTUP) out.push_back(e);
  return out;
}

// The new extension is wholly upper or wholly lower case: .Mid gives .WRD, while .x gives .wrd.
// Dots in directory names and the archive part before # stay as they are.
TEST(WrdScriptName, ReplacesTheExtensionKeepingItsCase) {
  struct Case {
    const char* song;
    const char* script;
  } cases[] = {
      {"song.mid", "song.wrd"},
      {"SONG.MID", "SONG.WRD"},
      {"/music/a.b/song.Mid", "/music/a.b/song.WRD"},
      {"dir/song.x", "dir/song.wrd"},
      {"arc.zip#song.MID", "arc.zip#song.WRD"},
  };
  for (const Case& c : cases) {
    char out[256];
    ASSERT_EQ(wrd_script_name(c.song, out, sizeof out), 0) << c.song;
    EXPECT_STREQ(out, c.script);
  }
}

// The dot in dir.d belongs to the directory, so it does not count as an extension.
TEST(WrdScriptName, ASongWithoutExtensionHasNoScript) {
  char out[64];
  EXPECT_EQ(wrd_script_name("song", out, sizeof out), 1);
  EXPECT_EQ(wrd_script_name("dir.d/song", out, sizeof out), 1);
}

TEST(WrdCommandNames, AreRecognisedByLettersAtFixedPositions) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {
      {"COLOR", WRD_COLOR},   {"C", WRD_COLOR},        {"END", WRD_END},       {"ESC", WRD_ESC},
      {"EXEC", WRD_EXEC},     {"FADE", WRD_FADE},      {"FONTM", WRD_EX_FONTM}, {"FONTP", WRD_EX_FONTP},
      {"FONTR", WRD_EX_FONTR}, {"GON", WRD_GON},       {"GSCREEN", WRD_GSCREEN}, {"GSC", WRD_EX_GSC},
      {"GMODE", WRD_GMODE},   {"GINIT", WRD_GINIT},    {"GLINE", WRD_GLINE},   {"GCIRCLE", WRD_GCIRCLE},
      {"GCLS", WRD_GCLS},     {"GMOVE", WRD_GMOVE},    {"INKEY", WRD_INKEY},   {"LOCATE", WRD_LOCATE},
      {"LINE", WRD_EX_LINE},  {"LOOP", WRD_LOOP},      {"MAG", WRD_MAG},       {"MIDI", WRD_MIDI},
      {"OFFSET", WRD_OFFSET}, {"PAL", WRD_PAL},        {"PLOAD", WRD_PLOAD},   {"PATH", WRD_PATH},
      {"PALCHG", WRD_PALCHG}, {"PALREV", WRD_PALREV},  {"REGSAVE", WRD_EX_REGSAVE}, {"REST", WRD_REST},
      {"REMARK", WRD_REMARK}, {"REM", WRD_REM},        {"SCREEN", WRD_SCREEN}, {"SCROLL", WRD_SCROLL},
      {"STARTUP", WRD_STARTUP}, {"STOP", WRD_STOP},    {"TCLS", WRD_TCLS},     {"TEXTDOT", WRD_EX_TEXTDOT},
      {"TMODE", WRD_EX_TMODE}, {"TON", WRD_TON},       {"TSCRL", WRD_EX_TSCRL}, {"VCOPY", WRD_EX_VCOPY},
      {"VSGET", WRD_EX_VSGET}, {"VSRES", WRD_EX_VSRES}, {"WAIT", WRD_WAIT},    {"WMODE", WRD_WMODE},
      {"XCOPY", WRD_EX_XCOPY}, {"ZAP", 0},             {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(wrd_command_code(c.name), c.code) << c.name;
}

// The step is one bar by default. COLOR(7) stands at 0 and its line end moves to 1920; COLOR(6);
// keeps 1920 for COLOR 5, whose line end moves to 3840, where the last two commands share the
// time. The parentheses are optional.
TEST(WrdReader, ACommandAloneOnALineTakesOneStepAndASemicolonKeepsTheTime) {
  WrdScript s("@STARTUP(1);\n@COLOR(7)\n@COLOR(6);\n@COLOR 5\n@COLOR 4;\n@COLOR(3)\n");
  EXPECT_EQ(s.events, (Events{{0, WRD_STARTUP, 1}, {0, WRD_COLOR, 7}, {kBar, WRD_COLOR, 6},
                              {kBar, WRD_COLOR, 5}, {2 * kBar, WRD_COLOR, 4}, {2 * kBar, WRD_COLOR, 3}}));
}

TEST(WrdReader, AScriptWithoutStartupGetsOneAtTimeZeroAtItsFirstTextLine) {
  // WAIT(3,0) moves to bar 3; an old script's WAIT before ";" adds one more bar.
  WrdScript s("@WAIT(3,0);\nHello\n");
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0], (WrdEvent{0, WRD_STARTUP, 0}));
  // Bars count from 1, so bar 3 starts at 2 * 1920 = 3840, and the extra bar makes it 5760.
  EXPECT_EQ(s.events[1].time, 3 * kBar);
  EXPECT_EQ(s.events[1].code, WRD_TEXT);
  EXPECT_EQ(s.text(s.events[1]), "Hello");
  EXPECT_EQ(s.events[2], (WrdEvent{3 * kBar, WRD_NEWLINE, kNone}));
}

// The caret command puts the STARTUP before its own event. A script of plain commands alone gets
// it only at the end, as the LOCATE test shows.
TEST(WrdReader, AnExtendedCommandAlsoBringsTheImplicitStartup) {
  WrdScript s("^TMODE(2);\n");
  EXPECT_EQ(s.events, (Events{{0, WRD_STARTUP, 0}, {0, WRD_EX_TMODE, 2}}));
}

TEST(WrdReader, LocateTakesItsFieldsTheOtherWayRoundAfterASemicolon) {
  WrdScript a("@LOCATE(3,5);\n");
  WrdScript b("@LOCATE(5;3);\n");
  // The implicit STARTUP comes at the end of the script, after the events at 0.
  const Events want{{0, WRD_ARG, 3}, {0, WRD_LOCATE, 5}, {0, WRD_STARTUP, 0}};
  EXPECT_EQ(a.events, want);
  EXPECT_EQ(b.events, want);
}

TEST(WrdReader, WmodeSetsTheStepAndCharModeShowsOneCharacterPerStep) {
  // The second WMODE field turns on character mode. The new line comes one step after the last
  // character: A at 0, B at 100, line end at 200.
  WrdScript s("@STARTUP(1);\n@WMODE(4,1);\nAB\n");
  const Events e = after_startup(s);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].time, 0);
  EXPECT_EQ(s.text(e[0]), "A");
  EXPECT_EQ(e[1].time, 100);  // 480 * 10 / 48
  EXPECT_EQ(s.text(e[1]), "B");
  EXPECT_EQ(e[2], (WrdEvent{200, WRD_NEWLINE, kNone}));
  // And the line end's step after the new line: a following command lands at 300.
  WrdScript t("@STARTUP(1);\n@WMODE(4,1);\nAB\n@COLOR(1);\n");
  EXPECT_EQ(t.events.back(), (WrdEvent{300, WRD_COLOR, 1}));
}

TEST(WrdReader, CharModeUnitsCoverEscapesBarsSilenceAndDoubleByteCharacters) {
  // "\|" is one unit, "|xy|" one unit, "_" a silent step, 0x82 0xA0 one unit.
  WrdScript s("@STARTUP(1);\n@WMODE(4,1);\n\\||xy|_\x82\xa0;\n");
  const Events e = after_startup(s);
  // The silent step makes no event but takes the time from 200 to 300, and the closing semicolon
  // suppresses the new line, so three events remain.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(s.text(e[0]), "|");
  EXPECT_EQ(e[0].time, 0);
  EXPECT_EQ(s.text(e[1]), "xy");
  EXPECT_EQ(e[1].time, 100);
  EXPECT_EQ(s.text(e[2]), "\x82\xa0");
  EXPECT_EQ(e[2].time, 300);
}

// Without a closing bar the unit takes the rest of the line. The new line then comes at the same
// time as the text, not a step later, and only the line end's own step of 100 follows.
TEST(WrdReader, AFirstBarUnitRunningToTheLineEndEndsTheLineAtOnce) {
  WrdScript s("@STARTUP(1);\n@WMODE(4,1);\n|whole line\n@COLOR(1);\n");
  const Events e = after_startup(s);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(s.text(e[0]), "whole line");
  EXPECT_EQ(e[1], (WrdEvent{0, WRD_NEWLINE, kNone}));
  EXPECT_EQ(e[2], (WrdEvent{100, WRD_COLOR, 1}));
}

TEST(WrdReader, ATextLineEndingInASemicolonKeepsTheTimeAndHasNoNewLine) {
  WrdScript s("@STARTUP(1);\nabc;\ndef\n");
  const Events e = after_startup(s);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(s.text(e[0]), "abc");
  EXPECT_EQ(e[0].time, 0);
  EXPECT_EQ(s.text(e[1]), "def");
  EXPECT_EQ(e[1].time, 0);
  EXPECT_EQ(e[2], (WrdEvent{0, WRD_NEWLINE, kNone}));
}

TEST(WrdReader, FadeSpreadsTwelveStepsOverItsSpeed) {
  WrdScript s("@STARTUP(1);\n@FADE(0,16,2)\n");
  const Events e = after_startup(s);
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0], (WrdEvent{0, WRD_ARG, 0}));
  EXPECT_EQ(e[1], (WrdEvent{0, WRD_ARG, 16}));
  EXPECT_EQ(e[2], (WrdEvent{0, WRD_FADE, 2}));
  const Events steps = s.of_code(WRD_FADESTEP);
  ASSERT_EQ(steps.size(), 12u);
  // Steps count from 1, so the first comes 5 ticks after the command and the twelfth at 60; none
  // falls on the command's own time.
  for (int j = 1; j <= 12; j++) {
    EXPECT_EQ(steps[j - 1].value, j);
    EXPECT_EQ(steps[j - 1].time, 60 * j / 12) << j;  // 480 * 6 / 48 = 60 ticks in all
  }
}

TEST(WrdReader, WaitMovesToBarsAndStepsAndRefusesToGoBack) {
  CaptureCtl ctl(1);
  // WAIT(3,24) is two bars plus 24/48 of a quarter, 3840 + 240 = 4080. OFFSET(1) adds a bar to
  // each later target, so WAIT(3,0) goes to 5760 and WAIT(1,0) asks for 1920, which is already
  // past. The message names that refused tick.
  WrdScript s("@STARTUP(1);\n@WAIT(3,24)@COLOR(1);\n@OFFSET(1)@WAIT(3,0)@COLOR(2);\n@WAIT(1,0);\n");
  const Events e = after_startup(s);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], (WrdEvent{2 * kBar + 240, WRD_COLOR, 1}));
  EXPECT_EQ(e[1], (WrdEvent{3 * kBar, WRD_COLOR, 2}));
  EXPECT_TRUE(ctl.contains("WRD: Invalid WAIT: 1920 (Ignored)"));
}

TEST(WrdReader, AWaitBackToTheFirstBarIsReported) {
  CaptureCtl ctl(1);
  // The target is tick 0 while the time is 1920; a zero target has to be reported like any other
  // step back.
  WrdScript s("@STARTUP(1);\n@REST(1)@WAIT(1,0);\n");
  EXPECT_TRUE(ctl.contains("WRD: Invalid WAIT: 0 (Ignored)"));
}

// The STARTUP number selects the behaviour: WAIT(2,0) reaches one bar in both scripts, and with
// 400 the line end adds a second bar.
TEST(WrdReader, AnOldScriptsWaitFollowedBySemicolonStillTakesAStep) {
  WrdScript old_style("@STARTUP(400)\n@WAIT(2,0);\n@COLOR(1);\n");
  WrdScript new_style("@STARTUP(427)\n@WAIT(2,0);\n@COLOR(1);\n");
  EXPECT_EQ(old_style.events.back().time, 2 * kBar);
  EXPECT_EQ(new_style.events.back().time, kBar);
}

TEST(WrdReader, ExtendedNumbersReadHexadecimalAndEmptyAsNotGiven) {
  WrdScript a("^PAL(1,$fff);\n");
  // The comma alone still makes a second field, so two events come out and the last holds the
  // no-argument value.
  WrdScript b("^PAL(1,);\n");
  WrdScript c("^PAL(1,$-A);\n");
  EXPECT_EQ(after_startup(a), (Events{{0, WRD_ARG, 1}, {0, WRD_EX_PAL, 0xFFF}}));
  EXPECT_EQ(after_startup(b), (Events{{0, WRD_ARG, 1}, {0, WRD_EX_PAL, kNone}}));
  EXPECT_EQ(after_startup(c).back().value, 0xFFF6);  // -10 as 16 bits
}

TEST(WrdReader, WrongFieldCountsAndUnknownNamesAreIgnoredSilently) {
  CaptureCtl ctl(4);
  // GLINE and GSCREEN have too few fields, ZAP is unknown, and COLOR and TMODE stand behind the
  // wrong mark. The line is well formed all the same, so no format error may appear either.
  WrdScript s("@STARTUP(1);\n@GLINE(1,2,3)@GSCREEN(1)@ZAP(3)^COLOR(2)@TMODE(1)@LOOP(2);\n");
  EXPECT_EQ(after_startup(s), Events{});
  EXPECT_FALSE(ctl.contains("WRD"));
}

TEST(WrdReader, PaletteFieldsAreHexadecimalWithAnOptionalNumber) {
  WrdScript with_number("@PAL(#2,000,111,222,333,444,555,666,777,888,999,aaa,bbb,ccc,ddd,eee,fff);\n");
  WrdScript without("@PAL(000,111,222,333,444,555,666,777,888,999,aaa,bbb,ccc,ddd,eee,fff);\n");
  const Events a = after_startup(with_number), b = after_startup(without);
  // A palette always takes 17 events, its number and 16 colours. Without the # field the number is
  // filled in as 0, which keeps the colours at the same positions. The digits are hexadecimal
  // without a $: 111 is 273.
  ASSERT_EQ(a.size(), 17u);
  ASSERT_EQ(b.size(), 17u);
  EXPECT_EQ(a[0].value, 2);
  EXPECT_EQ(b[0].value, 0);
  EXPECT_EQ(a[2].value, 0x111);
  EXPECT_EQ(a.back(), (WrdEvent{0, WRD_PAL, 0xFFF}));
}

TEST(WrdReader, MagStoresThePictureNameAndFillsItsDefaults) {
  // The empty second field stays not given, while the 0 in the fourth comes out as 1. The second
  // command has no picture name and adds no events, so the total stays at five.
  WrdScript s("@MAG(pic.mag,,5,0,7);\n@MAG(,1,2,3,4);\n");
  const Events e = after_startup(s);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(s.text(e[0]), "pic.mag");
  EXPECT_EQ(e[1].value, kNone);
  EXPECT_EQ(e[2].value, 5);
  EXPECT_EQ(e[3].value, 1);
  EXPECT_EQ(e[4].code, WRD_MAG);
  EXPECT_EQ(e[4].value, 7);
}

// The four missing fields become 80, 25, 0 and 32, the last being the code of a space.
TEST(WrdReader, TclsFillsMissingFieldsWithTheWholeScreen) {
  WrdScript s("@TCLS(2,3);\n");
  EXPECT_EQ(after_startup(s), (Events{{0, WRD_ARG, 2}, {0, WRD_ARG, 3}, {0, WRD_ARG, 80}, {0, WRD_ARG, 25},
                                      {0, WRD_ARG, 0}, {0, WRD_TCLS, 32}}));
}

// REM takes everything up to the line end, so its semicolon is part of the text and does not hold
// the time; ESC therefore lands one bar later.
TEST(WrdReader, TextCommandsKeepTheirWholeArgumentText) {
  WrdScript s("@REM a, b; c\n@ESC(2J);\n");
  const Events e = after_startup(s);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].code, WRD_REM);
  EXPECT_EQ(s.text(e[0]), "a, b; c");
  EXPECT_EQ(e[1].code, WRD_ESC);
  EXPECT_EQ(s.text(e[1]), "2J");
  EXPECT_EQ(e[1].time, kBar);
}

TEST(WrdReader, InkeyWaitsFromItsBarAndEndAdvancesToTheSongsEnd) {
  // The last argument is the song's end, 5 bars. END leaves the time one bar beyond it, so the
  // next line's COLOR lands at 6 bars.
  WrdScript s("@STARTUP(1);\n@REST(3)@INKEY(1)@END;\n@COLOR(1);\n", 480, 5 * kBar);
  const Events e = after_startup(s);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], (WrdEvent{3 * kBar, WRD_INKEY, kNone}));
  EXPECT_EQ(e[1], (WrdEvent{5 * kBar, WRD_OUTKEY, kNone}));  // 3 bars + (3 - 1) bars
  EXPECT_EQ(e[2], (WrdEvent{6 * kBar, WRD_COLOR, 1}));
}

TEST(WrdReader, StopEndsTheSongWhereItStands) {
  WrdScript s("@STARTUP(1);\n@REST(2)@STOP;\n", 480, 8 * kBar);
  EXPECT_EQ(s.eot_times, std::vector<int32_t>{2 * kBar});
}

TEST(WrdReader, BadLinesAreReportedAndTheThirtyFirstEndsTheScript) {
  CaptureCtl ctl(1);
  std::string script = "@STARTUP(1);\n";
  for (int i = 0; i < 40; i++) script += "@COLOR(1) x\n";
  WrdScript s(script);
  int reported = 0;
  for (const auto& m : ctl.messages)
    if (m.text.rfind("WRD: Invalid format at line ", 0) == 0) reported++;
  EXPECT_EQ(reported, 30);
  EXPECT_TRUE(ctl.contains("WRD: Invalid format at line 2"));
  EXPECT_TRUE(ctl.contains("WRD: Sorry too many errors"));
  EXPECT_EQ(s.of_code(WRD_COLOR).size(), 31u);
}

TEST(WrdReader, CommentsEndTheLineAndAnEndOfFileByteEndsTheScript) {
  // The slash hides the second COLOR, and the byte 1A keeps the third from being read.
  WrdScript s("@STARTUP(1);\n@COLOR(1); / comment @COLOR(2)\n\x1a\n@COLOR(3)\n");
  EXPECT_EQ(after_startup(s), (Events{{0, WRD_COLOR, 1}}));
}

// Each piece counts as a line of its own: 254 + 46 = 300 bytes, and the second piece comes a bar
// after the first.
TEST(WrdReader, LongLinesArriveInPiecesOf254Bytes) {
  const std::string long_text(300, 'x');
  WrdScript s("@STARTUP(1);\n" + long_text + "\n");
  const Events texts = s.of_code(WRD_TEXT);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(s.text(texts[0]).size(), 254u);
  EXPECT_EQ(s.text(texts[1]).size(), 46u);
  EXPECT_EQ(texts[1].time, kBar);
}

// A whole song: the script's bars follow the song's tempo into output samples.
class WrdSong : public testing::Test {
 protected:
  // The process id in the directory name keeps test programs running at the same time apart. Both
  // pointers are process-wide, so their old values are kept for TearDown.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("wrd_song_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    saved_wrdt_ = wrdt;
    saved_reader_ = wrd_script_reader;
    wrdt = &dumb_wrd_tracer;
    wrd_script_reader = read_wrd_script;
  }
  void TearDown() override {
    free_event_list(list_);
    wrdt = saved_wrdt_;
    wrd_script_reader = saved_reader_;
    std::filesystem::remove_all(dir_);
  }
  std::vector<MidiEvent> read(uint32_t tempo, const std::string& script) {
    // The script must lie beside the song under the same base name to be found. The temporary
    // stream closes at the end of this statement, so the file is complete before the song is read.
    std::ofstream(dir_ / "song.wrd") << script;
    smfw::Song song;
    song.format = 0;
    song.add_track().tempo(0, tempo).note(0, 4 * kBar, 0, 60, 100);
    list_ = testing_support::read_song_bytes(song.bytes(), (dir_ / "song.mid").string());
    std::vector<MidiEvent> out;
    if (list_ != nullptr)
      for (int i = 0; i < list_->count; i++)
        if (list_->events[i].type == ME_WRD) out.push_back(list_->events[i]);
    return out;
  }
  testing_support::SongEnvironment env{44100};
  std::filesystem::path dir_;
  MidiEventList* list_ = nullptr;
  WrdTracer* saved_wrdt_ = nullptr;
  WrdScriptReader saved_reader_ = nullptr;
};

TEST_F(WrdSong, ABarLastsFourQuartersOfTheSongsTempo) {
  // At 500000 microseconds a quarter, a bar lasts 4 * 0.5 = 2 seconds, or 88200 samples at 44100 a
  // second; half the tempo value halves it. The event's channel field carries the WRD code.
  struct Case {
    uint32_t tempo;
    int32_t bar_samples;
  } cases[] = {{500000, 88200}, {250000, 44100}};
  for (const Case& c : cases) {
    const auto events = read(c.tempo, "@STARTUP(1);\n@COLOR(7)\n@COLOR(2);\n");
    ASSERT_EQ(events.size(), 3u) << c.tempo;
    EXPECT_EQ(events[1].channel, WRD_COLOR);
    EXPECT_EQ(events[1].time, 0);
    EXPECT_NEAR(events[2].time, c.bar_samples, 2) << c.tempo;
    // The next read overwrites list_, so the list is freed here, and the null keeps TearDown from
    // freeing it twice.
    free_event_list(list_);
    list_ = nullptr;
  }
}

TEST_F(WrdSong, ASongWithoutScriptHasNoWrdEvents) {
  // The song is read as other.mid, which has no script beside it; removing song.wrd makes sure no
  // script lies in the directory at all.
  std::filesystem::remove(dir_ / "song.wrd");
  smfw::Song song;
  song.format = 0;
  song.add_track().note(0, 480, 0, 60, 100);
  list_ = testing_support::read_song_bytes(song.bytes(), (dir_ / "other.mid").string());
  ASSERT_NE(list_, nullptr);
  for (int i = 0; i < list_->count; i++) EXPECT_NE(list_->events[i].type, ME_WRD);
}

}  // namespace

namespace {

// A text line or another caret command in first place would add a STARTUP with value 0. Here only
// the explicit one may appear, and ^STARTUP itself makes no event.
TEST(WrdReader, HashLinesAndStartupAfterACaretBringNoImplicitStartup) {
  WrdScript hash("#title;\n@STARTUP(2);\n");
  EXPECT_EQ(hash.of_code(WRD_STARTUP), (Events{{0, WRD_STARTUP, 2}}));
  WrdScript caret("^STARTUP(3);\n@STARTUP(4);\n");
  EXPECT_EQ(caret.of_code(WRD_STARTUP), (Events{{0, WRD_STARTUP, 4}}));
}

// 81 40 is the Shift-JIS full-width space. A mark followed by such a space is passed over, while a
// mark directly before a parenthesis is reported.
TEST(WrdReader, FullWidthSpacesSeparateCommandsAndABareMarkIsAnError) {
  CaptureCtl ctl(1);
  WrdScript s("@STARTUP(1);\n@COLOR(1)\x81\x40@\x81\x40@COLOR(2);\n@(3)\n");
  EXPECT_EQ(after_startup(s), (Events{{0, WRD_COLOR, 1}, {0, WRD_COLOR, 2}}));
  EXPECT_TRUE(ctl.contains("WRD: Invalid format at line 3"));
}

// The text, its new line and the command after it all stay at one bar, so a negative step has to
// count as no step.
TEST(WrdReader, ANegativeWmodeSpeedNeverTakesTimeBack) {
  WrdScript s("@STARTUP(1);\n@REST(1)@WMODE(-9);\nA\n@COLOR(1);\n");
  for (const WrdEvent& e : after_startup(s)) EXPECT_EQ(e.time, kBar);
}

}  // namespace
