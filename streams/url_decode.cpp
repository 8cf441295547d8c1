// The four text decoders share one frame: a block buffer refilled by the
// kind's decode step, a count of bytes delivered, and an end flag.
#include "streams/url_decode.h"

#include <cstring>

ZT_PER_ENGINE int uudecode_repair_markup = 0;

namespace {

constexpr int kBlockMax = 512;

struct UrlDecode : Url {
  Url* source;
  unsigned char block[kBlockMax];
  int fill;
  int pos;
  long delivered_before;  // bytes delivered before the current block
  int eof;                // no more data
  int source_done;
  int close_source;
  int (*decode_block)(UrlDecode* u);  // fills block; 0 bytes means the end
  // BinHex state.
  int hqx_header_done;
  long hqx_left;  // data-fork bytes still to deliver
  int hqx_acc;
  int hqx_bits;
  int hqx_last;  // previous byte for run-length repeats, -1 before any
  int hqx_repeat;
};

UrlDecode* as_decode(Url* url) { return static_cast<UrlDecode*>(url); }

bool refill(UrlDecode* u) {
  if (u->eof) return false;
  u->delivered_before += u->fill;
  u->fill = 0;
  u->pos = 0;
  int n = u->decode_block(u);
  if (n <= 0) {
    u->eof = 1;
    return false;
  }
  u->fill = n;
  return true;
}

long decode_read(Url* url, void* buffer, long n) {
  UrlDecode* u = as_decode(url);
  char* out = static_cast<char*>(buffer);
  long done = 0;
  while (done < n) {
    if (u->pos >= u->fill && !refill(u)) break;
    long take = u->fill - u->pos;
    if (take > n - done) take = n - done;
    std::memcpy(out + done, u->block + u->pos, static_cast<size_t>(take));
    u->pos += static_cast<int>(take);
    done += take;
  }
  return done;
}

int decode_getc(Url* url) {
  UrlDecode* u = as_decode(url);
  if (u->pos >= u->fill && !refill(u)) return -1;
  return u->block[u->pos++];
}

long decode_tell(Url* url) {
  UrlDecode* u = as_decode(url);
  return u->delivered_before + u->pos;
}

void decode_close(Url* url) {
  UrlDecode* u = as_decode(url);
  if (u->close_source) url_close(u->source);
  url_free(url);
}

Url* open_decoder(Url* source, int close_source, int kind, int (*step)(UrlDecode*)) {
  if (source == nullptr) return nullptr;
  UrlDecode* u = static_cast<UrlDecode*>(url_alloc(sizeof(UrlDecode), kind));
  u->source = source;
  u->close_source = close_source;
  u->decode_block = step;
  u->read = decode_read;
  u->getc = decode_getc;
  u->tell = decode_tell;
  u->close = decode_close;
  return u;
}

// ---- uudecode: one line per block.

int uu_value(int c) { return (c - 32) & 63; }

int uu_step(UrlDecode* u) {
  char line[512];
  if (url_gets(u->source, line, sizeof line) == nullptr) return 0;
  int len = static_cast<int>(std::strlen(line));
  if (len == 0) return 0;
  int n = uu_value(static_cast<unsigned char>(line[0]));
  if (n == 0) return 0;
  if (uudecode_repair_markup) {
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t' || line[len - 1] == '\r' || line[len - 1] == '\n'))
      len--;
    line[len] = '\0';
    if (3 * len != 4 * n + 3) {
      // Rewrite in place: the result is never longer than the line.
      int w = 0;
      int r = 0;
      while (r < len) {
        if (line[r] == '&' && r < len - 3) {
          if (std::strncmp(line + r + 1, "lt;", 3) == 0) {
            line[w++] = '<';
            r += 4;
            continue;
          }
          if (std::strncmp(line + r + 1, "gt;", 3) == 0) {
            line[w++] = '>';
            r += 4;
            continue;
          }
          if (r < len - 4 && std::strncmp(line + r + 1, "amp;", 4) == 0) {
            line[w++] = '&';
            r += 5;
            continue;
          }
        }
        line[w++] = line[r++];
      }
      len = w;
      line[len] = '\0';
    }
  }
  // Missing characters of a short line count as spaces (value 0).
  int produced = 0;
  int i = 1;
  while (produced < n) {
    int c[4];
    for (int k = 0; k < 4; k++) {
      c[k] = i < len ? uu_value(static_cast<unsigned char>(line[i])) : 0;
      i++;
    }
    unsigned char b[3] = {static_cast<unsigned char>(c[0] << 2 | c[1] >> 4),
                          static_cast<unsigned char>((c[1] & 15) << 4 | c[2] >> 2),
                          static_cast<unsigned char>((c[2] & 3) << 6 | c[3])};
    for (int k = 0; k < 3 && produced < n; k++) u->block[produced++] = b[k];
  }
  return produced;
}

// ---- Base64: up to 255 bytes a block.

int b64_value(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

int b64_step(UrlDecode* u) {
  if (u->source_done) return 0;
  int produced = 0;
  while (produced + 3 <= 255) {
    int sym[4];
    int have = 0;
    while (have < 4) {
      int c = url_getc(u->source);
      if (c == '\r' || c == '\n') continue;
      if (c < 0 || c == '=') {
        u->source_done = 1;
        break;
      }
      sym[have++] = b64_value(c);
    }
    if (have >= 2) u->block[produced++] = static_cast<unsigned char>(sym[0] << 2 | sym[1] >> 4);
    if (have >= 3) u->block[produced++] = static_cast<unsigned char>((sym[1] & 15) << 4 | sym[2] >> 2);
    if (have == 4) u->block[produced++] = static_cast<unsigned char>((sym[2] & 3) << 6 | sym[3]);
    if (u->source_done) break;
  }
  return produced;
}

// ---- quoted-printable: up to 512 bytes a block.

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int qp_step(UrlDecode* u) {
  if (u->source_done) return 0;
  int produced = 0;
  while (produced < kBlockMax) {
    int c = url_getc(u->source);
    if (c < 0) break;
    if (c != '=') {
      u->block[produced++] = static_cast<unsigned char>(c);
      continue;
    }
    int d = url_getc(u->source);
    for (;;) {
      if (d < 0) break;
      if (d == '\n') break;  // soft line break
      if (d == '\r') {
        int e = url_getc(u->source);
        if (e < 0 || e == '\n') break;
        if (e == '=') {  // a new escape
          d = url_getc(u->source);
          continue;
        }
        u->block[produced++] = static_cast<unsigned char>(e);
        break;
      }
      int e = url_getc(u->source);
      if (e < 0) break;
      u->block[produced++] = static_cast<unsigned char>(hex_value(d) << 4 | hex_value(e));
      break;
    }
    if (d < 0) break;
  }
  if (produced < kBlockMax) u->source_done = 1;
  return produced;
}

// ---- BinHex 4.0: the header is skipped and exactly the data fork is
// delivered, 255 bytes a block; CRCs are not checked.

const char kHqxAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

int hqx_value(int c) {
  const char* p = c > 0 ? std::strchr(kHqxAlphabet, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - kHqxAlphabet) : 0;
}

// The next 8-bit byte of the 6-bit text, -1 at ":" or the end.
int hqx_raw_byte(UrlDecode* u) {
  while (u->hqx_bits < 8) {
    if (u->source_done) return -1;
    int c = url_getc(u->source);
    if (c == '\r' || c == '\n') continue;
    if (c < 0 || c == ':') {
      u->source_done = 1;
      return -1;
    }
    u->hqx_acc = (u->hqx_acc << 6 | hqx_value(c)) & 0xFFFF;
    u->hqx_bits += 6;
  }
  u->hqx_bits -= 8;
  return (u->hqx_acc >> u->hqx_bits) & 0xFF;
}

// Run-length expansion: 0x90 n repeats the previous byte to n in all; 0x90 0 is 0x90.
int hqx_byte(UrlDecode* u) {
  if (u->hqx_repeat > 0) {
    u->hqx_repeat--;
    return u->hqx_last;
  }
  for (;;) {
    int b = hqx_raw_byte(u);
    if (b != 0x90) return u->hqx_last = b;
    int n = hqx_raw_byte(u);
    if (n < 0) return -1;
    if (n == 0) return u->hqx_last = 0x90;
    if (u->hqx_last < 0 || n == 1) continue;  // nothing to repeat
    u->hqx_repeat = n - 2;
    return u->hqx_last;
  }
}

int hqx_step(UrlDecode* u) {
  if (!u->hqx_header_done) {
    u->hqx_header_done = 1;
    u->hqx_last = -1;
    int n = hqx_byte(u);
    if (n < 0) return 0;
    unsigned char header[255 + 22];
    for (int i = 0; i < n + 21; i++) {
      int b = hqx_byte(u);
      if (b < 0) return 0;
      header[i] = static_cast<unsigned char>(b);
    }
    const unsigned char* p = header + n + 1 + 4 + 4 + 2;
    u->hqx_left = static_cast<long>(static_cast<unsigned long>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
  }
  int produced = 0;
  while (produced < 255 && u->hqx_left > 0) {
    int b = hqx_byte(u);
    if (b < 0) {
      u->hqx_left = 0;
      break;
    }
    u->block[produced++] = static_cast<unsigned char>(b);
    u->hqx_left--;
  }
  return produced;
}

}  // namespace

Url* url_uudecode_open(Url* source, int close_source) {
  return open_decoder(source, close_source, URL_UUDECODE, uu_step);
}
Url* url_b64decode_open(Url* source, int close_source) {
  return open_decoder(source, close_source, URL_BASE64, b64_step);
}
Url* url_qpdecode_open(Url* source, int close_source) {
  return open_decoder(source, close_source, URL_QP, qp_step);
}
// Only the data fork is ever wanted; the flag is kept for the interface.
Url* url_hqxdecode_open(Url* source, int /*data_fork_only*/, int close_source) {
  return open_decoder(source, close_source, URL_HQX, hqx_step);
}
