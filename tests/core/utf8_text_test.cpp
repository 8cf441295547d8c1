#include "core/utf8_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/settings.h"

namespace {
struct Code {
  explicit Code(const char* c) { std::strcpy(output_text_code, c); }
  ~Code() { std::strcpy(output_text_code, "SJIS"); }
};
}  // namespace

TEST(Utf8Text, DecodesTheOutputTextCode) {
  struct Case {
    const char* code;
    const char* text;
    const char* want;
  } cases[] = {
      {"SJIS", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},        // "Japan" in Shift-JIS
      {"EUC", "\xc6\xfc\xcb\xdc", "\xe6\x97\xa5\xe6\x9c\xac"},         // the same in EUC-JP
      {"JIS", "\x1b$BF|K\\\x1b(B", "\xe6\x97\xa5\xe6\x9c\xac"},        // and in ISO-2022-JP
      {"SJIS", "plain text", "plain text"},
      {"NOCNV", "caf\xc3\xa9", "caf\xc3\xa9"},                          // already UTF-8
      {"NOCNV", "caf\xe9", "caf\xc3\xa9"},                              // Latin-1
      {"SJIS", "\x82", "\xc2\x82"},                                     // a cut character: read as Latin-1
      // -t AUTO, and as the help spells it: texts were stored as UTF-8 already.
      {"AUTO", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"auto", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const Case& c : cases) {
    Code code(c.code);
    EXPECT_EQ(output_text_to_utf8(c.text), c.want) << c.code << " " << c.text;
  }
  EXPECT_EQ(output_text_to_utf8(nullptr), "");
}
