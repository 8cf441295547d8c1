/*
 * Checks the configuration reader by writing small files into a scratch directory, reading them
 * with read_config_file and looking at what they leave behind. Results land in global state such
 * as instrument_banks, soundfont_records, search_path and voices, while a capturing control
 * collects the messages, whose text is compared exactly. The fixture resets the global state
 * around each test; within a test a second read builds on the first unless the test resets in
 * between. Return values follow one scheme: 0 for a file without errors, 1 when there were errors,
 * however many, and 2 for a source loop.
 */
#include "player/config_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "player/options.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/config_fixture.h"

namespace {

using testing_support::CaptureCtl;
using testing_support::ScratchDir;

class ConfigFile : public ::testing::Test {
 protected:
  // Reset both before and after, so that a test neither inherits banks and settings from an
  // earlier one nor leaves its own to whatever runs next in the same program.
  void SetUp() override { testing_support::reset_configuration_state(); }
  void TearDown() override { testing_support::reset_configuration_state(); }

  // Writes text as test.cfg and reads it.
  int read(const std::string& text, const std::string& name = "test.cfg") {
    // The path is kept because messages begin with it, and several tests build the expected text
    // from it.
    path = dir.write(name, text);
    // With 0 the first argument is a file name; with 1 it is the configuration text itself, as
    // ConfigurationTextIsNamedAsSuch uses it.
    return read_config_file(path.c_str(), 0);
  }
  // The errors reported, without their file-name prefix.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& m : capture.messages) {
      if (m.kind != CMSG_ERROR) continue;
      size_t at = m.text.find(": line ");
      size_t colon = at == std::string::npos ? at : m.text.find(": ", at + 7);
      out.push_back(colon == std::string::npos ? m.text : m.text.substr(colon + 2));
    }
    return out;
  }
  // Looks at messages of every kind, warnings included, unlike errors(). A message counts once
  // even if it contains the part twice.
  size_t count_containing(const std::string& part) const {
    size_t n = 0;
    for (const auto& m : capture.messages) n += m.text.find(part) != std::string::npos;
    return n;
  }

  CaptureCtl capture{2};  // warnings of level 2, not the opener's attempts
  ScratchDir dir;
  std::string path;
};

// The indexes count from 0 whatever progbase says. The pointer is not checked here, and a bank
// that no line has named can be null, so make sure the bank exists before calling this.
const ToneBankElement& tone(int bank, int program) { return instrument_banks.tonebank[bank]->slots[program]; }
const ToneBankElement& drum(int set, int note) { return instrument_banks.drumset[set]->slots[note]; }

TEST_F(ConfigFile, NumberedLineAssignsTheCurrentBankWithOptions) {
  EXPECT_EQ(read("bank 0\n0 acpiano amp=120 pan=left\n"), 0) << capture.all();
  const ToneBankElement& s = tone(0, 0);
  ASSERT_NE(s.patch_name, nullptr);
  EXPECT_STREQ(s.patch_name, "acpiano");
  // Without a comm= option the patch name serves as the comment.
  EXPECT_STREQ(s.comment, "acpiano");
  EXPECT_EQ(s.amp, 120);
  EXPECT_EQ(s.pan, 0);
  EXPECT_EQ(s.fixed_note, kNoFixedNote);
  EXPECT_EQ(s.loop_handling, HANDLING_DEFAULT);
}

TEST_F(ConfigFile, ProgbaseShiftsProgramNumbers) {
  EXPECT_EQ(read("progbase 1\nbank 0\n1 acpiano\n"), 0) << capture.all();
  EXPECT_STREQ(tone(0, 0).patch_name, "acpiano");
  EXPECT_EQ(instrument_banks.progbase, 1);
  // The progbase of the previous read still applies, as nothing was reset. Valid numbers are now 1
  // to 128, so 0 and 129 fall just outside at either end, and two errors still give the result 1.
  EXPECT_EQ(read("bank 0\n0 other\n129 other\n"), 1);
  EXPECT_EQ(errors(), (std::vector<std::string>{"Program must be between 1 and 128",
                                                 "Program must be between 1 and 128"}));
  // Drum notes are not shifted, drum-set numbers are.
  capture.messages.clear();
  // Set 1 becomes index 0 while note 0 stays note 0.
  EXPECT_EQ(read("drumset 1\n0 kick\n"), 0) << capture.all();
  EXPECT_STREQ(drum(0, 0).patch_name, "kick");
  EXPECT_EQ(read("drumset 0\n"), 1);
  EXPECT_EQ(errors().back(), "Drum set must be between 1 and 128");
}

TEST_F(ConfigFile, ErrorsCarryFileNameAndLineNumber) {
  EXPECT_EQ(read("\n# nothing\n0 piano\n"), 1);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].text, path + ": line 3: Must specify tone bank or drum set before assignment");
  EXPECT_EQ(capture.messages[0].kind, CMSG_ERROR);
  EXPECT_EQ(capture.messages[0].level, VERB_NORMAL);
}

