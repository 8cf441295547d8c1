// Archives and mail files built in the test, listed, expanded into member
// names and read back through the input-file layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "player/play_driver.h"
#include "player/song_names.h"
#include "streams/archive_list.h"
#include "streams/archive_reader.h"
#include "streams/input_file.h"
#include "streams/url_decode.h"
#include "tests/support/archive_writer.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/deflate_writer.h"

using namespace testing_support;

namespace {

// Tests the way from an archive or mail file on disk to song bytes: a writer from the support
// folder builds the file, expand_song_name lists it, and read_all reads a listed name through the
// input-file layer. Names that come out of the expansion are patterns themselves, so the tests
// also cover how they are escaped and matched. The text decoders under the mail reader are then
// run on their own, with over supplying a memory source and decode_all emptying and closing the
// decoder.
std::string pattern_text(size_t n) {
  std::string s;
  // The 16 characters move up by 0, 1 or 2, changing after each 97 bytes, so blocks from different
  // places differ. Index 1 gives T, index 97 gives U, and at index 291 the shift is back to 0.
  for (size_t i = 0; i < n; i++) s += static_cast<char>("MThd song bytes "[i % 16] + (i / 97) % 3);
  return s;
}

class ArchiveTest : public ArchiveFolderTest {
 protected:
  void SetUp() override {
    ArchiveFolderTest::SetUp();
    // One test sets this global to 0, so each test starts from the same value.
    uudecode_repair_markup = 1;
  }
  static std::string read_all(const std::string& name) { return read_member(name, 1, 700); }
};

TEST_F(ArchiveTest, TarMembersExpandToArchiveNamesAndReadBack) {
  std::string a = pattern_text(1000), b = pattern_text(512), c = "x";
  for (bool prefix : {false, true}) {
    archive_list_clear();
    std::string tar = path(prefix ? "pre.tar" : "songs.tar");
    // The first entry is a bare folder, which is why four entries give three names.
    write_file(tar, make_tar({{"dir/", ""}, {"dir/one.mid", a}, {"two.mid", b}, {"a[1].mid", c}}, prefix));
    std::vector<std::string> names = expand_song_name(tar.c_str());
    ASSERT_EQ(names.size(), 3u) << "prefix " << prefix;
    // The folder separator is listed as a backslash and doubled, because a single one would escape
    // the next character of the pattern.
    EXPECT_EQ(names[0], tar + "#dir\\\\one.mid");
    EXPECT_EQ(names[1], tar + "#two.mid");
    // An opening bracket would start a character set, so it is escaped; the closing one has no
    // meaning by itself and stays as it is.
    EXPECT_EQ(names[2], tar + "#a\\[1].mid");
    EXPECT_EQ(read_all(names[0]), a);
    EXPECT_EQ(read_all(names[1]), b);
    EXPECT_EQ(read_all(names[2]), c);
    EXPECT_EQ(read_all(tar + "#dir/one.mid"), a) << "a / in a pattern finds the folder separator";
    EXPECT_EQ(read_all(tar), a) << "the archive alone opens its first member";
  }
}

TEST_F(ArchiveTest, GzippedTarIsListedFromOnePassAndReadsUncompressedBytes) {
  std::string a = pattern_text(3000), b = pattern_text(20);
  std::vector<uint8_t> tar = make_tar({{"one.mid", a}, {"two.mid", b}});
  std::string raw(tar.begin(), tar.end());
  DeflateWriter w;
  // A stored block keeps the tar bytes as they are, so this test does not depend on Huffman
  // decoding.
  w.stored(raw, true);
  write_file(path("songs.tgz"), gzip_wrap(w.finish(), raw));
  std::vector<std::string> names = expand_song_name(path("songs.tgz").c_str());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_all(names[0]), a);
  EXPECT_EQ(read_all(names[1]), b);
  // No member has index -2, so the 1 found below must have been written by the call.
  int index = -2;
  EXPECT_EQ(archive_list_find(names[1].c_str(), &index), 1);
  EXPECT_EQ(index, 1);
}

