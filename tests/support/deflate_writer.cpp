/*
 * Writes DEFLATE blocks bit by bit and wraps finished data as a gzip member. Every block goes
 * through bits(), which gathers output in acc_ and nacc_, so blocks may start in the middle of a
 * byte. A test writes its blocks in order, setting last on the final one, then calls finish() to
 * pad the last byte. Compressed blocks take tokens chosen by the caller; no matches are searched
 * for here.
 */
#include "tests/support/deflate_writer.h"

#include <stdexcept>

namespace testing_support {
namespace {

constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Scans down for the largest base not above the length; the result is an index, and the symbol is
// 257 more. Length 20 finds base 19 at index 12, so symbol 269 with 2 extra bits holding 1. Length
// 258 has its own last entry without extra bits.
int length_symbol(int length) {
  for (int i = 28; i >= 0; i--)
    if (length >= kLengthBase[i]) return i;
  throw std::invalid_argument("length below 3");
}

// Distance 100 finds base 97 at index 13, which is itself the symbol, with 5 extra bits holding 3.
int distance_symbol(int distance) {
  for (int i = 29; i >= 0; i--)
    if (distance >= kDistBase[i]) return i;
  throw std::invalid_argument("distance below 1");
}

}  // namespace

// Lengths must lie in 0..15, as they index count directly. Lengths {2, 1, 3, 3} give first codes
// 0, 2 and 6 for lengths 1, 2 and 3, so the symbols get binary 10, 0, 110 and 111. Whether the
// lengths form a complete tree is not checked.
std::vector<uint32_t> canonical_codes(const std::vector<int>& lens) {
  int count[16] = {};
  for (int l : lens) count[l]++;
  // Symbols of length 0 have no code; counting them would shift the first code of every length.
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int len = 1; len < 16; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lens.size());
  for (size_t i = 0; i < lens.size(); i++)
    if (lens[i]) codes[i] = next[lens[i]]++;
  return codes;
}

std::vector<int> fixed_lit_lens() {
  std::vector<int> lens(288);
  for (int i = 0; i < 288; i++) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return lens;
}

void DeflateWriter::bits(uint32_t value, int count) {
  for (int i = 0; i < count; i++) {
    acc_ |= ((value >> i) & 1u) << nacc_;
    if (++nacc_ == 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ = 0;
      nacc_ = 0;
    }
  }
}

void DeflateWriter::block_type(int type, bool last) {
  bits(last ? 1 : 0, 1);
  bits(static_cast<uint32_t>(type), 2);
}

void DeflateWriter::stored_header(uint16_t len, uint16_t nlen, bool last) {
  block_type(0, last);
  // The two length fields of a stored block start on a byte boundary, so the rest of the current
  // byte is filled with zeros.
  if (nacc_) bits(0, 8 - nacc_);
  bits(len, 16);
  bits(nlen, 16);
}

void DeflateWriter::stored(const std::string& data, bool last) {
  size_t pos = 0;
  // The body runs once even for empty data, which gives a valid block of length 0.
  do {
    // The length field has 16 bits, so 70000 bytes become blocks of 65535 and 4465, and only the
    // second may carry the last flag.
    size_t n = data.size() - pos < 65535 ? data.size() - pos : 65535;
    bool final_piece = pos + n == data.size();
    stored_header(static_cast<uint16_t>(n), static_cast<uint16_t>(~n), last && final_piece);
    for (size_t i = 0; i < n; i++) bits(static_cast<uint8_t>(data[pos + i]), 8);
    pos += n;
  } while (pos < data.size());
}

static void put_code(DeflateWriter& w, uint32_t code, int len) {
  for (int i = len - 1; i >= 0; i--) w.bits((code >> i) & 1u, 1);  // Huffman codes go most significant bit first
}

