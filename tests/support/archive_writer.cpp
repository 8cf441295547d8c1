/*
 * Builds small archives and encoded texts in memory as test input: tar, zip and LZH files, base64,
 * quoted-printable, uuencode and BinHex text, and multipart mail that wraps those encodings. The
 * binary builders append header fields and member bodies to one byte vector, so the order of the
 * put calls is the file layout. Compressed members first pass through a greedy match search, whose
 * tokens then go to a bit writer. Several checksum fields are filled with zeros instead of
 * computed values.
 */
#include "tests/support/archive_writer.h"

#include <cstdio>
#include <cstring>

#include "tests/support/deflate_writer.h"

namespace testing_support {

namespace {

// Low byte first, as zip and LZH headers need: 0x04034B50 through put32 becomes 50 4B 03 04.
void put16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// Literals, with a back-reference wherever the next 3+ bytes repeat the
// previous window (a simple greedy search).
std::vector<uint8_t> deflate_fixed(const std::string& data) {
  std::vector<DeflateToken> tokens;
  size_t i = 0;
  while (i < data.size()) {
    int best = 0;
    int dist = 0;
    // Tries each distance from 1 up to 1024; the strict comparison below keeps the nearest of
    // equally long matches. A match may run into the bytes it is producing: "aaaa" becomes one
    // literal and a match of length 3 at distance 1.
    for (size_t back = 1; back <= i && back <= 1024; back++) {
      int len = 0;
      while (len < 258 && i + len < data.size() && data[i + len] == data[i - back + len]) len++;
      if (len > best) {
        best = len;
        dist = static_cast<int>(back);
      }
    }
    // Deflate has no code for matches shorter than 3, so those bytes go out as literals.
    if (best >= 3) {
      tokens.push_back(DeflateToken::match(best, dist));
      i += static_cast<size_t>(best);
    } else {
      tokens.push_back(DeflateToken::lit(static_cast<unsigned char>(data[i])));
      i++;
    }
  }
  DeflateWriter w;
  w.fixed(tokens, true);
  return w.finish();
}

}  // namespace

std::vector<uint8_t> make_tar(const std::vector<ArchiveMember>& members, bool prefix128) {
  std::vector<uint8_t> out;
  if (prefix128) out.assign(128, 0);
  for (const ArchiveMember& m : members) {
    uint8_t h[512] = {};
    // Names are cut at 100 bytes, the width of the field; one that fills it has no terminating
    // zero.
    std::memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    // Sizes are octal text: 600 bytes are written as 00000001130.
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011o", static_cast<unsigned>(m.data.size()));
    // An explicit tar_type wins. Otherwise a trailing slash in the name marks a directory ('5'),
    // and anything else is a regular file ('0').
    h[156] = m.tar_type ? m.tar_type : m.name.empty() || m.name.back() != '/' ? '0' : '5';
    // The literal is split so that \0 does not swallow the digits after it as one octal escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is defined with its own field read as spaces, so the field must be blanked
    // before summing.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out.insert(out.end(), h, h + 512);
    out.insert(out.end(), m.data.begin(), m.data.end());
    // Pads the data to a 512-byte block, counted from the end of the prefix. With the prefix, a
    // first member of 600 bytes ends at 1240 and is padded to 1664, which is 128 + 512 + 1024.
    out.resize((out.size() + 511 - (prefix128 ? 128 : 0)) / 512 * 512 + (prefix128 ? 128 : 0), 0);
  }
  // Two zero blocks mark the end of the archive.
  out.resize(out.size() + 1024, 0);
  return out;
}

std::vector<uint8_t> make_zip(const std::vector<ArchiveMember>& members, int stored_method) {
  std::vector<uint8_t> out;
  for (const ArchiveMember& m : members) {
    std::vector<uint8_t> body = m.deflate ? deflate_fixed(m.data) : std::vector<uint8_t>(m.data.begin(), m.data.end());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, 0);
    // stored_method applies to members that are not deflated, so a test can label raw bytes with
    // another method number.
    put16(out, m.deflate ? 8 : static_cast<unsigned>(stored_method));
    put16(out, 0);
    put16(out, 0);
    put32(out, crc32_of(m.data));
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, static_cast<uint32_t>(m.data.size()));
    put16(out, static_cast<unsigned>(m.name.size()));
    // The extra field's length, which must match the four bytes written after the name.
    put16(out, 4);
    out.insert(out.end(), m.name.begin(), m.name.end());
    put32(out, 0xCAFE0000);  // an extra field the reader skips
    out.insert(out.end(), body.begin(), body.end());
  }
  put32(out, 0x02014B50);  // the central directory begins: the listing ends
  // With the signature this makes 46 bytes, the fixed part of a central directory entry.
  out.resize(out.size() + 42, 0);
  return out;
}

