// LHA archives, header levels 0, 1 and 2 (little-endian fields).
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "streams/archive_reader.h"

namespace {

// Walks an LHA archive header by header and adds an entry for each file it accepts.
// archive_read_lzh reads 21 fixed bytes, whose last one, the level, decides how the name, the
// extended headers and the data size are found. read_extended takes names and directories from the
// chain, and convert_name then adapts the joined path by the header's system byte. A damaged
// header or unknown method ends the walk and keeps the entries already added.
int le16(const unsigned char* p) { return p[0] | p[1] << 8; }
long le32(const unsigned char* p) {
  return static_cast<long>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The position here is added to ARCHIVEC_LZHED_FIRST to make the method number, so the order must
// stay: "-lhd-" is recognised below as number 9.
constexpr const char* kMethods[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                    "-lzs-", "-lz5-", "-lz4-", "-lhd-", "-lh6-", "-lh7-"};
constexpr int kNameMax = 1022;

int lzh_method(const unsigned char* m) {
  for (int i = 0; i < 12; i++)
    if (std::memcmp(m, kMethods[i], 5) == 0) return ARCHIVEC_LZHED_FIRST + i;
  return -1;
}

std::string convert_name(std::string name, int os) {
  if (os == 'H' || os == 'U') return name;
  if (os == 'M') {
    for (char& c : name) {
      if (c == '\\') c = '/';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
  }
  if (os == 'm') {
    for (char& c : name) c = c == ':' ? '/' : c == '/' ? ':' : c;
    return name;
  }
  // For other system bytes, and for headers without one, case is changed only when the name has no
  // lowercase letter: "SONG.MID" becomes "song.mid", but "Song.MID" stays.
  bool has_lower = false;
  for (char& c : name) {
    if (c == '\\') c = '/';
    if (std::islower(static_cast<unsigned char>(c))) has_lower = true;
  }
  if (!has_lower)
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Reads one extended header's body (type and data, `size` - 2 bytes after
// the size field); false when damaged.
bool read_extended(Url* url, int size, std::string& name, std::string& dir) {
  if (size < 3) return false;
  unsigned char buf[4096];
  // The size also counts the type byte and the two-byte size that follows, so a size of 10 leaves
  // 7 bytes of data.
  int body = size - 2;  // type, data, and the next size is read by the caller
  int type = url_getc(url);
  if (type < 0) return false;
  int data_len = body - 1;
  if (type == 1 || type == 2) {
    if (data_len > kNameMax) return false;
    if (url_nread(url, buf, data_len) != data_len && data_len > 0) return false;
    std::string text(reinterpret_cast<char*>(buf), static_cast<size_t>(data_len));
    if (type == 2) {
      for (char& c : text)
        if (static_cast<unsigned char>(c) == 0xFF || c == '\\') c = '/';
      if (!text.empty() && text.back() != '/') text += '/';
      dir = text;
    } else {
      name = text;
    }
    return true;
  }
  url_skip(url, data_len);
  return true;
}

}  // namespace

void archive_read_lzh(Archive* a, Url* url) {
  bool first = true;
  for (;;) {
    int size = url_getc(url);
    if (size < 0) return;
    if (size == 0) {
      // A zero as the very first byte skips a block of 128 bytes, once; a later zero in this place
      // ends the archive.
      if (!first) return;
      first = false;
      url_skip(url, 127);
      continue;
    }
    first = false;
    unsigned char h[300];
    h[0] = static_cast<unsigned char>(size);
    if (url_nread(url, h + 1, 20) != 20) return;
    int level = h[20];
    int method = lzh_method(h + 2);
    if (method < 0 || level > 2) return;
    long csize = le32(h + 7);
    long usize = le32(h + 11);
    std::string name;
    std::string dir;
    int os = 0;
    long ext_total = 0;
    int next = 0;
    if (level == 0 || level == 1) {
      // The basic header: size bytes after the two size and sum bytes.
      int rest = size + 2 - 21;
      if (rest < 1 || url_nread(url, h + 21, rest) != rest) return;
      int name_len = h[21];
      if (name_len + 22 > size + 2) return;
      name.assign(reinterpret_cast<char*>(h + 22), static_cast<size_t>(name_len));
      // This is 20 more than the number of bytes after the name: 20 means none, 22 means two, and
      // from 24 on the third of them is the system byte.
      int tail = size - name_len;
      if (tail != 20 && tail != 22 && tail < 24) return;
      const unsigned char* after = h + 22 + name_len;
      if (tail >= 24) os = after[2];
      // A level-0 "U" header's fixed UNIX extension lies inside what was read.
      if (level == 1) {
        if (tail < 25) return;
        next = le16(h + size);  // the last two bytes of the basic header
      }
    } else {
      int total = le16(h);
      if (total < 26) return;
      if (url_nread(url, h + 21, 5) != 5) return;
      os = h[23];
      next = le16(h + 24);
      ext_total = 26;
      (void)total;
    }
    // The chain of extended headers.
    long ext_sum = 0;
    int guard = 0;
    while (next != 0) {
      if (++guard > 256) return;
      ext_sum += next;
      if (!read_extended(url, next, name, dir)) return;
      unsigned char nb[2];
      if (url_nread(url, nb, 2) != 2) return;
      next = le16(nb);
    }
    if (level == 1) {
      // The level 1 size field also covers the extended headers, so 1000 with 30 bytes of them
      // leaves 970 bytes of data.
      csize -= ext_sum;
      if (csize < 0) return;
    } else if (level == 2) {
      // The header's total length may carry a padding byte.
      long total = le16(h);
      // The 26 fixed bytes plus the chain: with a total of 60 and a chain of 33, 59 are read and
      // one is skipped to reach the data.
      long read_so_far = ext_total + ext_sum;
      if (total > read_so_far) url_skip(url, total - read_so_far);
    }
    // A field with its top bit set becomes negative where long has 32 bits and exceeds 0x7FFFFFFF
    // where it has 64, so both ends are tested.
    if (csize < 0 || csize > 0x7FFFFFFFL || usize < 0 || usize > 0x7FFFFFFFL) return;
    std::string full = convert_name(dir + name, os);
    if (full.size() > kNameMax) return;
    if (method == ARCHIVEC_LZHED_FIRST + 9) {  // "-lhd-": a directory
      url_skip(url, csize);
      continue;
    }
    ArchiveEntry* e = archive_add_entry(a, full.c_str(), method);
    e->uncompressed_size = usize;
    // In mode 1 only the data's offset is noted, and skipping the data leads to the next header.
    // Otherwise the data is kept now, and a short result ends the walk.
    if (a->mode == 1) {
      e->where = 1;
      e->offset = url_tell(url);
      e->compressed_size = csize;
      url_skip(url, csize);
    } else {
      if (!archive_keep_data(a, e, url, csize)) continue;  // too large: skipped, listed
      if (e->compressed_size < csize) return;
    }
  }
}
