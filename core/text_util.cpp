/*
 * Supplies the random numbers, file suffix tests and text conversion used around song loading and
 * display. convert_text takes a buffer size and handles the simple cases itself; the rest goes to
 * convert_to_output_code, which takes the size less one and calls the installed converter. With no
 * explicit output code, the choice comes from output_text_code and is cached until
 * reset_output_text_code_cache.
 */
#include "core/text_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/settings.h"

ZT_PER_ENGINE TextCodeConverter japanese_text_converter = nullptr;

// The generator is the engine's own (not the C library's, which every thread
// shares): several synthesizers in one process each keep their sequence.
ZT_PER_ENGINE static uint32_t random_state = 1;

// Unsigned arithmetic wraps modulo 2^32, and the result is bits 16 to 30 of the new state. From
// state 1 the first value is 16838.
static int next_random() {
  random_state = random_state * 1103515245u + 12345u;
  return static_cast<int>((random_state >> 16) & 0x7fff);
}

int random_int(int n) {
  // The draw is at most 32767, so the result stays below n: a draw of 16838 with n = 10 gives 5.
  // Even n = 0 advances the sequence.
  if (n >= 0) return (int)((double)next_random() * n / 32768.0);
  if (n == -1)
    random_state = static_cast<uint32_t>(std::time(nullptr));
  else
    random_state = static_cast<uint32_t>(-(long)n);
  return n;
}

void seed_song_random() { random_int(-20261); }

static bool ends_with_nocase(const char* name, size_t nlen, const char* ext, size_t elen) {
  return nlen >= elen && strncasecmp(name + nlen - elen, ext, elen) == 0;
}

int has_extension(const char* name, const char* ext, int allow_gz) {
  size_t nlen = std::strlen(name), elen = std::strlen(ext);
  if (nlen > elen && ends_with_nocase(name, nlen, ext, elen)) return 1;
  // For "a.mid.gz" and ".mid", the suffix is tested again on the first 5 characters.
  if (allow_gz && nlen > elen + 3 && ends_with_nocase(name, nlen, ".gz", 3) &&
      ends_with_nocase(name, nlen - 3, ext, elen))
    return 1;
  return 0;
}

// n leaves out the terminator, so dst needs n + 1 bytes. memmove allows src and dst to overlap.
static void copy_text(const char* src, char* dst, size_t n) {
  size_t len = std::strlen(src);
  if (len > n) len = n;
  std::memmove(dst, src, len);
  dst[len] = '\0';
}

void ascii_filter(char* src, char* dst, size_t n) {
  if (dst == nullptr) dst = src;
  size_t i = 0;
  // Works byte by byte, so a two-byte character becomes two dots; tabs and newlines become dots
  // too.
  for (; i < n && src[i] != '\0'; i++) {
    unsigned char c = (unsigned char)src[i];
    dst[i] = (c >= 0x20 && c <= 0x7e) ? (char)c : '.';
  }
  dst[i] = '\0';
}

void convert_text(const char* src, char* dst, size_t size, const char* input_code, const char* output_code) {
  if (dst == nullptr || size == 0) return;
  bool plain = true;
  // ESC is below 0x20, so 7-bit JIS text with escape sequences doesn't count as plain and still
  // reaches the converter.
  for (const unsigned char* p = (const unsigned char*)src; *p; p++)
    if (*p < 0x20 || *p > 0x7e) {
      plain = false;
      break;
    }
  if (plain || (output_code && strcasecmp(output_code, "nocnv") == 0)) {
    copy_text(src, dst, size - 1);
  } else if (output_code && strcasecmp(output_code, "ascii") == 0) {
    ascii_filter(const_cast<char*>(src), dst, size - 1);
  } else {
    convert_to_output_code(src, dst, size - 1, input_code, output_code);
  }
}

namespace {

enum class OutCode { unset, ascii, nocnv, euc, sjis, jisk, jis, utf8 };
ZT_PER_ENGINE OutCode cached_code = OutCode::unset;

const char* code_name(OutCode c) {
  switch (c) {
    case OutCode::euc: return "EUC";
    case OutCode::sjis: return "SJIS";
    case OutCode::jisk: return "JISk";
    case OutCode::jis: return "JIS";
    case OutCode::utf8: return "UTF-8";
    default: return "NOCNV";
  }
}

OutCode map_output_code(const char* opt) {
  auto has = [&](const char* s) { return std::strstr(opt, s) != nullptr; };
  // auto: each text is read in the code it was written in and shown as UTF-8.
  if (opt == nullptr || opt[0] == '\0' || strcasecmp(opt, "auto") == 0) return OutCode::utf8;
  if (has("ASCII") || has("ascii")) return OutCode::ascii;
  if (has("NOCNV") || has("nocnv")) return OutCode::nocnv;
  if (has("EUC") || has("euc") || has("ujis")) return OutCode::euc;
  if (std::strcmp(opt, "japanese") == 0) return OutCode::euc;
  // "SJIS" and "JISk" both contain "JIS", so they must be tested before the bare name.
  if (has("SJIS") || has("sjis")) return OutCode::sjis;
  if (has("JISk") || has("jisk")) return OutCode::jisk;
  if (has("JIS") || has("jis")) return OutCode::jis;
  if (std::strcmp(opt, "ja") == 0) return OutCode::euc;
  return OutCode::nocnv;
}

}  // namespace

void reset_output_text_code_cache() { cached_code = OutCode::unset; }

void convert_to_output_code(const char* src, char* dst, size_t n, const char* input_code, const char* output_code) {
  // An explicit code bypasses the cache and goes straight to the converter; only convert_text
  // treats "ascii" and "nocnv" specially.
  if (output_code == nullptr) {
    if (cached_code == OutCode::unset) cached_code = map_output_code(output_text_code);
    if (cached_code == OutCode::nocnv) {
      copy_text(src, dst, n);
      return;
    }
    if (cached_code == OutCode::ascii) {
      ascii_filter(const_cast<char*>(src), dst, n);
      return;
    }
    output_code = code_name(cached_code);
  }
  if (japanese_text_converter != nullptr) {
    japanese_text_converter(src, dst, n, input_code, output_code);
  } else {
    copy_text(src, dst, n);
  }
  // Ends the text whatever the converter wrote, so dst must hold n + 1 bytes.
  dst[n] = '\0';
}
