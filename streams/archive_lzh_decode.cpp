// Static-Huffman LZSS blocks: a 16-bit count of codes, the code-length code,
// the literal/length code, the position code, then the codes themselves.
// Huffman codes are canonical: shorter codes first, equal lengths in symbol order.
#include "streams/archive_lzh_decode.h"

#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "ctl/control_mode.h"

namespace {

// Decompresses LHA member data piece by piece as the caller asks for it. lzh_open sets the table
// sizes from the method name, and lzh_read then copies stored data straight through or decodes
// blocks. start_block loads three Huffman codes for each block, after which every code gives a
// literal or a match copied from the window. All state lives in the decoder, so a read may stop
// anywhere and resume.
constexpr int kNC = 510;  // 256 literals + lengths 3..256
constexpr int kNT = 19;   // code-length symbols
constexpr int kMaxNP = 17;
constexpr int kWindow = 1 << 16;

// count holds how many symbols have each code length, and symbols lists them by length, then
// number, so decoding needs no tree. count[0] is the unused symbols.
struct Huffman {
  int count[17];
  int symbols[kNC];
  int single;  // >= 0: every code is this symbol (no bits)
};

}  // namespace

struct LzhDecoder {
  DecoderReadFn read_fn;
  void* context;
  bool stored;
  int np;
  int pbit;
  long left;  // uncompressed bytes still to deliver
  unsigned char in[4096];
  int in_fill;
  int in_pos;
  bool in_end;
  int past_end;
  bool truncated;
  unsigned bitbuf;
  int bitcount;
  int block_left;
  Huffman c_code;
  Huffman p_code;
  Huffman t_code;
  unsigned char window[kWindow];
  unsigned wpos;
  int copy_left;
  unsigned copy_from;
  bool failed;
};