TEST_F(ArchiveTest, ZipStoredAndDeflatedMembersReadBackAndPatternsIgnoreCase) {
  std::string a = pattern_text(5000), b = pattern_text(77);
  write_file(path("songs.zip"),
             make_zip({{"folder/", ""}, {"ONE.MID", a, true}, {"two.mid", b, false}, {"notes.txt", "hello", false}}));
  std::vector<std::string> all = expand_song_name(path("songs.zip").c_str());
  // The folder entry is dropped, but notes.txt is listed: the members of an archive are not chosen
  // by their ending here.
  EXPECT_EQ(all.size(), 3u);
  std::vector<std::string> mids = expand_song_name((path("songs.zip") + "#*.mid").c_str());
  ASSERT_EQ(mids.size(), 2u);
  EXPECT_EQ(read_all(mids[0]), a);
  EXPECT_EQ(read_all(mids[1]), b);
  // Two members open at once keep their own positions.
  InputFile* f1 = open_input_file(mids[0].c_str(), 0, 0);
  InputFile* f2 = open_input_file(mids[1].c_str(), 0, 0);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  char x[10], y[10];
  ASSERT_EQ(input_read(x, 1, 10, f1), 10);
  ASSERT_EQ(input_read(y, 1, 10, f2), 10);
  ASSERT_EQ(input_read(x, 1, 10, f1), 10);
  // The second read of f1 must go on at byte 10 although f2 was read in between.
  EXPECT_EQ(std::string(x, 10), a.substr(10, 10));
  close_input_file(f1);
  close_input_file(f2);
}

TEST_F(ArchiveTest, ZipMembersWithoutDecoderAreListedButDoNotOpen) {
  write_file(path("shrunk.zip"), make_zip({{"a.mid", "abcdef", false}}, 1));
  std::vector<std::string> names = expand_song_name(path("shrunk.zip").c_str());
  ASSERT_EQ(names.size(), 1u);
  // The member is refused when it is opened, not when the archive is listed.
  EXPECT_EQ(open_input_file(names[0].c_str(), 0, 0), nullptr);
  EXPECT_TRUE(capture_.contains("not supported"));
}

TEST_F(ArchiveTest, DamagedOrMissingArchivesFailWithTheirError) {
  write_file(path("empty.zip"), std::string("not a zip at all"));
  // An archive that yields no members comes back as its own name, so the list is not empty.
  EXPECT_EQ(expand_song_name(path("empty.zip").c_str()), std::vector<std::string>{path("empty.zip")});
  // An old errno could otherwise pass for the result of this open.
  errno = 0;
  EXPECT_EQ(open_input_file((path("empty.zip") + "#a.mid").c_str(), 0, 0), nullptr);
  EXPECT_EQ(errno, kArchiveEmptyError);  // it exists: not "No such file or directory"
  EXPECT_EQ(open_input_file((path("missing.tar") + "#a.mid").c_str(), 0, 0), nullptr);
  // A tar cut inside its second member keeps the first.
  std::vector<uint8_t> tar = make_tar({{"a.mid", pattern_text(600)}, {"b.mid", pattern_text(2000)}});
  // The first member takes a 512-byte header and 600 bytes padded to 1024, ending at 1536. A
  // second header and 100 of its 2000 data bytes follow, so the cut falls at 2148.
  tar.resize(1536 + 512 + 100);
  write_file(path("cut.tar"), tar);
  // Whether the damaged member is listed is left open; the whole one before it has to be.
  EXPECT_GE(expand_song_name(path("cut.tar").c_str()).size(), 1u);
  EXPECT_EQ(read_all(path("cut.tar") + "#a.mid"), pattern_text(600));
}

TEST_F(ArchiveTest, PlayerStartupPutsTheArchiveListInFrontOfEveryOpen) {
  // Both globals are put into the state that init_player has to change, so values left by the
  // fixture cannot make the checks pass.
  archive_try_open_hook = nullptr;
  uudecode_repair_markup = 0;
  init_player();
  EXPECT_NE(archive_try_open_hook, nullptr);
  EXPECT_EQ(uudecode_repair_markup, 1);
  write_file(path("s.zip"), make_zip({{"a.mid", "song bytes", false}}));
  EXPECT_EQ(read_all(path("s.zip") + "#a.mid"), "song bytes");
}

