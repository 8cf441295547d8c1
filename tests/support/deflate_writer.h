// A tiny DEFLATE (RFC 1951) and gzip (RFC 1952) writer for test fixtures:
// stored, fixed and dynamic blocks built from explicit tokens, with code
// lengths chosen by the test so that broken trees can be written on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A literal byte (length 0) or a back-reference (length 3..258, distance 1..32768).
struct DeflateToken {
  int literal = 0;
  int length = 0;
  int distance = 0;
  static DeflateToken lit(int byte) { return {byte, 0, 0}; }
  static DeflateToken match(int length, int distance) { return {0, length, distance}; }
};

class DeflateWriter {
 public:
  void bits(uint32_t value, int count);  // least significant bit first
  void stored(const std::string& data, bool last);
  // A stored block header with a chosen complement (for broken headers).
  void stored_header(uint16_t len, uint16_t nlen, bool last);
  void fixed(const std::vector<DeflateToken>& tokens, bool last);
  // Dynamic block: literal/length lengths (257..286 entries) and distance
  // lengths (1..30). The code-length code gives each of 0..15 four bits.
  // Tokens may only use symbols that have a code.
  void dynamic(const std::vector<int>& lit_lens, const std::vector<int>& dist_lens,
               const std::vector<DeflateToken>& tokens, bool last);
  // The header of a dynamic block with a code-length code of the test's choosing
  // (19 lengths in symbol order), followed by nothing else.
  void dynamic_header_raw(int hlit, int hdist, const std::vector<int>& cl_lens, bool last);
  void block_type(int type, bool last);
  std::vector<uint8_t> finish();  // flushes to a whole byte

 private:
  void huffman(const std::vector<DeflateToken>& tokens, const std::vector<int>& lit_lens,
               const std::vector<int>& dist_lens);
  std::vector<uint8_t> out_;
  uint32_t acc_ = 0;
  int nacc_ = 0;
};

// Canonical Huffman codes (MSB-first values) for the given lengths.
std::vector<uint32_t> canonical_codes(const std::vector<int>& lens);

// The fixed literal/length code lengths of RFC 1951.
std::vector<int> fixed_lit_lens();

// A gzip member around raw DEFLATE data. flags as RFC 1952; name, comment
// and extra are written when their flags ask for them; the trailer holds the
// CRC-32 and size of `original`.
std::vector<uint8_t> gzip_wrap(const std::vector<uint8_t>& deflate, const std::string& original, int flags = 0,
                               const std::string& name = "", const std::string& comment = "",
                               const std::string& extra = "");

uint32_t crc32_of(const std::string& data);

}  // namespace testing_support
