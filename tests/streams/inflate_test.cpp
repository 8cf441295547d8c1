// The DEFLATE decoder against zlib as the trusted reference, against fixtures
// written block by block, and against broken streams.
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "streams/inflate.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/deflate_writer.h"

using testing_support::CaptureCtl;
using testing_support::DeflateToken;
using testing_support::DeflateWriter;

namespace {

// Runs the decoder on raw DEFLATE data from two sources, zlib for ordinary input and DeflateWriter
// for blocks that have to be exact or deliberately wrong. The decode function joins the parts:
// Feed limits how much input arrives at a time, the piece size limits how much output is taken,
// and Decoded keeps the bytes along with the failure flag. Errors are also judged by the messages
// that a CaptureCtl collects. The last tests check the Url stream built on the decoder, including
// where it leaves its source.
std::vector<uint8_t> zlib_raw_deflate(const std::string& data, int level) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&s, data.size()) + 16);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A reading position over bytes owned elsewhere, so the vector must outlive the decoder. The chunk
// size is the most that one call hands over.
struct Feed {
  const std::vector<uint8_t>* data;
  size_t pos;
  size_t chunk;
};

// Gives the smallest of what is left, what was asked for and the chunk size; 0 means the end of
// the input.
long feed_read(char* buffer, long size, void* context) {
  Feed* f = static_cast<Feed*>(context);
  size_t n = f->data->size() - f->pos;
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  if (n > f->chunk) n = f->chunk;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(buffer, f->data->data() + f->pos, n);
  f->pos += n;
  return static_cast<long>(n);
}

// The bytes delivered before an error are kept, so a test can compare them with the start of the
// original.
struct Decoded {
  std::string bytes;
  bool failed = false;
};

// Decodes with the input delivered `chunk` bytes at a time and read `piece` bytes at a time.
Decoded decode(const std::vector<uint8_t>& data, size_t chunk = 1 << 20, long piece = 1 << 16) {
  Feed feed{&data, 0, chunk};
  InflateDecoder* d = inflate_open(feed_read, &feed);
  Decoded result;
  std::vector<char> buf(static_cast<size_t>(piece));
  for (;;) {
    long got = inflate_read(d, buf.data(), piece);
    if (got < 0) {
      result.failed = true;
      break;
    }
    if (got == 0) break;
    result.bytes.append(buf.data(), static_cast<size_t>(got));
    // The largest sample is a million bytes. When this limit stops the loop, failed is still
    // false, so the check below expects an end that such a decoder has not reached and reports it.
    if (result.bytes.size() > (64u << 20)) break;  // a runaway decoder must not hang the test
  }
  // One more read after the end must give the same answer again: -1 after an error, 0 after a
  // proper end.
  EXPECT_EQ(inflate_read(d, buf.data(), piece), result.failed ? -1 : 0) << "the end is sticky";
  inflate_close(d);
  return result;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A small vocabulary in random order gives many short matches; the last word may be cut to reach
// exactly n bytes.
std::string text_bytes(size_t n) {
  static const char* words[] = {"note ", "on ", "off ", "channel ", "program ", "velocity ", "\n", "tempo ", "bank "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 9];
  s.resize(n);
  return s;
}

struct Sample {
  const char* what;
  std::string data;
};

std::vector<Sample> samples() {
  std::string long_ref = random_bytes(40000, 3);
  long_ref += long_ref.substr(0, 30000);  // repeats reach back more than 32 KB
  std::string mixed;
  // Each round joins 3000 random bytes, a run of 5000 and 4000 bytes of text, so the data changes
  // its nature 150 times in 600,000 bytes.
  for (int i = 0; i < 50; i++) mixed += random_bytes(3000, i) + std::string(5000, static_cast<char>(i)) + text_bytes(4000);
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"random", random_bytes(200000, 1)},
      {"text", text_bytes(300000)},
      {"long run", std::string(1000000, 'a')},
      {"long references", long_ref},
      {"mixed", mixed},
  };
}

}  // namespace

