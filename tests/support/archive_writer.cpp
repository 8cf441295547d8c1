#include "tests/support/archive_writer.h"

#include <cstdio>
#include <cstring>

#include "tests/support/deflate_writer.h"

namespace testing_support {

namespace {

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
    for (size_t back = 1; back <= i && back <= 1024; back++) {
      int len = 0;
      while (len < 258 && i + len < data.size() && data[i + len] == data[i - back + len]) len++;
      if (len > best) {
        best = len;
        dist = static_cast<int>(back);
      }
    }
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
    std::memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011o", static_cast<unsigned>(m.data.size()));
    h[156] = m.name.empty() || m.name.back() != '/' ? '0' : '5';
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out.insert(out.end(), h, h + 512);
    out.insert(out.end(), m.data.begin(), m.data.end());
    out.resize((out.size() + 511 - (prefix128 ? 128 : 0)) / 512 * 512 + (prefix128 ? 128 : 0), 0);
  }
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
    put16(out, m.deflate ? 8 : static_cast<unsigned>(stored_method));
    put16(out, 0);
    put16(out, 0);
    put32(out, crc32_of(m.data));
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, static_cast<uint32_t>(m.data.size()));
    put16(out, static_cast<unsigned>(m.name.size()));
    put16(out, 4);
    out.insert(out.end(), m.name.begin(), m.name.end());
    put32(out, 0xCAFE0000);  // an extra field the reader skips
    out.insert(out.end(), body.begin(), body.end());
  }
  put32(out, 0x02014B50);  // the central directory begins: the listing ends
  out.resize(out.size() + 42, 0);
  return out;
}

std::string base64_encode(const std::string& data, size_t line) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += i + 1 < data.size() ? a[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? a[v & 63] : '=';
    col += 4;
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
  auto enc = [](int v) { return static_cast<char>(v == 0 ? '`' : v + 32); };
  std::string out = "begin 644 " + name + "\n";
  for (size_t i = 0; i < data.size(); i += 45) {
    size_t n = std::min<size_t>(45, data.size() - i);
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
  for (int s = 24; s >= 0; s -= 8) raw += static_cast<char>(len >> s);
  raw += std::string(4, '\0');  // no resource fork
  raw += std::string(2, '\0');  // header CRC (not checked)
  raw += data;
  raw += std::string(2, '\0');
  // Run-length encoding of the marker byte itself.
  std::string rle;
  for (char c : raw) {
    rle += c;
    if (static_cast<uint8_t>(c) == 0x90) rle += '\0';
  }
  static const char* a = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string out = "(This file must be converted with BinHex 4.0)\r\n:";
  size_t col = 1;
  for (size_t i = 0; i < rle.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(rle[i]) << 16;
    if (i + 1 < rle.size()) v |= static_cast<uint8_t>(rle[i + 1]) << 8;
    if (i + 2 < rle.size()) v |= static_cast<uint8_t>(rle[i + 2]);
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
