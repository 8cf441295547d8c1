/*
 * Feeds short texts to looks_like_mail_text and checks which ones it accepts as mail, uuencoded
 * data or BinHex. One table holds the texts with the expected answers, and a small helper passes
 * each to the function as bytes.
 */
#include "streams/mail_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The length is passed explicitly, so zero bytes inside a text count and an empty string arrives
// with size 0.
bool mail(const std::string& s) {
  return looks_like_mail_text(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

TEST(MailSniff, KnowsMailUuencodeAndBinHexByTheirFirstLines) {
  struct Case {
    const char* what;
    std::string text;
    bool is_mail;
  } cases[] = {
      {"MIME mail", "Content-Type: multipart/mixed; boundary=\"x\"\r\nMIME-Version: 1.0\r\nFrom: a@b\r\n\r\nbody\r\n", true},
      {"mbox separator and folded header", "From a@b Sat Feb  3 04:05:06 2001\nReceived: from x\n  by y\nSubject: s\n\n",
       true},
      {"uuencoded file", "begin 644 song.mid\nM351H9`````8``0`$`0!-5')K\n`\nend\n", true},
      {"uuencoded file after some text", "Here is the song:\n\nbegin 0644 song.mid\nM351H9\n", true},
      {"BinHex", "(This file must be converted with BinHex 4.0)\n\n:$(4dG'KPE@8b\n", true},
      {"BinHex, other wording", "(This file must be converted; you knew that already.)\n\n:$(4d\n", true},
      {"plain text", "This is a text\nabout songs.\n", false},
      {"text with a colon line", "Note: nothing here\nat all\n", false},
      {"headers nobody mails", "Foo: 1\nBar: 2\n\n", false},
      {"begin without a mode", "begin the song\n", false},
      {"binary bytes", std::string("MThd\0\0\0\6", 8), false},
      {"empty", "", false},
  };
  // The refused rows include near misses, such as header-shaped lines with unfamiliar names.
  for (const Case& c : cases) EXPECT_EQ(mail(c.text), c.is_mail) << c.what;
}
