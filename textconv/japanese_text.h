// Japanese text conversion between Shift-JIS, EUC-JP and 7-bit JIS
// (ISO-2022-JP), for song texts, WRD texts and titles shown to the user.
// thread: the player (one conversion at a time; no shared state is kept).
#pragma once

// Converts the NUL-terminated text src from input_code to output_code.
//
// Codes are recognised by substring. Output: "EUC"/"euc"/"ujis" EUC-JP,
// "SJIS"/"sjis" Shift-JIS, "JISK"/"JISk"/"jisk" JIS keeping half-width
// katakana, "JIS"/"jis" JIS with half-width katakana made full-width, anything
// else (or null) EUC-JP. Input: "EUC"/"euc"/"ujis"/"JIS"/"jis" the EUC/JIS
// reader, "SJIS"/"sjis" Shift-JIS, anything else (or null) detected.
//
// n is the room in the output: at most n bytes are written, the result's zero
// byte included when it fits. n < 0 means twice the length of src plus 7 when
// dst is given, and the length of src when converting in place (src holds no
// more than that). n = 0 returns src untouched.
// dst null converts in place over src. Returns dst, or src in place.
char* convert_japanese_text(char* src, char* dst, long n, const char* input_code, const char* output_code);

// Which reader a text with no named input code gets: true for Shift-JIS,
// false for EUC-JP/JIS (also for plain ASCII and texts starting with ESC).
bool text_looks_like_shift_jis(const char* src);

// The full-width JIS X 0208 character (row << 8 | cell) of the half-width
// katakana byte k (0xA1..0xDF), or 0 outside that range.
int full_width_katakana(int k);

// Installs the converter into the text wrappers of core/text_util.h.
void install_text_converter();
