// DEFLATE decoder (RFC 1951). Output is decoded into a linear buffer that
// keeps the last 32 KB as history, so match copies never wrap; when the
// buffer is full and delivered, the history slides down to its start.
// Huffman codes are decoded through a root table indexed by the next input
// bits, with second-level tables for the longer codes.
#include "streams/inflate.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "ctl/control_mode.h"

namespace {

// Decodes a DEFLATE stream on demand. The read call delivers what is already decoded, and when
// nothing is left it runs one step of a state machine: a block header, a stored copy or Huffman
// decoding. Each step takes bits from a 64-bit buffer, refilled through the caller's read
// function, and appends to the output buffer that later matches copy from. Past the end of input
// the bit buffer is padded with zeros, and the steps compare counts to notice when such bits were
// used. A failure is final, but bytes decoded before it are still delivered.
constexpr long kWindowSize = 32768;
constexpr long kMaxMatch = 258;
constexpr long kOutCapacity = kWindowSize + 65536;
// A match may start at any position below this limit and still end within kOutCapacity, so the
// decoding loop needs no check for room per match.
constexpr long kDecodeLimit = kOutCapacity - kMaxMatch;
constexpr long kOutSlack = 16;  // chunked match copies may write 7 bytes past the match
constexpr long kInSize = 16384;

constexpr int kMaxCodeBits = 15;
constexpr int kLitSymbols = 288;
constexpr int kDistSymbols = 32;
constexpr int kLitRootBits = 10;
constexpr int kDistRootBits = 8;
constexpr int kCodeLenRootBits = 7;
// Room for the root table plus every second-level table a code that is not
// over-subscribed can need; the builder checks it anyway.
constexpr int kLitTableSize = (1 << kLitRootBits) + 2048;
constexpr int kDistTableSize = (1 << kDistRootBits) + 1024;
constexpr int kCodeLenTableSize = 1 << kCodeLenRootBits;

// A table entry: value << 16 | kind << 12 | extra bits << 8 | code length.
// For a link to a second-level table: offset << 16 | kSub << 12 | index bits.
enum : uint32_t { kLiteral = 0, kMatch = 1, kEnd = 2, kSub = 3, kInvalid = 4 };

// The code length is left 0 here and filled in by build_table. Length symbol 265 (base 11, one
// extra bit) with a 7-bit code ends up as 0xB1107.
constexpr uint32_t entry(uint32_t value, uint32_t kind, uint32_t extra) { return value << 16 | kind << 12 | extra << 8; }
constexpr uint32_t entry_kind(uint32_t e) { return (e >> 12) & 0xf; }
constexpr uint32_t kInvalidEntry = kInvalid << 12;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header sends the code length lengths; those left off at the end
// count as 0.
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Symbols 286 and 287 have codes in the fixed tree but no meaning, so they map to an invalid entry
// that the decoder rejects if it meets one.
uint32_t lit_template(int sym) {
  if (sym < 256) return entry(static_cast<uint32_t>(sym), kLiteral, 0);
  if (sym == 256) return entry(0, kEnd, 0);
  if (sym < 286) return entry(kLengthBase[sym - 257], kMatch, kLengthExtra[sym - 257]);
  return kInvalidEntry;
}

uint32_t dist_template(int sym) {
  if (sym < 30) return entry(kDistBase[sym], kMatch, kDistExtra[sym]);
  return kInvalidEntry;
}

uint32_t codelen_template(int sym) { return entry(static_cast<uint32_t>(sym), kLiteral, 0); }

enum class CodeShape { kComplete, kIncomplete, kOverSubscribed, kTooLarge };

// Filled in before the shape is judged, so a caller can tell an empty or single-symbol code from
// other incomplete ones.
struct CodeStats {
  int count[kMaxCodeBits + 1];
  int used;  // symbols with a code
};

// Builds the decoding table of a canonical Huffman code. Unused bit patterns
// (incomplete codes) decode as invalid entries.
CodeShape build_table(const uint8_t* lens, int n, uint32_t (*tmpl)(int), uint32_t* table, int table_size, int root_bits,
                      CodeStats* stats) {
  // Works in passes: count the lengths, check that the code fits, assign first codes, size and
  // place the second-level tables, then fill in the entries. Callers must keep n within
  // kLitSymbols and root_bits within kLitRootBits, the sizes of the local arrays.
  CodeStats s{};
  for (int i = 0; i < n; i++) s.count[lens[i]]++;
  s.used = n - s.count[0];
  // Unused symbols must not shift the first codes computed below.
  s.count[0] = 0;
  if (stats) *stats = s;
  // left is the number of codes still free at each length. Two 1-bit codes leave 2 - 2 = 0, a
  // complete code; a single one leaves 1, which keeps doubling and ends as incomplete.
  int left = 1;
  for (int len = 1; len <= kMaxCodeBits; len++) {
    left <<= 1;
    left -= s.count[len];
    if (left < 0) return CodeShape::kOverSubscribed;
  }

  int next_code[kMaxCodeBits + 1];
  int code = 0;
  for (int len = 1; len <= kMaxCodeBits; len++) {
    // Codes of one length are consecutive, and the next length starts after them, shifted by one.
    // Lengths 2, 1, 3, 3 give first codes 0, 2 and 6, so the symbols get 10, 0, 110 and 111.
    code = (code + s.count[len - 1]) << 1;
    next_code[len] = code;
  }

  const int root_size = 1 << root_bits;
  const uint32_t root_mask = static_cast<uint32_t>(root_size - 1);
  uint16_t reversed[kLitSymbols];
  uint8_t sub_bits[1 << kLitRootBits] = {};
  for (int sym = 0; sym < n; sym++) {
    int len = lens[sym];
    if (len == 0) continue;
    uint32_t c = static_cast<uint32_t>(next_code[len]++);
    uint32_t rev = 0;
    // Codes are sent most significant bit first but the bit buffer is read from its low end, so
    // tables are indexed by the reversed code.
    for (int b = 0; b < len; b++) rev |= ((c >> b) & 1u) << (len - 1 - b);
    reversed[sym] = static_cast<uint16_t>(rev);
    if (len > root_bits) {
      uint32_t prefix = rev & root_mask;
      // The longest code sharing a root prefix sets the size of its second-level table: with 10
      // root bits, lengths 11 and 13 need 3 index bits, or 8 entries.
      if (len - root_bits > sub_bits[prefix]) sub_bits[prefix] = static_cast<uint8_t>(len - root_bits);
    }
  }

  for (int i = 0; i < root_size; i++) table[i] = kInvalidEntry;
  int next = root_size;
  for (int prefix = 0; prefix < root_size; prefix++) {
    if (sub_bits[prefix] == 0) continue;
    int size = 1 << sub_bits[prefix];
    if (next + size > table_size) return CodeShape::kTooLarge;
    // In a link the low byte holds the index width, not a code length, so the kind must be checked
    // before bits are dropped.
    table[prefix] = entry(static_cast<uint32_t>(next), kSub, 0) | sub_bits[prefix];
    for (int i = 0; i < size; i++) table[next + i] = kInvalidEntry;
    next += size;
  }

  for (int sym = 0; sym < n; sym++) {
    int len = lens[sym];
    if (len == 0) continue;
    uint32_t e = tmpl(sym) | static_cast<uint32_t>(len);
    uint32_t rev = reversed[sym];
    if (len <= root_bits) {
      // Bits above the code belong to whatever follows, so each pattern of them needs a copy: a
      // 3-bit code fills 128 of 1024 root entries, 8 apart.
      for (uint32_t k = rev; k < static_cast<uint32_t>(root_size); k += 1u << len) table[k] = e;
    } else {
      uint32_t link = table[rev & root_mask];
      uint32_t base = link >> 16;
      uint32_t size = 1u << (link & 0xff);
      // The entry keeps the full code length, root bits included, so the decoder drops the whole
      // code in one step after the second lookup.
      for (uint32_t k = rev >> root_bits; k < size; k += 1u << (len - root_bits)) table[base + k] = e;
    }
  }
  return left > 0 ? CodeShape::kIncomplete : CodeShape::kComplete;
}

// RFC 1951 lets a code have a single symbol of one bit (one pattern unused).
bool single_one_bit_code(const CodeStats& s) { return s.used == 1 && s.count[1] == 1; }

// The tables for block type 1. All 32 distance symbols get 5 bits to make the code complete,
// though the last two decode as invalid.
struct FixedTables {
  uint32_t lit[kLitTableSize];
  uint32_t dist[kDistTableSize];
  FixedTables() {
    uint8_t lens[kLitSymbols];
    for (int i = 0; i < 144; i++) lens[i] = 8;
    for (int i = 144; i < 256; i++) lens[i] = 9;
    for (int i = 256; i < 280; i++) lens[i] = 7;
    for (int i = 280; i < 288; i++) lens[i] = 8;
    build_table(lens, kLitSymbols, lit_template, lit, kLitTableSize, kLitRootBits, nullptr);
    for (int i = 0; i < kDistSymbols; i++) lens[i] = 5;
    build_table(lens, kDistSymbols, dist_template, dist, kDistTableSize, kDistRootBits, nullptr);
  }
};

// Built on the first call and then shared, read-only, by all decoders.
const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

enum class State { kBlockHeader, kStored, kHuffman, kDone, kFailed };

}  // namespace

