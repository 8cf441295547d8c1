// Arbitrary bytes opened as a ".gz" name: the gzip header test, then inflate
// or the raw bytes, through a stream that cannot seek (so the cache wrapper
// records and replays the header bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "streams/inflate.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace {


const uint8_t* fuzz_data;
size_t fuzz_size;

struct OnePass : Url {
  size_t pos;
};

long onepass_read(Url* url, void* buffer, long n) {
  auto* u = static_cast<OnePass*>(url);
  size_t take = fuzz_size - u->pos;
  if (take > static_cast<size_t>(n)) take = static_cast<size_t>(n);
  std::memcpy(buffer, fuzz_data + u->pos, take);
  u->pos += take;
  return static_cast<long>(take);
}

Url* member_hook(const char*, int* handled) {
  *handled = 1;
  auto* u = static_cast<OnePass*>(url_alloc(sizeof(OnePass), 600));
  u->read = onepass_read;
  u->close = url_free;
  return u;
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface(VERB_VERBOSE);
  fuzz_data = data;
  fuzz_size = size;

  // Through the input-file layer over a one-pass stream.
  archive_try_open_hook = member_hook;
  InputFile* f = open_input_file("fuzz.tar#member.gz", 1, 2);
  archive_try_open_hook = nullptr;
  if (f == nullptr) __builtin_trap();  // the member always exists
  static char out[8192];
  long total = 0;
  long got;
  while ((got = input_read(out, 1, sizeof out, f)) > 0) {
    total += got;
    if (total > static_cast<long>(size) * 1100 + 65536) __builtin_trap();
  }
  close_input_file(f);

  // And the header test alone over memory, which can seek.
  Url* mem = url_mem_open(const_cast<uint8_t*>(data), static_cast<long>(size), 0);
  if (gzip_header_check(mem) == 4 && url_tell(mem) > static_cast<long>(size)) __builtin_trap();
  url_close(mem);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