TEST_F(ArchiveTest, WildcardPatternsMatchAsShellPatternsIgnoringCase) {
  // The result is 1 for a match, 0 for none and -1 for a malformed pattern, as in the row whose
  // hex escape has a Z. Other rows show that a closing bracket placed first in a set is an
  // ordinary member of it, that a slash matches a backslash, and that a star matches an empty
  // name.
  struct Case {
    const char* name;
    const char* pattern;
    int result;
  } cases[] = {
      {"song.MID", "*.mid", 1}, {"song.mid", "s?ng.*", 1},   {"song.mid", "[a-r]*", 0}, {"song.mid", "[!a-r]*", 1},
      {"a[1].mid", "a\\[1].mid", 1}, {"]x", "[]]x", 1},      {"A", "\\x41", 1},          {"A", "\\xZ1", -1},
      {"abc", "a*c*", 1},       {"abc", "a*d", 0},          {"dir\\x.mid", "dir/x.mid", 1}, {"", "*", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.name, c.pattern), c.result) << c.name << " ~ " << c.pattern;
}

TEST_F(ArchiveTest, MailAttachmentsInEveryEncodingAreMembers) {
  std::string data = pattern_text(1500);
  data[7] = static_cast<char>(0x90);  // the BinHex run-length marker itself
  // In BinHex the marker followed by zero stands for the marker byte itself, so this pair has to
  // be sent as 90 00 00; a decoder that handles the escape wrongly loses or adds a byte. The zero
  // also catches code that treats the data as a C string.
  data[8] = '\0';
  std::string mail = make_mail({{"b64.mid", "base64", data},
                                {"qp.mid", "quoted-printable", data},
                                {"uu.mid", "uuencode", data},
                                {"", "binhex", data},
                                {"", "", "plain text"}});
  write_file(path("box.mime"), mail);
  std::vector<std::string> names = expand_song_name(path("box.mime").c_str());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], path("box.mime") + "#b64.mid");
  // An attachment without a name is called by its place in the mail, counted from 1.
  EXPECT_EQ(names[3], path("box.mime") + "#part4");
  for (int i = 0; i < 4; i++) EXPECT_EQ(read_all(names[static_cast<size_t>(i)]), data) << names[static_cast<size_t>(i)];
  EXPECT_EQ(read_all(names[4]), "plain text");
  // The same file by the mail: prefix.
  std::vector<std::string> again = expand_song_name(("mail:" + path("box.mime")).c_str());
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(read_all(again[1]), data);
}

TEST_F(ArchiveTest, MailHeaderNamesIgnoreCaseAndContentTypeNameServesWithoutFilename) {
  std::string data = pattern_text(300);
  // The boundary is given without quotes, and the text before the first boundary and after the
  // last is no attachment, so a single name is expected.
  std::string mail = "Subject: x\nContent-type: multipart/mixed; boundary=plain-token\n\npreamble\n"
                     "--plain-token\ncontent-transfer-encoding: BASE64\nContent-Type: audio/midi; name=\"typed.mid\"\n\n" +
                     base64_encode(data) + "--plain-token--\nepilogue\n";
  write_file(path("lower.mime"), mail);
  std::vector<std::string> names = expand_song_name(path("lower.mime").c_str());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], path("lower.mime") + "#typed.mid");
  EXPECT_EQ(read_all(names[0]), data);
}

TEST_F(ArchiveTest, ArchiveAttachedToMailListsItsMembers) {
  std::string a = pattern_text(900);
  std::vector<uint8_t> zip = make_zip({{"in.mid", a, true}, {"other.mid", "zz", false}});
  write_file(path("zip.mime"), make_mail({{"songs.zip", "base64", std::string(zip.begin(), zip.end())}}));
  std::vector<std::string> names = expand_song_name(path("zip.mime").c_str());
  ASSERT_EQ(names.size(), 2u);
  // The member follows the mail file's name directly; songs.zip, the attachment it sits in, does
  // not appear.
  EXPECT_EQ(names[0], path("zip.mime") + "#in.mid");
  EXPECT_EQ(read_all(names[0]), a);
  EXPECT_EQ(read_all(names[1]), "zz");
}