TEST(InflateDecoder, GivesBackExactlyWhatZlibCompressedAtEveryLevel) {
  for (const auto& s : samples()) {
    // Level 0 makes zlib write stored blocks; the others bring in its faster and its more thorough
    // searches for matches.
    for (int level : {0, 1, 6, 9}) {
      auto compressed = zlib_raw_deflate(s.data, level);
      Decoded out = decode(compressed);
      EXPECT_FALSE(out.failed) << s.what << " level " << level;
      // Comparing inside EXPECT_TRUE keeps a failure from printing up to a million bytes.
      EXPECT_TRUE(out.bytes == s.data) << s.what << " level " << level << ": " << out.bytes.size() << " of "
                                       << s.data.size() << " bytes";
    }
  }
}

TEST(InflateDecoder, DoesNotDependOnHowInputArrivesOrOutputIsTaken) {
  std::string data = text_bytes(70000) + random_bytes(5000, 9) + std::string(3000, 'z');
  auto compressed = zlib_raw_deflate(data, 6);
  struct Case {
    size_t chunk;
    long piece;
  };
  // Input of one byte at a time breaks codes and block headers apart at each byte, and output of
  // one byte at a time makes the decoder pause in the middle of a match and take it up again.
  for (Case c : {Case{1, 1}, Case{1, 4096}, Case{7, 3}, Case{8, 100000}, Case{4096, 1}, Case{100000, 65536}}) {
    Decoded out = decode(compressed, c.chunk, c.piece);
    EXPECT_FALSE(out.failed) << c.chunk << "/" << c.piece;
    EXPECT_TRUE(out.bytes == data) << c.chunk << "/" << c.piece;
  }
}

TEST(InflateDecoder, ReadsStoredFixedAndDynamicBlocksWrittenByHand) {
  DeflateWriter w;
  w.stored("Hello, ", false);
  // The match is longer than its distance, so it copies bytes it has just written: two letters and
  // a match of ten give six times ab.
  w.fixed({DeflateToken::lit('a'), DeflateToken::lit('b'), DeflateToken::match(10, 2), DeflateToken::lit('!')}, false);
  std::vector<int> lit(268, 0);
  lit['x'] = 1;
  // Lengths of 1, 2 and 2 bits use up the code space exactly, as 1/2 + 1/4 + 1/4 = 1.
  lit[256] = 2;
  lit[257 + 10] = 2;  // length symbol 267: lengths 15..16
  std::vector<int> dist(1, 1);  // a single one-bit distance code, as RFC 1951 allows
  // One literal x and a match of 15 at distance 1 make the 16 expected.
  w.dynamic(lit, dist, {DeflateToken::lit('x'), DeflateToken::match(15, 1)}, false);
  // An empty stored block carries the final flag that the blocks before it leave unset.
  w.stored("", true);
  Decoded out = decode(w.finish());
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.bytes, "Hello, abababababab!" + std::string(16, 'x'));
}

TEST(InflateDecoder, ReachesBackTheWholeWindowAcrossManyBufferFuls) {
  std::string block = random_bytes(32768, 5);
  DeflateWriter w;
  w.stored(block, false);
  std::vector<DeflateToken> tokens;
  std::string expected = block;
  for (int i = 0; i < 2000; i++) {  // 2000 * 258 bytes: past several slides of the output buffer
    // 258 is the longest match and 32768 the greatest distance DEFLATE has, so a window short by a
    // single byte fails.
    tokens.push_back(DeflateToken::match(258, 32768));
    // The expected text is built one byte at a time from the same distance, without using the
    // decoder.
    for (int k = 0; k < 258; k++) expected += expected[expected.size() - 32768];
  }
  w.fixed(tokens, true);
  // Reads of 777 bytes do not line up with matches of 258, so many matches are split between two
  // reads.
  Decoded out = decode(w.finish(), 1000, 777);
  EXPECT_FALSE(out.failed);
  EXPECT_TRUE(out.bytes == expected) << out.bytes.size() << " of " << expected.size();
}

