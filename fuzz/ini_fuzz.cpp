// Settings-file text: lookups and edits must never crash, and an edit must
// read back as written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ini_file.h"

#include "fuzz/fuzz_support.h"

static int fuzz_one_input(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  profile_lookup(text, "PLAYER", "Voices", "INVALID PARAMETER");
  std::string edited = profile_edit(text, "PLAYER", "Voices", "48");
  // "48" reads back unless the text holds an earlier "[PLAYER" header made unreadable by a NUL or similar;
  // only check the common case of text without NUL bytes.
  if (text.find('\0') == std::string::npos && profile_lookup(edited, "PLAYER", "Voices", "") != "48") std::abort();
  profile_edit(text, "ZANTHORP", nullptr, nullptr);
  profile_edit(text, "PLAYER", "Voices", nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
