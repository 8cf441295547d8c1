// The gzip member header (RFC 1952), read and skipped so that the stream
// stands at the DEFLATE data. The trailer (CRC and size) is never read.
#include "streams/inflate.h"
#include "streams/url.h"

namespace {

constexpr int kMacBinaryPrefix = 128;  // some files carry a MacBinary header in front

constexpr int kFlagHeaderCrc = 0x02;
constexpr int kFlagExtra = 0x04;
constexpr int kFlagName = 0x08;
constexpr int kFlagComment = 0x10;
constexpr int kFlagRefused = 0x20;

// Skips n bytes; false when the stream ends first.
bool skip_bytes(Url* url, long n) {
  for (long i = 0; i < n; i++)
    if (url_getc(url) < 0) return false;
  return true;
}

// Skips a NUL-terminated text; false when the stream ends inside it.
bool skip_text(Url* url) {
  for (;;) {
    int c = url_getc(url);
    if (c < 0) return false;
    if (c == 0) return true;
  }
}

}  // namespace

int gzip_header_check(Url* url) {
  if (url == nullptr) return -1;
  int c = url_getc(url);
  if (c == 0) {
    if (!skip_bytes(url, kMacBinaryPrefix - 1)) return -1;
    c = url_getc(url);
  }
  if (c != 0x1f || url_getc(url) != 0x8b || url_getc(url) != 8) return -1;
  int flags = url_getc(url);
  if (flags < 0 || (flags & kFlagRefused)) return -1;
  if (!skip_bytes(url, 6)) return -1;  // time, extra flags, system
  // Optional fields in the order RFC 1952 writes them: extra, name, comment,
  // then the header CRC.
  if (flags & kFlagExtra) {
    int lo = url_getc(url);
    int hi = url_getc(url);
    if (lo < 0 || hi < 0 || !skip_bytes(url, lo | hi << 8)) return -1;
  }
  if ((flags & kFlagName) && !skip_text(url)) return -1;
  if ((flags & kFlagComment) && !skip_text(url)) return -1;
  if ((flags & kFlagHeaderCrc) && !skip_bytes(url, 2)) return -1;
  return 4;
}
