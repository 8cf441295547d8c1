// Member data of one-pass archives (a .tgz): held compressed in MemBuffer
// nodes, never one growing block, and limited per member rather than per run.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "player/song_names.h"
#include "streams/archive_list.h"
#include "streams/archive_reader.h"
#include "streams/deflate.h"
#include "streams/inflate.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/archive_writer.h"

using namespace testing_support;

namespace {

// Checks how members of one-pass archives are held: make_tar output is packed by gzip_bytes,
// opened through the song-name and input-file layers, and compared with the source data. Before
// that, deflate_into, which writes into a MemBuffer, is checked against zlib. Some tests change
// the global archive_memory_limit, which TearDown puts back. The last two tests work as a pair, in
// which the second starts this program again to run the first and judges it by its exit status.
std::vector<uint8_t> gzip_bytes(const std::vector<uint8_t>& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zlib_inflate_raw(const std::string& raw, size_t expect) {
  z_stream z{};
  // Negative window bits make zlib expect bare DEFLATE data, without a header or a checksum behind
  // it.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // The 16 spare bytes let a stream that yields too much show its real length instead of stopping
  // at the expected one, and give zlib a real buffer when the data is empty.
  std::string out(expect + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Reads the buffer from its start whatever its position was and leaves it at the end. The caller
// still owns the nodes and has to free them.
std::string membuf_text(MemBuffer* b) {
  std::string s(static_cast<size_t>(b->total_size), '\0');
  membuf_rewind(b);
  membuf_read(b, s.data(), b->total_size);
  return s;
}

class ArchiveMemory : public ArchiveFolderTest {
 protected:
  void TearDown() override {
    // The limit is a global, so a value lowered by one test would otherwise carry over into the
    // next.
    archive_memory_limit = kArchiveMemoryLimit;
    ArchiveFolderTest::TearDown();
  }
  static std::string read_all(const std::string& name) { return read_member(name, 1, 65536); }
};

TEST(Deflate, RoundTripsThroughZlibAndOurInflate) {
  // A fixed seed gives the same bytes in each run.
  std::mt19937 rng(7);
  std::string random(200000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 300000) text += "MThd song bytes " + std::to_string(text.size() % 977) + " ";
  // The cases cover empty and tiny input, one long run, data that cannot shrink, data that shrinks
  // well, and a change between the two kinds inside one stream.
  const std::string cases[] = {"", "a", std::string(5 << 20, '\0'), random, text, text + random + text};
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.size());
    Url* src = url_mem_open(const_cast<char*>(data.data()), static_cast<long>(data.size()), 0);
    MemBuffer out{};
    long produced = 0;
    // The return value counts the input bytes taken, while produced receives the size of the
    // compressed output.
    EXPECT_EQ(deflate_into(src, static_cast<long>(data.size()), &out, 6, &produced), static_cast<long>(data.size()));
    url_close(src);
    EXPECT_EQ(produced, out.total_size);
    const std::string raw = membuf_text(&out);
    EXPECT_EQ(zlib_inflate_raw(raw, data.size()), data);
    if (data.size() == (5u << 20)) {
      // 5 MiB needs about 20,321 matches of 258 bytes; at 13 bits each that is some 33,000 bytes,
      // which leaves room for block headers below 40,000.
      EXPECT_LT(produced, 40000) << "zeros compress (258-byte matches of 13 bits)";
    }
    if (data.size() == text.size()) {
      EXPECT_LT(produced, static_cast<long>(text.size() / 4));
    }
    membuf_free(&out);
  }
}

TEST_F(ArchiveMemory, ATgzMemberLargerThanTheGuardedAllocatorLimitPlays) {
  // 4.7 KB of .tgz holding a member that inflates to 5 MiB: once a fatal
  // "Strange, I feel like allocating" for the whole run.
  std::string big(5 << 20, '\0');
  // One letter at the start of each 4096 bytes, running from A to Z and round again, so a block
  // that is lost or misplaced changes the result although nearly all of the data is zero.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('A' + i / 4096 % 26);
  const std::string small = "small member";
  const std::string tgz = path("bomb.tgz");
  const std::vector<uint8_t> bytes = gzip_bytes(make_tar({{"big.mid", big}, {"small.mid", small}}));
  EXPECT_LT(bytes.size(), 20000u);
  write_file(tgz, bytes);
  std::vector<std::string> names = expand_song_name(tgz.c_str());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_all(names[0]), big);
  EXPECT_EQ(read_all(names[1]), small);
  // Held recompressed (method 4), far below the member's own size.
  Archive* a = archive_open_name(tgz.c_str());
  ASSERT_NE(a, nullptr);
  ArchiveEntry* e = archive_entry(a, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->method, ARCHIVEC_DEFLATED);
  EXPECT_EQ(e->uncompressed_size, static_cast<long>(big.size()));
  EXPECT_LT(e->compressed_size, 100000);
  // The total kept for the archive counts the compressed sizes of both members, not their played
  // sizes.
  EXPECT_EQ(a->memory_held, e->compressed_size + archive_entry(a, 1)->compressed_size);
  archive_close(a);
}

TEST_F(ArchiveMemory, TwoOpensOfOneHeldMemberKeepTheirOwnPositions) {
  std::string data;
  // The letters repeat after 23, and neither 700 nor 1000 is a multiple of 23, so a read that
  // starts where the other file stopped gives wrong letters.
  for (int i = 0; i < 40000; i++) data += static_cast<char>('a' + i % 23);
  const std::string tgz = path("two.tgz");
  write_file(tgz, gzip_bytes(make_tar({{"one.mid", data}})));
  InputFile* a = open_input_file((tgz + "#one.mid").c_str(), 1, 0);
  InputFile* b = open_input_file((tgz + "#one.mid").c_str(), 1, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string got_a, got_b;
  char piece[1000];
  // The two files are read in turn with different sizes. With full reads b ends after 40 rounds
  // and a after 58, so the loop goes on until both have nothing left.
  for (;;) {
    long na = input_read(piece, 1, 700, a);
    got_a.append(piece, static_cast<size_t>(na > 0 ? na : 0));
    long nb = input_read(piece, 1, 1000, b);
    got_b.append(piece, static_cast<size_t>(nb > 0 ? nb : 0));
    if (na <= 0 && nb <= 0) break;
  }
  close_input_file(a);
  close_input_file(b);
  EXPECT_EQ(got_a, data);
  EXPECT_EQ(got_b, data);
}

TEST_F(ArchiveMemory, AMemberOverTheLimitFailsAloneWithAMessage) {
  // Far below the 300,000 random bytes that follow, and far above the two small members around
  // them.
  archive_memory_limit = 100000;
  std::string big(300000, 'x');
  std::mt19937 rng(3);
  for (char& c : big) c = static_cast<char>(rng());  // does not compress below the limit
  const std::string tgz = path("limit.tgz");
  write_file(tgz, gzip_bytes(make_tar({{"first.mid", "first"}, {"big.mid", big}, {"last.mid", "last"}})));
  std::vector<std::string> names = expand_song_name(tgz.c_str());
  ASSERT_EQ(names.size(), 3u) << "the member is still listed";
  EXPECT_EQ(read_all(names[0]), "first");
  EXPECT_EQ(read_all(names[2]), "last") << "the members after it are read";
  // The reads above may have left messages; the checks below are about this one open.
  capture_.messages.clear();
  errno = 0;
  EXPECT_EQ(open_input_file(names[1].c_str(), 1, 2), nullptr);
  // The first number is the member's own size and the second is the lowered limit.
  EXPECT_TRUE(capture_.contains("big.mid: member too large to hold in memory (300000 bytes; an archive read in one pass holds at most 100000)"))
      << capture_.all();
  EXPECT_FALSE(capture_.contains("No such file or directory")) << capture_.all();
}

TEST_F(ArchiveMemory, AMemberClaimingMoreThan2GiBSaysSoInsteadOfNoSuchFile) {
  // A header claiming 3 GiB (octal 30000000000), followed by a little data.
  std::vector<uint8_t> tar = make_tar({{"huge.mid", std::string(1024, 'h')}});
  // 30000000000 in octal is 3 times 8 to the tenth, or 3,221,225,472, the number the message has
  // to show. The size field starts at offset 124 of the tar header.
  const char size_field[] = "30000000000";
  std::copy(size_field, size_field + 11, tar.begin() + 124);
  unsigned sum = 0;
  // A tar checksum is the sum of the 512 header bytes with its own eight bytes at offset 148 taken
  // as spaces. It has to be made again after the size has changed, or the header would be rejected
  // before its size mattered.
  std::fill(tar.begin() + 148, tar.begin() + 156, ' ');
  for (int i = 0; i < 512; i++) sum += tar[i];
  char checksum[8];
  // Six octal digits are enough, as 512 bytes of 255 add up to 130,560. The digits and the zero
  // byte fill seven places, and the eighth keeps its space.
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  std::copy(checksum, checksum + 7, tar.begin() + 148);
  const std::string tgz = path("huge.tgz");
  write_file(tgz, gzip_bytes(tar));
  capture_.messages.clear();
  EXPECT_EQ(open_input_file((tgz + "#huge.mid").c_str(), 1, 2), nullptr);
  EXPECT_TRUE(capture_.contains("huge.mid: member too large to hold in memory (3221225472 bytes")) << capture_.all();
  EXPECT_FALSE(capture_.contains("No such file or directory")) << capture_.all();
}

// Global because an exit handler takes no arguments.
bool child_opened = false;

// Calling _exit inside the handler replaces the status given to std::exit: 5 when the archive
// never opened, 0 when none is live any more, 3 when one is still open.
void exit_with_live_archives() { _exit(!child_opened ? 5 : archive_live_count() == 0 ? 0 : 3); }

// Run by the test below in a process of its own, so that the check
// registered first runs after the archive list is gone.
TEST(ArchiveListAtExit, ChildListsAnArchiveAndEnds) {
  const char* tar = std::getenv("ZT_ARCHIVE_EXIT_CHILD");
  // In an ordinary run the variable is not set, and skipping keeps std::exit below from ending the
  // whole test program.
  if (tar == nullptr) GTEST_SKIP() << "run by EveryListedArchiveIsClosedWhenTheProgramEnds";
  url_register_builtin_kinds();
  // Exit handlers run in reverse order of registration, so this has to stay ahead of
  // archive_list_add; what that call registers then runs first.
  std::atexit(exit_with_live_archives);
  archive_list_add(tar);
  child_opened = archive_live_count() == 1;
  std::exit(0);
}

TEST(ArchiveListAtExit, EveryListedArchiveIsClosedWhenTheProgramEnds) {
  // Once the archive list was never emptied, so every archive song ended
  // with a leak report in the sanitizer build.
  char dir[] = "/tmp/zt_leak_XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the name must be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string tar = std::string(dir) + "/one.tar";
  write_file(tar, make_tar({{"a.mid", "abc"}}));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the variable exists in the child alone.
    setenv("ZT_ARCHIVE_EXIT_CHILD", tar.c_str(), 1);
    // Starting the program afresh gives the child its own static state and exit handlers. The list
    // of arguments needs a null of pointer type at its end.
    execl("/proc/self/exe", "test_streams", "--gtest_filter=ArchiveListAtExit.ChildListsAnArchiveAndEnds",
          static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit keeps the copied process from running the parent's exit
    // handlers.
    _exit(6);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The folder has to be empty before rmdir, and both are removed ahead of the checks so that a
  // failure leaves nothing behind.
  std::remove(tar.c_str());
  rmdir(dir);
  // A child ended by a signal has no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: an archive was still open at exit; 5: it never opened";
}

}  // namespace