TEST_F(ConfigFile, PanValuesMapOntoZeroTo127) {
  // Numbers from -100 to 100 are spread over 0 to 127 and rounded down, so 0 gives 63 while the
  // word center gives 64. -101 is still taken as far left and -102 is the first value refused. The
  // words are case-sensitive.
  struct {
    const char* value;
    int pan;  // -1: an error
  } cases[] = {{"100", 127}, {"-100", 0}, {"0", 63}, {"-50", 31}, {"center", 64}, {"left", 0},
               {"right", 127}, {"x", -1}, {"101", -1}, {"-101", 0}, {"-102", -1}, {"Left", -1}};
  for (const auto& c : cases) {
    testing_support::reset_configuration_state();
    capture.messages.clear();
    SCOPED_TRACE(c.value);
    int result = read(std::string("bank 0\n5 p pan=") + c.value + "\n");
    if (c.pan < 0) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(errors(), std::vector<std::string>{"panning must be left, right, center, or between -100 and 100"});
      // A refused value leaves the pan unset instead of falling back to some position.
      EXPECT_EQ(tone(0, 5).pan, kNoPan);
    } else {
      EXPECT_EQ(result, 0) << capture.all();
      EXPECT_EQ(tone(0, 5).pan, c.pan);
    }
  }
}

TEST_F(ConfigFile, PatchOptionsAndTheirMessages) {
  // Rows with several options show that keep and strip may be repeated on a line, each adding one
  // more setting. The values of amp and note sit on both sides of their limits.
  struct {
    const char* options;
    const char* error;  // empty: accepted
  } cases[] = {
      {"amp=800", ""},
      {"amp=801", "amplification must be between 0 and 800"},
      {"amp=-1", "amplification must be between 0 and 800"},
      {"note=127", ""},
      {"note=128", "note must be between 0 and 127"},
      {"note=x", "note must be between 0 and 127"},
      {"keep=env keep=loop", ""},
      {"keep=tail", "keep must be env or loop"},
      {"strip=env strip=loop strip=tail", ""},
      {"strip=all", "strip must be env, loop, or tail"},
      {"comm=Grand,Piano", ""},
      {"volume=3", "bad patch option volume=3"},
      {"loud", "bad patch option loud"},
  };
  for (const auto& c : cases) {
    testing_support::reset_configuration_state();
    capture.messages.clear();
    SCOPED_TRACE(c.options);
    int result = read(std::string("bank 0\n3 patch ") + c.options + "\n");
    if (*c.error) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(errors(), std::vector<std::string>{c.error});
    } else {
      EXPECT_EQ(result, 0) << capture.all();
    }
    // Holds for the refused rows too: the name is assigned before the options are looked at, so a
    // bad option does not undo the line.
    EXPECT_STREQ(tone(0, 3).patch_name, "patch");
  }
  testing_support::reset_configuration_state();
  EXPECT_EQ(read("bank 0\n3 patch amp=80 note=60 keep=env strip=loop strip=tail comm=Grand,Piano\n"), 0);
  const ToneBankElement& s = tone(0, 3);
  EXPECT_EQ(s.amp, 80);
  EXPECT_EQ(s.fixed_note, 60);
  EXPECT_EQ(s.env_handling, HANDLING_KEEP);
  EXPECT_EQ(s.loop_handling, HANDLING_STRIP);
  EXPECT_EQ(s.tail_handling, HANDLING_STRIP);
  // A blank would end the word, so a comment is written with commas, which are turned into blanks.
  EXPECT_STREQ(s.comment, "Grand Piano");
}

TEST_F(ConfigFile, OptionsBeforeABadOneStayApplied) {
  // Options are applied from left to right and the first bad one ends the line: amp=90 is in place
  // by then, while note=5 is not reached.
  EXPECT_EQ(read("bank 0\n3 patch amp=90 pan=x note=5\n"), 1);
  EXPECT_EQ(tone(0, 3).amp, 90);
  EXPECT_EQ(tone(0, 3).fixed_note, kNoFixedNote);
}

TEST_F(ConfigFile, ReassignmentResetsOptionsButKeepsComment) {
  // Assigning the program again clears the options of the first line, here amp. A comment given
  // explicitly survives and is not replaced by the new patch name, and so does the timeout, which
  // came from a line of its own.
  EXPECT_EQ(read("bank 0\n3 first amp=90 comm=Nice\ntimeout 3 7\n3 second\n"), 0) << capture.all();
  EXPECT_STREQ(tone(0, 3).patch_name, "second");
  EXPECT_STREQ(tone(0, 3).comment, "Nice");
  EXPECT_EQ(tone(0, 3).amp, kNoAmp);
  EXPECT_EQ(tone(0, 3).timeout, 7);
}

TEST_F(ConfigFile, ExtensionLinesAndUnknownWords) {
  // Behind #extension a known directive works as it does without the prefix, and an unknown one is
  // passed over silently. The same unknown word without the prefix is a syntax error.
  EXPECT_EQ(read("bank 0\n0 piano\n#extension comm 0 Grand,Piano\n#extension frobnicate 1 2\n"), 0)
      << capture.all();
  EXPECT_STREQ(tone(0, 0).comment, "Grand Piano");
  EXPECT_TRUE(capture.messages.empty()) << capture.all();
  EXPECT_EQ(read("frobnicate 1 2\n"), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{"syntax error"});
}

