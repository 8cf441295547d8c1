// Which code a song text was written in, when the file does not say: UTF-8,
// Shift-JIS or EUC-JP Japanese, 7-bit JIS, else Windows-1252 (Latin-1 with
// the printable 0x80..0x9F of Windows), and the text brought to UTF-8.
// thread: any; no state is kept.
#pragma once

#include <cstddef>

enum class GuessedTextCode { ascii, utf8, shift_jis, euc_jp, jis, windows_1252 };

// Valid UTF-8 stays UTF-8. Shift-JIS needs bytes that decode validly and read
// as Japanese: two or more double-byte characters in a row, a full-width
// kana, or two half-width kana in a row (one lone double-byte character
// among Latin letters is an accented Latin letter, not Japanese). EUC-JP
// likewise, when the text is no Shift-JIS. Anything else is Windows-1252.
GuessedTextCode guess_text_code(const char* text);

// src in UTF-8, read in input_code (null or unknown: guessed as above;
// "SJIS"/"sjis", "EUC"/"euc"/"ujis", "JIS"/"jis", "1252"/"latin"/"LATIN"
// name one). At most n bytes are written, the zero byte included, and never
// a cut character.
void text_to_utf8(const char* src, char* dst, size_t n, const char* input_code);
