// The input-file layer: search path, messages, transparent gzip, and the
// file and directory kinds it opens through.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "streams/inflate.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/deflate_writer.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::DeflateToken;
using testing_support::DeflateWriter;

namespace {

// A fresh directory that is the working directory for one test.
class StreamsTest : public ::testing::Test {
 protected:
  // The old directory is saved before mkdtemp runs, because TearDown runs even when the assertion
  // ends SetUp early and then needs a place to return to. The search path is a global and is
  // emptied here so that each test starts from the default.
  void SetUp() override {
    url_register_builtin_kinds();
    release_search_path(search_path);
    previous_ = fs::current_path();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zanthorp-streams-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  // The process leaves the temporary directory before deleting it. The search path and the archive
  // hook are globals that outlive the fixture, so they are reset here to keep one test's settings
  // out of the next.
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
    release_search_path(search_path);
    archive_try_open_hook = nullptr;
  }
  // Names are relative to the test directory and may contain subdirectories, which are created on
  // the way. The temporary ofstream is destroyed at the end of its statement, so the bytes are on
  // file before a test opens it.
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    write(name, std::string(bytes.begin(), bytes.end()));
  }
  // Items are one byte long, so the count returned by input_read is also the number of bytes to
  // append. The loop ends on zero or on a negative result, which means a read error looks like a
  // shorter text to the caller.
  static std::string read_all(InputFile* f) {
    std::string out;
    char buf[4096];
    long got;
    while ((got = input_read(buf, 1, sizeof buf, f)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
  }
  // Reduces the captured messages to the names that were tried, in order. The prefix is 15
  // characters long, so "Trying to open lib/piano.pat" becomes "lib/piano.pat"; messages with
  // other texts are passed over.
  std::vector<std::string> trying(const CaptureCtl& c) {
    std::vector<std::string> names;
    for (const auto& m : c.messages)
      if (m.text.rfind("Trying to open ", 0) == 0) names.push_back(m.text.substr(15));
    return names;
  }
  fs::path dir_;
  fs::path previous_;
};

// Every input byte becomes one literal token, so the compressed data holds no back references. The
// plain data goes to gzip_wrap as well, next to the finished deflate bytes.
std::vector<uint8_t> gzip_of(const std::string& data, int flags = 0, const std::string& name = "",
                             const std::string& comment = "", const std::string& extra = "") {
  DeflateWriter w;
  std::vector<DeflateToken> tokens;
  for (unsigned char c : data) tokens.push_back(DeflateToken::lit(c));
  w.fixed(tokens, true);
  return testing_support::gzip_wrap(w.finish(), data, flags, name, comment, extra);
}

const std::string kSong = "MThd\0\0\0\6\0\0\0\1\0\x60MTrk and some more bytes of a song";

}  // namespace

TEST_F(StreamsTest, TriesThePlainNameThenAddedDirectoriesThenTheWorkingDirectory) {
  add_search_dir(search_path, "lib");
  CaptureCtl capture(3);
  // Cleared first so that the ENOENT checked at the end must come from this open and not from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(open_input_file("piano.pat", 0, 1), nullptr);
  EXPECT_EQ(trying(capture), (std::vector<std::string>{"piano.pat", "lib/piano.pat", "./piano.pat"}));
  EXPECT_EQ(capture.messages.size(), 3u) << "noise 1 stays quiet about the final failure";
  EXPECT_EQ(capture.messages[0].kind, CMSG_INFO);
  EXPECT_EQ(capture.messages[0].level, 3);
  EXPECT_STREQ(last_opened_name, "") << "emptied when every attempt failed";
  EXPECT_EQ(errno, ENOENT);
}

// With noise 2 one more message follows the attempts. It carries the name as the caller gave it,
// not the last path tried, and is an error at level 0.
TEST_F(StreamsTest, ReportsTheFinalFailureAtNoiseTwo) {
  CaptureCtl capture(3);
  EXPECT_EQ(open_input_file("piano.pat", 0, 2), nullptr);
  ASSERT_FALSE(capture.messages.empty());
  EXPECT_EQ(capture.messages.back().text, "piano.pat: No such file or directory");
  EXPECT_EQ(capture.messages.back().kind, CMSG_ERROR);
  EXPECT_EQ(capture.messages.back().level, 0);
}

// The engine's teardown empties its search path; a path of one's own is
// untouched by the engine's and back to "." once released.
TEST_F(StreamsTest, TheSearchPathIsARecordTheTeardownEmpties) {
  add_search_dir(search_path, "lib");
  SearchPath own;
  add_search_dir(own, "mine");
  // New directories go to the front, so the list is now "mine too", "mine", ".". The count of 3
  // includes the "." at the end.
  add_search_dir(own, "mine too");
  EXPECT_STREQ(search_path_dirs(search_path)[0], "lib");
  EXPECT_STREQ(search_path_dirs(search_path)[1], ".");
  EXPECT_EQ(search_path_dirs(search_path)[2], nullptr);
  EXPECT_STREQ(search_path_dirs(own)[0], "mine too");
  EXPECT_EQ(own.count, 3);
  release_search_path(search_path);
  // A released path has no list at all, yet asking for its directories still yields "." and the
  // closing null, so callers need no special case for an empty path.
  EXPECT_EQ(search_path.dirs, nullptr);
  EXPECT_STREQ(search_path_dirs(search_path)[0], ".");
  EXPECT_EQ(search_path_dirs(search_path)[1], nullptr);
  EXPECT_STREQ(search_path_dirs(own)[1], "mine");
  release_search_path(own);
  EXPECT_EQ(own.dirs, nullptr);
  EXPECT_EQ(own.count, 0);
}

// Both directories hold the file, so the content that comes back tells which one was searched
// first. The trailing slash of "new/" is kept in the list and only matters when the name is joined
// to it.
TEST_F(StreamsTest, SearchesDirectoriesAddedLastFirst) {
  write("old/piano.pat", "old");
  write("new/piano.pat", "new");
  add_search_dir(search_path, "old");
  add_search_dir(search_path, "new/");
  EXPECT_EQ(std::string(search_path_dirs(search_path)[0]), "new/");
  InputFile* f = open_input_file("piano.pat", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(last_opened_name, "new/piano.pat") << "no second separator after a trailing one";
  EXPECT_EQ(read_all(f), "new");
  close_input_file(f);
}

// An absolute name or one with a known prefix already says where to look, so there is exactly one
// attempt even though "lib" is on the path.
TEST_F(StreamsTest, NeverCombinesAbsoluteOrPrefixedNamesWithTheSearchPath) {
  add_search_dir(search_path, "lib");
  for (const char* name : {"/nowhere/piano.pat", "file:piano.pat", "mime:mail.eml"}) {
    CaptureCtl capture(3);
    EXPECT_EQ(open_input_file(name, 0, 1), nullptr);
    EXPECT_EQ(trying(capture), std::vector<std::string>{name});
  }
}

// No slash is added when the directory ends in '#' or when the name begins with one. That is why
// "." and "#member" give ".#member" and not "./#member", while "." and "piano.pat" still get their
// slash.
TEST_F(StreamsTest, JoinsArchiveEntriesOfTheSearchPathWithoutASeparator) {
  add_search_dir(search_path, "songs.zip#");
  CaptureCtl capture(3);
  // The results are dropped because only the names tried matter; both calls add to the same
  // capture.
  open_input_file("piano.pat", 0, 1);
  open_input_file("#member", 0, 1);
  EXPECT_EQ(trying(capture), (std::vector<std::string>{"piano.pat", "songs.zip#piano.pat", "./piano.pat", "#member",
                                                       "songs.zip##member", ".#member"}));
}

// Only a missing file sends the search on to the next directory. Here "sub" exists but is a
// directory, so the search ends there and lib/sub is not tried. last_opened_name then keeps the
// name that failed, unlike after a search in which nothing was found.
TEST_F(StreamsTest, StopsAtAnErrorOtherThanAMissingFile) {
  fs::create_directory(dir_ / "sub");
  write("lib/sub", "a file of the same name further down the path");
  add_search_dir(search_path, "lib");
  CaptureCtl capture(3);
  EXPECT_EQ(open_input_file("sub", 0, 1), nullptr);
  EXPECT_EQ(trying(capture), std::vector<std::string>{"sub"});
  EXPECT_TRUE(capture.contains("sub: Is a directory")) << capture.all();
  EXPECT_STREQ(last_opened_name, "sub");
}

// An empty name and a null pointer are treated alike, with one message each at noise 1 and none at
// noise 0.
TEST_F(StreamsTest, ComplainsAboutANamelessFile) {
  CaptureCtl capture;
  EXPECT_EQ(open_input_file("", 0, 1), nullptr);
  EXPECT_EQ(open_input_file(nullptr, 0, 1), nullptr);
  EXPECT_EQ(capture.messages.size(), 2u);
  EXPECT_EQ(capture.messages[0].text, "Attempted to open nameless file.");
  CaptureCtl quiet;
  EXPECT_EQ(open_input_file("", 0, 0), nullptr);
  EXPECT_TRUE(quiet.messages.empty());
}

TEST_F(StreamsTest, ReadsAFileByItemsLinesAndBytes) {
  write("song.txt", std::string("first line\nsecond\n0123456789"));
  InputFile* f = open_input_file("song.txt", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->url->kind, URL_FILE);
  char buf[64];
  EXPECT_STREQ(input_gets(buf, sizeof buf, f), "first line\n");
  EXPECT_EQ(input_getc(f), 's');
  // The first line takes 11 bytes and the 's' makes 12, so skipping 6 more passes "econd\n" and
  // stops at 18, in front of the digits.
  input_skip(f, 6);
  EXPECT_EQ(input_read(buf, 3, 5, f), 3) << "ten bytes are three whole items";
  // The read counted three whole items, but the tenth digit was consumed too: 18 + 10 is 28, the
  // end of the file.
  EXPECT_EQ(input_tell(f), 28);
  // input_seek reports plain success as 0, whereas url_seek returns the position before the move,
  // which would be 28 here.
  EXPECT_EQ(input_seek(f, 2, 0), 0);
  EXPECT_EQ(input_getc(f), 'r');
  close_input_file(f);
}

// The prefix is matched without regard to case and the rest is used as the path. A prefix with
// nothing behind it fails with ENOENT like a missing file.
TEST_F(StreamsTest, OpensFileNamesWithTheFilePrefix) {
  write("a.mid", "abc");
  std::string name = "FILE:" + (dir_ / "a.mid").string();
  InputFile* f = open_input_file(name.c_str(), 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), "abc");
  close_input_file(f);
  errno = 0;
  EXPECT_EQ(url_open("file:"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(StreamsTest, RefusesNamesWithASchemeThatNoKindKnows) {
  errno = 0;
  EXPECT_EQ(url_open("http://example.org/song.mid"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Standard input is still a URL_FILE stream, but its seek and tell pointers stay null, which is
// how callers can tell that it cannot move. F_GETFD yields -1 only for a closed descriptor.
TEST_F(StreamsTest, StandardInputCannotSeekAndIsNotClosed) {
  InputFile* f = open_input_file("-", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->url->kind, URL_FILE);
  EXPECT_EQ(f->url->seek, nullptr);
  EXPECT_EQ(f->url->tell, nullptr);
  close_input_file(f);
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 still open";
}

namespace {

// The Url part comes first and the extra fields follow, so the same pointer serves the stream
// layer and the callbacks below. The text is borrowed and has to outlive the stream.
struct OnePassText : Url {
  const std::string* text;
  size_t pos;
};
// Once the text is used up, take is 0, and a result of 0 is what marks the end of the stream.
long onepass_read(Url* url, void* buffer, long n) {
  auto* u = static_cast<OnePassText*>(url);
  size_t take = std::min(u->text->size() - u->pos, static_cast<size_t>(n));
  std::memcpy(buffer, u->text->data() + u->pos, take);
  u->pos += take;
  return static_cast<long>(take);
}
long broken_tell(Url*) { return -1; }
// Only read and close are set, so seek and tell stay null and the stream counts as one that cannot
// move. pos is not set either: the code relies on url_alloc returning zeroed memory.
Url* onepass(const std::string* text) {
  auto* u = static_cast<OnePassText*>(url_alloc(sizeof(OnePassText), 501));
  u->text = text;
  u->read = onepass_read;
  u->close = url_free;
  return u;
}

// The hook is a plain function pointer and cannot carry data of its own, so the member's bytes
// reach it through this variable. An open stream points at it, so it may change only after that
// stream is closed.
std::string archive_member_bytes;
// A handled value of 0 leaves the name to the other ways of opening. A value of 1 claims it, and
// the returned pointer is then the final answer, even when it is null.
Url* member_hook(const char* name, int* handled) {
  *handled = 0;
  if (std::strcmp(name, "box.tar#song.mid.gz") != 0) return nullptr;
  *handled = 1;
  return onepass(&archive_member_bytes);
}

}  // namespace

TEST_F(StreamsTest, WarnsAndGoesOnWhenSeekOrTellFail) {
  std::string text = "0123456789";
  // The InputFile is a local variable, so the test closes only its url at the end instead of
  // handing it to close_input_file.
  InputFile f{onepass(&text)};
  CaptureCtl capture;
  EXPECT_EQ(input_getc(&f), '0');
  EXPECT_EQ(input_getc(&f), '1');
  // Going back to 0 after two bytes is impossible for this stream. The failure gives a warning and
  // -1 but consumes nothing, so the next byte is still '2'.
  EXPECT_EQ(input_seek(&f, 0, 0), -1);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].text, "Warning: Can't seek file position");
  EXPECT_EQ(capture.messages[0].kind, CMSG_WARNING);
  EXPECT_EQ(input_getc(&f), '2');

  // With a tell operation that fails, input_tell warns and returns 3, the number of bytes read so
  // far, instead of passing on the -1.
  f.url->tell = broken_tell;
  EXPECT_EQ(input_tell(&f), 3);
  EXPECT_EQ(capture.messages.back().text, "Warning: Can't get current file position");
  url_close(f.url);
}

// The length of 6 ends the stream after "memory", although the array goes on. The data is a static
// array that must not be freed, and closing leaves errno as it was.
TEST_F(StreamsTest, ReadsMemoryThroughTheInputLayerWithoutFreeingIt) {
  static const char data[] = "memory bytes";
  InputFile* f = open_input_memory(data, 6, 2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), "memory");
  errno = EINTR;
  close_input_file(f);
  EXPECT_EQ(errno, EINTR);
}

// The second argument asks for decompression. With 1 the file stream is wrapped in an inflating
// one, as its kind shows; with 0 the same name gives the stored bytes, beginning with the gzip
// magic.
TEST_F(StreamsTest, InflatesGzipFilesWhenAskedTo) {
  write("song.mid.gz", gzip_of(kSong));
  InputFile* f = open_input_file("song.mid.gz", 1, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->url->kind, URL_INFLATE);
  EXPECT_EQ(read_all(f), kSong);
  close_input_file(f);

  f = open_input_file("song.mid.gz", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f).substr(0, 2), "\x1f\x8b") << "without decompress the raw bytes";
  close_input_file(f);
}

TEST_F(StreamsTest, DeliversRawBytesOfAGzNameWithoutAHeader) {
  // The first text lacks the gzip magic. The second has it but names method 9, where gzip uses 8
  // for deflate, so the check has to read further before it gives up. In both cases the bytes
  // already examined must be delivered again.
  for (const std::string& bytes : {std::string("plain text, no header at all"), std::string("\x1f\x8b\x09 wrong method")}) {
    write("x.gz", bytes);
    InputFile* f = open_input_file("x.gz", 1, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), bytes) << "from offset 0";
    close_input_file(f);
  }
}

TEST_F(StreamsTest, SkipsOptionalGzipHeaderFieldsAndRefusesFlagFive) {
  struct Case {
    int flags;
    bool inflated;
  };
  // The gzip flag bits are 0x01 for text, 0x02 for a header checksum, 0x04 for an extra field,
  // 0x08 for a name and 0x10 for a comment. Bit 0x20 makes the header unacceptable even beside a
  // valid bit, as in 0x28, and the file is then delivered raw.
  for (Case c : {Case{0x08 | 0x10, true}, Case{0x04, true}, Case{0x02, true}, Case{0x02 | 0x04 | 0x08 | 0x10, true},
                 Case{0x01, true}, Case{0x20, false}, Case{0x28, false}}) {
    auto bytes = gzip_of(kSong, c.flags, "song.mid", "a comment", "XYextra");
    write("f.gz", bytes);
    InputFile* f = open_input_file("f.gz", 1, 0);
    ASSERT_NE(f, nullptr);
    std::string got = read_all(f);
    if (c.inflated)
      EXPECT_EQ(got, kSong) << "flags " << c.flags;
    else
      EXPECT_EQ(got, std::string(bytes.begin(), bytes.end())) << "flags " << c.flags;
    close_input_file(f);
  }
}

// A MacBinary header is 128 bytes long. Zeros stand in for it here, so the gzip header starts at
// offset 128 and none of the prefix may show up in the output.
TEST_F(StreamsTest, InflatesGzipBehindAMacBinaryPrefix) {
  auto gz = gzip_of(kSong);
  std::string bytes(128, '\0');
  bytes.append(gz.begin(), gz.end());
  write("mac.gz", bytes);
  InputFile* f = open_input_file("mac.gz", 1, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), kSong);
  close_input_file(f);
}

TEST_F(StreamsTest, InflatesGzipMembersOfStreamsThatCannotSeek) {
  archive_try_open_hook = member_hook;
  auto gz = gzip_of(kSong);
  archive_member_bytes.assign(gz.begin(), gz.end());
  InputFile* f = open_input_file("box.tar#song.mid.gz", 1, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all(f), kSong);
  close_input_file(f);

  // A one-pass stream cannot step back after the header check, so it is read through a cache. When
  // the bytes turn out not to be gzip, that cache is what the caller gets, and it replays them
  // from the start.
  archive_member_bytes = "no gzip header here";
  f = open_input_file("box.tar#song.mid.gz", 1, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->url->kind, URL_CACHE);
  EXPECT_EQ(read_all(f), archive_member_bytes);
  close_input_file(f);
}

TEST_F(StreamsTest, FailsWithTheArchiveErrorWhenTheListClaimsTheName) {
  // Claiming the name and returning null is a final failure. The errno set here is the one
  // reported, not a later ENOENT from the search path. The lambda captures nothing, which lets it
  // convert to the function pointer the hook needs.
  archive_try_open_hook = [](const char*, int* handled) -> Url* {
    *handled = 1;
    errno = EACCES;
    return nullptr;
  };
  CaptureCtl capture;
  EXPECT_EQ(open_input_file("locked.zip#a.mid", 0, 1), nullptr);
  EXPECT_TRUE(capture.contains("locked.zip#a.mid: Permission denied")) << capture.all();
}

TEST_F(StreamsTest, ListsOrdinaryFilesOfADirectory) {
  write("d/one.mid", "1");
  write("d/two.mid", "22");
  write("d/three.mid", "333");
  fs::create_directories(dir_ / "d" / "subdir");
  // The prefix in either case and the trailing slash are all removed, so the three spellings name
  // the directory "d".
  for (const std::string& name : {std::string("dir:d"), std::string("d/"), std::string("DIR:d/")}) {
    Url* u = url_open(name.c_str());
    ASSERT_NE(u, nullptr) << name;
    EXPECT_EQ(u->kind, URL_DIR);
    EXPECT_STREQ(url_dir_name(u), "d");
    // A set is used because directory entries come in no fixed order. The subdirectory must not be
    // among them.
    std::set<std::string> names;
    char buf[64];
    while (char* line = url_gets(u, buf, sizeof buf)) names.insert(line);
    EXPECT_EQ(names, (std::set<std::string>{"one.mid", "two.mid", "three.mid"})) << name;
    // The position counts the characters of the names delivered, without line ends: 7 for one.mid,
    // 7 for two.mid and 9 for three.mid.
    EXPECT_EQ(url_tell(u), 7 + 7 + 9);
    url_close(u);
  }
}

TEST_F(StreamsTest, CutsLongDirectoryEntriesAndContinuesThemInTheNextCall) {
  write("d/abcdefghij", "x");
  Url* u = url_open("dir:d");
  ASSERT_NE(u, nullptr);
  // Room for four characters and the terminator, so the ten-letter name comes in pieces of 4, 4
  // and 2. url_read adds no terminator, hence the explicit length of 2 for the last piece.
  char buf[5];
  EXPECT_STREQ(url_gets(u, buf, sizeof buf), "abcd");
  EXPECT_STREQ(url_gets(u, buf, sizeof buf), "efgh");
  EXPECT_EQ(url_read(u, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "ij");
  EXPECT_EQ(url_gets(u, buf, sizeof buf), nullptr);
  EXPECT_EQ(url_dir_name(nullptr), nullptr);
  url_close(u);
}

// A directory that cannot be listed still opens and simply has no entries, so callers see the end
// of the stream and not a failed open.
TEST_F(StreamsTest, ListsAMissingDirectoryAsEmptyAndTheWorkingDirectoryForAnEmptyName) {
  Url* u = url_open("dir:missing");
  ASSERT_NE(u, nullptr);
  char buf[64];
  EXPECT_EQ(url_gets(u, buf, sizeof buf), nullptr);
  url_close(u);

  write("here.mid", "h");
  u = url_open("dir:");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(url_dir_name(u), ".");
  EXPECT_STREQ(url_gets(u, buf, sizeof buf), "here.mid");
  url_close(u);
}

namespace {
int init_calls = 0;
// Counts its calls and reports failure, so the test can see both how often it ran and what its
// failure does to later opens.
int failing_init() {
  init_calls++;
  return -1;
}
int takes_magic(const char* name) { return std::strncmp(name, "magic:", 6) == 0; }
Url* never_open(const char*) { return nullptr; }
// Passed to url_add_kind by address and not removed by the test, so it has static storage.
UrlKind magic_kind = {77, takes_magic, failing_init, never_open, 0};
}  // namespace

// The kind is added twice and opened twice, yet its initialisation runs once: the failure is
// remembered and the second open fails without a retry. Names that takes_magic declines are
// unaffected.
TEST_F(StreamsTest, RunsAKindsInitialisationOnceAndFailsItsOpensWhenItFails) {
  url_add_kind(&magic_kind);
  url_add_kind(&magic_kind);
  EXPECT_EQ(url_open("magic:one"), nullptr);
  EXPECT_EQ(url_open("magic:two"), nullptr);
  EXPECT_EQ(init_calls, 1);
  write("plain", "p");
  Url* u = url_open("plain");
  ASSERT_NE(u, nullptr) << "other names still reach the file kind";
  EXPECT_EQ(u->kind, URL_FILE);
  url_close(u);
}

// This test does not use the fixture, so it registers the kinds itself and stays in the current
// directory.
TEST(StreamsCorpus, OpensTheGzipCompressedFilesOfTheCorpus) {
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set";
  url_register_builtin_kinds();
  struct Case {
    const char* file;
    size_t offset;
    const char* magic;
  };
  // A MIDI file starts with "MThd", and a tar header has "ustar" at offset 257, so each pair
  // identifies the unpacked content.
  for (Case c : {Case{"archives/train_filled_with_cash.mid.gz", 0, "MThd"}, Case{"archives/songs.tar.gz", 257, "ustar"}}) {
    std::string path = std::string(corpus) + "/" + c.file;
    if (!fs::exists(path)) GTEST_SKIP() << path << " is not in the corpus";
    InputFile* f = open_input_file(path.c_str(), 1, 2);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->url->kind, URL_INFLATE);
    std::string all;
    char buf[8192];
    long got;
    while ((got = input_read(buf, 1, sizeof buf, f)) > 0) all.append(buf, static_cast<size_t>(got));
    close_input_file(f);

    // zlib's gzip reader is the reference for the whole content.
    gzFile z = gzopen(path.c_str(), "rb");
    ASSERT_NE(z, nullptr);
    std::string ref;
    int n;
    while ((n = gzread(z, buf, sizeof buf)) > 0) ref.append(buf, static_cast<size_t>(n));
    gzclose(z);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole binary
    // contents.
    EXPECT_TRUE(all == ref) << path << ": " << all.size() << " bytes, zlib " << ref.size();
    EXPECT_EQ(all.compare(c.offset, std::strlen(c.magic), c.magic), 0) << path;
  }
}