TEST_F(ConfigFile, ExtensionDirectivesCheckWordsSetAndRange) {
  // Each row breaks one rule: a missing or surplus word, a number outside its range, or no current
  // bank or drum set. Rows that test words or ranges select a bank first where the directive needs
  // one, so that the error about the missing set does not come up instead.
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"comm 0 x\n", "Must specify tone bank or drum set before assignment"},
      {"bank 0\ncomm 0\n", "syntax error"},
      {"bank 0\ncomm 128 x\n", "extension comm must be between 0 and 127"},
      {"bank 0\ntimeout 0 1 2\n", "syntax error"},
      {"bank 0\ntimeout -1 1\n", "extension timeout must be between 0 and 127"},
      {"bank 0\ncopybank\n", "No copybank number given"},
      {"bank 0\ncopybank 128\n", "extension copybank must be between 0 and 127"},
      {"copybank 1\n", "Must specify tone bank or drum set before assignment"},
      {"bank 0\ncopydrumset\n", "No copydrumset number given"},
      {"bank 0\ncopydrumset 200\n", "extension copydrumset must be between 0 and 127"},
      {"bank 0\nundef\n", "No undef number given"},
      {"bank 0\nundef 128\n", "extension undef must be between 0 and 127"},
      {"undef 1\n", "Must specify tone bank or drum set before assignment"},
      {"HTTPproxy\n", "No proxy name given"},
      {"FTPproxy\n", "No proxy name given"},
      {"mailaddr\n", "No mail address given"},
      {"altassign 1 2\n", "Must specify tone bank or drum set before altassign"},
      {"drumset 0\naltassign\n", "No alternate assignment"},
      {"progbase\n", "syntax error"},
      {"progbase -1\n", "syntax error"},
      {"dir\n", "No directory given"},
      {"source\n", "No file name given"},
      {"default\n", "Must specify exactly one patch name"},
      {"default a b\n", "Must specify exactly one patch name"},
      {"drumset\n", "No drum set number given"},
      {"drumset 0 35\n", "syntax error"},
      {"drumset 0 x kick\n", "syntax error"},
      {"drumset 0 128 kick\n", "Drum number must be between 0 and 127"},
      {"drumset 128\n", "Drum set must be between 0 and 127"},
      {"bank\n", "No bank number given"},
      {"bank 128\n", "Tone bank must be between 0 and 127"},
      {"bank 0 x piano\n", "syntax error"},
      {"bank 0 128 piano\n", "Program must be between 0 and 127"},
      {"bank 0\n5\n", "syntax error"},
      {"drumset 0\n128 x\n", "Drum number must be between 0 and 127"},
  };
  for (const auto& c : cases) {
    testing_support::reset_configuration_state();
    capture.messages.clear();
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), 1);
    // Comparing the whole list also checks that a faulty line is reported only once.
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
  }
}

TEST_F(ConfigFile, CopyUndefAndTimeoutWorkOnTheCurrentSet) {
  // Bank 2 is filled from bank 0 and then changed. Drum set 9 was never defined and copybank 2
  // names the current bank itself; neither may disturb what was copied before.
  EXPECT_EQ(read("bank 0\n3 three comm=Three\n4 four\nbank 2\ncopybank 0\ncopydrumset 9\ncopybank 2\n"
                 "undef 4\ntimeout 3 20\n"),
            0)
      << capture.all();
  EXPECT_STREQ(tone(2, 3).patch_name, "three");
  EXPECT_STREQ(tone(2, 3).comment, "Three");
  // Compares pointers, not text: with a shared string, undef or a new assignment in one bank would
  // affect the other.
  EXPECT_NE(tone(2, 3).patch_name, tone(0, 3).patch_name);  // its own copy
  EXPECT_EQ(tone(2, 3).timeout, 20);
  EXPECT_EQ(tone(0, 3).timeout, 0);
  // undef clears the slot in the current bank only; bank 0 keeps its fourth program.
  EXPECT_EQ(tone(2, 4).patch_name, nullptr);
  EXPECT_EQ(tone(2, 4).comment, nullptr);
  EXPECT_STREQ(tone(0, 4).patch_name, "four");
}

TEST_F(ConfigFile, OneLineFormsLeaveTheCurrentSetAlone) {
  // The one-line forms name a set, a number and a patch, but select nothing. The last line
  // therefore still has no current set to go to, although two sets exist by then.
  EXPECT_EQ(read("drumset 0 35 kick amp=50\nbank 1 5 piano\n7 orphan\n"), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{"Must specify tone bank or drum set before assignment"});
  EXPECT_STREQ(drum(0, 35).patch_name, "kick");
  EXPECT_EQ(drum(0, 35).amp, 50);
  ASSERT_NE(instrument_banks.tonebank[1], nullptr);
  EXPECT_STREQ(tone(1, 5).patch_name, "piano");
}

TEST_F(ConfigFile, ACommentStartsAtAHashAfterBlanks) {
  std::string archive = dir.write("inner.cfg", "bank 0\n9 nine\n");
  (void)archive;
  // A '#' opens a comment only at the start of a line or after a blank. So piano#2 keeps its full
  // name and its amp, while #amp=60 is dropped and the organ has no amp.
  EXPECT_EQ(read("dir /opt/a # a remark\n# whole line\nbank 0\n1 piano#2 amp=50\n2 organ #amp=60\n"), 0)
      << capture.all();
  const char* const* dirs = search_path_dirs(search_path);
  EXPECT_STREQ(dirs[0], "/opt/a");
  EXPECT_STREQ(dirs[1], ".");
  EXPECT_STREQ(tone(0, 1).patch_name, "piano#2");
  EXPECT_EQ(tone(0, 1).amp, 50);
  EXPECT_EQ(tone(0, 2).amp, kNoAmp);
  // A '#' inside a word reaches the opener whole.
  capture.messages.clear();
  // The file does not exist, so the error message shows which name reached the opener.
  EXPECT_EQ(read("source missing.lzh#x.cfg\n"), 1);
  EXPECT_GT(count_containing("missing.lzh#x.cfg"), 0u) << capture.all();
}

