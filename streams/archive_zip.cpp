// ZIP archives read through their local headers (PKWARE APPNOTE 4.3.7).
#include <cstdint>
#include <cstring>
#include <string>

#include "streams/archive_reader.h"

namespace {

// Walks an archive from one local header to the next, starting where the stream stands, and adds
// an entry for each member it accepts. In mode 1 the entry only records where the data lies and
// the data is skipped; otherwise the data is kept while the stream passes it. The first signature
// that is not a local header ends the walk quietly, as does a short read, and entries added so far
// stay.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
int le16(const unsigned char* p) { return p[0] | p[1] << 8; }

constexpr uint32_t kSpanMarker = 0x08074B50;
constexpr uint32_t kLocalHeader = 0x04034B50;

int zip_method(int method, int flags) {
  switch (method) {
    case 0:
      return ARCHIVEC_STORED;
    case 1:
      return ARCHIVEC_SHRUNK;
    case 2:
    case 3:
    case 4:
    case 5:
      // Needs the REDUCED constants to be consecutive: method 4 gives ARCHIVEC_REDUCED1 + 2.
      return ARCHIVEC_REDUCED1 + method - 2;
    case 6:
      if (flags & 4) return (flags & 2) ? ARCHIVEC_IMPLODED_LIT8 : ARCHIVEC_IMPLODED_LIT4;
      return (flags & 2) ? ARCHIVEC_IMPLODED_NOLIT8 : ARCHIVEC_IMPLODED_NOLIT4;
    case 7:
      return ARCHIVEC_TOKENIZED;
    case 8:
      return ARCHIVEC_DEFLATED;
    default:
      return -2;
  }
}

}  // namespace

void archive_read_zip(Archive* a, Url* url) {
  bool first = true;
  for (;;) {
    long start = url_tell(url);
    unsigned char sig[24];
    if (url_nread(url, sig, 4) != 4) return;
    long span = 0;
    if (le32(sig) == kSpanMarker) {
      if (url_nread(url, sig + 4, 20) != 20) return;
      // The 24 bytes read end with the next signature; span accounts for the 20 before it.
      std::memmove(sig, sig + 20, 4);
      span = 20;
    } else if (first && sig[0] == 0) {  // a 128-byte MacBinary header in front
      first = false;
      // With the 4 bytes already read this makes 128.
      url_skip(url, 124);
      continue;
    }
    first = false;
    if (le32(sig) != kLocalHeader) return;
    unsigned char h[26];
    if (url_nread(url, h, 26) != 26) return;
    int flags = le16(h + 2);
    int method = zip_method(le16(h + 4), flags);
    long csize = static_cast<long>(le32(h + 14));
    long usize = static_cast<long>(le32(h + 18));
    int name_len = le16(h + 22);
    int extra_len = le16(h + 24);
    // 510 leaves room in name for the terminator.
    if (name_len > 510 || method == -2) return;
    char name[512];
    if (url_nread(url, name, name_len) != name_len && name_len > 0) return;
    name[name_len] = '\0';
    url_skip(url, extra_len);
    if (csize > 0x7FFFFFFFL) return;
    bool dir = name_len > 0 && (name[name_len - 1] == '/' || name[name_len - 1] == '\\');
    if (dir && csize == 0) continue;
    // Encrypted data would decode to noise: listed, never opened.
    if (flags & 1) method = ARCHIVEC_ENCRYPTED;
    ArchiveEntry* e = archive_add_entry(a, name, method);
    e->uncompressed_size = usize > 0x7FFFFFFFL ? -1 : usize;
    if (a->mode == 1) {
      e->where = 1;
      // 30 is the signature plus the 26 bytes of h. With start 100, a 5-byte name, no extra field
      // and no span, the data begins at 135.
      e->offset = start + 30 + name_len + extra_len + span;
      e->compressed_size = csize;
      url_skip(url, csize);
    } else {
      if (!archive_keep_data(a, e, url, csize)) continue;  // too large: skipped, listed
      if (e->compressed_size < csize) return;
    }
  }
}