// Allocated as raw memory without a constructor, so a new field needs its starting value in
// inflate_open. lit and dist point either to the shared fixed tables or into this same object,
// which therefore must not be copied or moved while in use.
struct InflateDecoder {
  DecoderReadFn read_fn;
  void* context;

  uint8_t in[kInSize];
  long in_pos;
  long in_end;
  bool in_eof;
  uint64_t bitbuf;  // next input bits, least significant first
  int bitcnt;       // valid bits in bitbuf
  int pad_bits;     // zero bits appended after the end of the input

  State state;
  bool last_block;
  long stored_left;
  const uint32_t* lit;
  const uint32_t* dist;
  uint32_t lit_dyn[kLitTableSize];
  uint32_t dist_dyn[kDistTableSize];

  uint8_t out[kOutCapacity + kOutSlack];
  long wpos;  // end of decoded bytes
  long rpos;  // end of delivered bytes
};

namespace {

// Reports only the first failure. It returns void so that the steps can leave with "return
// fail(...)".
void fail(InflateDecoder* d, const char* message) {
  if (d->state != State::kFailed) cmsg(CMSG_ERROR, VERB_NORMAL, "%s", message);
  d->state = State::kFailed;
}

// Overwrites the input buffer, so call it only when in_pos equals in_end. An end and a read error
// look the same; after either, read_fn is not called again and the two positions stay equal, which
// is how callers notice.
void fetch_input(InflateDecoder* d) {
  if (d->in_eof) return;
  long got = d->read_fn(reinterpret_cast<char*>(d->in), kInSize, d->context);
  if (got <= 0) {
    d->in_eof = true;
    return;
  }
  d->in_pos = 0;
  d->in_end = got < kInSize ? got : kInSize;
}

// Fills the bit buffer to at least 57 bits; past the end of the input with
// zero bits, counted in pad_bits.
void refill_slow(InflateDecoder* d) {
  while (d->bitcnt <= 56) {
    if (d->in_pos == d->in_end) fetch_input(d);
    if (d->in_pos < d->in_end) {
      // After the fast refill in decode_huffman, the bits above bitcnt may already hold these same
      // bytes; OR-ing them in again changes nothing.
      d->bitbuf |= static_cast<uint64_t>(d->in[d->in_pos++]) << d->bitcnt;
    } else {
      d->pad_bits += 8;
    }
    d->bitcnt += 8;
  }
}

uint32_t take_bits(InflateDecoder* d, int n) {
  if (d->bitcnt < n) refill_slow(d);
  uint32_t v = static_cast<uint32_t>(d->bitbuf & ((uint64_t{1} << n) - 1));
  d->bitbuf >>= n;
  d->bitcnt -= n;
  return v;
}

// Padding sits above the real bits, so fewer bits left than were padded means some padding was
// consumed: with 56 padded and 50 left, 6 used bits never existed.
bool overran_input(const InflateDecoder* d) { return d->bitcnt < d->pad_bits; }

// Reads the code that describes the code lengths, then those lengths, then builds both trees. The
// state changes to kHuffman only at the very end, after every check has passed.
void read_dynamic_header(InflateDecoder* d) {
  int hlit = static_cast<int>(take_bits(d, 5)) + 257;
  int hdist = static_cast<int>(take_bits(d, 5)) + 1;
  int hclen = static_cast<int>(take_bits(d, 4)) + 4;
  // These limits are also what keeps the lengths within lens below.
  if (hlit > 286 || hdist > 30) return fail(d, "too many length or distance codes");

  uint8_t cl_lens[19] = {};
  for (int i = 0; i < hclen; i++) cl_lens[kCodeLenOrder[i]] = static_cast<uint8_t>(take_bits(d, 3));
  uint32_t cl_table[kCodeLenTableSize];
  CodeShape shape = build_table(cl_lens, 19, codelen_template, cl_table, kCodeLenTableSize, kCodeLenRootBits, nullptr);
  if (shape == CodeShape::kOverSubscribed) return fail(d, "over-subscribed code length tree");
  // A complete code of at most 7 bits fills every root entry, so the lookups below meet neither
  // invalid entries nor links.
  if (shape != CodeShape::kComplete) return fail(d, "incomplete code length tree");

  uint8_t lens[286 + 30] = {};
  const int total = hlit + hdist;
  int i = 0;
  while (i < total) {
    // 14 bits cover the longest code (7) plus the longest repeat count (7).
    if (d->bitcnt < 14) refill_slow(d);
    uint32_t e = cl_table[d->bitbuf & (kCodeLenTableSize - 1)];
    int len = static_cast<int>(e & 0xff);
    d->bitbuf >>= len;
    d->bitcnt -= len;
    int sym = static_cast<int>(e >> 16);
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    int repeat;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return fail(d, "repeated code length with no previous length");
      // Both trees' lengths form one run, so a repeat may carry on from the literal lengths into
      // the distance lengths.
      value = lens[i - 1];
      repeat = 3 + static_cast<int>(take_bits(d, 2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(take_bits(d, 3));
    } else {
      // Symbol 18 with extra bits 5 writes 16 zero lengths.
      repeat = 11 + static_cast<int>(take_bits(d, 7));
    }
    if (i + repeat > total) return fail(d, "code lengths run past the end of the block header");
    std::memset(lens + i, value, static_cast<size_t>(repeat));
    i += repeat;
  }
  // One check after the loop is enough: each symbol moves i forward, so even pure padding ends the
  // loop.
  if (overran_input(d)) return fail(d, "unexpected end of compressed data");

  CodeStats stats;
  shape = build_table(lens, hlit, lit_template, d->lit_dyn, kLitTableSize, kLitRootBits, &stats);
  if (shape == CodeShape::kOverSubscribed || shape == CodeShape::kTooLarge) return fail(d, "over-subscribed literal tree");
  if (shape == CodeShape::kIncomplete && !single_one_bit_code(stats)) return fail(d, "incomplete literal tree");
  // Without symbol 256 the block could never end.
  if (lens[256] == 0) return fail(d, "missing end-of-block code");
  shape = build_table(lens + hlit, hdist, dist_template, d->dist_dyn, kDistTableSize, kDistRootBits, &stats);
  if (shape == CodeShape::kOverSubscribed || shape == CodeShape::kTooLarge) return fail(d, "over-subscribed distance tree");
  // No distance code at all is a block of literals only.
  if (shape == CodeShape::kIncomplete && stats.used != 0 && !single_one_bit_code(stats))
    return fail(d, "incomplete distance tree");
  d->lit = d->lit_dyn;
  d->dist = d->dist_dyn;
  d->state = State::kHuffman;
}

void read_block_header(InflateDecoder* d) {
  d->last_block = take_bits(d, 1) != 0;
  uint32_t type = take_bits(d, 2);
  if (type == 0) {
    // Input enters in whole bytes, so bitcnt modulo 8 is what remains of the current byte: with 61
    // bits left, 5 are dropped.
    take_bits(d, d->bitcnt & 7);
    uint32_t len = take_bits(d, 16);
    uint32_t nlen = take_bits(d, 16);
    if (overran_input(d)) return fail(d, "unexpected end of compressed data");
    // A length of 5 must come with 0xFFFA.
    if (len != (~nlen & 0xffff)) return fail(d, "stored block length does not match its complement");
    d->stored_left = len;
    d->state = State::kStored;
  } else if (type == 1) {
    d->lit = fixed_tables().lit;
    d->dist = fixed_tables().dist;
    d->state = State::kHuffman;
  } else if (type == 2) {
    read_dynamic_header(d);
  } else {
    fail(d, "invalid block type");
  }
  if (d->state != State::kFailed && overran_input(d)) fail(d, "unexpected end of compressed data");
}

void end_block(InflateDecoder* d) { d->state = d->last_block ? State::kDone : State::kBlockHeader; }

// May stop at the decode limit with bytes still owed; stored_left lets the next call go on from
// there. A block of length 0 ends at once.
void copy_stored(InflateDecoder* d) {
  // Whole bytes still in the bit buffer come first (the header left it byte-aligned).
  while (d->stored_left > 0 && d->bitcnt >= 8 && d->wpos < kDecodeLimit) {
    // Taking this byte would use padding, so the input has ended.
    if (d->bitcnt - 8 < d->pad_bits) return fail(d, "unexpected end of compressed data");
    d->out[d->wpos++] = static_cast<uint8_t>(d->bitbuf);
    d->bitbuf >>= 8;
    d->bitcnt -= 8;
    d->stored_left--;
  }
  if (d->bitcnt < 8) {
    // What lies above the valid bits repeats bytes from in_pos on; read those directly.
    d->bitbuf = 0;
    d->bitcnt = 0;
  }
  // Bytes are copied here only once the bit buffer is empty: if the first loop left whole bytes in
  // it, the block or the room was used up, and that stops this loop as well.
  while (d->stored_left > 0 && d->wpos < kDecodeLimit) {
    if (d->in_pos == d->in_end) fetch_input(d);
    if (d->in_pos == d->in_end) return fail(d, "unexpected end of compressed data");
    long take = d->in_end - d->in_pos;
    if (take > d->stored_left) take = d->stored_left;
    if (take > kDecodeLimit - d->wpos) take = kDecodeLimit - d->wpos;
    std::memcpy(d->out + d->wpos, d->in + d->in_pos, static_cast<size_t>(take));
    d->wpos += take;
    d->in_pos += take;
    d->stored_left -= take;
  }
  if (d->stored_left == 0) end_block(d);
}

// Decodes symbols until the block ends, the output reaches the decode limit or an error occurs.
// The decoder's fields are held in locals for the loop, so they must be stored back before
// refill_slow and on every way out.
void decode_huffman(InflateDecoder* d) {
  const uint32_t* lit = d->lit;
  const uint32_t* dist = d->dist;
  uint8_t* const out = d->out;
  long w = d->wpos;
  uint64_t bb = d->bitbuf;
  int bc = d->bitcnt;
  int pad = d->pad_bits;
  const uint8_t* in = d->in;
  long in_pos = d->in_pos;
  const char* error = nullptr;

  while (w < kDecodeLimit) {
    if (d->in_end - in_pos >= 8) {
      uint64_t word;
      std::memcpy(&word, in + in_pos, 8);
      bb |= word << bc;
      // Counts only the whole bytes that fit: with bc at 13, 6 bytes are used and bc becomes 13 +
      // 48 = 61, which is what OR-ing in 56 gives.
      in_pos += (63 - bc) >> 3;
      bc |= 56;
    } else if (bc <= 56) {
      d->bitbuf = bb;
      d->bitcnt = bc;
      d->in_pos = in_pos;
      refill_slow(d);
      bb = d->bitbuf;
      bc = d->bitcnt;
      in_pos = d->in_pos;
      pad = d->pad_bits;
    }

    // At least 56 bits are ready here, and one round needs at most 15 + 5 + 15 + 13 = 48, so no
    // refill is needed between a length and its distance.
    uint32_t e = lit[bb & ((1u << kLitRootBits) - 1)];
    if (entry_kind(e) == kSub) e = lit[(e >> 16) + ((bb >> kLitRootBits) & ((1u << (e & 0xff)) - 1))];
    int n = static_cast<int>(e & 0xff);
    bb >>= n;
    bc -= n;
    uint32_t kind = entry_kind(e);
    // Checked before anything is written, so a literal made from padding never reaches the output.
    if (bc < pad) {
      error = "unexpected end of compressed data";
      break;
    }
    if (kind == kLiteral) {
      out[w++] = static_cast<uint8_t>(e >> 16);
      continue;
    }
    if (kind != kMatch) {
      if (kind == kEnd) {
        // Positions are saved before the state changes, because the next block header reads on
        // from these bits.
        d->wpos = w;
        d->bitbuf = bb;
        d->bitcnt = bc;
        d->in_pos = in_pos;
        end_block(d);
        return;
      }
      error = "invalid literal/length code";
      break;
    }
    int extra = static_cast<int>((e >> 8) & 0xf);
    long length = static_cast<long>(e >> 16) + static_cast<long>(bb & ((1u << extra) - 1));
    bb >>= extra;
    bc -= extra;

    e = dist[bb & ((1u << kDistRootBits) - 1)];
    if (entry_kind(e) == kSub) e = dist[(e >> 16) + ((bb >> kDistRootBits) & ((1u << (e & 0xff)) - 1))];
    if (entry_kind(e) != kMatch) {
      error = "invalid distance code";
      break;
    }
    n = static_cast<int>(e & 0xff);
    bb >>= n;
    bc -= n;
    extra = static_cast<int>((e >> 8) & 0xf);
    long distance = static_cast<long>(e >> 16) + static_cast<long>(bb & ((1u << extra) - 1));
    bb >>= extra;
    bc -= extra;
    // Covers the length's extra bits, the distance code and its extra bits together.
    if (bc < pad) {
      error = "unexpected end of compressed data";
      break;
    }
    // Before the first slide w counts all output so far; afterwards it is at least 32768, the
    // largest distance, so this only catches references to before the start of the data.
    if (distance > w) {
      error = "distance too far back";
      break;
    }

    uint8_t* dst = out + w;
    const uint8_t* src = dst - distance;
    // From 8 bytes apart, each chunk read is already written and does not overlap its target.
    // Length 9 copies 16 bytes, and the 7 surplus ones are overwritten by later output.
    if (distance >= 8) {
      uint8_t* end = dst + length;
      do {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
      } while (dst < end);
    } else if (distance == 1) {
      std::memset(dst, *src, static_cast<size_t>(length));
    } else {
      // Distances 2 to 7 overlap within a chunk, so bytes go one at a time: distance 2 after "ab"
      // with length 5 gives "ababa".
      for (long i = 0; i < length; i++) dst[i] = src[i];
    }
    w += length;
  }

  d->wpos = w;
  d->bitbuf = bb;
  d->bitcnt = bc;
  d->in_pos = in_pos;
  // Output decoded before the error is already counted in wpos and can still be read.
  if (error) fail(d, error);
}

// Keeps the last 32 KB, the farthest a match can reach. It marks everything kept as delivered, so
// it must run only when rpos has caught up with wpos.
void slide_window(InflateDecoder* d) {
  if (d->wpos <= kWindowSize) return;
  std::memmove(d->out, d->out + d->wpos - kWindowSize, kWindowSize);
  d->wpos = d->rpos = kWindowSize;
}

}  // namespace

// Reads nothing yet; the first input is fetched by inflate_read. Input, output and dynamic tables
// stay uninitialised, since the positions and state set here keep them from being read before they
// are written. Returns null without a read function.
InflateDecoder* inflate_open(DecoderReadFn read_fn, void* context) {
  if (read_fn == nullptr) return nullptr;
  auto* d = static_cast<InflateDecoder*>(guarded_malloc(sizeof(InflateDecoder)));
  d->read_fn = read_fn;
  d->context = context;
  d->in_pos = d->in_end = 0;
  d->in_eof = false;
  d->bitbuf = 0;
  d->bitcnt = 0;
  d->pad_bits = 0;
  d->state = State::kBlockHeader;
  d->last_block = false;
  d->stored_left = 0;
  d->lit = d->dist = nullptr;
  d->wpos = d->rpos = 0;
  return d;
}

// Fills the buffer completely unless the stream ends or fails, and returns 0 once the end is
// reached. After a failure, bytes already decoded are returned first, and a later call that finds
// none gives -1.
long inflate_read(InflateDecoder* d, char* buffer, long n) {
  if (d == nullptr) return -1;
  long done = 0;
  while (done < n) {
    if (d->rpos < d->wpos) {
      long take = d->wpos - d->rpos;
      if (take > n - done) take = n - done;
      std::memcpy(buffer + done, d->out + d->rpos, static_cast<size_t>(take));
      d->rpos += take;
      done += take;
      continue;
    }
    if (d->state == State::kDone) break;
    if (d->state == State::kFailed) return done > 0 ? done : -1;
    // All output has been delivered at this point, so sliding loses nothing. Without it the
    // decoding steps would have no room, make no progress and leave this loop running forever.
    if (d->wpos >= kDecodeLimit) slide_window(d);
    switch (d->state) {
      case State::kBlockHeader:
        read_block_header(d);
        break;
      case State::kStored:
        copy_stored(d);
        break;
      case State::kHuffman:
        decode_huffman(d);
        break;
      default:
        break;
    }
  }
  return done;
}

// Frees only the decoder; the context given to inflate_open stays with the caller. Null is
// allowed.
void inflate_close(InflateDecoder* d) { std::free(d); }