TEST_F(ConfigFile, AHashAfterANameIsPartOfItEvenWhenBlanksFollow) {
  // "dir archive.zip#" names the archive's members, as -L does.
  EXPECT_EQ(read("dir /opt/songs.zip#\nbank 0\n3 piano# amp=40\n"), 0) << capture.all();
  EXPECT_STREQ(search_path_dirs(search_path)[0], "/opt/songs.zip#");
  // The '#' touches the name, so it belongs to it, and the blank behind it merely ends the word;
  // the amp option after it still counts.
  EXPECT_STREQ(tone(0, 3).patch_name, "piano#");
  EXPECT_EQ(tone(0, 3).amp, 40);
  // Every '#' of the line is looked at: the remark after the blank is a
  // comment, not more files to open.
  capture.messages.clear();
  EXPECT_EQ(read("source missing.zip#x.cfg # remark words\n"), 1);
  EXPECT_GT(count_containing("missing.zip#x.cfg"), 0u) << capture.all();
  // Had the remark been split into words, each would have been tried as a file and named in a
  // message.
  EXPECT_EQ(count_containing("remark"), 0u) << capture.all();
  EXPECT_EQ(count_containing("words"), 0u) << capture.all();
}

TEST_F(ConfigFile, WordsAreSplitAtBlanksAndNonBreakingSpace) {
  // The literals are broken after \xA0 because a hex escape takes in every hex digit that follows,
  // and both 0 and the a of amp are such digits. The carriage return before each newline must not
  // stick to the last word.
  EXPECT_EQ(read("bank\xA0" "0\r\n0\tpiano\xA0" "amp=10\r\n"), 0) << capture.all();
  EXPECT_STREQ(tone(0, 0).patch_name, "piano");
  EXPECT_EQ(tone(0, 0).amp, 10);
}

TEST_F(ConfigFile, OnlyTheFirst130WordsOfALineCount) {
  // altassign is itself the first word, so 129 ones bring the line to exactly 130. With fewer than
  // 300 characters it stays far below the length limit, and the surplus words are dropped without
  // an error.
  std::string line = "drumset 0\naltassign";
  for (int i = 0; i < 129; i++) line += " 1";
  line += " 99 100\n";  // words 131 and 132
  EXPECT_EQ(read(line), 0) << capture.all();
  ASSERT_NE(instrument_banks.drumset[0]->alt_groups, nullptr);
  EXPECT_TRUE(alt_group_has(instrument_banks.drumset[0]->alt_groups, 1));
  EXPECT_FALSE(alt_group_has(instrument_banks.drumset[0]->alt_groups, 99));
}

TEST_F(ConfigFile, ALineLongerThanTheBufferIsReportedAndSkippedWhole) {
  // The long line holds nothing but blanks, yet it is reported, because its length is judged
  // before its content.
  std::string text = "bank 0\n" + std::string(1100, ' ') + "\n5 piano\n";
  EXPECT_EQ(read(text), 1) << capture.all();
  ASSERT_EQ(capture.messages.size(), 1u) << capture.all();
  EXPECT_NE(capture.messages[0].text.find(": line 2: line too long (more than 1022 characters)"), std::string::npos)
      << capture.all();
  EXPECT_STREQ(tone(0, 5).patch_name, "piano") << "the line after it is read as usual";
  capture.messages.clear();
  // The rest of the long line is not taken for another line.
  EXPECT_EQ(read(std::string(1023, ' ') + "x\n"), 1);
  // The x at the end would be an unknown directive if the remainder were read as a line of its
  // own, and a second message would appear.
  ASSERT_EQ(capture.messages.size(), 1u) << capture.all();
  EXPECT_EQ(capture.messages[0].text.find("syntax error"), std::string::npos) << capture.all();
  capture.messages.clear();
  // The longest line that fits still works.
  EXPECT_EQ(read("bank 0\n6 " + std::string(1012, 'a') + "\n"), 0) << capture.all();
}

TEST_F(ConfigFile, AltassignBuildsGroupsInDrumSetsOnly) {
  // Covers the three ways to name notes: a single one, a closed range, and 42- without an end,
  // which runs up to 127. In a tone bank the same directive is ignored with a warning, and a
  // warning alone leaves the result at 0.
  EXPECT_EQ(read("drumset 0\naltassign 35 36-38 42-\nbank 0\naltassign 1 2\n"), 0) << capture.all();
  ASSERT_NE(instrument_banks.drumset[0]->alt_groups, nullptr);
  for (int n : {35, 36, 37, 38, 42, 127}) EXPECT_TRUE(alt_group_has(instrument_banks.drumset[0]->alt_groups, n)) << n;
  EXPECT_FALSE(alt_group_has(instrument_banks.drumset[0]->alt_groups, 39));
  ASSERT_EQ(count_containing("Warning: Not a drumset altassign (ignored)"), 1u);
  EXPECT_EQ(capture.messages.back().kind, CMSG_WARNING);
  EXPECT_EQ(capture.messages.back().level, VERB_NORMAL);
  EXPECT_EQ(instrument_banks.tonebank[0]->alt_groups, nullptr);
}

TEST_F(ConfigFile, ProxyAndMailLinesAreAcceptedAndIgnored) {
  // Only the address without an @ draws a message, and as it is a warning the result stays 0.
  EXPECT_EQ(read("HTTPproxy proxy:8080\nFTPproxy proxy:21\nmailaddr someone@example.org\nmailaddr nobody\n"), 0);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].text, path + ": line 4: Warning: Mail address nobody is not valid");
  EXPECT_EQ(capture.messages[0].kind, CMSG_WARNING);
  EXPECT_EQ(capture.messages[0].level, VERB_NOISY);
}

