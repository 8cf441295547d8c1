/*
 * Checks that text from songs can't send control sequences to the terminal. Each input is run
 * through three modes, which differ in how they treat bytes from 0x80 up, and the last test
 * confirms that cmsg applies the replacement to what it formats.
 */
#include "ctl/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

#include "ctl/control_mode.h"
#include "tests/support/capture_ctl.h"

namespace {

// One input with the expected result for each of the three terminal modes.
struct Case {
  const char* what;
  std::string in;
  std::string controls, eight_bit, utf8;
};

// A control character shows as a caret and the character 0x40 away: 0x1B becomes ^[, 0x07 becomes
// ^G and 0x7F becomes ^?. Bytes 0x80 to 0x9F are escaped for an 8-bit terminal, while UTF-8 mode
// escapes malformed bytes and encoded C1 characters.
TEST(TerminalText, ControlCharactersBecomeAVisibleForm) {
  const Case cases[] = {
      {"plain", "Title 1", "Title 1", "Title 1", "Title 1"},
      {"tab and newline stay", "a\tb\nc", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"window title", "\x1b]0;owned\x07", "^[]0;owned^G", "^[]0;owned^G", "^[]0;owned^G"},
      {"cursor report", "\x1b[6n", "^[[6n", "^[[6n", "^[[6n"},
      {"clear screen, CR, DEL", "\x1b[2J\r\x7f", "^[[2J^M^?", "^[[2J^M^?", "^[[2J^M^?"},
      {"8-bit CSI byte", "a\x9b" "6n", "a\x9b" "6n", "a\\x9B6n", "a\\x9B6n"},
      {"UTF-8 C1 CSI", "a\xc2\x9b" "6n", "a\xc2\x9b" "6n", "a\xc2\\x9B6n", "a\\u009B6n"},
      // An 8-bit terminal takes the byte 0x97 as a control, whatever it is part of.
      {"UTF-8 letters stay", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\\x97\xa5",
       "caf\xc3\xa9 \xe6\x97\xa5"},
      {"Shift-JIS lead bytes", "\x83\x65\x83\x58", "\x83\x65\x83\x58", "\\x83e\\x83X", "\\x83e\\x83X"},
      {"malformed UTF-8", "\xe6\x97", "\xe6\x97", "\xe6\\x97", "\\xE6\\x97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminal_safe_text(c.in.c_str(), TerminalText::kControls), c.controls);
    EXPECT_EQ(terminal_safe_text(c.in.c_str(), TerminalText::kEightBit), c.eight_bit);
    EXPECT_EQ(terminal_safe_text(c.in.c_str(), TerminalText::kUtf8), c.utf8);
    // Text counts as safe exactly when the conversion would leave it unchanged.
    EXPECT_EQ(terminal_text_is_safe(c.in.c_str(), TerminalText::kUtf8), c.in == c.utf8);
  }
}

TEST(TerminalText, EveryMessageHasItsControlCharactersReplaced) {
  testing_support::CaptureCtl capture(1);
  cmsg(CMSG_TEXT, VERB_NORMAL, "Title: %s", "\x1b]2;x\x07");
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].text, "Title: ^[]2;x^G");
}

}  // namespace
