// Arbitrary bytes as each kind of archive, from a seekable memory stream and
// from a one-pass stream: listing, then every member opened and read out.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "streams/archive_reader.h"
#include "streams/url.h"

namespace {


struct OnePass : Url {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

long onepass_read(Url* url, void* buffer, long n) {
  auto* u = static_cast<OnePass*>(url);
  size_t take = u->size - u->pos;
  if (take > static_cast<size_t>(n)) take = static_cast<size_t>(n);
  std::memcpy(buffer, u->data + u->pos, take);
  u->pos += take;
  return static_cast<long>(take);
}

Url* onepass_open(const uint8_t* data, size_t size) {
  auto* u = static_cast<OnePass*>(url_alloc(sizeof(OnePass), 600));
  u->data = data;
  u->size = size;
  u->read = onepass_read;
  u->close = url_free;
  return u;
}

void read_members(Archive* a, size_t input_size) {
  static char out[4096];
  for (int i = 0; i < a->count && i < 64; i++) {
    Url* m = archive_open_member(a, i);
    if (m == nullptr) continue;
    long total = 0;
    long got;
    while ((got = url_read(m, out, sizeof out)) > 0) {
      total += got;
      if (total > static_cast<long>(input_size) * 1100 + 65536) {
        // DEFLATE's best ratio is about 1032:1. LHA blocks of one-symbol
        // codes cost no bits per code, so only the header's size bounds
        // them: stop reading rather than decode the whole of it.
        ArchiveEntry* e = archive_entry(a, i);
        while (e != nullptr && e->where == 3) e = archive_entry(e->nested, e->nested_index);
        if (e == nullptr || e->method <= ARCHIVEC_LZHED_FIRST || e->method > ARCHIVEC_LZHED_LAST) __builtin_trap();
        break;
      }
    }
    url_close(m);
  }
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface(VERB_VERBOSE);
  if (size < 1) return 0;
  int kind = data[0] % 5;
  if (kind == ARCHIVE_DIR) kind = ARCHIVE_MIME;
  data++;
  size--;
  for (int pass = 0; pass < 2; pass++) {
    Url* url = pass == 0 ? url_mem_open(const_cast<uint8_t*>(data), static_cast<long>(size), 0)
                         : onepass_open(data, size);
    Archive* a = archive_open(url, kind);
    if (a == nullptr) continue;
    read_members(a, size);
    archive_close(a);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