void DeflateWriter::huffman(const std::vector<DeflateToken>& tokens, const std::vector<int>& lit_lens,
                            const std::vector<int>& dist_lens) {
  auto lit_codes = canonical_codes(lit_lens);
  auto dist_codes = canonical_codes(dist_lens);
  for (const auto& t : tokens) {
    // Length 0 marks a literal, so the distance of such a token is ignored.
    if (t.length == 0) {
      put_code(*this, lit_codes.at(t.literal), lit_lens.at(t.literal));
      continue;
    }
    int ls = length_symbol(t.length);
    put_code(*this, lit_codes.at(257 + ls), lit_lens.at(257 + ls));
    bits(static_cast<uint32_t>(t.length - kLengthBase[ls]), kLengthExtra[ls]);
    int ds = distance_symbol(t.distance);
    put_code(*this, dist_codes.at(ds), dist_lens.at(ds));
    bits(static_cast<uint32_t>(t.distance - kDistBase[ds]), kDistExtra[ds]);
  }
  // Symbol 256 ends the block, so lit_lens needs at least 257 entries; at() throws otherwise.
  put_code(*this, lit_codes.at(256), lit_lens.at(256));
}

void DeflateWriter::fixed(const std::vector<DeflateToken>& tokens, bool last) {
  block_type(1, last);
  huffman(tokens, fixed_lit_lens(), std::vector<int>(30, 5));
}

void DeflateWriter::dynamic_header_raw(int hlit, int hdist, const std::vector<int>& cl_lens, bool last) {
  block_type(2, last);
  bits(static_cast<uint32_t>(hlit - 257), 5);
  bits(static_cast<uint32_t>(hdist - 1), 5);
  // All 19 code-length lengths are written, and the field stores their number less 4.
  bits(19 - 4, 4);
  for (int i = 0; i < 19; i++) bits(static_cast<uint32_t>(cl_lens.at(kCodeLenOrder[i])), 3);
}

void DeflateWriter::dynamic(const std::vector<int>& lit_lens, const std::vector<int>& dist_lens,
                            const std::vector<DeflateToken>& tokens, bool last) {
  std::vector<int> cl_lens(19, 0);
  // Sixteen codes of 4 bits fill the tree exactly, and each length 0..15 gets its own value as its
  // code. Repeat symbols 16 to 18 stay without a code, so every length below is written out
  // singly.
  for (int i = 0; i < 16; i++) cl_lens[i] = 4;
  dynamic_header_raw(static_cast<int>(lit_lens.size()), static_cast<int>(dist_lens.size()), cl_lens, last);
  auto cl_codes = canonical_codes(cl_lens);
  for (int l : lit_lens) put_code(*this, cl_codes[l], 4);
  for (int l : dist_lens) put_code(*this, cl_codes[l], 4);
  huffman(tokens, lit_lens, dist_lens);
}

std::vector<uint8_t> DeflateWriter::finish() {
  if (nacc_) bits(0, 8 - nacc_);
  // Returns a copy and clears nothing, so a new stream needs a new writer.
  return out_;
}

uint32_t crc32_of(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // The subtraction gives an all-ones mask when the low bit is set and 0 otherwise, which
    // applies the polynomial without a branch.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> gzip_wrap(const std::vector<uint8_t>& deflate, const std::string& original, int flags,
                               const std::string& name, const std::string& comment, const std::string& extra) {
  std::vector<uint8_t> out = {0x1f, 0x8b, 8, static_cast<uint8_t>(flags), 0, 0, 0, 0, 0, 3};
  if (flags & 0x04) {
    out.push_back(static_cast<uint8_t>(extra.size()));
    out.push_back(static_cast<uint8_t>(extra.size() >> 8));
    out.insert(out.end(), extra.begin(), extra.end());
  }
  if (flags & 0x08) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
  }
  if (flags & 0x10) {
    out.insert(out.end(), comment.begin(), comment.end());
    out.push_back(0);
  }
  if (flags & 0x02) {
    // The header checksum covers everything written so far, so it must follow the optional fields;
    // only its low 16 bits are stored.
    uint32_t crc = crc32_of(std::string(out.begin(), out.end()));
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
  }
  out.insert(out.end(), deflate.begin(), deflate.end());
  // The trailer describes the uncompressed bytes, low byte first. Passing an original that differs
  // from the deflated data yields a mismatched trailer.
  uint32_t crc = crc32_of(original);
  uint32_t size = static_cast<uint32_t>(original.size());
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return out;
}

}  // namespace testing_support