TEST_F(ConfigFile, OptLinesApplyCommandLineOptionsInBothForms) {
  // The option letter may be attached to its value behind a dash or stand as a separate word
  // without one.
  EXPECT_EQ(read("opt -p64\n"), 0) << capture.all();
  EXPECT_EQ(voices, 64);
  EXPECT_EQ(read("opt p 48\n"), 0) << capture.all();
  EXPECT_EQ(voices, 48);
  EXPECT_EQ(read("opt -a\nopt -EW\n"), 0);
  EXPECT_EQ(antialiasing_allowed, 1);
  EXPECT_EQ(opt_modulation_wheel, 0);
  struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"opt -Z\n", "Invalid command line option"},
      {"opt -\n", "Invalid command line option"},
      {"opt -:\n", "Invalid command line option"},
      {"opt\n", "Syntax error"},
      {"opt -p 1 2\n", "Syntax error"},
  };
  for (const auto& c : cases) {
    // Only the messages are cleared between rows. The settings made above stay, which is why
    // voices can still be expected to be 48 at the end.
    capture.messages.clear();
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read(c.line), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
  }
  capture.messages.clear();
  EXPECT_EQ(read("opt -p\n"), 1);  // the empty argument is 0
  // The bad value is reported twice, first by the option itself and then by the configuration line
  // that carried it.
  EXPECT_EQ(errors(), (std::vector<std::string>{"Polyphony must be between 1 and 256", "Invalid command line option"}));
  EXPECT_EQ(voices, 48);
}

TEST_F(ConfigFile, OptCountsEveryBadSubLetter) {
  // Three lines of three bad letters, then one of one: the tenth error gives up.
  EXPECT_EQ(read("opt -EZZZ\nopt -EZZZ\nopt -EZZZ\nopt -EZ\nbank 5\n"), 1);
  // Nine errors come from the first three lines and the tenth from the fourth, so letters are
  // counted, not lines.
  EXPECT_EQ(count_containing("Too many errors... Give up read " + path), 1u) << capture.all();
  EXPECT_EQ(instrument_banks.tonebank[5], nullptr);
}

TEST_F(ConfigFile, TenErrorsAbandonTheFileNineDoNot) {
  std::string nine;
  for (int i = 0; i < 9; i++) nine += "junk\n";
  // Nine errors make the result 1, but the bank line after them still takes effect.
  EXPECT_EQ(read(nine + "bank 5\n"), 1);
  EXPECT_NE(instrument_banks.tonebank[5], nullptr);
  EXPECT_EQ(count_containing("Too many errors"), 0u);
  capture.messages.clear();
  EXPECT_EQ(read(nine + "junk\nbank 6\n"), 1);
  EXPECT_EQ(instrument_banks.tonebank[6], nullptr);
  ASSERT_FALSE(capture.messages.empty());
  EXPECT_EQ(capture.messages.back().text, "Too many errors... Give up read " + path);
  // Ten syntax errors and the message about giving up, which is an error as well and passes
  // through errors() unshortened.
  EXPECT_EQ(errors().size(), 11u);
}

TEST_F(ConfigFile, MapLinesFillTheInstrumentMaps) {
  EXPECT_EQ(read("map xg 0 0 0 1\nmap sc88drum 1 36 0 35\n"), 0) << capture.all();
  int bank = 0, program = 0;
  // Replaces bank and program in place and returns 1 when the map has an entry for them. Here bank
  // 0, program 0 becomes bank 0, program 1.
  EXPECT_EQ(map_instrument(instrument_banks, XG_NORMAL_MAP, &bank, &program), 1);
  EXPECT_EQ(bank, 0);
  EXPECT_EQ(program, 1);
  // In a drum map the first index is the drum set and the second the note. The row is allocated
  // when a line first needs it, so check the pointer before using it.
  ASSERT_NE(instrument_banks.instrument_map[SC88_DRUM_MAP].table[1], nullptr);
  EXPECT_EQ(instrument_banks.instrument_map[SC88_DRUM_MAP].table[1][36].bank, 0);
  EXPECT_EQ(instrument_banks.instrument_map[SC88_DRUM_MAP].table[1][36].program, 35);

  // The 128 stands once in the second and once in the first position, so the range is checked for
  // both source numbers.
  struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"map sc55 0 128 0 0\n", "Invalid parameter"},
      {"map sc55 0 0 0\n", "syntax error"},
      {"map mt32 0 0 0 0\n", "Invalid map name: mt32"},
      {"map xgdrum 128 0 0 0\n", "Invalid parameter"},
  };
  for (const auto& c : cases) {
    capture.messages.clear();
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read(c.line), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
  }
}

TEST_F(ConfigFile, EveryMapNameSelectsItsMap) {
  // The position in this list is used as the index into instrument_map, so the names have to stay
  // in the order of the map constants.
  const char* names[] = {"sc55", "sc55drum", "sc88", "sc88drum", "sc88pro",
                         "sc88prodrum", "xg", "xgsfx64", "xgsfx126", "xgdrum"};
  for (int i = 0; i < 10; i++) {
    // Four different numbers, so that exchanging any two fields would show.
    EXPECT_EQ(read(std::string("map ") + names[i] + " 3 4 5 6\n"), 0) << names[i];
    ASSERT_NE(instrument_banks.instrument_map[i].table[3], nullptr) << names[i];
    EXPECT_EQ(instrument_banks.instrument_map[i].table[3][4].bank, 5);
    EXPECT_EQ(instrument_banks.instrument_map[i].table[3][4].program, 6);
  }
}

