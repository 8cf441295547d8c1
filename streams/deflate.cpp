// A small DEFLATE (RFC 1951) encoder: one fixed-Huffman block, LZ77 matches
// found through hash chains. Member data a one-pass archive keeps in memory
// is held compressed this way, so a large member costs a fraction of its size.
#include "streams/deflate.h"

#include <cstring>
#include <vector>

#include "core/memory.h"
#include "streams/url.h"

namespace {

// Compresses a stream in one pass. Input fills a 64 KB buffer, hash chains propose earlier
// positions with the same three-byte hash, and each step writes either a literal or the longest
// match found. A bit packer gathers the codes into bytes and appends them to the output in pieces.
// The block header must go in first and the end-of-block symbol last, followed by the final flush.
constexpr int kWindow = 32768;
constexpr int kBuffer = 2 * kWindow;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr int kHashBits = 15;
constexpr int kHashSize = 1 << kHashBits;

constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Packs bits into bytes, least significant first. Between calls fewer than 8 bits wait in acc_,
// and up to one piece of bytes waits in piece_, so finish() must follow the last code.
class BitSink {
 public:
  explicit BitSink(MemBuffer* out) : out_(out) {}
  void bits(uint32_t value, int count) {
    acc_ |= static_cast<uint64_t>(value) << nacc_;
    nacc_ += count;
    while (nacc_ >= 8) {
      byte(static_cast<unsigned char>(acc_ & 0xFF));
      acc_ >>= 8;
      nacc_ -= 8;
    }
  }
  // Huffman codes go most significant bit first.
  void code(uint32_t value, int length) {
    uint32_t reversed = 0;
    // Distance code 3 in 5 bits, 00011, goes out as 11000.
    for (int i = 0; i < length; i++) reversed |= ((value >> i) & 1u) << (length - 1 - i);
    bits(reversed, length);
  }
  void finish() {
    // Zero bits fill up the last byte: with 3 bits waiting, 5 are added.
    if (nacc_ > 0) bits(0, 8 - nacc_);
    flush();
  }
  // Counts flushed bytes only, so it is complete only after finish().
  long produced() const { return produced_; }

 private:
  void byte(unsigned char b) {
    piece_[fill_++] = b;
    if (fill_ == sizeof piece_) flush();
  }
  void flush() {
    membuf_append(out_, piece_, fill_);
    produced_ += fill_;
    fill_ = 0;
  }
  MemBuffer* out_;
  uint64_t acc_ = 0;
  int nacc_ = 0;
  unsigned char piece_[4096];
  long fill_ = 0;
  long produced_ = 0;
};

// Writes a symbol of the fixed literal/length code: 65 becomes 0x71 in 8 bits, 200 becomes 0x1C8
// in 9, and 256 becomes seven zero bits.
void put_literal(BitSink& sink, int v) {
  if (v < 144)
    sink.code(0x30 + v, 8);
  else if (v < 256)
    sink.code(0x190 + (v - 144), 9);
  else if (v < 280)
    sink.code(v - 256, 7);
  else
    sink.code(0xC0 + (v - 280), 8);
}

// Searches from the top for the largest base that fits. Length 20 takes base 19, symbol 269, with
// 1 in two extra bits; distance 100 takes base 97, code 13, with 3 in five.
void put_match(BitSink& sink, int length, int distance) {
  int l = 28;
  while (kLengthBase[l] > length) l--;
  put_literal(sink, 257 + l);
  if (kLengthExtra[l]) sink.bits(length - kLengthBase[l], kLengthExtra[l]);
  int d = 29;
  while (kDistBase[d] > distance) d--;
  sink.code(d, 5);
  if (kDistExtra[d]) sink.bits(distance - kDistBase[d], kDistExtra[d]);
}

uint32_t hash3(const unsigned char* p) {
  return ((static_cast<uint32_t>(p[0]) << 10) ^ (static_cast<uint32_t>(p[1]) << 5) ^ p[2]) & (kHashSize - 1);
}

}  // namespace

long deflate_into(Url* source, long n, MemBuffer* out, int level, long* produced) {
  // The number of candidates tried per position: 16 at level 2, 64 at level 6, 128 at level 8.
  int chain_limit = level <= 1 ? 4 : level >= 9 ? 1024 : 16 << (level - 2) / 2;
  std::vector<unsigned char> buf(kBuffer);
  std::vector<int> head(kHashSize, -1);
  std::vector<int> prev(kWindow, -1);
  BitSink sink(out);
  sink.bits(1, 1);  // the last (and only) block
  sink.bits(1, 2);  // fixed Huffman codes
  long consumed = 0;
  int valid = 0;
  int pos = 0;
  bool eof = false;
  auto insert = [&](int at) {
    if (at + kMinMatch > valid) return;
    uint32_t h = hash3(&buf[at]);
    prev[at & (kWindow - 1)] = head[h];
    head[h] = at;
  };
  for (;;) {
    if (pos >= kBuffer - kMaxMatch - 1) {
      // Slide the window down by half; positions older than that are forgotten.
      std::memmove(buf.data(), buf.data() + kWindow, static_cast<size_t>(valid - kWindow));
      valid -= kWindow;
      pos -= kWindow;
      // Subtracting a whole window leaves the low 15 bits of a position alone, so the slots of
      // prev stay valid.
      for (int& v : head) v = v >= kWindow ? v - kWindow : -1;
      for (int& v : prev) v = v >= kWindow ? v - kWindow : -1;
    }
    while (!eof && valid < kBuffer) {
      long want = kBuffer - valid;
      if (want > n - consumed) want = n - consumed;
      long got = want > 0 ? url_read(source, &buf[valid], want) : 0;
      if (got <= 0) {
        eof = true;
        break;
      }
      valid += static_cast<int>(got);
      consumed += got;
    }
    if (pos >= valid) break;
    // Until the input ends, a full match length is held back so that no match is cut short by the
    // buffer's edge.
    int stop = eof ? valid : valid - kMaxMatch;
    while (pos < stop && pos < kBuffer - kMaxMatch - 1) {
      int best = 0, best_dist = 0;
      int room = valid - pos < kMaxMatch ? valid - pos : kMaxMatch;
      if (room >= kMinMatch) {
        int cand = head[hash3(&buf[pos])];
        for (int chain = chain_limit; cand >= 0 && chain > 0 && pos - cand <= kWindow; chain--) {
          // A candidate that differs at offset best can't beat the current match, so this one byte
          // saves a full comparison.
          if (buf[cand + best] == buf[pos + best]) {
            int len = 0;
            while (len < room && buf[cand + len] == buf[pos + len]) len++;
            if (len > best) {
              best = len;
              best_dist = pos - cand;
              if (len == room) break;
            }
          }
          int next = prev[cand & (kWindow - 1)];
          if (next >= cand) break;  // an entry from before a slide
          cand = next;
        }
      }
      if (best >= kMinMatch) {
        put_match(sink, best, best_dist);
        // Positions inside the match are entered too, so that later matches can start there.
        for (int i = 0; i < best; i++) insert(pos + i);
        pos += best;
      } else {
        put_literal(sink, buf[pos]);
        insert(pos);
        pos++;
      }
    }
    if (eof && pos >= valid) break;
  }
  // Empty input also gets here and yields a valid block holding only this symbol.
  put_literal(sink, 256);
  sink.finish();
  if (produced != nullptr) *produced = sink.produced();
  return consumed;
}
