/*
 * Turns text in the configured output code into UTF-8 by trying readings in order. Pure ASCII
 * returns at once unless it holds JIS escapes; otherwise iconv runs if the setting names a code.
 * If there is no code or the conversion fails, valid UTF-8 is kept and other bytes are read as
 * Latin-1.
 */
#include "core/utf8_text.h"

#include <iconv.h>

#include <cstring>
#include <strings.h>

#include "core/settings.h"

namespace {

// The iconv name of the -t code, null for the codes that need no decoding.
const char* iconv_name() {
  const char* c = output_text_code;
  if (std::strstr(c, "EUC") || std::strstr(c, "euc") || std::strstr(c, "ujis") || !std::strcmp(c, "japanese") ||
      !std::strcmp(c, "ja"))
    return "EUC-JP";
  // auto: texts are stored in UTF-8 already.
  if (c[0] == '\0' || strcasecmp(c, "auto") == 0) return nullptr;
  // "SJIS" contains "JIS", so this test must come first.
  if (std::strstr(c, "SJIS") || std::strstr(c, "sjis")) return "CP932";
  if (std::strstr(c, "JIS") || std::strstr(c, "jis")) return "ISO-2022-JP";
  return nullptr;
}

bool is_ascii(const char* s) {
  for (; *s; s++)
    if ((unsigned char)*s >= 0x80) return false;
  return true;
}

bool is_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    // n is the number of continuation bytes the lead byte calls for, or -1 if it can't start a
    // character. A text cut short fails below, because its terminator is no continuation byte.
    int n = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0 || (n == 1 && *p < 0xC2)) return false;
    p++;
    for (int i = 0; i < n; i++, p++)
      if ((*p & 0xC0) != 0x80) return false;
  }
  return true;
}

std::string latin1_to_utf8(const char* s) {
  std::string out;
  for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {
      // The two bytes carry the top 2 and low 6 bits: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string output_text_to_utf8(const char* text) {
  if (text == nullptr) return {};
  const char* code = iconv_name();
  // 7-bit JIS is all ASCII bytes, its kanji behind escape sequences.
  const bool jis_escapes = code != nullptr && std::strcmp(code, "ISO-2022-JP") == 0 && std::strchr(text, 0x1b);
  if (is_ascii(text) && !jis_escapes) return text;
  if (code != nullptr) {
    iconv_t cd = iconv_open("UTF-8", code);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      size_t in_left = std::strlen(text);
      // Leaves room for four output bytes per input byte; the unused end is cut off after success.
      std::string out(in_left * 4 + 4, '\0');
      char* in = const_cast<char*>(text);
      char* o = out.data();
      size_t out_left = out.size();
      size_t r = iconv(cd, &in, &in_left, &o, &out_left);
      iconv_close(cd);
      // A partial result is dropped, and the original text goes on to the fallbacks.
      if (r != static_cast<size_t>(-1) && in_left == 0) {
        out.resize(static_cast<size_t>(o - out.data()));
        return out;
      }
    }
  }
  if (is_utf8(text)) return text;
  return latin1_to_utf8(text);
}
