/*
 * Checks the converter between Shift-JIS, EUC and JIS byte text. Table tests run short texts
 * through convert and compare hex dumps, so a failure shows the bytes. Two tests compare with
 * iconv and skip themselves where it lacks the converters, while the round trip over the JIS grid
 * needs no reference. Later tests call convert_japanese_text directly to pin down buffer limits
 * and in-place use. The last one goes through convert_text, which depends on process-wide settings
 * that it saves and puts back.
 */
#include "textconv/japanese_text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/text_util.h"

namespace {

// The source is copied so that the converter gets writable, zero-ended memory. Six bytes per
// source byte plus 16 leaves room for the escapes: one kana byte to JIS gives 3 + 2 + 3 = 8 bytes,
// against a room of 22.
std::string convert(const std::string& src, const char* in, const char* out) {
  std::vector<char> text(src.begin(), src.end());
  text.push_back('\0');
  // The filler is not zero, so a result whose zero byte was never written shows extra bytes
  // instead of passing by luck.
  std::vector<char> dst(src.size() * 6 + 16, '\x55');
  convert_japanese_text(text.data(), dst.data(), (long)dst.size(), in, out);
  return std::string(dst.data());
}

std::string hex(const std::string& s) {
  std::string r;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    r += b;
  }
  return r;
}

const std::string kJisIn = "\x1b$B";
const std::string kAsciiIn = "\x1b(B";
const std::string kKanaIn = "\x1b(I";

// glibc's converter as the reference; empty when it refuses the text.
std::string reference(const std::string& src, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) return "";
  std::string in = src;
  char out[64];
  char* ip = in.data();
  size_t il = in.size();
  char* op = out;
  size_t ol = sizeof out;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  // The call without input flushes the converter's shift state. For ISO-2022-JP this writes the
  // closing ESC ( B, without which the reference would lack the last three bytes of the JIS text.
  if (r != (size_t)-1) r = iconv(cd, nullptr, nullptr, &op, &ol);
  iconv_close(cd);
  if (r == (size_t)-1 || il != 0) return "";
  return std::string(out, (size_t)(op - out));
}

bool iconv_knows(const char* code) {
  iconv_t cd = iconv_open("UTF-8", code);
  if (cd == (iconv_t)-1) return false;
  iconv_close(cd);
  return true;
}

}  // namespace

