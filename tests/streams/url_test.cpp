// Generic stream operations and the memory, MemBuffer and cache kinds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "streams/url.h"

namespace {

// A one-pass stream over a text: read only, like standard input or a decoder.
struct OnePass : Url {
  // Borrowed from the test, which must keep it alive until the stream is closed. The reads field
  // counts calls, so tests can see how large the pieces were.
  std::string* text;
  size_t pos;
  int reads;
};

long onepass_read(Url* url, void* buffer, long n) {
  auto* u = static_cast<OnePass*>(url);
  u->reads++;
  size_t take = u->text->size() - u->pos;
  if (take > static_cast<size_t>(n)) take = static_cast<size_t>(n);
  std::memcpy(buffer, u->text->data() + u->pos, take);
  u->pos += take;
  return static_cast<long>(take);
}

void onepass_close(Url* url) { url_free(url); }

// Seek, tell and gets are left unset, so calls on this stream go through the generic fallbacks.
// pos and reads are expected to start at zero from url_alloc.
Url* onepass_open(std::string* text) {
  auto* u = static_cast<OnePass*>(url_alloc(sizeof(OnePass), 500));
  u->text = text;
  u->read = onepass_read;
  u->close = onepass_close;
  return u;
}

// The stream reads the string's own storage, so the string must outlive it; the final 0 keeps the
// stream from freeing that storage on close.
Url* mem_of(const std::string& text) { return url_mem_open(const_cast<char*>(text.data()), static_cast<long>(text.size()), 0); }

// The character at offset i is the last digit of i, so a test can tell from one byte where a
// stream stands: offset 2000 gives '0'.
std::string numbered(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>('0' + i % 10);
  return s;
}

}  // namespace

// The extra 32 bytes are room for fields a kind adds behind the common part. A limit of 2147483647
// stands for no limit.
TEST(Url, NewRecordsStartAtZeroWithoutALimit) {
  Url* u = url_alloc(sizeof(Url) + 32, URL_MEM);
  EXPECT_EQ(u->kind, URL_MEM);
  EXPECT_EQ(u->nread, 0);
  EXPECT_EQ(u->readlimit, 2147483647L);
  EXPECT_EQ(u->read, nullptr);
  url_free(u);
}

TEST(Url, DeliversExactlyTheReadLimitThroughAnyMixOfCalls) {
  std::string text;
  // Ten lines of 7 bytes and thirty of 8 make 310 bytes, so it is the limit of 100 and not the end
  // of the text that stops the reading.
  for (int i = 0; i < 40; i++) text += "line " + std::to_string(i) + "\n";
  // The first round uses the memory kind and the second a stream that has only a read operation,
  // so the limit is checked on both paths.
  for (bool kind_ops : {true, false}) {
    std::string copy = text;
    Url* u = kind_ops ? mem_of(text) : onepass_open(&copy);
    url_set_readlimit(u, 100);
    long total = 0;
    char buf[64];
    for (int round = 0; round < 100; round++) {
      if (round % 3 == 0) {
        long got = url_read(u, buf, 7);
        if (got > 0) total += got;
      } else if (round % 3 == 1) {
        if (url_getc(u) >= 0) total++;
      } else {
        if (char* line = url_gets(u, buf, sizeof buf)) total += static_cast<long>(std::strlen(line));
      }
    }
    EXPECT_EQ(total, 100) << (kind_ops ? "memory" : "one-pass");
    // Each call has its own sign for the end: 0 from url_read, -1 from url_getc and null from
    // url_gets.
    EXPECT_EQ(url_read(u, buf, 10), 0);
    EXPECT_EQ(url_getc(u), -1);
    EXPECT_EQ(url_gets(u, buf, sizeof buf), nullptr);
    url_close(u);
  }
}

TEST(Url, NegativeLimitMeansNoLimitAndResetsTheCount) {
  std::string text = numbered(50);
  Url* u = mem_of(text);
  url_set_readlimit(u, 5);
  char buf[64];
  EXPECT_EQ(url_read(u, buf, 64), 5);
  // Lifting the limit resets the count but does not move the stream, so the next read gets the 50
  // - 5 = 45 bytes that are left.
  url_set_readlimit(u, -1);
  EXPECT_EQ(u->readlimit, 2147483647L);
  EXPECT_EQ(u->nread, 0);
  EXPECT_EQ(url_read(u, buf, 64), 45);
  url_close(u);
}