TEST(InflateDecoder, AcceptsALiteralOnlyBlockWithoutDistanceCodes) {
  std::vector<int> lit(257, 0);
  lit['q'] = 1;
  lit[256] = 1;
  DeflateWriter w;
  // The single distance length is 0, which says that the block has no distance codes; with
  // literals alone none is needed.
  w.dynamic(lit, std::vector<int>(1, 0), {DeflateToken::lit('q'), DeflateToken::lit('q')}, true);
  Decoded out = decode(w.finish());
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.bytes, "qq");
}

namespace {

// Builds one faulty stream for each name in the table of the test below. A name that is not known
// here gives what an empty writer returns, so the two lists have to agree.
std::vector<uint8_t> broken_stream(const std::string& which) {
  DeflateWriter w;
  if (which == "block type") {
    // DEFLATE has the block types 0 to 2; 3 is reserved.
    w.block_type(3, true);
  } else if (which == "stored complement") {
    // The second number should be the first with its 16 bits inverted, 0xFFFA for a length of 5.
    w.stored_header(5, 5, true);
  } else if (which == "far distance") {
    // One byte has been written when the match asks for a distance of 2.
    w.fixed({DeflateToken::lit('a'), DeflateToken::match(3, 2)}, true);
  } else if (which == "incomplete literal") {
    std::vector<int> lit(257, 0);
    lit['a'] = 2;
    lit[256] = 2;  // two codes of two bits: half the code space unused
    w.dynamic(lit, {1, 1}, {DeflateToken::lit('a')}, true);
  } else if (which == "oversubscribed literal") {
    std::vector<int> lit(257, 0);
    lit['a'] = 1;
    lit['b'] = 1;
    // Three codes of one bit need one and a half times the code space.
    lit[256] = 1;
    w.dynamic(lit, {1, 1}, {}, true);
    return w.finish();
  } else if (which == "incomplete distance") {
    std::vector<int> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 1;
    // Two codes of two bits fill half the space, and the exception for a single one-bit code does
    // not cover them.
    w.dynamic(lit, {2, 2, 0}, {}, true);
  } else if (which == "oversubscribed distance") {
    std::vector<int> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 1;
    w.dynamic(lit, {1, 1, 1}, {}, true);
  } else if (which == "incomplete code length") {
    std::vector<int> cl(19, 0);
    cl[0] = 2;
    // The 19 lengths describe the code for the code lengths, which must be complete too; two codes
    // of two bits fill just half of it.
    cl[1] = 2;
    w.dynamic_header_raw(257, 1, cl, true);
  } else if (which == "missing end of block") {
    std::vector<int> lit(257, 0);
    lit['a'] = 1;
    lit['b'] = 1;
    // The literals a and b fill the code space, so the tree itself is sound, but symbol 256 has
    // length 0 and the block could never end.
    w.dynamic(lit, {1, 1}, {}, true);
    return w.finish();
  }
  return w.finish();
}

}  // namespace

TEST(InflateDecoder, RefusesBrokenStreamsWithOneClearMessage) {
  struct Case {
    const char* which;
    const char* message;
  };
  const Case cases[] = {
      {"block type", "invalid block type"},
      {"stored complement", "stored block length does not match its complement"},
      {"far distance", "distance too far back"},
      {"incomplete literal", "incomplete literal tree"},
      {"oversubscribed literal", "over-subscribed literal tree"},
      {"incomplete distance", "incomplete distance tree"},
      {"oversubscribed distance", "over-subscribed distance tree"},
      {"incomplete code length", "incomplete code length tree"},
      {"missing end of block", "missing end-of-block code"},
  };
  for (const Case& c : cases) {
    // A new capture for each case makes the count below belong to that case alone.
    CaptureCtl capture;
    Decoded out = decode(broken_stream(c.which));
    EXPECT_TRUE(out.failed) << c.which;
    // decode reads once more after the failure, so a single message also shows that the repeated
    // read adds none.
    ASSERT_EQ(capture.messages.size(), 1u) << c.which << ": " << capture.all();
    EXPECT_EQ(capture.messages[0].text, c.message);
    EXPECT_EQ(capture.messages[0].kind, CMSG_ERROR);
  }
}

