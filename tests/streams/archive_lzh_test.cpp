// LHA archives written in the test: header levels 0, 1 and 2, stored and
// -lh5- members, directory headers, and methods listed but not decodable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "player/song_names.h"
#include "streams/archive_list.h"
#include "streams/archive_lzh_decode.h"
#include "streams/archive_reader.h"
#include "streams/input_file.h"
#include "tests/support/archive_writer.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/capture_ctl.h"

using namespace testing_support;

namespace {

// Writes LHA files with make_lzh, lists them through expand_song_name and compares the members
// read back with the bytes that went in. Tests that run through several header levels empty the
// archive list before each one. The last test goes below the archive layer and drives lzh_open,
// lzh_read and lzh_close directly, with feed handing over bytes from memory.
std::string song_like(size_t n) {
  std::string s;
  // The shift by i / 300 belongs to the second branch alone, so the text changes slowly while 0x90
  // turns up at scattered places. Index 0 gives 0x90, index 8 gives M, and index 304 gives N,
  // which is M shifted by one.
  for (size_t i = 0; i < n; i++) s += static_cast<char>((i * 7 + i / 50) % 251 == 0 ? 0x90 : "MTrk\x00\x90\x3c\x64"[i % 8] + (i / 300));
  return s;
}

class LzhTest : public ArchiveFolderTest {
 protected:
  static std::string read_all(const std::string& name) { return read_member(name, 0, 333); }
};

TEST_F(LzhTest, EveryHeaderLevelListsAndReadsStoredAndCompressedMembers) {
  std::string a = song_like(20000), b = song_like(100) + "tail";
  for (int level : {0, 1, 2}) {
    archive_list_clear();
    std::string file = path("songs" + std::to_string(level) + ".lzh");
    write_file(file, make_lzh({{"ONE.MID", a, "-lh5-", ""}, {"two.mid", b, "-lh0-", ""}}, level));
    std::vector<std::string> names = expand_song_name(file.c_str());
    ASSERT_EQ(names.size(), 2u) << "level " << level;
    // An all-capital name from an unknown system (level 0 here) is put in
    // lower case; one from UNIX is kept.
    EXPECT_EQ(names[0], file + (level == 0 ? "#one.mid" : "#ONE.MID")) << level;
    EXPECT_EQ(read_all(names[0]), a) << "level " << level;
    EXPECT_EQ(read_all(names[1]), b) << "level " << level;
  }
}

TEST_F(LzhTest, DirectoryHeaderPutsTheFolderInFrontOfTheName) {
  std::string data = song_like(3000);
  // The directory stands in an extended header, and the chain of those begins with level 1, so
  // level 0 is left out.
  for (int level : {1, 2}) {
    archive_list_clear();
    std::string file = path("dirs" + std::to_string(level) + ".lzh");
    // In the directory header the byte 0xff separates the folder names.
    write_file(file, make_lzh({{"song.mid", data, "-lh5-", "midi\xffjazz"}}, level));
    std::vector<std::string> names = expand_song_name(file.c_str());
    ASSERT_EQ(names.size(), 1u);
    // The expanded name is also a pattern, so each backslash between folders is written twice to
    // stand for itself.
    EXPECT_EQ(names[0], file + "#midi\\\\jazz\\\\song.mid") << level;
    // A plain slash in the pattern has to find the same separator.
    EXPECT_EQ(read_all(file + "#midi/jazz/song.mid"), data) << level;
  }
}

TEST_F(LzhTest, Lh7MemberIsListedButCannotBeOpened) {
  write_file(path("new.lzh"), make_lzh({{"x.mid", "abcdef", "-lh7-", ""}}, 2));
  std::vector<std::string> names = expand_song_name(path("new.lzh").c_str());
  ASSERT_EQ(names.size(), 1u);
  // Listing needs the header alone; the missing decoder matters first when the member is opened.
  EXPECT_EQ(open_input_file(names[0].c_str(), 0, 0), nullptr);
}

struct Feed {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};
// Copies at most what is left and returns 0 once the bytes are used up, which the decoder sees as
// the end of its input.
long feed(char* buffer, long size, void* context) {
  Feed* f = static_cast<Feed*>(context);
  long n = std::min<long>(size, static_cast<long>(f->bytes.size() - f->pos));
  std::memcpy(buffer, f->bytes.data() + f->pos, static_cast<size_t>(n));
  f->pos += static_cast<size_t>(n);
  return n;
}

TEST_F(LzhTest, DecoderRefusesBadTablesAndCutDataWithAMessage) {
  // An over-full code-length code: every one of 19 lengths is 1.
  Feed bad;
  bad.bytes = {0x00, 0x10, 0x9C, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92};
  // 13 is the number of input bytes and 100 the claimed size of the output.
  LzhDecoder* d = lzh_open(feed, "-lh5-", 13, 100, &bad);
  ASSERT_NE(d, nullptr);
  char out[200];
  EXPECT_EQ(lzh_read(d, out, sizeof out), -1);
  lzh_close(d);
  EXPECT_TRUE(capture_.contains("bad Huffman table"));
  // Cut data with a claimed size far beyond it ends early instead of running on.
  Feed cut;
  cut.bytes = lh5_compress(song_like(5000));
  // With half the input gone and two thousand million bytes claimed, the decoder has to stop
  // because its input ends, not because the size is reached.
  cut.bytes.resize(cut.bytes.size() / 2);
  d = lzh_open(feed, "-lh5-", static_cast<long>(cut.bytes.size()), 2000000000L, &cut);
  long total = 0, got;
  std::vector<char> big(65536);
  while ((got = lzh_read(d, big.data(), static_cast<long>(big.size()))) > 0) total += got;
  lzh_close(d);
  EXPECT_LT(total, 100000);
  // A method without a decoder is refused at opening, so there is nothing to close.
  EXPECT_EQ(lzh_open(feed, "-lh7-", 0, 0, &cut), nullptr);
  EXPECT_EQ(lzh_open(feed, "-lzs-", 0, 0, &cut), nullptr);
}

}  // namespace