namespace {

int next_byte(LzhDecoder* d) {
  if (d->in_pos >= d->in_fill) {
    if (d->in_end) {
      // A few zero bytes finish the last codes; more means the data was cut.
      if (++d->past_end > 8) d->truncated = true;
      return 0;
    }
    long got = d->read_fn(reinterpret_cast<char*>(d->in), sizeof d->in, d->context);
    // The end is remembered, so read_fn is not called again. This first zero is not counted in
    // past_end; truncated is set at the tenth.
    if (got <= 0) {
      d->in_end = true;
      return 0;
    }
    d->in_fill = static_cast<int>(got);
    d->in_pos = 0;
  }
  return d->in[d->in_pos++];
}

// Callers ask for at most 16 bits, so no more than 23 are ever waiting in bitbuf; used bits above
// them are masked off.
unsigned getbits(LzhDecoder* d, int n) {
  if (n == 0) return 0;
  while (d->bitcount < n) {
    d->bitbuf = (d->bitbuf << 8) | static_cast<unsigned>(next_byte(d));
    d->bitcount += 8;
  }
  d->bitcount -= n;
  return (d->bitbuf >> d->bitcount) & ((1u << n) - 1);
}

bool bad_table(LzhDecoder* d) {
  if (!d->failed) cmsg(CMSG_ERROR, VERB_NORMAL, "LZH: bad Huffman table in compressed data");
  d->failed = true;
  return false;
}

// Builds the canonical code of `lens`; false when the lengths do not add up.
bool build(LzhDecoder* d, Huffman& h, const unsigned char* lens, int n) {
  std::memset(h.count, 0, sizeof h.count);
  h.single = -1;
  for (int i = 0; i < n; i++) h.count[lens[i]]++;
  // room counts the codes still free at each length. Lengths 1, 2, 2 give 1 and then 0, a complete
  // code; a negative value means too many codes, and a remainder means bit patterns without a
  // symbol.
  long room = 1;
  for (int len = 1; len <= 16; len++) {
    room = room * 2 - h.count[len];
    if (room < 0) return bad_table(d);
  }
  if (room != 0) return bad_table(d);
  int offs[17];
  offs[1] = 0;
  for (int len = 1; len < 16; len++) offs[len + 1] = offs[len] + h.count[len];
  for (int i = 0; i < n; i++)
    if (lens[i] != 0) h.symbols[offs[lens[i]]++] = i;
  return true;
}

// Reads one bit at a time until the code falls among those of its length. With lengths 1, 2, 2,
// the bits 10 fail at length 1 (1 - 0 is not below 1); first becomes 2, and at length 2 the code 2
// gives symbols[1].
int decode(LzhDecoder* d, const Huffman& h) {
  if (h.single >= 0) return h.single;
  int code = 0;
  int first = 0;
  int index = 0;
  for (int len = 1; len <= 16; len++) {
    code |= static_cast<int>(getbits(d, 1));
    int count = h.count[len];
    if (code - first < count) return h.symbols[index + code - first];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return h.symbols[0];  // unreachable for a complete code
}

bool read_pt_len(LzhDecoder* d, Huffman& h, int nn, int nbit, int special) {
  int n = static_cast<int>(getbits(d, nbit));
  if (n == 0) {
    int c = static_cast<int>(getbits(d, nbit));
    if (c >= nn) return bad_table(d);
    h.single = c;
    return true;
  }
  if (n > nn) return bad_table(d);
  unsigned char lens[kNT > kMaxNP ? kNT : kMaxNP] = {};
  int i = 0;
  while (i < n) {
    // Lengths up to 6 take three bits; from 7 on, each further 1 bit adds one, so 111 110 is 9.
    int c = static_cast<int>(getbits(d, 3));
    if (c == 7) {
      while (getbits(d, 1) == 1) {
        if (++c > 16) return bad_table(d);
      }
    }
    lens[i++] = static_cast<unsigned char>(c);
    // After the third length of the code-length code, two bits say how many zero lengths follow.
    // The position code passes -1, which never matches.
    if (i == special) {
      int zeros = static_cast<int>(getbits(d, 2));
      while (zeros-- > 0 && i < nn) lens[i++] = 0;
    }
  }
  return build(d, h, lens, nn);
}

bool read_c_len(LzhDecoder* d) {
  int n = static_cast<int>(getbits(d, 9));
  if (n == 0) {
    int c = static_cast<int>(getbits(d, 9));
    if (c >= kNC) return bad_table(d);
    d->c_code.single = c;
    return true;
  }
  if (n > kNC) return bad_table(d);
  unsigned char lens[kNC] = {};
  int i = 0;
  while (i < n) {
    int c = decode(d, d->t_code);
    if (c <= 2) {
      // Symbol 0 is one unused code, 1 a run of 3 to 18, and 2 a run of 20 or more, cut off at the
      // table's end.
      int zeros = c == 0 ? 1 : c == 1 ? static_cast<int>(getbits(d, 4)) + 3 : static_cast<int>(getbits(d, 9)) + 20;
      while (zeros-- > 0 && i < kNC) lens[i++] = 0;
    } else {
      lens[i++] = static_cast<unsigned char>(c - 2);
    }
  }
  return build(d, d->c_code, lens, kNC);
}

bool start_block(LzhDecoder* d) {
  d->block_left = static_cast<int>(getbits(d, 16));
  if (d->block_left == 0 && d->in_end) return bad_table(d);
  // The order is that of the stream, and read_c_len decodes its lengths with t_code, which must be
  // loaded before it.
  return read_pt_len(d, d->t_code, kNT, 5, 3) && read_c_len(d) && read_pt_len(d, d->p_code, d->np, d->pbit, -1);
}

}  // namespace

LzhDecoder* lzh_open(DecoderReadFn read_fn, const char* method_name, long /*compressed_size*/,
                     long uncompressed_size, void* context) {
  if (read_fn == nullptr || method_name == nullptr) return nullptr;
  bool stored = false;
  int dicbit = 0;
  if (std::strcmp(method_name, "-lh0-") == 0 || std::strcmp(method_name, "-lz4-") == 0 ||
      std::strcmp(method_name, "-lhd-") == 0)
    stored = true;
  else if (std::strcmp(method_name, "-lh4-") == 0)
    dicbit = 12;
  else if (std::strcmp(method_name, "-lh5-") == 0)
    dicbit = 13;
  else if (std::strcmp(method_name, "-lh6-") == 0)
    dicbit = 15;
  else
    return nullptr;
  LzhDecoder* d = static_cast<LzhDecoder*>(guarded_malloc(sizeof(LzhDecoder)));
  std::memset(d, 0, sizeof *d);
  d->read_fn = read_fn;
  d->context = context;
  d->stored = stored;
  d->np = dicbit + 1;
  // The count of position codes must fit this field: "-lh6-" can have 16, which needs five bits,
  // while 13 or 14 fit in four.
  d->pbit = dicbit == 15 ? 5 : 4;
  d->left = std::strcmp(method_name, "-lhd-") == 0 || uncompressed_size < 0 ? 0 : uncompressed_size;
  return d;
}

long lzh_read(LzhDecoder* d, char* buffer, long n) {
  if (d->failed) return -1;
  if (n > d->left) n = d->left;
  if (n <= 0) return 0;
  if (d->stored) {
    long got = d->read_fn(buffer, n, d->context);
    if (got <= 0) {
      d->left = 0;
      return 0;
    }
    d->left -= got;
    return got;
  }
  long done = 0;
  while (done < n) {
    if (d->truncated) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "LZH: compressed data ends early");
      d->left = 0;
      return done;
    }
    // A match may outlast the buffer, so the rest is copied on the next call. Going byte by byte
    // lets it overlap its own output: distance 1 repeats the last byte.
    if (d->copy_left > 0) {
      unsigned char b = d->window[d->copy_from++ & (kWindow - 1)];
      d->window[d->wpos++ & (kWindow - 1)] = b;
      buffer[done++] = static_cast<char>(b);
      d->copy_left--;
      continue;
    }
    // Bytes decoded before a bad table are delivered first; failed stays set, so the next call
    // returns -1.
    if (d->block_left == 0 && !start_block(d)) return done > 0 ? done : -1;
    if (d->block_left == 0) continue;
    d->block_left--;
    int c = decode(d, d->c_code);
    if (c < 256) {
      d->window[d->wpos++ & (kWindow - 1)] = static_cast<unsigned char>(c);
      buffer[done++] = static_cast<char>(c);
      continue;
    }
    int j = decode(d, d->p_code);
    // p is the distance less one: j of 5 gives 16 plus four bits, so distances 17 to 32. Lengths
    // start at 3, for symbol 256.
    unsigned p = j == 0 ? 0 : (1u << (j - 1)) + getbits(d, j - 1);
    d->copy_left = c - 253;
    d->copy_from = d->wpos - p - 1;
  }
  d->left -= done;
  return done;
}

// Frees the decoder alone; the context given to lzh_open remains the caller's to release.
void lzh_close(LzhDecoder* d) { std::free(d); }