std::string base64_encode(const std::string& data, size_t line) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  // Packs three bytes into 24 bits and takes them out six at a time; missing bytes count as zero
  // and show as '='. "M" gives "TQ==".
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += i + 1 < data.size() ? a[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? a[v & 63] : '=';
    col += 4;
    // Checked after whole groups of four, so a line of 70 really breaks at 72.
    if (col >= line) {
      out += "\r\n";
      col = 0;
    }
  }
  if (col != 0) out += "\r\n";
  return out;
}

std::string qp_encode(const std::string& data) {
  std::string out;
  size_t col = 0;
  for (unsigned char c : data) {
    char buf[4];
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
      buf[0] = static_cast<char>(c);
      buf[1] = '\0';
    } else {
      std::snprintf(buf, sizeof buf, "=%02X", c);
    }
    // Breaks before a token that would pass column 72, so an =XX escape is never split. The '=' at
    // the line end marks a soft break that the decoder drops.
    if (col + std::strlen(buf) > 72) {
      out += "=\r\n";
      col = 0;
    }
    out += buf;
    col += std::strlen(buf);
  }
  return out + "\r\n";
}

std::string uuencode(const std::string& data, const std::string& name) {
  // Zero is written as a backquote instead of a space, which could get lost at a line end.
  auto enc = [](int v) { return static_cast<char>(v == 0 ? '`' : v + 32); };
  std::string out = "begin 644 " + name + "\n";
  for (size_t i = 0; i < data.size(); i += 45) {
    size_t n = std::min<size_t>(45, data.size() - i);
    // The line starts with its real byte count, which lets the decoder drop the zero padding of
    // the last group. A full line of 45 starts with 'M'.
    out += enc(static_cast<int>(n));
    for (size_t j = 0; j < n; j += 3) {
      uint8_t b[3] = {};
      for (size_t k = 0; k < 3 && j + k < n; k++) b[k] = static_cast<uint8_t>(data[i + j + k]);
      out += enc(b[0] >> 2);
      out += enc((b[0] & 3) << 4 | b[1] >> 4);
      out += enc((b[1] & 15) << 2 | b[2] >> 6);
      out += enc(b[2] & 63);
    }
    out += "\n";
  }
  out += "`\nend\n";
  return out;
}

std::string binhex_encode(const std::string& data, const std::string& name) {
  std::string raw;
  raw += static_cast<char>(name.size());
  raw += name;
  raw += '\0';
  raw += "TEXTMIDI";
  raw += std::string(2, '\0');
  uint32_t len = static_cast<uint32_t>(data.size());
  // BinHex lengths are stored high byte first, unlike the zip and LZH fields.
  for (int s = 24; s >= 0; s -= 8) raw += static_cast<char>(len >> s);
  raw += std::string(4, '\0');  // no resource fork
  raw += std::string(2, '\0');  // header CRC (not checked)
  raw += data;
  raw += std::string(2, '\0');
  // Run-length encoding of the marker byte itself.
  std::string rle;
  for (char c : raw) {
    rle += c;
    // 0x90 announces a repeat count, and a count of zero means the byte itself. Real runs are left
    // unshortened.
    if (static_cast<uint8_t>(c) == 0x90) rle += '\0';
  }
  static const char* a = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string out = "(This file must be converted with BinHex 4.0)\r\n:";
  // The opening colon already takes the first column.
  size_t col = 1;
  for (size_t i = 0; i < rle.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(rle[i]) << 16;
    if (i + 1 < rle.size()) v |= static_cast<uint8_t>(rle[i + 1]) << 8;
    if (i + 2 < rle.size()) v |= static_cast<uint8_t>(rle[i + 2]);
    // There is no padding character: one leftover byte gives two characters, two give three.
    int chars = i + 2 < rle.size() ? 4 : (i + 1 < rle.size() ? 3 : 2);
    for (int k = 0; k < chars; k++) {
      out += a[v >> (18 - 6 * k) & 63];
      if (++col == 64) {
        out += "\r\n";
        col = 0;
      }
    }
  }
  return out + ":\r\n";
}