TEST_F(ConfigFile, ProgbaseReducesProgramsOfToneMapsAndSetsOfDrumMaps) {
  // A tone map has its programs reduced: 8 1 0 2 is stored as bank 8, program 0, leading to bank
  // 0, program 1. A drum map has its sets reduced instead: 1 36 2 35 becomes set 0, note 36,
  // leading to set 1, note 35.
  EXPECT_EQ(read("progbase 1\nmap sc88 8 1 0 2\nmap xgdrum 1 36 2 35\n"), 0) << capture.all();
  ASSERT_NE(instrument_banks.instrument_map[SC88_TONE_MAP].table[8], nullptr);
  EXPECT_EQ(instrument_banks.instrument_map[SC88_TONE_MAP].table[8][0].program, 1);
  ASSERT_NE(instrument_banks.instrument_map[XG_DRUM_MAP].table[0], nullptr);
  EXPECT_EQ(instrument_banks.instrument_map[XG_DRUM_MAP].table[0][36].bank, 1);
  EXPECT_EQ(instrument_banks.instrument_map[XG_DRUM_MAP].table[0][36].program, 35);
}

TEST_F(ConfigFile, DirPutsEachDirectoryInFrontSoTheLastIsSearchedFirst) {
  // Each directory goes to the front as it is read, so /b ends up before /a, and the current
  // directory stays last.
  EXPECT_EQ(read("dir /a /b\n"), 0);
  const char* const* dirs = search_path_dirs(search_path);
  EXPECT_STREQ(dirs[0], "/b");
  EXPECT_STREQ(dirs[1], "/a");
  EXPECT_STREQ(dirs[2], ".");
}

TEST_F(ConfigFile, DefaultNamesTheDefaultPatch) {
  EXPECT_EQ(read("default guitar.pat\n"), 0);
  EXPECT_STREQ(default_patch_name, "guitar.pat");
}

TEST_F(ConfigFile, SourceReadsNestedFilesWithTheirOwnCurrentSet) {
  dir.write("inner.cfg", "bank 3\n1 inner\n");
  // The inner file selects bank 3 for itself only. Back in the outer file bank 0 is still current,
  // so program 2 goes there.
  EXPECT_EQ(read("bank 0\nsource " + dir.path() + "/inner.cfg\n2 outer\n"), 0) << capture.all();
  EXPECT_STREQ(tone(3, 1).patch_name, "inner");
  EXPECT_STREQ(tone(0, 2).patch_name, "outer");
  // A nested file starts without a current set.
  dir.write("bad.cfg", "4 lost\n");
  capture.messages.clear();
  EXPECT_EQ(read("bank 0\nsource " + dir.path() + "/bad.cfg\n"), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{"Must specify tone bank or drum set before assignment"});
  // rfind with position 0 can match only at the start, so this asks whether the message begins
  // with the nested file's name and its own line number, not those of the file that sourced it.
  EXPECT_EQ(capture.messages[0].text.rfind(dir.path() + "/bad.cfg: line 1: ", 0), 0u) << capture.all();
}