TEST(Url, GetsWithoutAKindOperationStopsAfterTheLineEndOrTheBuffer) {
  std::string text = "ab\ncdefgh";
  Url* u = onepass_open(&text);
  char buf[8];
  // Filled with a visible character so that a missing terminator would show in the comparisons.
  std::memset(buf, 'Z', sizeof buf);
  // A size of 1 has room only for the terminator, so the result is empty and nothing is consumed.
  // With size 0 the buffer pointer comes back. A size of 4 later gives three characters, "cde".
  EXPECT_STREQ(url_gets(u, buf, 1), "");
  EXPECT_EQ(url_gets(u, buf, 0), buf);
  EXPECT_STREQ(url_gets(u, buf, sizeof buf), "ab\n");
  EXPECT_STREQ(url_gets(u, buf, 4), "cde");
  EXPECT_STREQ(url_gets(u, buf, sizeof buf), "fgh");
  EXPECT_EQ(url_gets(u, buf, sizeof buf), nullptr);
  url_close(u);
}

// A last line without a line end is still delivered; null comes only when there is nothing left.
TEST(Url, MemoryGetsReturnsTheLineThenTheRestThenNull) {
  std::string text = "a\nb";
  Url* u = mem_of(text);
  char buf[16];
  EXPECT_STREQ(url_gets(u, buf, sizeof buf), "a\n");
  EXPECT_STREQ(url_gets(u, buf, sizeof buf), "b");
  EXPECT_EQ(url_gets(u, buf, sizeof buf), nullptr);
  url_close(u);
}

TEST(Url, StreamsThatCannotSeekOnlySkipForward) {
  std::string text = numbered(2000);
  Url* u = onepass_open(&text);
  char c;
  EXPECT_EQ(url_read(u, &c, 1), 1);
  // From offset 1, moving 9 ahead lands on offset 10, which holds '0'. Without a tell operation
  // the position is taken from nread, and that counts from the last move, so it is 1 after the
  // next byte and not 11.
  EXPECT_EQ(url_seek(u, 9, 1), 1) << "the position before the move";
  EXPECT_EQ(url_getc(u), '0');
  EXPECT_EQ(url_tell(u), 1) << "nread restarts after a move";

  errno = 0;
  EXPECT_EQ(url_seek(u, 0, 0), -1) << "backwards";
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(url_seek(u, -1, 1), -1);
  EXPECT_EQ(url_seek(u, 0, 2), -1);
  url_close(u);
}

// The limit of 3 applies to reading, not to moving, so the skip reaches offset 50. One more byte
// puts the source at 51.
TEST(Url, ForwardSeekLiftsTheReadLimitWhileSkipping) {
  std::string text = numbered(100);
  Url* u = onepass_open(&text);
  url_set_readlimit(u, 3);
  EXPECT_EQ(url_seek(u, 50, 0), 0);
  EXPECT_EQ(url_getc(u), '0');
  EXPECT_EQ(static_cast<OnePass*>(u)->pos, 51u);
  url_close(u);
}

TEST(Url, SkippingWithoutSeekReadsInPiecesOf512Bytes) {
  std::string text = numbered(3000);
  Url* u = onepass_open(&text);
  url_skip(u, 2000);
  // 2000 bytes are three pieces of 512 and one of 464, which makes four reads.
  EXPECT_EQ(static_cast<OnePass*>(u)->reads, 4);
  EXPECT_EQ(url_getc(u), '0');
  url_skip(u, 5000);  // past the end: stops quietly
  EXPECT_EQ(url_getc(u), -1);
  url_close(u);
}

TEST(Url, SkippingASeekableStreamMovesWithinItsReadLimit) {
  std::string text = numbered(100);
  Url* u = mem_of(text);
  url_set_readlimit(u, 20);
  url_skip(u, 15);
  EXPECT_EQ(u->nread, 15);
  // Only 5 of the 20 allowed bytes are left, so the move is cut to those and both the count and
  // the position end at 20.
  url_skip(u, 50);
  EXPECT_EQ(u->nread, 20);
  EXPECT_EQ(url_tell(u), 20);
  EXPECT_EQ(url_getc(u), -1);
  url_close(u);
}

// Callers can close a stream after a failure and still report the error that caused it.
TEST(Url, CloseKeepsTheSystemErrorNumber) {
  std::string text = "x";
  Url* u = mem_of(text);
  errno = EACCES;
  url_close(u);
  EXPECT_EQ(errno, EACCES);
}


TEST(MemoryStream, SeeksFromEachOriginAndClampsToItsSize) {
  std::string text = numbered(10);
  Url* u = mem_of(text);
  struct Step {
    long offset;
    int whence;
    long previous;
    long now;
  };
  // Each row starts where the row before it ended. Targets outside the data are clamped: 8 + 100
  // becomes 10, 10 - 50 becomes 0, and 5 past the end stays at 10.
  const Step steps[] = {{4, 0, 0, 4}, {3, 1, 4, 7}, {-2, 2, 7, 8}, {100, 1, 8, 10}, {-50, 1, 10, 0}, {5, 2, 0, 10}};
  for (const Step& s : steps) {
    EXPECT_EQ(url_seek(u, s.offset, s.whence), s.previous);
    EXPECT_EQ(url_tell(u), s.now);
  }
  url_close(u);
}

