// Archive readers on the wrappers and records real archives carry: a ZIP
// behind a MacBinary header, tar pax and GNU long-name records, and archives
// that exist but hold nothing readable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "player/song_names.h"
#include "streams/archive_list.h"
#include "streams/input_file.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/archive_writer.h"

using namespace testing_support;

namespace {

// Builds unusual or damaged archives in the test folder, turns each one into member names with
// expand_song_name and reads those names back to compare their text. Names and contents are
// checked in listing order, so a reader that drops a member or takes a control record for a song
// shows up as a wrong count or wrong text. The failure test opens names directly instead,
// expecting a null result and a message that names the real cause.
class ArchiveFaults : public ArchiveFolderTest {
 protected:
  static std::string read_all(const std::string& name) { return read_member(name, 1, 300); }
};

std::vector<uint8_t> macbinary_wrapped(std::vector<uint8_t> bytes) {
  // The header is 128 bytes long, so the ZIP data starts at offset 128 and an offset counted from
  // the start of the archive is 128 less than the position in the file. Apart from the name and
  // its length the header stays zero.
  std::vector<uint8_t> out(128, 0);
  out[1] = 8;  // the length of the Macintosh file name that follows
  for (int i = 0; i < 8; i++) out[2 + i] = static_cast<uint8_t>("song.zip"[i]);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

TEST_F(ArchiveFaults, AZipBehindAMacBinaryHeaderIsRead) {
  write_file(path("mac.zip"), macbinary_wrapped(make_zip({{"a.mid", "first song", false}, {"b.mid", "second", true}})));
  const std::vector<std::string> names = expand_song_name(path("mac.zip").c_str());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_all(names[0]), "first song");
  EXPECT_EQ(read_all(names[1]), "second");
}

namespace {

// A pax extended header whose "path" record names the next member.
ArchiveMember pax_header(const std::string& path) {
  // A pax record is its length, a space, key=value and a newline. The leading space belongs to the
  // body here, so only the digits of the length are still to be put in front.
  std::string body = " path=" + path + "\n";
  // The length counts its own digits, so it is found by repetition. For a name of 128 characters
  // the body has 135; the first guess is 136, three digits give 138, and 138 again gives 138,
  // which ends the loop.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) length = std::to_string(length).size() + body.size();
  // The path record stands between two others, so a reader has to step from record to record by
  // their lengths (20 and 12 for the neighbours) and not just look at the first.
  ArchiveMember m{"PaxHeader/x", "20 comment=whatever\n" + std::to_string(length) + body + "12 mtime=10\n"};
  m.tar_type = 'x';
  return m;
}

}  // namespace

TEST_F(ArchiveFaults, TarLongNamesComeFromPaxAndGnuRecordsAndOtherRecordsAreNoSongs) {
  // The names are 128 and 138 characters long, more than the 100 bytes of the name field in a tar
  // header.
  const std::string pax_name = "pax/" + std::string(120, 'p') + ".mid";
  const std::string gnu_name = "gnu/" + std::string(130, 'g') + ".mid";
  // A GNU long name is the data of a member of type L, and it ends with a zero byte.
  ArchiveMember gnu{"././@LongLink", gnu_name + std::string(1, '\0')};
  gnu.tar_type = 'L';
  ArchiveMember global{"pax_global_header", "52 comment=made by a tool that writes global headers\n"};
  global.tar_type = 'g';
  ArchiveMember link{"link.mid", ""};
  // Type 2 is a symbolic link, which has no data of its own to play.
  link.tar_type = '2';
  // The two long members carry just the first 100 characters of their names, without the .mid
  // ending, so the full names checked below can come from nowhere but the records before them.
  write_file(path("long.tar"), make_tar({global, pax_header(pax_name), {pax_name.substr(0, 100), "pax song"}, gnu,
                                         {gnu_name.substr(0, 100), "gnu song"}, link, {"short.mid", "short song"}}));
  const std::vector<std::string> names = expand_song_name(path("long.tar").c_str());
  // Seven entries go in; the global header, the two name records and the link must not be listed.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(names[0].find(std::string(120, 'p') + ".mid"), std::string::npos) << names[0];
  EXPECT_NE(names[1].find(std::string(130, 'g') + ".mid"), std::string::npos) << names[1];
  EXPECT_EQ(read_all(names[0]), "pax song");
  EXPECT_EQ(read_all(names[1]), "gnu song");
  EXPECT_EQ(read_all(names[2]), "short song");
}

TEST_F(ArchiveFaults, AnArchiveWithNothingReadableSaysWhatIsWrong) {
  write_file(path("empty.zip"), std::string("not a zip at all, just words"));
  std::vector<uint8_t> locked = make_zip({{"locked.mid", "secret song", false}});
  // Offset 6 follows the four-byte signature and the two-byte version, and bit 0 of the flags
  // there marks encryption.
  locked[6] = 1;  // the first local header's encryption flag
  write_file(path("locked.zip"), locked);
  write_file(path("tokens.zip"), make_zip({{"t.mid", "tokenized", false}}, 7));
  struct Row {
    std::string name;
    std::string says;
  };
  for (const Row& r : {Row{"empty.zip", "the archive holds no entry that can be read"},
                       Row{"locked.zip#locked.mid", "the member is encrypted"},
                       Row{"tokens.zip#t.mid", "compression method"}}) {
    // Messages left by the row before could satisfy or spoil the checks of this one.
    capture_.messages.clear();
    EXPECT_EQ(open_input_file(path(r.name).c_str(), 1, 2), nullptr) << r.name;
    EXPECT_TRUE(capture_.contains(r.says)) << r.name << ": " << capture_.all();
    // The archive does exist, so the system's text for a missing file would send the user the
    // wrong way.
    EXPECT_FALSE(capture_.contains("No such file or directory")) << r.name << ": " << capture_.all();
  }
}

TEST_F(ArchiveFaults, AFolderArgumentAndDirFolderExpandArchivesAlike) {
  std::filesystem::create_directories(dir_ / "box" / "sub");
  write_file(path("box/plain.mid"), std::string("MThd plain"));
  write_file(path("box/notes.txt"), std::string("not a song"));
  write_file(path("box/two.zip"), make_zip({{"z1.mid", "zip one", false}, {"z2.mid", "zip two", true}}));
  write_file(path("box/sub/inner.tar"), make_tar({{"t.mid", "tar song"}}));
  write_file(path("box/x.lha"), make_lzh({{"l.mid", "lha song", "-lh0-", ""}}, 1));
  write_file(path("box/mail.mime"),
             make_mail({{"attached.mid", "base64", "mailed song"}}));
  const std::vector<std::string> folder = expand_song_name(path("box").c_str());
  const std::vector<std::string> dir = expand_song_name(("dir:" + path("box")).c_str());
  EXPECT_EQ(folder, dir);
  std::vector<std::string> contents;
  for (const std::string& n : folder) contents.push_back(read_all(n));
  // The order is that of the sorted paths (mail.mime, plain.mid, sub/inner.tar, two.zip, x.lha),
  // not the order of writing, and notes.txt adds nothing.
  EXPECT_EQ(contents, (std::vector<std::string>{"mailed song", "MThd plain", "tar song", "zip one", "zip two", "lha song"}));
}
