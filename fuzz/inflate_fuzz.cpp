// Raw DEFLATE data of any shape through the decoder, with the input cut into
// pieces and the output taken in pieces of sizes chosen by the first bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "streams/inflate.h"

namespace {


struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
  size_t chunk;
};

long feed_read(char* buffer, long size, void* context) {
  Feed* f = static_cast<Feed*>(context);
  size_t n = f->size - f->pos;
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  if (n > f->chunk) n = f->chunk;
  std::memcpy(buffer, f->data + f->pos, n);
  f->pos += n;
  return static_cast<long>(n);
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface(VERB_VERBOSE);
  if (size < 2) return 0;
  Feed feed{data + 2, size - 2, 0, static_cast<size_t>(data[0]) * 64 + 1};
  long piece = static_cast<long>(data[1]) * 257 + 1;
  static char out[65536];
  InflateDecoder* d = inflate_open(feed_read, &feed);
  long total = 0;
  for (;;) {
    long got = inflate_read(d, out, piece);
    if (got <= 0) break;
    total += got;
    // A DEFLATE stream expands at most about 1032 times; more means a runaway decoder.
    if (total > static_cast<long>(size) * 1100 + 65536) __builtin_trap();
  }
  inflate_close(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
