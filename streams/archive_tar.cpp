// POSIX ustar archives: 512-byte header blocks, data padded to 512 bytes.
#include <cstring>
#include <string>

#include "streams/archive_reader.h"

namespace {

constexpr long kTarBlock = 512;

// Octal digits after any leading non-digits (12 digits at most: no overflow).
long tar_octal(const char* field, int len) {
  int i = 0;
  while (i < len && (field[i] < '0' || field[i] > '7')) i++;
  long v = 0;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; i++) v = v * 8 + (field[i] - '0');
  return v;
}

std::string field_text(const char* field, size_t len) { return std::string(field, strnlen(field, len)); }

}  // namespace

void archive_read_tar(Archive* a, Url* url) {
  char block[kTarBlock];
  bool first = true;
  for (;;) {
    if (url_nread(url, block, kTarBlock) != kTarBlock) return;
    if (first) {
      first = false;
      // A 128-byte prefix (a MacBinary-like wrapper) before the first header.
      if (block[0] == 0 && block[128] != 0 && std::memcmp(block + 385, "ustar", 5) == 0) {
        std::memmove(block, block + 128, kTarBlock - 128);
        if (url_nread(url, block + kTarBlock - 128, 128) != 128) return;
      }
    }
    if (block[0] == 0 || std::memcmp(block + 257, "ustar", 5) != 0) return;
    std::string name = field_text(block, 100);
    std::string prefix = field_text(block + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    long size = tar_octal(block + 124, 12);
    if (size < 0) return;
    long padded = (size + kTarBlock - 1) / kTarBlock * kTarBlock;
    if (size == 0 && !name.empty() && name.back() == '/') continue;  // a directory
    ArchiveEntry* e = archive_add_entry(a, name.c_str(), ARCHIVEC_STORED);
    e->uncompressed_size = size;
    if (a->mode == 1) {
      e->where = 1;
      e->offset = url_tell(url);
      e->compressed_size = size;
      url_skip(url, padded);
    } else {
      // One pass (inside gzip): the data is kept compressed again, in nodes.
      if (size > archive_memory_limit) {
        archive_refuse_entry(a, e, size);
        url_skip(url, padded);
        continue;
      }
      if (!archive_keep_deflated(a, e, url, size)) {
        url_skip(url, padded - size);  // the data was read; a truncated one ends at the next header
        continue;
      }
      if (e->uncompressed_size < size) return;  // truncated
      url_skip(url, padded - size);
    }
  }
}
