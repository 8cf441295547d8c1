// Arbitrary text through each decoding stream (uudecode, Base64,
// quoted-printable, BinHex), mixing read and getc.
#include <cstddef>
#include <cstdint>

#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "streams/url.h"
#include "streams/url_decode.h"

// Drains one input through one of four text decoders, picked by the low two bits of its first
// byte, mixing block reads with single-byte reads until either yields nothing. The bytes counted
// on the way cap the expansion and must equal the stream's own position at the end, so both kinds
// of read have to advance it alike.
static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface(VERB_VERBOSE);
  if (size < 1) return 0;
  int which = data[0] & 3;
  uudecode_repair_markup = (data[0] >> 2) & 1;
  Url* src = url_mem_open(const_cast<uint8_t*>(data + 1), static_cast<long>(size - 1), 0);
  Url* u = which == 0   ? url_uudecode_open(src, 1)
           : which == 1 ? url_b64decode_open(src, 1)
           : which == 2 ? url_qpdecode_open(src, 1)
                        : url_hqxdecode_open(src, 1, 1);
  static char out[777];
  long total = 0;
  for (int step = 0;; step++) {
    long got;
    if (step % 3 == 2) {
      int c = url_getc(u);
      got = c < 0 ? 0 : 1;
    } else {
      // Sizes stay within 1 to 777, so out is never overrun: step 0 asks for 1 byte, step 1 for
      // 38, step 3 for 112.
      got = url_read(u, out, 1 + (step * 37) % sizeof out);
    }
    if (got <= 0) break;
    total += got;
    // Only BinHex runs (255 a marker) and short uuencoded lines expand.
    if (total > static_cast<long>(size) * 256 + 256) __builtin_trap();
  }
  if (url_tell(u) != total) __builtin_trap();
  url_close(u);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