TEST(InflateDecoder, EndsEveryTruncationOfAStreamWithAnErrorNotGarbage) {
  std::string data = text_bytes(20000) + random_bytes(3000, 4);
  auto full = zlib_raw_deflate(data, 9);
  CaptureCtl capture;
  // The first 64 cuts go byte by byte through the start of the stream, where the block header
  // lies; after that each 97th is tried. The complete stream is not among them.
  for (size_t cut = 0; cut < full.size(); cut += (cut < 64 ? 1 : 97)) {
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<long>(cut));
    Decoded out = decode(part, 13, 500);
    EXPECT_TRUE(out.failed) << "cut at " << cut;
    // Output before the error is allowed, but it must be the beginning of the original data.
    EXPECT_TRUE(data.compare(0, out.bytes.size(), out.bytes) == 0) << "cut at " << cut << ": bytes before the error are right";
  }
  EXPECT_TRUE(capture.contains("unexpected end of compressed data"));
}

TEST(InflateDecoder, SurvivesRandomGarbageWithoutHangingOrOverrunning) {
  CaptureCtl capture;
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; i++) {
    // Lengths run from 1 to 300 bytes, with the loop counter as seed, so the streams are the same
    // in each run.
    std::string junk = random_bytes(1 + rng() % 300, static_cast<uint32_t>(i));
    std::vector<uint8_t> bytes(junk.begin(), junk.end());
    Decoded out = decode(bytes, 1 + rng() % 16, 1 + static_cast<long>(rng() % 5000));
    // Whether junk is refused is not checked, since some of it may form a valid stream. The limit
    // is the one at which decode gives up, so a decoder that runs on fails here.
    EXPECT_LE(out.bytes.size(), 64u << 20);
  }
}

TEST(InflatingStream, StopsAtTheGivenCompressedLengthAndCountsDeliveredBytes) {
  std::string data = text_bytes(5000);
  auto compressed = zlib_raw_deflate(data, 6);
  std::vector<uint8_t> with_tail = compressed;
  for (char c : std::string("TRAILING")) with_tail.push_back(static_cast<uint8_t>(c));

  Url* source = url_mem_open(with_tail.data(), static_cast<long>(with_tail.size()), 0);
  // The second argument ends the compressed input before the added text, and the 0 leaves the
  // source open for its owner.
  Url* in = url_inflate_open(source, static_cast<long>(compressed.size()), 0);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->kind, URL_INFLATE);
  std::string out(6000, '\0');
  // More is asked for than the stream holds, so the count has to come back short.
  EXPECT_EQ(url_nread(in, out.data(), 6000), 5000);
  out.resize(5000);
  EXPECT_EQ(out, data);
  // The position counts uncompressed bytes, unlike that of the source checked further down.
  EXPECT_EQ(url_tell(in), 5000);
  // A read at the end gives 0, not an error.
  EXPECT_EQ(url_read(in, out.data(), 10), 0);
  url_close(in);
  // The source was not the stream's to close, and the limit kept the decoder off its tail.
  EXPECT_EQ(url_tell(source), static_cast<long>(compressed.size()));
  url_close(source);
}

// The null result comes before a stream exists, so the caller has nothing to close.
TEST(InflatingStream, RefusesAMissingSource) { EXPECT_EQ(url_inflate_open(nullptr, -1, 1), nullptr); }
