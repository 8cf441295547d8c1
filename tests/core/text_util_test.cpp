/*
 * Tests the small text helpers: a seedable random number source, file suffix matching and
 * conversion of song texts to the output code. Conversion depends on a global output code setting
 * that is cached, so each test that changes the setting resets the cache and restores SJIS
 * afterwards.
 */
#include "core/text_util.h"

#include <gtest/gtest.h>

#include <string>

#include <cstring>
#include <set>

#include "core/settings.h"

TEST(RandomInt, StaysInRangeAndZeroGivesZero) {
  EXPECT_EQ(random_int(0), 0);
  std::set<int> seen;
  // With 5000 draws over 128 values, about 39 per value, seeing 100 or fewer distinct ones would
  // mean a badly skewed source.
  for (int i = 0; i < 5000; i++) {
    int v = random_int(128);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 128);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 100u);
}

TEST(RandomInt, SeedingReturnsItsArgumentAndRepeats) {
  // A negative argument seeds the generator and comes straight back; it is not a range.
  EXPECT_EQ(random_int(-1), -1);
  EXPECT_EQ(random_int(-42), -42);
  int a = random_int(1000);
  random_int(-42);
  EXPECT_EQ(random_int(1000), a);
}

// Case is ignored, and something must stand before the suffix: ".mid" and ".mid.gz" do not match.
// A trailing .gz is accepted only when allow_gz is set.
TEST(HasExtension, FollowsTheSuffixRules) {
  struct Case {
    const char* name;
    const char* ext;
    int allow_gz;
    int want;
  } cases[] = {
      {"SONG.MID.GZ", ".mid", 1, 1}, {"SONG.MID.GZ", ".mid", 0, 0}, {".mid", ".mid", 0, 0},
      {"a.mid", ".MID", 0, 1},       {".mid.gz", ".mid", 1, 0},     {"x.mid.gz", ".mid", 1, 1},
      {"song.kar", ".mid", 1, 0},    {"mid", ".mid", 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(has_extension(c.name, c.ext, c.allow_gz), c.want) << c.name << " " << c.ext;
}

TEST(ConvertText, PlainAsciiIsCopiedWhateverTheCode) {
  char out[64];
  for (const char* code : {"ascii", "nocnv", "EUC", "JIS", (const char*)nullptr}) {
    convert_text("Hello, world", out, sizeof out, nullptr, code);
    EXPECT_STREQ(out, "Hello, world");
  }
  // The size includes the terminator, so 5 leaves room for four characters.
  convert_text("truncate me", out, 5, nullptr, nullptr);
  EXPECT_STREQ(out, "trun");
}

TEST(ConvertText, AsciiCodeReplacesBytesOutsideThePrintableRange) {
  char out[64];
  // The literal is split because a hex escape would otherwise take the c as another digit.
  convert_text("ab\x82\xa0" "c", out, sizeof out, nullptr, "ascii");
  EXPECT_STREQ(out, "ab..c");
  convert_text("ab\x82" "c", out, sizeof out, nullptr, "NOCNV");
  EXPECT_STREQ(out, "ab\x82" "c");
}

TEST(ConvertText, OutputCodeSettingAsciiFiltersThroughTheCachedCode) {
  std::strcpy(output_text_code, "ASCII");
  reset_output_text_code_cache();
  char out[64];
  convert_text("x\x01y", out, sizeof out, nullptr, nullptr);
  EXPECT_STREQ(out, "x.y");
  std::strcpy(output_text_code, "SJIS");
  reset_output_text_code_cache();
}

TEST(AsciiFilter, WorksInPlace) {
  char text[] = "a\tb";
  // A null destination filters the source itself; the length leaves out the terminator.
  ascii_filter(text, nullptr, sizeof text - 1);
  EXPECT_STREQ(text, "a.b");
}

TEST(ConvertText, AutoInEitherCaseIsTheSameOutputCode) {
  static std::string seen;
  // The converter is a global function pointer, saved here and put back at the end. Its
  // replacement can't capture, which is why seen is static.
  const TextCodeConverter saved = japanese_text_converter;
  japanese_text_converter = [](const char* src, char* dst, size_t n, const char*, const char* output_code) {
    seen = output_code ? output_code : "";
    std::strncpy(dst, src, n);
  };
  char out[64];
  for (const char* code : {"AUTO", "auto"}) {
    std::strcpy(output_text_code, code);
    reset_output_text_code_cache();
    // Cleared so that the second round can't pass on the value left by the first.
    seen.clear();
    convert_text("\x93\xfa", out, sizeof out, nullptr, nullptr);
    // auto reads each text in its own code and shows it as UTF-8.
    EXPECT_EQ(seen, "UTF-8") << code;
  }
  japanese_text_converter = saved;
  std::strcpy(output_text_code, "SJIS");
  reset_output_text_code_cache();
}