TEST_F(ConfigFile, OnlyRegularFilesAreReadAsConfiguration) {
  // /dev/zero would be one endless line; a pipe is no file either.
  mkfifo((dir.path() + "/pipe.cfg").c_str(), 0600);
  for (std::string other : {std::string("/dev/zero"), dir.path() + "/pipe.cfg"}) {
    SCOPED_TRACE(other);
    if (other == dir.path() + "/pipe.cfg") {
      // Someone at the other end, so that opening does not wait for ever.
      std::thread([other] {
        // This open in turn waits for a reader. The thread is detached so that the test does not
        // have to wait for it, and it holds its own copy of the name because the loop variable may
        // be gone by then.
        int fd = ::open(other.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
      }).detach();
    }
    capture.messages.clear();
    EXPECT_EQ(read("bank 0\nsource " + other + "\n5 after\n"), 1);
    EXPECT_EQ(count_containing(other + ": not a regular file; configuration not read"), 1u) << capture.all();
    // Refusing the file costs one error, and the outer file is read on to its end.
    EXPECT_STREQ(tone(0, 5).patch_name, "after");
  }
}

TEST_F(ConfigFile, ProgbaseOutsideTheProgramRangeIsRefused) {
  // The largest int, the first value past the range, and a number that does not fit into 64 bits,
  // so neither the range check nor the conversion may let a wrapped value through.
  for (const char* value : {"2147483647", "128", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    capture.messages.clear();
    EXPECT_EQ(read(std::string("progbase ") + value + "\n"), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{"progbase must be between 0 and 127"}) << capture.all();
    // A refused value leaves the previous base in force; a base changed by mistake would shift all
    // later program numbers.
    EXPECT_EQ(instrument_banks.progbase, 0);
  }
  EXPECT_EQ(read("progbase 1\n"), 0);
  EXPECT_EQ(instrument_banks.progbase, 1);
}

TEST_F(ConfigFile, MissingSourceCountsOneErrorAndReadingGoesOn) {
  // Unlike a source loop, which ends every level with 2, a missing file is an ordinary error: the
  // result is 1 and the next line is still read.
  EXPECT_EQ(read("source " + dir.path() + "/none.cfg\nbank 4\n"), 1);
  EXPECT_NE(instrument_banks.tonebank[4], nullptr);
}

TEST_F(ConfigFile, SelfSourceIsReadAt51LevelsAndEveryLevelReturns2) {
  // The warning counts the levels read; the line after the source is never reached.
  std::string self = dir.path() + "/self.cfg";
  // read writes the text under the name self.cfg, so the file sources itself. Each level warns
  // about the address before it goes deeper, which makes the number of warnings the number of
  // levels.
  EXPECT_EQ(read("mailaddr level\nsource " + self + "\nbank 9\n", "self.cfg"), 2);
  EXPECT_EQ(count_containing("Mail address level is not valid"), 51u);
  // Only the innermost level reports the loop; the others hand the 2 upwards without a message of
  // their own.
  EXPECT_EQ(count_containing("Probable source loop in configuration files"), 1u);
  EXPECT_EQ(instrument_banks.tonebank[9], nullptr);
  // The loop detection is not left behind for the next read.
  capture.messages.clear();
  // The state that marks a loop must be cleared when the outermost read ends, or this harmless
  // file would be refused as well.
  EXPECT_EQ(read("bank 1\n"), 0);
}

TEST_F(ConfigFile, ALoopTwoFilesDeepEndsEveryLevelWith2) {
  std::string a = dir.path() + "/a.cfg", b = dir.path() + "/b.cfg";
  dir.write("b.cfg", "source " + a + "\n");
  // The file being read is a.cfg, which b.cfg sources in turn. If a level went on after the 2 came
  // back, bank 2 would exist.
  EXPECT_EQ(read("source " + b + "\nbank 2\n", "a.cfg"), 2);
  EXPECT_EQ(instrument_banks.tonebank[2], nullptr);
  EXPECT_EQ(count_containing("Probable source loop"), 1u);
}

TEST_F(ConfigFile, OptDashCLoopEndsLikeSource) {
  std::string self = dir.path() + "/self.cfg";
  // The second line matters: if a level carried on after the first one failed, it would start the
  // descent again and the loop would be reported more than once. Only one report is allowed.
  EXPECT_EQ(read("opt -c " + self + "\nopt -c " + self + "\n", "self.cfg"), 2);
  EXPECT_EQ(count_containing("Probable source loop"), 1u);
}

TEST_F(ConfigFile, ConfigurationTextIsNamedAsSuch) {
  EXPECT_EQ(read_config_file("bank 0\n0 piano\nbogus\n", 1), 1);
  EXPECT_STREQ(tone(0, 0).patch_name, "piano");
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].text, "(configuration): line 3: syntax error");
}

TEST_F(ConfigFile, AnUnopenableFileGives1) {
  // Calls the reader directly, as read() would create the file first.
  EXPECT_EQ(read_config_file((dir.path() + "/absent.cfg").c_str(), 0), 1);
  EXPECT_FALSE(capture.messages.empty());
}

TEST_F(ConfigFile, SoundfontLinesAreRecordedInOrder) {
  // other=3 has the form of an option but is not a known one, and it passes without an error. A
  // word without an equals sign, such as loud in the next test, is refused.
  EXPECT_EQ(read("soundfont a.sf2 order=1 cutoff=0 reso=1 amp=50 other=3\nfont exclude 0\n"
                 "font exclude 128 0 36\nfont order 0 0 5\nsoundfont b.sf2\nsoundfont a.sf2 remove\n"),
            0)
      << capture.all();
  // One record for each line, in file order. Naming a.sf2 again for removal adds a sixth record
  // and does not erase the first.
  ASSERT_EQ(soundfont_records.size(), 6u);
  const SoundFontRecord& add = soundfont_records[0];
  EXPECT_EQ(add.kind, SoundFontRecord::kAdd);
  EXPECT_EQ(add.file, "a.sf2");
  EXPECT_EQ(add.order, 1);
  EXPECT_EQ(add.cutoff, 0);
  EXPECT_EQ(add.resonance, 1);
  EXPECT_EQ(add.amp, 50);
  EXPECT_EQ(soundfont_records[1].kind, SoundFontRecord::kExclude);
  EXPECT_EQ(soundfont_records[1].bank, 0);
  // -1 stands for a value that was not given. This line names only a bank, so preset and key stay
  // open.
  EXPECT_EQ(soundfont_records[1].preset, -1);
  EXPECT_EQ(soundfont_records[1].key, -1);
  EXPECT_EQ(soundfont_records[2].bank, 128);
  EXPECT_EQ(soundfont_records[2].preset, 0);
  EXPECT_EQ(soundfont_records[2].key, 36);
  // The numbers after font order are the order, the bank and the preset, so 0 0 5 puts preset 5 of
  // bank 0 at order 0.
  EXPECT_EQ(soundfont_records[3].kind, SoundFontRecord::kOrder);
  EXPECT_EQ(soundfont_records[3].order, 0);
  EXPECT_EQ(soundfont_records[3].bank, 0);
  EXPECT_EQ(soundfont_records[3].preset, 5);
  EXPECT_EQ(soundfont_records[4].order, -1);
  EXPECT_EQ(soundfont_records[4].amp, -1);
  EXPECT_EQ(soundfont_records[5].kind, SoundFontRecord::kRemove);
  EXPECT_EQ(soundfont_records[5].file, "a.sf2");
}

