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

// Long names and pax records larger than this are skipped, not read.
constexpr long kMaxNameRecord = 65536;

// The value of the "path" record of a pax extended header ("" when none):
// records are "<length> <key>=<value>\n", the length counting the whole record.
std::string pax_path(const std::string& data) {
  std::string path;
  size_t at = 0;
  while (at < data.size()) {
    size_t space = data.find(' ', at);
    if (space == std::string::npos) break;
    size_t length = 0;
    for (size_t i = at; i < space; i++) {
      if (data[i] < '0' || data[i] > '9' || length > data.size()) return path;
      length = length * 10 + static_cast<size_t>(data[i] - '0');
    }
    if (length <= space - at || at + length > data.size()) break;
    const std::string record = data.substr(space + 1, at + length - space - 1);
    const size_t equals = record.find('=');
    if (equals != std::string::npos && record.compare(0, equals, "path") == 0) {
      path = record.substr(equals + 1);
      if (!path.empty() && path.back() == '\n') path.pop_back();
    }
    at += length;
  }
  return path;
}

// Reads a record's data whole (a long name, a pax header); false at the end.
bool read_record(Url* url, long size, long padded, std::string* out) {
  out->clear();
  if (size > kMaxNameRecord) {
    url_skip(url, padded);
    return true;
  }
  out->resize(static_cast<size_t>(size));
  if (size > 0 && url_nread(url, out->data(), size) != size) return false;
  url_skip(url, padded - size);
  return true;
}

}  // namespace

void archive_read_tar(Archive* a, Url* url) {
  char block[kTarBlock];
  bool first = true;
  std::string long_name;  // from the record before the member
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
    const char type = block[156];
    // A GNU long name or a pax header names the member that follows; other
    // records that are not files (links, devices, folders, global headers)
    // are no songs.
    if (type == 'L' || type == 'x') {
      std::string data;
      if (!read_record(url, size, padded, &data)) return;
      if (type == 'L') {
        long_name = field_text(data.data(), data.size());
      } else if (std::string path = pax_path(data); !path.empty()) {
        long_name = path;
      }
      continue;
    }
    if (type != '0' && type != '\0' && type != '7') {
      long_name.clear();
      url_skip(url, padded);
      continue;
    }
    if (!long_name.empty()) name = std::move(long_name);
    long_name.clear();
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