std::string make_mail(const std::vector<MailPart>& parts, const std::string& boundary) {
  std::string out = "From: someone@example.invalid\r\nSubject: songs\r\nMIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary + "\"\r\n\r\n";
  out += "This is a multi-part message in MIME format.\r\n";
  for (const MailPart& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: application/octet-stream\r\n";
    // The other encodings get no header, so a reader must recognise them from the part's body.
    if (p.encoding == "base64" || p.encoding == "quoted-printable")
      out += "Content-Transfer-Encoding: " + p.encoding + "\r\n";
    if (!p.filename.empty()) out += "Content-Disposition: attachment; filename=\"" + p.filename + "\"\r\n";
    out += "\r\n";
    if (p.encoding == "base64")
      out += base64_encode(p.data);
    else if (p.encoding == "quoted-printable")
      out += qp_encode(p.data);
    else if (p.encoding == "uuencode")
      out += "Here it is:\r\n" + uuencode(p.data, p.filename.empty() ? "song.mid" : p.filename);
    else if (p.encoding == "binhex")
      out += binhex_encode(p.data, "song.mid");
    else
      out += p.data + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void write_file(const std::string& path, const std::string& bytes) {
  write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace testing_support

namespace testing_support {

namespace {

// Collects bits with the highest bit of each value first and emits a byte whenever eight are
// gathered. finish() fills the last byte with zero bits.
struct MsbBits {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  std::vector<uint8_t> finish() {
    if (n > 0) put(0, 8 - n);
    return out;
  }
};

int bit_length(unsigned v) {
  int n = 0;
  while (v != 0) {
    n++;
    v >>= 1;
  }
  return n;
}

}  // namespace

// Writes the whole input as a single block with fixed code lengths instead of ones fitted to the
// data. The block's token count has 16 bits, so the input must give at most 65535 tokens.
std::vector<uint8_t> lh5_compress(const std::string& data) {
  // Tokens: literal (dist 0) or match (length 3..256, distance 1..8192).
  struct Tok {
    int lit, len, dist;
  };
  std::vector<Tok> toks;
  for (size_t i = 0; i < data.size();) {
    int best = 0, dist = 0;
    for (size_t back = 1; back <= i && back <= 8192; back++) {
      int len = 0;
      while (len < 256 && i + len < data.size() && data[i + len] == data[i - back + len]) len++;
      if (len > best) best = len, dist = static_cast<int>(back);
    }
    if (best >= 3) {
      toks.push_back({0, best, dist});
      i += static_cast<size_t>(best);
    } else {
      toks.push_back({static_cast<uint8_t>(data[i]), 0, 0});
      i++;
    }
  }
  // 256 literals plus 254 match lengths make 510 symbols. Two codes of 8 bits and 508 of 9 fill
  // the code space exactly: 4/512 + 508/512 = 1. The position lengths do the same with 2/8 +
  // 12/16.
  std::vector<int> c_lens(510, 9);
  c_lens[0] = c_lens[1] = 8;
  std::vector<int> p_lens(14, 4);
  p_lens[0] = p_lens[1] = 3;
  std::vector<uint32_t> c_codes = canonical_codes(c_lens);
  std::vector<uint32_t> p_codes = canonical_codes(p_lens);
  MsbBits w;
  w.put(static_cast<uint32_t>(toks.size()), 16);
  // Code-length code: symbols 10 and 11 (lengths 8 and 9), one bit each.
  w.put(12, 5);
  for (int i = 0; i < 3; i++) w.put(0, 3);
  w.put(3, 2);  // three more zero lengths after the third
  for (int i = 6; i < 10; i++) w.put(0, 3);
  // Symbols 10 and 11 get one bit each, hence codes 0 and 1, which the loop over c_lens writes
  // directly.
  w.put(1, 3);
  w.put(1, 3);
  // Literal/length code lengths, each as code-length symbol L + 2.
  w.put(510, 9);
  for (int len : c_lens) w.put(len == 8 ? 0 : 1, 1);
  // Position code lengths.
  w.put(14, 4);
  for (int len : p_lens) w.put(static_cast<uint32_t>(len), 3);
  for (const Tok& t : toks) {
    if (t.len == 0) {
      w.put(c_codes[static_cast<size_t>(t.lit)], c_lens[static_cast<size_t>(t.lit)]);
      continue;
    }
    // Length 3 maps to symbol 256, just after the literals, and length 256 to 509, the last one.
    int sym = t.len + 253;
    w.put(c_codes[static_cast<size_t>(sym)], c_lens[static_cast<size_t>(sym)]);
    // A distance is sent as the bit length of distance - 1, then the bits below its top bit. For
    // distance 100, p is 99, j is 7, and 99 - 64 = 35 follows in 6 bits. Distance 8192 gives j =
    // 13, the last position code.
    unsigned p = static_cast<unsigned>(t.dist - 1);
    int j = bit_length(p);
    w.put(p_codes[static_cast<size_t>(j)], p_lens[static_cast<size_t>(j)]);
    if (j > 1) w.put(p - (1u << (j - 1)), j - 1);
  }
  return w.finish();
}

std::vector<uint8_t> make_lzh(const std::vector<LzhMember>& members, int level) {
  std::vector<uint8_t> out;
  for (const LzhMember& m : members) {
    std::vector<uint8_t> body =
        m.method == "-lh5-" ? lh5_compress(m.data) : std::vector<uint8_t>(m.data.begin(), m.data.end());
    std::vector<uint8_t> ext;  // extended headers, each ending in the next size
    // Needs two bytes already in ext: it fills in that pending size, then appends the new header
    // with a zero size that ends the chain unless another call follows. The size covers type, text
    // and next-size field, so "songs" gives 8.
    auto add_ext = [&ext](int type, const std::string& text) {
      size_t at = ext.size() - 2;  // the previous "next size" field
      unsigned size = static_cast<unsigned>(text.size() + 3);
      ext[at] = static_cast<uint8_t>(size);
      ext[at + 1] = static_cast<uint8_t>(size >> 8);
      ext.push_back(static_cast<uint8_t>(type));
      ext.insert(ext.end(), text.begin(), text.end());
      put16(ext, 0);
    };
    std::vector<uint8_t> h;
    if (level == 0 || level == 1) {
      // Level 0 has no extended headers here, so the folder goes into the name.
      std::string name = level == 0 && !m.dir.empty() ? m.dir + "\\" + m.name : m.name;
      std::vector<uint8_t> tail;  // CRC, and for level 1 the OS id and next size
      put16(tail, 0);
      if (level == 1) {
        tail.push_back('U');
        ext.push_back(0);
        ext.push_back(0);
        if (!m.dir.empty()) add_ext(2, m.dir);
        add_ext(0x54, "tstp");
      }
      // Excludes the size and checksum bytes themselves: "a.mid" at level 0 gives 20 + 5 + 2 = 27.
      size_t hsize = 20 + name.size() + tail.size() + (level == 1 ? 2 : 0);
      h.push_back(static_cast<uint8_t>(hsize));
      h.push_back(0);  // checksum (not checked)
      h.insert(h.end(), m.method.begin(), m.method.end());
      // At level 1 the packed size also counts the extended headers, but not the first next-size
      // field, which belongs to the base header.
      size_t ext_bytes = level == 1 ? ext.size() - 2 : 0;
      put32(h, static_cast<uint32_t>(body.size() + ext_bytes));
      put32(h, static_cast<uint32_t>(m.data.size()));
      put32(h, 0);
      h.push_back(0x20);
      h.push_back(static_cast<uint8_t>(level));
      h.push_back(static_cast<uint8_t>(name.size()));
      h.insert(h.end(), name.begin(), name.end());
      h.insert(h.end(), tail.begin(), tail.end());
      if (level == 1) h.insert(h.end(), ext.begin(), ext.end());  // next size first, then the chain
    } else {
      ext.push_back(0);
      ext.push_back(0);
      add_ext(1, m.name);
      if (!m.dir.empty()) add_ext(2, m.dir);
      // The level 2 size covers the whole header, its own two bytes included; the fixed fields
      // before ext take 24.
      size_t total = 24 + ext.size();
      put16(h, static_cast<unsigned>(total));
      h.insert(h.end(), m.method.begin(), m.method.end());
      put32(h, static_cast<uint32_t>(body.size()));
      put32(h, static_cast<uint32_t>(m.data.size()));
      put32(h, 0);
      h.push_back(0x20);
      h.push_back(2);
      put16(h, 0);  // CRC
      h.push_back('U');
      h.insert(h.end(), ext.begin(), ext.end());
    }
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  // A header size of zero ends the archive.
  out.push_back(0);
  return out;
}

}  // namespace testing_support