TEST(MemoryStream, FreesItsDataOnlyWhenAskedTo) {
  // Taken from guarded_malloc because the final 1 given to url_mem_open hands the block over to
  // the stream.
  char* owned = static_cast<char*>(guarded_malloc(4));
  std::memcpy(owned, "abcd", 4);
  Url* u = url_mem_open(owned, 4, 1);
  EXPECT_EQ(url_getc(u), 'a');
  url_close(u);  // the sanitizer build reports a leak if this does not free it
}

TEST(MemBufferStream, ReadsAcrossNodesAndSeeksBackByRewinding) {
  MemBuffer buf;
  membuf_init(&buf);
  std::string text = numbered(20000);  // three nodes of 8176 bytes
  membuf_append(&buf, text.data(), static_cast<long>(text.size()));
  char scratch[100];
  membuf_read(&buf, scratch, 100);  // opening rewinds first
  Url* u = url_membuf_open(&buf, 1);
  EXPECT_EQ(u->kind, URL_MEMBUF);
  std::string all(20000, '\0');
  EXPECT_EQ(url_nread(u, all.data(), 20000), 20000);
  EXPECT_EQ(all, text);
  // Offset 8175 is the last byte of the first node and 8176 the first of the second, so the next
  // two reads cross the boundary.
  EXPECT_EQ(url_seek(u, 8175, 0), 20000);
  EXPECT_EQ(url_getc(u), text[8175]);
  EXPECT_EQ(url_getc(u), text[8176]);
  EXPECT_EQ(url_seek(u, -3, 2), 8177);
  EXPECT_EQ(url_tell(u), 19997);
  // Clamped to the size: 19997 + 1000 ends at 20000.
  EXPECT_EQ(url_seek(u, 1000, 1), 19997);
  EXPECT_EQ(url_tell(u), 20000);
  EXPECT_EQ(url_getc(u), -1);
  url_close(u);
}

TEST(CacheStream, MakesAOnePassStreamSeekable) {
  std::string text = numbered(30000);
  Url* src = onepass_open(&text);
  Url* c = url_cache_open(src, 1);
  EXPECT_EQ(c->kind, URL_CACHE);
  std::string first(10000, '\0');
  EXPECT_EQ(url_nread(c, first.data(), 10000), 10000);
  // Going back to 5 is served from the recorded bytes. The later move to 20000 lies beyond the
  // 10000 recorded so far, so the cache has to read the source on to get there.
  EXPECT_EQ(url_seek(c, 5, 0), 10000);
  std::string again(20, '\0');
  EXPECT_EQ(url_nread(c, again.data(), 20), 20);
  EXPECT_EQ(again, text.substr(5, 20));
  EXPECT_EQ(url_seek(c, 20000, 0), 25);
  EXPECT_EQ(url_getc(c), text[20000]);
  EXPECT_EQ(url_tell(c), 20001);
  url_close(c);
}

TEST(CacheStream, SeekFromTheEndReadsTheSourceToItsEnd) {
  std::string text = numbered(1000);
  Url* c = url_cache_open(onepass_open(&text), 1);
  char buf[10];
  EXPECT_EQ(url_read(c, buf, 10), 10);
  // The size of a one-pass source is unknown until it ends, so a move relative to the end first
  // reads the rest of it, here up to 1000.
  EXPECT_EQ(url_seek(c, 0, 2), 10);
  EXPECT_EQ(url_tell(c), 1000);
  EXPECT_EQ(url_seek(c, -1, 2), 1000);
  EXPECT_EQ(url_getc(c), '9');
  errno = 0;
  // 7 is not a valid origin; the call fails with EPERM.
  EXPECT_EQ(url_seek(c, 0, 7), -1);
  EXPECT_EQ(errno, EPERM);
  url_close(c);
}

TEST(CacheStream, StopsRecordingOnceDisabledAndReplayed) {
  std::string text = numbered(5000);
  Url* c = url_cache_open(onepass_open(&text), 1);
  char buf[100];
  EXPECT_EQ(url_read(c, buf, 100), 100);
  url_rewind(c);
  // The 100 recorded bytes are replayed first, and the other 4900 come from the source. The seek
  // pointer is cleared at once, even before the replay is over.
  url_cache_disable(c);
  EXPECT_EQ(c->seek, nullptr);
  std::string all(5000, '\0');
  EXPECT_EQ(url_nread(c, all.data(), 5000), 5000);
  EXPECT_EQ(all, text);
  EXPECT_EQ(url_seek(c, 0, 0), -1) << "no way back once recording stopped";
  url_close(c);
}

