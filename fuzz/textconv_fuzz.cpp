// Japanese text conversion of arbitrary bytes: never reads past the text or
// writes past the room given, in every code pair and in place. The first byte
// picks the codes and the room; the rest is the text (up to its first zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text_util.h"
#include "textconv/japanese_text.h"

#include "fuzz/fuzz_support.h"

namespace {

const char* const kInputCodes[] = {nullptr, "SJIS", "EUC", "JIS"};
const char* const kOutputCodes[] = {"EUC", "SJIS", "JIS", "JISK"};

bool is_jis(int out) { return out >= 2; }

// JIS output is 7-bit and, when nothing was cut, ends back in ASCII mode.
void check_jis(const unsigned char* p, size_t len, bool complete) {
  for (size_t i = 0; i < len; i++)
    if (p[i] >= 0x80) std::abort();
  if (!complete) return;
  for (size_t i = len; i >= 3; i--)
    if (p[i - 3] == 0x1b) {
      if (p[i - 2] == '$' || (p[i - 2] == '(' && p[i - 1] != 'B')) std::abort();
      break;
    }
}

// Every high byte of EUC output belongs to a pair in 0xA1..0xFE.
void check_euc(const unsigned char* p, size_t len, bool complete) {
  for (size_t i = 0; i < len; i++) {
    if (p[i] < 0x80) continue;
    if (p[i] < 0xa1 || p[i] > 0xfe) std::abort();
    if (i + 1 == len) {
      if (complete) std::abort();
      break;
    }
    if (p[i + 1] < 0xa1 || p[i + 1] > 0xfe) std::abort();
    i++;
  }
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int in = data[0] & 3;
  int out = (data[0] >> 2) & 3;
  size_t len = strnlen(reinterpret_cast<const char*>(data + 1), size - 1);
  // Exact-size heap copies, so the sanitizer sees any access past them.
  std::vector<char> text(data + 1, data + 1 + len);
  text.push_back('\0');

  // Room from the top bits: tiny, medium, or more than any text can need.
  size_t rooms[] = {(size_t)(data[0] >> 4), len + 1, len * 5 + 4};
  for (size_t room : rooms) {
    if (room == 0) continue;
    std::vector<char> dst(room);
    convert_japanese_text(text.data(), dst.data(), (long)room, kInputCodes[in], kOutputCodes[out]);
    size_t got = strnlen(dst.data(), room);
    bool complete = got < room;
    if (room == len * 5 + 4 && !complete) std::abort();  // the largest room always holds the whole result
    const unsigned char* u = reinterpret_cast<const unsigned char*>(dst.data());
    // An ESC the text carries itself may pass through and look like a shift.
    if (is_jis(out)) check_jis(u, got, complete && std::memchr(text.data(), 0x1b, len) == nullptr);
    if (kOutputCodes[out][0] == 'E') check_euc(u, got, complete);
  }

  // -1 with an output buffer: twice the text plus 7.
  std::vector<char> dst(2 * len + 7);
  convert_japanese_text(text.data(), dst.data(), -1, kInputCodes[in], kOutputCodes[out]);

  // In place, -1 keeps to the text's own buffer; an explicit room to a larger one.
  std::vector<char> same = text;
  convert_japanese_text(same.data(), nullptr, -1, kInputCodes[in], kOutputCodes[out]);
  std::vector<char> wide(len * 3 + 1);
  std::memcpy(wide.data(), text.data(), len + 1);
  convert_japanese_text(wide.data(), nullptr, (long)wide.size(), kInputCodes[in], kOutputCodes[out]);

  // Through the display wrappers, which end the text themselves.
  install_text_converter();
  std::vector<char> shown(len + 2);
  convert_text(text.data(), shown.data(), shown.size(), kInputCodes[in], kOutputCodes[out]);
  if (std::memchr(shown.data(), 0, shown.size()) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
