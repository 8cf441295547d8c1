/*
 * Checks how text of undeclared encoding is guessed and turned into UTF-8. One table feeds
 * guess_text_code, text_to_utf8 and, with the output code auto, convert_text, so all three have to
 * agree on each entry. Separate tests cover input codes given by name and output buffers that are
 * too small. The last test changes process-wide settings, resets the cache after each change of
 * the output code and leaves that code at auto.
 */
#include "textconv/text_code_guess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/text_util.h"
#include "textconv/japanese_text.h"

namespace {

std::string utf8(const char* src, const char* code = nullptr) {
  char out[256];
  text_to_utf8(src, out, sizeof out, code);
  return out;
}

struct Case {
  const char* what;
  const char* bytes;
  GuessedTextCode code;
  const char* utf8;
};

// One possible kanji is not enough to call a text Japanese: E5 72 is a valid Shift-JIS pair, yet
// among Latin letters it is read as Windows-1252. The JIS entry holds 46 7C 4B 5C between its
// escapes, which is the EUC entry's C6 FC CB DC with the high bits cleared.
const Case kCases[] = {
    {"ASCII", "Track 1", GuessedTextCode::ascii, "Track 1"},
    {"Latin-1 å that reads as one kanji", "Sp\xe5r 1", GuessedTextCode::windows_1252, "Sp\xc3\xa5r 1"},
    {"Latin-1 é at the end", "Caf\xe9", GuessedTextCode::windows_1252, "Caf\xc3\xa9"},
    {"Latin-1 Ü a lone half-width kana", "\xdc" "ber alles", GuessedTextCode::windows_1252, "\xc3\x9c" "ber alles"},
    {"Windows-1252 quotes and euro", "\x93Hi\x94 \x80" "5", GuessedTextCode::windows_1252,
     "\xe2\x80\x9cHi\xe2\x80\x9d \xe2\x82\xac" "5"},
    {"UTF-8 stays", "Sp\xc3\xa5r 1", GuessedTextCode::utf8, "Sp\xc3\xa5r 1"},
    {"UTF-8 kana stays", "\xe3\x81\x82\xe3\x81\x84", GuessedTextCode::utf8, "\xe3\x81\x82\xe3\x81\x84"},
    {"Shift-JIS two kanji", "\x93\xfa\x96\x7b", GuessedTextCode::shift_jis, "\xe6\x97\xa5\xe6\x9c\xac"},
    {"Shift-JIS one hiragana", "A\x82\xa0" "B", GuessedTextCode::shift_jis, "A\xe3\x81\x82" "B"},
    {"Shift-JIS half-width kana pair", "\xb1\xb2", GuessedTextCode::shift_jis, "\xef\xbd\xb1\xef\xbd\xb2"},
    {"EUC-JP two kanji", "\xc6\xfc\xcb\xdc", GuessedTextCode::euc_jp, "\xe6\x97\xa5\xe6\x9c\xac"},
    {"JIS escapes", "\x1b$BF|K\\\x1b(B", GuessedTextCode::jis, "\xe6\x97\xa5\xe6\x9c\xac"},
};

}  // namespace

TEST(TextCodeGuess, DecidesPerTextAndDecodesToUtf8) {
  for (const Case& c : kCases) {
    EXPECT_EQ(guess_text_code(c.bytes), c.code) << c.what;
    EXPECT_EQ(utf8(c.bytes), c.utf8) << c.what;
  }
}

TEST(TextCodeGuess, NamedCodesAreTakenAsNamed) {
  EXPECT_EQ(utf8("\x93\xfa", "SJIS"), "\xe6\x97\xa5");         // one kanji: Shift-JIS because it says so
  EXPECT_EQ(utf8("Sp\xe5r", "latin1"), "Sp\xc3\xa5r");
  EXPECT_EQ(utf8("\x82", "SJIS"), "\xe2\x80\x9a");  // a cut pair, refused by the decoder: Windows-1252
}

TEST(TextCodeGuess, OutputIsCutBetweenCharactersOnly) {
  char out[5];
  text_to_utf8("\x93\xfa\x96\x7b", out, sizeof out, nullptr);  // 6 bytes of UTF-8 into 4 + zero
  EXPECT_STREQ(out, "\xe6\x97\xa5");
  char one[1] = {'x'};
  text_to_utf8("abc", one, 1, nullptr);
  EXPECT_EQ(one[0], '\0');
}

TEST(TextCodeGuess, AutoIsTheDefaultOutputCodeAndStoresUtf8) {
  // The settings are reset first so that the next check sees the default and not a value left by
  // another test.
  reset_settings();
  EXPECT_STREQ(output_text_code, "auto");
  install_text_converter();
  reset_output_text_code_cache();
  for (const Case& c : kCases) {
    char out[256];
    convert_text(c.bytes, out, sizeof out, nullptr, nullptr);
    EXPECT_STREQ(out, c.utf8) << c.what;
  }
  std::strcpy(output_text_code, "SJIS");  // explicit codes behave as before
  reset_output_text_code_cache();
  char out[64];
  // The guessed input code equals the output code here, so the bytes come out unchanged.
  convert_text("\x93\xfa\x96\x7b", out, sizeof out, nullptr, nullptr);
  EXPECT_STREQ(out, "\x93\xfa\x96\x7b");
  std::strcpy(output_text_code, "auto");
  reset_output_text_code_cache();
}