TEST(CacheStream, KeepsRecordedBytesAfterItsSourceIsDetached) {
  std::string text = numbered(300);
  Url* c = url_cache_open(onepass_open(&text), 1);
  // Moving to the end pulls all 300 bytes into the record, which is why they can still be read
  // once the source is detached.
  EXPECT_EQ(url_seek(c, 0, 2), 0);
  url_cache_detach(c);
  url_rewind(c);
  std::string all(400, '\0');
  EXPECT_EQ(url_nread(c, all.data(), 400), 300);
  EXPECT_EQ(all.substr(0, 300), text);
  url_close(c);
}

TEST(CacheStream, ReopeningAClosingCacheReusesIt) {
  std::string text = numbered(100);
  Url* c = url_cache_open(onepass_open(&text), 1);
  char buf[10];
  url_read(c, buf, 10);
  // A cache that closes its source is returned itself when it is wrapped again with closing asked
  // for. Both names then mean one stream, which must be closed only once.
  Url* again = url_cache_open(c, 1);
  EXPECT_EQ(again, c);
  EXPECT_EQ(url_tell(again), 0);
  EXPECT_EQ(url_getc(again), '0') << "the source goes on where it was";
  url_close(again);

  Url* inner = url_cache_open(onepass_open(&text), 1);
  // Without closing, the inner cache still belongs to the caller, so a separate one is built on
  // top. The outer one is closed first because it reads from the inner.
  Url* outer = url_cache_open(inner, 0);
  EXPECT_NE(outer, inner);
  url_close(outer);
  url_close(inner);
}

// Opening and closing the cache takes nothing from the source, so its first byte is still there.
TEST(CacheStream, LeavesItsSourceOpenWhenNotAskedToCloseIt) {
  std::string text = numbered(10);
  Url* src = mem_of(text);
  Url* c = url_cache_open(src, 0);
  url_close(c);
  EXPECT_EQ(url_getc(src), '0');
  url_close(src);
}

TEST(FileKind, TakesFileNamesAndRefusesSchemeNames) {
  struct Case {
    const char* name;
    bool file;
  };
  const Case cases[] = {
      {"song.mid", true},       {"/abs/song.mid", true},   {"\\abs\\song.mid", true}, {"File:song.mid", true},
      {"c:/songs/a.mid", true}, {"mail:box.eml", true},    {"a/b:c", true},           {"http://host/a.mid", false},
      {"ftp://host/", false},   {"news:x://y", true},      {"x:y", true},             {"ab://c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_file_kind.name_check(c.name) != 0, c.file) << c.name;
}

// The colon must follow "dir" directly, so "dirs:x" is not taken, and either kind of slash at the
// end marks a directory.
TEST(DirectoryKind, TakesDirPrefixesAndTrailingSeparators) {
  for (const char* yes : {"dir:songs", "DIR:", "songs/", "songs\\"}) EXPECT_TRUE(url_dir_kind.name_check(yes)) << yes;
  for (const char* no : {"songs", "dirs:x", "a/b.mid"}) EXPECT_FALSE(url_dir_kind.name_check(no)) << no;
}

namespace {

// Fails with EINTR on every other call, and delivers at most 3 bytes a call.
struct Interrupted : Url {
  int calls;
  int left;
};

long interrupted_read(Url* url, void* buffer, long n) {
  auto* u = static_cast<Interrupted*>(url);
  // Calls with an even number fail, starting with the very first, so no request succeeds without
  // at least one retry.
  if (u->calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  long take = n < 3 ? n : 3;
  if (take > u->left) take = u->left;
  std::memset(buffer, 'i', static_cast<size_t>(take));
  u->left -= take;
  return take;
}

}  // namespace

TEST(Url, NReadRetriesInterruptedCallsAndCollectsShortReads) {
  auto* u = static_cast<Interrupted*>(url_alloc(sizeof(Interrupted), 502));
  u->read = interrupted_read;
  u->close = url_free;
  u->left = 10;
  char buf[32];
  // The 8 bytes arrive as 3, 3 and 2, each after an interrupted call. Two of the 10 are left for
  // the next request, which then meets the end.
  EXPECT_EQ(url_nread(u, buf, 8), 8);
  EXPECT_EQ(url_nread(u, buf, 8), 2) << "the total when the stream ends early";
  EXPECT_EQ(url_nread(u, buf, 8), 0) << "the last result when nothing came";
  EXPECT_EQ(url_read(u, buf, 0), 0);
  url_close(u);
}

TEST(Url, RewindGoesBackToTheStartAndRestartsTheCount) {
  std::string text = numbered(20);
  Url* u = mem_of(text);
  char buf[10];
  // Ten bytes are consumed first so that the count has a value to lose on rewinding.
  url_read(u, buf, 10);
  url_rewind(u);
  EXPECT_EQ(u->nread, 0);
  EXPECT_EQ(url_getc(u), '0');
  url_close(u);
}
