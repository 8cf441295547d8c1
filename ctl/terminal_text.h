// Texts from files on their way to a terminal: control characters become a
// visible form, so a title or a lyric can never move the cursor, retitle the
// window or ask the terminal to type an answer into standard input.
// thread: no shared state.
#pragma once

#include <string>

enum class TerminalText {
  kControls,  // C0 (tab and newline stay), ESC and DEL; bytes >= 0x80 pass (any multibyte code)
  kEightBit,  // also the bytes 0x80-0x9F, which 8-bit terminals take as C1 controls
  kUtf8,      // the text is UTF-8: C1 code points and malformed bytes too
};

// C0 and DEL in caret form ("^[" for ESC, "^?" for DEL), C1 bytes and
// malformed UTF-8 as "\xNN", C1 code points as "\u00NN".
std::string terminal_safe_text(const char* text, TerminalText mode);
// Whether a text needs terminal_safe_text at all in that mode.
bool terminal_text_is_safe(const char* text, TerminalText mode);