TEST(JapaneseText, ConvertsCharactersByTheMappingArithmetic) {
  // 82 A0 shows the arithmetic: lead 82 covers JIS rows 23 and 24, a trail of 9F or more picks the
  // second, and A0 - 7E = 22, so JIS is 24 22 and EUC, with the high bits set, A4 A2. The other
  // way, B1 E0 has cell 60, and 60 + 1F = 7F is not a valid trail byte, so it moves up to 80.
  struct Case {
    const char* name;
    // Some literals are split before a letter because a hex escape takes in every hex digit that
    // follows it, as the b in "\xa0b".
    std::string src;
    const char* in;
    const char* out;
    std::string want;
  } cases[] = {
      {"hiragana a to EUC", "\x82\xa0", "SJIS", "EUC", "\xa4\xa2"},
      {"hiragana a to JIS", "\x82\xa0", "SJIS", "JIS", kJisIn + "\x24\x22" + kAsciiIn},
      {"ideographic space", "\x81\x40", "SJIS", "EUC", "\xa1\xa1"},
      {"first kanji of level 1", "\x88\x9f", "SJIS", "EUC", "\xb0\xa1"},
      {"first row of the E0 leads", "\xe0\x40", "SJIS", "EUC", "\xdf\xa1"},
      {"last rows of level 2", "\xea\xa4", "SJIS", "EUC", "\xf4\xa6"},
      {"katakana vu", "\x83\x94", "SJIS", "EUC", "\xa5\xf4"},
      {"EUC to Shift-JIS, odd row", "\xb0\xa1", "EUC", "SJIS", "\x88\x9f"},
      {"EUC to Shift-JIS, even row", "\xa4\xa2", "EUC", "SJIS", "\x82\xa0"},
      {"EUC to Shift-JIS, high row", "\xf4\xa6", "EUC", "SJIS", "\xea\xa4"},
      {"EUC to Shift-JIS, odd row, cell above 0x5F", "\xb1\xe0", "EUC", "SJIS", "\x89\x80"},
      {"JIS to EUC", kJisIn + "\x30\x21" + kAsciiIn, "JIS", "EUC", "\xb0\xa1"},
      {"JIS with the old kanji escape", "\x1b$@\x24\x22\x1b(J", "JIS", "SJIS", "\x82\xa0"},
      {"ASCII between kanji in JIS", "a\x82\xa0" "b", "SJIS", "JIS", "a" + kJisIn + "\x24\x22" + kAsciiIn + "b"},
      {"unknown escape passes as text", "\x1b" "x", "JIS", "EUC", "\x1b" "x"},
      {"unknown escape with its intro byte", "\x1b$A", "JIS", "EUC", "\x1b$A"},
      {"lead byte before a control byte drops the pair", "\x82\x0a" "z", "SJIS", "EUC", "z"},
      {"lead byte at the end is dropped", "a\x82", "SJIS", "EUC", "a"},
      {"user-defined Shift-JIS rows are dropped", "\xf0\x40" "a", "SJIS", "EUC", "a"},
      {"EUC 0x80..0x9F turns to Shift-JIS", "\xa4\xa2\x82\xa0", "EUC", "EUC", "\xa4\xa2\xa4\xa2"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(convert(c.src, c.in, c.out)), hex(c.want)) << c.name;
}

TEST(JapaneseText, HalfWidthKatakanaBecomeFullWidthWithTheirMarks) {
  // A mark joins the kana before it only where a combined form exists: B6 is 25 2B and with DE
  // becomes 25 2C; CA is 25 4F and with DF becomes 25 51. Otherwise the mark is written as its own
  // character, 21 2B or 21 2C. Output code JISK, in either case of letters, keeps the kana at one
  // byte with the high bit cleared, B6 to 36, and goes from kanji to kana mode with no ASCII
  // escape between.
  struct Case {
    const char* name;
    std::string src;
    const char* in;
    const char* out;
    std::string want;
  } cases[] = {
      {"a", "\xb1", "SJIS", "EUC", "\xa5\xa2"},
      {"ka", "\xb6", "SJIS", "EUC", "\xa5\xab"},
      {"ka and voiced mark to JIS", "\xb6\xde", "SJIS", "JIS", kJisIn + "\x25\x2c" + kAsciiIn},
      {"ha and semi-voiced mark", "\xca\xdf", "SJIS", "EUC", "\xa5\xd1"},
      {"ha and voiced mark", "\xca\xde", "SJIS", "EUC", "\xa5\xd0"},
      {"u keeps its mark apart", "\xb3\xde", "SJIS", "EUC", "\xa5\xa6\xa1\xab"},
      {"a mark alone", "\xde", "SJIS", "EUC", "\xa1\xab"},
      {"a semi-voiced mark alone", "\xdf", "SJIS", "EUC", "\xa1\xac"},
      {"ka with semi-voiced mark has no form", "\xb6\xdf", "SJIS", "EUC", "\xa5\xab\xa1\xac"},
      {"kana before ASCII", "\xb6" "a", "SJIS", "EUC", "\xa5\xab" "a"},
      {"to Shift-JIS full width", "\xb6\xde", "SJIS", "SJIS", "\x83\x4b"},
      {"EUC kana with prefixed mark", "\x8e\xb6\x8e\xde", "EUC", "EUC", "\xa5\xac"},
      {"JIS kana mode with mark", kKanaIn + "\x36\x5e" + kAsciiIn, "JIS", "EUC", "\xa5\xac"},
      {"SO and SI kana", "\x0e\x36\x5e\x0f" "a", "JIS", "EUC", "\xa5\xac" "a"},
      {"kept for JISK", "\xb6\xde", "SJIS", "JISK", kKanaIn + "\x36\x5e" + kAsciiIn},
      {"kept for JISk too", "\xb1", "SJIS", "JISk", kKanaIn + "\x31" + kAsciiIn},
      {"JISK kanji then kana", "\x82\xa0\xb1", "SJIS", "JISK", kJisIn + "\x24\x22" + kKanaIn + "\x31" + kAsciiIn},
      {"EUC kana to JISK", "\x8e\xb1", "EUC", "jisk", kKanaIn + "\x31" + kAsciiIn},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(convert(c.src, c.in, c.out)), hex(c.want)) << c.name;
}

TEST(JapaneseText, KatakanaTableMatchesTheUnicodeCompatibilityMapping) {
  if (!iconv_knows("EUC-JP") || !iconv_knows("SHIFT_JIS")) GTEST_SKIP() << "glibc has no EUC-JP / SHIFT_JIS converter here";
  // Unicode's compatibility mapping of U+FF61..U+FF9D (half-width) to full width.
  const unsigned short want[] = {
      0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5,
      0x30E7, 0x30C3, 0x30FC, 0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3,
      0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC,
      0x30CD, 0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4,
      0x30E6, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3,
  };
  // Gives -1 for a text that the reference refuses or that is not one UTF-16 unit. No table entry
  // has that value, so a failed conversion cannot match.
  auto code_point = [](const std::string& euc) {
    std::string u = reference(euc, "EUC-JP", "UTF-16BE");
    return u.size() == 2 ? ((unsigned char)u[0] << 8 | (unsigned char)u[1]) : -1;
  };
  for (int k = 0xa1; k <= 0xdd; k++) {
    std::string half(1, (char)k);
    EXPECT_EQ(code_point(convert(half, "SJIS", "EUC")), want[k - 0xa1]) << std::hex << k;
    // Unicode places the voiced form right after the plain one, 30AB then 30AC, and for CA..CE the
    // semi-voiced form after that, 30CF, 30D0, 30D1. Hence the + 1 and + 2 below.
    int voiced = (k >= 0xb6 && k <= 0xc4) || (k >= 0xca && k <= 0xce);
    if (voiced) {
      EXPECT_EQ(code_point(convert(half + "\xde", "SJIS", "EUC")), want[k - 0xa1] + 1) << std::hex << k;
    }
    if (k >= 0xca && k <= 0xce) {
      EXPECT_EQ(code_point(convert(half + "\xdf", "SJIS", "EUC")), want[k - 0xa1] + 2) << std::hex << k;
    }
    // The punctuation and the long vowel mark B0 lie in JIS row 21, the other kana in row 25.
    EXPECT_EQ(full_width_katakana(k) >> 8, (k == 0xa1 || k == 0xa2 || k == 0xa3 || k == 0xa4 || k == 0xa5 || k == 0xb0) ? 0x21 : 0x25);
  }
  EXPECT_EQ(full_width_katakana(0xde), 0x212b);
  EXPECT_EQ(full_width_katakana(0xdf), 0x212c);
  EXPECT_EQ(full_width_katakana(0xa0), 0);
  EXPECT_EQ(full_width_katakana(0xe0), 0);
}

TEST(JapaneseText, EveryShiftJisPairAgreesWithTheReferenceConverter) {
  if (!iconv_knows("EUC-JP") || !iconv_knows("SHIFT_JIS")) GTEST_SKIP() << "glibc has no EUC-JP / SHIFT_JIS converter here";
  int compared = 0;
  for (int a = 0x81; a <= 0xef; a++) {
    // These values never lead a pair: A1..DF are half-width kana of one byte.
    if (a >= 0xa0 && a <= 0xdf) continue;
    for (int b = 0x40; b <= 0xfc; b++) {
      if (b == 0x7f) continue;
      std::string sjis{(char)a, (char)b};
      std::string euc = reference(sjis, "SHIFT_JIS", "EUC-JP");
      // Only the JIS X 0208 characters: two bytes in 0xA1..0xFE.
      if (euc.size() != 2 || (unsigned char)euc[0] < 0xa1 || (unsigned char)euc[1] < 0xa1) continue;
      compared++;
      ASSERT_EQ(hex(convert(sjis, "SJIS", "EUC")), hex(euc)) << hex(sjis);
      ASSERT_EQ(hex(convert(euc, "EUC", "SJIS")), hex(sjis)) << hex(euc);
      ASSERT_EQ(hex(convert(euc, "EUC", "JIS")), hex(reference(euc, "EUC-JP", "ISO-2022-JP"))) << hex(euc);
    }
  }
  // Without this count the test would pass even if the reference refused every pair. JIS X 0208
  // has 6879 characters, so nearly all must have been compared.
  EXPECT_GT(compared, 6800);
}

// Covers all 94 x 94 = 8836 cells, including those without a character, so the conversion may not
// drop a cell merely because it is unassigned.
TEST(JapaneseText, EveryJisCharacterRoundTripsThroughEachCode) {
  for (int row = 0x21; row <= 0x7e; row++)
    for (int cell = 0x21; cell <= 0x7e; cell++) {
      std::string jis = kJisIn + std::string{(char)row, (char)cell} + kAsciiIn;
      std::string sjis = convert(jis, "JIS", "SJIS");
      ASSERT_EQ(sjis.size(), 2u);
      std::string euc = convert(sjis, "SJIS", "EUC");
      ASSERT_EQ(hex(euc), hex(std::string{(char)(row | 0x80), (char)(cell | 0x80)}));
      ASSERT_EQ(hex(convert(euc, "EUC", "JIS")), hex(jis));
    }
}

// False stands for EUC, JIS and plain ASCII alike. E0 A1 fits both readings and leaves the
// question open; a following B0 E1 then settles it as EUC, because E1 lies above DF. High bytes
// that never settle it count as Shift-JIS.
TEST(JapaneseText, DetectsTheInputCode) {
  struct Case {
    const char* src;
    bool shift_jis;
  } cases[] = {
      {"plain", false},
      {"\x1b$B\x24\x22", false},
      {"\xb0\xa1", true},              // ambiguous to the end
      {"\xa4\xa2\xa4\xf3", false},     // trail byte above 0xDF
      {"\x82\xa0", true},              // lead below 0xA0
      {"\xb0\xe0", false},
      {"\xb0\x50", true},              // kana then ASCII-range trail
      {"\xa0", true},
      {"\xe0\xfd", false},             // no trail byte, high second byte
      {"\xf5\xa1", true},              // lead above 0xF4
      {"\xe0\xa1", true},              // undecided, then the end
      {"\xe0\xa1\xb0\xe1", false},
      {"\x80\xb0\xe1", false},         // 0x80 skipped alone
      {"x\n\xb0\xe1", false},          // a control byte is not ESC
      {"\xdf", true},                  // last byte a kana
  };
  for (const Case& c : cases) EXPECT_EQ(text_looks_like_shift_jis(c.src), c.shift_jis) << hex(c.src);
}

TEST(JapaneseText, DetectionChoosesTheReader) {
  // Read as EUC/JIS (it starts with ESC): B0 A1 is one kanji, not two kana.
  std::string jis = kJisIn + "\x24\x22" + kAsciiIn + "\xb0\xa1";
  EXPECT_EQ(hex(convert(jis, nullptr, "EUC")), hex("\xa4\xa2\xb0\xa1"));
  // Without an escape, B0 A1 is guessed as Shift-JIS: the long vowel mark 21 3C and the full stop
  // 21 23, here with their high bits set.
  EXPECT_EQ(hex(convert("\xb0\xa1", nullptr, "EUC")), hex("\xa1\xbc\xa1\xa3"));
  EXPECT_EQ(hex(convert("\xa4\xa2\xa4\xf3", "auto", "SJIS")), hex("\x82\xa0\x82\xf1"));
  // An absent or unknown output code means EUC.
  EXPECT_EQ(hex(convert("\x82\xa0", "SJIS", nullptr)), hex("\xa4\xa2"));
  EXPECT_EQ(hex(convert("\x82\xa0", "SJIS", "utf8")), hex("\xa4\xa2"));
}

TEST(JapaneseText, RoomZeroReturnsTheSourceUntouched) {
  char src[] = "\x82\xa0";
  char dst[8] = "zzzzzzz";
  // EXPECT_EQ on char pointers compares addresses, so this checks which buffer comes back; the
  // STREQ lines compare contents.
  EXPECT_EQ(convert_japanese_text(src, dst, 0, "SJIS", "EUC"), src);
  EXPECT_STREQ(src, "\x82\xa0");
  EXPECT_STREQ(dst, "zzzzzzz");
}

TEST(JapaneseText, OutputIsCutAtTheRoomAndTheZeroByteWrittenOnlyWhenItFits) {
  char src[] = "\x82\xa0\x82\xa2";
  struct Case {
    long n;
    size_t want_len;
    bool zero;
  } cases[] = {{1, 1, false}, {3, 3, false}, {4, 4, false}, {5, 4, true}};
  // A room of 3 splits the second character, since the cut is made by bytes. The z filler reveals
  // a write past the room.
  for (const Case& c : cases) {
    char dst[16];
    std::memset(dst, 'z', sizeof dst);
    EXPECT_EQ(convert_japanese_text(src, dst, c.n, "SJIS", "EUC"), dst);
    EXPECT_EQ(std::string(dst, c.want_len), std::string("\xa4\xa2\xa4\xa4", c.want_len)) << c.n;
    EXPECT_EQ(dst[c.want_len], c.zero ? '\0' : 'z') << c.n;
    for (size_t i = c.want_len + 1; i < sizeof dst; i++) ASSERT_EQ(dst[i], 'z') << c.n;
  }
  // -1: twice the text plus 7 (here 15 bytes); a JIS text of kana grows past it.
  char kana[] = "\xb1" "a\xb1" "a";
  char dst[32];
  std::memset(dst, 'z', sizeof dst);
  convert_japanese_text(kana, dst, -1, "SJIS", "JIS");
  // The whole result would take 18 bytes: twice ESC $ B, two kana bytes, ESC ( B and the letter.
  // Fifteen bytes end just after the first byte of the last escape.
  EXPECT_EQ(std::string(dst, 15), kJisIn + "\x25\x22" + kAsciiIn + "a" + kJisIn + "\x25\x22\x1b");
  EXPECT_EQ(dst[15], 'z');
}

TEST(JapaneseText, ConvertsInPlace) {
  char text[32] = "\x82\xa0" "b";
  EXPECT_EQ(convert_japanese_text(text, nullptr, sizeof text, "SJIS", "JIS"), text);
  EXPECT_EQ(std::string(text), kJisIn + "\x24\x22" + kAsciiIn + "b");
  // -1 in place keeps to the text's own length.
  char grow[] = "\xb1" "a";
  convert_japanese_text(grow, nullptr, -1, "SJIS", "EUC");
  // EUC needs three bytes for this text of two, so the letter is lost and the zero byte at the end
  // stays in place.
  EXPECT_EQ(hex(std::string(grow, sizeof grow)), hex(std::string("\xa5\xa2\0", 3)));
  // A long text goes through a larger scratch buffer.
  std::string big;
  for (int i = 0; i < 400; i++) big += "\x82\xa0";
  std::vector<char> buf(big.begin(), big.end());
  // The added zeros end the source text and give it room to grow from 800 to 806 bytes, the two
  // escapes being the difference.
  buf.resize(big.size() * 3, '\0');
  convert_japanese_text(buf.data(), nullptr, (long)buf.size(), "SJIS", "JIS");
  std::string want = kJisIn;
  for (int i = 0; i < 400; i++) want += "\x24\x22";
  want += kAsciiIn;
  EXPECT_EQ(std::string(buf.data()), want);
}

TEST(JapaneseText, TextWrappersUseTheInstalledConverter) {
  TextCodeConverter before = japanese_text_converter;
  install_text_converter();
  char out[32];
  convert_text("\x82\xa0", out, sizeof out, nullptr, "EUC");
  EXPECT_EQ(hex(out), hex("\xa4\xa2"));
  // -t JISk keeps half-width katakana.
  char saved[sizeof output_text_code];
  std::memcpy(saved, output_text_code, sizeof saved);
  // This setting applies when a call names no output code. A cache reset follows each direct
  // change so that convert_text picks it up.
  std::strcpy(output_text_code, "JISk");
  reset_output_text_code_cache();
  convert_text("\xb6\xde", out, sizeof out, nullptr, nullptr);
  EXPECT_EQ(hex(out), hex(kKanaIn + "\x36\x5e" + kAsciiIn));
  // A buffer too small cuts the text and still ends it.
  convert_text("\x82\xa0\x82\xa2", out, 4, "SJIS", "EUC");
  EXPECT_EQ(hex(out), hex("\xa4\xa2\xa4"));
  // The checks above are EXPECT and not ASSERT, so a failure still reaches these lines and later
  // tests find the old settings.
  std::memcpy(output_text_code, saved, sizeof saved);
  reset_output_text_code_cache();
  japanese_text_converter = before;
}