TEST_F(ArchiveTest, DirectoryArchivesExpandToPathsAndTheirArchivesToMembers) {
  std::filesystem::create_directories(dir_ / "box");
  write_file(path("box/plain.mid"), std::string("MThd"));
  write_file(path("box/inner.tar"), make_tar({{"t.mid", "tar song"}}));
  // The slash at the end marks the path as a folder to be listed.
  std::string d = path("box") + "/";
  archive_list_add(d.c_str());
  int index = 0;
  EXPECT_EQ(archive_list_find((path("box/inner.tar") + "#t.mid").c_str(), &index), 1);
  EXPECT_EQ(read_all(path("box/inner.tar") + "#t.mid"), "tar song");
}

}  // namespace

// Decoders over text in memory.
namespace {

// Takes the first bytes with a block read of 3 and the rest one at a time, so a decoder must keep
// its state between the two ways of reading. It closes u, and with it a source that was handed
// over.
std::string decode_all(Url* u) {
  std::string out;
  int c;
  char buf[100];
  long got = url_read(u, buf, 3);
  if (got > 0) out.append(buf, static_cast<size_t>(got));
  while ((c = url_getc(u)) >= 0) out += static_cast<char>(c);
  url_close(u);
  return out;
}

// Returns a source that owns a copy of the text, so a temporary string may be passed. The extra
// byte keeps malloc from being asked for zero bytes when the text is empty; it is not set and is
// not part of the stream.
Url* over(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  return url_mem_open(copy, static_cast<long>(text.size()), 1);
}

TEST(TextDecoders, Base64WithLineBreaksAndPaddingGivesTheExactBytes) {
  // The lengths give remainders of 0, 1 and 2 after division by 3, so endings with no, two and one
  // padding characters all occur, on short and on longer texts.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 1000u}) {
    std::string data = pattern_text(n);
    EXPECT_EQ(decode_all(url_b64decode_open(over(base64_encode(data)), 1)), data) << n;
  }
}

TEST(TextDecoders, QuotedPrintableSoftBreaksAndEscapes) {
  // An equals sign at the end of a line joins it to the next, with CR LF here and a bare LF in the
  // third case.
  EXPECT_EQ(decode_all(url_qpdecode_open(over("=41=\r\nB"), 1)), "AB");
  // The g is no hex digit and counts as 0, so the result is 0x40, the @ sign.
  EXPECT_EQ(decode_all(url_qpdecode_open(over("=4g"), 1)), "@");
  EXPECT_EQ(decode_all(url_qpdecode_open(over("a=\nb"), 1)), "ab");
  std::string data = pattern_text(2000) + "=\x01\xff";
  EXPECT_EQ(decode_all(url_qpdecode_open(over(qp_encode(data)), 1)), data + "\r\n");
}

TEST(TextDecoders, UudecodeRepairsMarkupOnlyWhereTheLineIsTooLong) {
  uudecode_repair_markup = 1;
  std::string data = "<<<>>>&&&";
  std::string text = uuencode(data, "x");
  // The decoder is given the lines after the first, so the begin line with the file name is cut
  // off.
  std::string body = text.substr(text.find('\n') + 1);
  EXPECT_EQ(decode_all(url_uudecode_open(over(body), 1)), data);
  std::string mangled;
  for (char c : body) {
    if (c == '<')
      mangled += "&lt;";
    else if (c == '>')
      mangled += "&gt;";
    else if (c == '&')
      mangled += "&amp;";
    else
      mangled += c;
  }
  EXPECT_EQ(decode_all(url_uudecode_open(over(mangled), 1)), data);
}

TEST(TextDecoders, BinHexDeliversExactlyTheDataFork) {
  std::string data = pattern_text(1000);
  // The marker as the very first byte has no byte before it that could be repeated, so it must
  // come out as data.
  data[0] = static_cast<char>(0x90);
  std::string text = binhex_encode(data, "song.mid");
  // A BinHex text starts at a colon; the decoder is handed what follows it.
  Url* src = over(text.substr(text.find(':') + 1));
  EXPECT_EQ(decode_all(url_hqxdecode_open(src, 1, 1)), data);
  // Two characters carry 12 bits, too few for a header, and the stream is simply empty.
  EXPECT_EQ(decode_all(url_hqxdecode_open(over("!!"), 1, 1)), "");
}

}  // namespace