TEST_F(ConfigFile, SoundfontOptionErrorsStillAddTheFont) {
  // As with patch options, the words are taken from left to right up to the first bad one. amp=20
  // is kept, cutoff=1 is not reached and stays at -1, and the font itself is recorded all the
  // same.
  EXPECT_EQ(read("soundfont a.sf2 amp=20 order=x cutoff=1\n"), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{"order must be a digit"});
  ASSERT_EQ(soundfont_records.size(), 1u);
  EXPECT_EQ(soundfont_records[0].amp, 20);
  EXPECT_EQ(soundfont_records[0].cutoff, -1);
  struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"soundfont\n", "No soundfont file given"},
      {"soundfont a.sf2 loud\n", "bad patch option loud"},
      {"soundfont a.sf2 cutoff=-1\n", "cutoff must be a digit"},
      {"soundfont a.sf2 reso=high\n", "reso must be a digit"},
      {"font\n", "no font command"},
      {"font exclude\n", "No bank/preset/key is given"},
      {"font order 1\n", "No order/bank is given"},
  };
  for (const auto& c : cases) {
    // There is no reset here: the rows with font commands depend on a soundfont having been named
    // by an earlier read. After a reset they could fail with "No soundfont is given" instead.
    capture.messages.clear();
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read(c.line), 1);
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
  }
}

TEST_F(ConfigFile, FontNeedsASoundfontFirstAndReducesPresets) {
  EXPECT_EQ(read("font exclude 0 1\n"), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{"No soundfont is given"});
  EXPECT_TRUE(soundfont_records.empty());
  // The base is taken off the preset only: 0 5 60 is stored as preset 4 with key 60 unchanged, and
  // preset 1 in the order line becomes 0.
  EXPECT_EQ(read("progbase 1\nsoundfont a.sf2\nfont exclude 0 5 60\nfont order 1 0 1\n"), 0) << capture.all();
  ASSERT_EQ(soundfont_records.size(), 3u);
  EXPECT_EQ(soundfont_records[1].preset, 4);
  EXPECT_EQ(soundfont_records[1].key, 60);
  EXPECT_EQ(soundfont_records[2].preset, 0);
}

TEST_F(ConfigFile, TheBuiltInConfigurationReadsCleanly) {
  EXPECT_EQ(read_builtin_config(), 0) << capture.all();
  EXPECT_NE(instrument_banks.tonebank[0], nullptr);
  EXPECT_NE(instrument_banks.drumset[0], nullptr);
}

TEST_F(ConfigFile, DashCReadsAConfigurationAndCountsIt) {
  std::string file = dir.write("c.cfg", "bank 7\n");
  EXPECT_EQ(apply_option('c', file.c_str()), 0);
  EXPECT_NE(instrument_banks.tonebank[7], nullptr);
  // Checked before the failing call below, so this test does not settle whether a file that cannot
  // be read is counted.
  EXPECT_EQ(config_files_given, 1);
  EXPECT_NE(apply_option('c', (dir.path() + "/nothing.cfg").c_str()), 0);
}

// The freepats-style layout of the shared corpus, written out as a
// configuration: Tone_000/NNN_Name.pat is program NNN of bank 0 and
// Drum_000/NNN_Name.pat note NNN of drum set 0.
TEST_F(ConfigFile, LoadsAConfigurationForTheCorpusPatchSet) {
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set";
  namespace fs = std::filesystem;
  fs::path pat = fs::path(corpus) / "pat";
  if (!fs::is_directory(pat)) GTEST_SKIP() << "no pat folder in " << corpus;
  std::string text = "dir " + pat.string() + "\n";
  int expected = 0;
  // The set names serve both as folder names and as the first part of each patch name, and they
  // decide whether a bank or a drumset line comes first.
  for (const char* set : {"Tone_000", "Drum_000"}) {
    text += std::strcmp(set, "Tone_000") == 0 ? "bank 0\n" : "drumset 0\n";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pat / set))
      if (e.path().extension() == ".pat") names.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorting gives the same configuration, and so
    // the same line numbers in messages, on each run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      // For 021_Accordion.pat this writes "21 Tone_000/021_Accordion comm=Accordion": the first
      // three digits are the number, 4 characters go for the extension, and the comment loses the
      // 4 of "021_" as well. A file name that does not begin with a digit would make stoi throw.
      text += std::to_string(std::stoi(n.substr(0, 3))) + " " + set + "/" + n.substr(0, n.size() - 4) +
              " comm=" + n.substr(4, n.size() - 8) + "\n";
      expected++;
    }
  }
  // Guards against an empty folder, with which the checks further down would have nothing to look
  // at.
  ASSERT_GT(expected, 0);
  EXPECT_EQ(read(text), 0) << capture.all();
  ASSERT_NE(tone(0, 21).patch_name, nullptr);
  EXPECT_STREQ(tone(0, 21).patch_name, "Tone_000/021_Accordion");
  EXPECT_STREQ(tone(0, 21).comment, "Accordion");
  EXPECT_STREQ(drum(0, 35).patch_name, "Drum_000/035_Kick_1");
  // Every named patch is found through the search path the file set.
  for (int program = 0; program < 128; program++) {
    for (const ToneBankElement* s : {&tone(0, program), &drum(0, program)}) {
      if (s->patch_name == nullptr) continue;
      // The configuration names patches without their extension, so it is added here before the
      // search.
      std::string name = std::string(s->patch_name) + ".pat";
      InputFile* f = open_input_file(name.c_str(), 1, 0);
      EXPECT_NE(f, nullptr) << name;
      if (f) close_input_file(f);
    }
  }
}

}  // namespace
