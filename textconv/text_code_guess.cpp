/*
 * Guesses the encoding of a zero-terminated text and rewrites it as UTF-8 in a bounded buffer. The
 * guess tries 7-bit text, UTF-8, Shift-JIS and EUC-JP in that order and leaves Windows-1252 for
 * the rest. A code named by the caller replaces the guess; Japanese codes then go through iconv,
 * and a refusal there falls back to Windows-1252.
 */
#include "textconv/text_code_guess.h"

#include <iconv.h>

#include <cstring>
#include <string>

namespace {

using Bytes = const unsigned char*;

bool valid_utf8(Bytes p) {
  while (*p) {
    const int c = *p;
    int n;
    unsigned lowest;
    if (c < 0x80) {
      p++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      lowest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      lowest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      lowest = 0x10000;
    } else {
      return false;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    unsigned value = static_cast<unsigned>(c) & (0x3Fu >> n);
    for (int i = 1; i <= n; i++) {
      // The terminating zero is no continuation byte, so a sequence cut short by the end fails
      // here before anything past it is read.
      if ((p[i] & 0xC0) != 0x80) return false;
      value = value << 6 | (p[i] & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end: C0 AF decodes to 0x2F,
    // below the 0x80 that two bytes must reach.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

bool sjis_lead(int c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool sjis_trail(int c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }
bool half_width_kana(int c) { return c >= 0xA1 && c <= 0xDF; }

// Whether every byte decodes as Shift-JIS and the text reads as Japanese.
bool japanese_shift_jis(Bytes p) {
  bool japanese = false;
  // One pair proves little: in Windows-1252, é followed by t (E9 74) is also a valid pair. Hence
  // two in a row, or one kana pair, before the text counts as Japanese.
  int double_run = 0, kana_run = 0;
  while (*p) {
    const int c = *p;
    if (c < 0x80) {
      double_run = kana_run = 0;
      p++;
    } else if (half_width_kana(c)) {
      double_run = 0;
      if (++kana_run >= 2) japanese = true;
      p++;
    } else if (sjis_lead(c) && sjis_trail(p[1])) {
      kana_run = 0;
      const int pair = c << 8 | p[1];
      if (++double_run >= 2) japanese = true;
      // Hiragana, katakana and the long-vowel mark.
      if ((pair >= 0x829F && pair <= 0x82F1) || (pair >= 0x8340 && pair <= 0x8396) || pair == 0x815B) japanese = true;
      p += 2;
    } else {
      return false;
    }
  }
  return japanese;
}

// Half-width kana after 8E are accepted but do not count as evidence; a high byte outside the
// known pairs rejects the text.
bool japanese_euc(Bytes p) {
  bool japanese = false;
  int run = 0;
  while (*p) {
    const int c = *p;
    if (c < 0x80) {
      run = 0;
      p++;
    } else if (c == 0x8E && half_width_kana(p[1])) {
      run = 0;
      p += 2;
    } else if (c >= 0xA1 && c <= 0xFE && p[1] >= 0xA1 && p[1] <= 0xFE) {
      if (++run >= 2 || c == 0xA4 || c == 0xA5) japanese = true;  // rows 4 and 5: kana
      p += 2;
    } else {
      return false;
    }
  }
  return japanese;
}

bool has_jis_escape(const char* s) {
  return std::strstr(s, "\x1b$B") != nullptr || std::strstr(s, "\x1b$@") != nullptr;
}

bool contains(const char* text, const char* word) { return text != nullptr && std::strstr(text, word) != nullptr; }

// U+0080..U+009F as Windows shows them (0 where Windows-1252 has no character:
// those stay the C1 control).
constexpr unsigned short kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Three bytes are enough, since callers pass single bytes or 16-bit table entries: 0x20AC becomes
// E2 82 AC.
void put_code_point(std::string& out, unsigned v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | v >> 6);
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | v >> 12);
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

std::string from_windows_1252(Bytes p) {
  std::string out;
  for (; *p; p++) {
    const unsigned c = *p;
    if (c >= 0x80 && c <= 0x9F && kWindows1252High[c - 0x80] != 0)
      put_code_point(out, kWindows1252High[c - 0x80]);
    else
      put_code_point(out, c);
  }
  return out;
}

// Through the C library's converter; false when it refuses the text.
bool through_iconv(const char* src, const char* code, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", code);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  size_t in_left = std::strlen(src);
  std::string buf(in_left * 4 + 8, '\0');
  char* in = const_cast<char*>(src);
  char* o = buf.data();
  size_t out_left = buf.size();
  size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  // Flushes what the converter still holds; skipped after a failure, whose -1 must survive to the
  // check below.
  if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &o, &out_left);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || in_left != 0) return false;
  buf.resize(static_cast<size_t>(o - buf.data()));
  *out = buf;
  return true;
}

// Copies what fits in n bytes with its zero byte, cutting only between
// characters.
void put_bounded(const std::string& s, char* dst, size_t n) {
  if (n == 0) return;
  // If the first byte left out continues a character, the cut moves back to that character's
  // start: C3 A9 with n = 2 gives an empty string.
  size_t len = s.size() < n - 1 ? s.size() : n - 1;
  while (len > 0 && len < s.size() && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) len--;
  std::memcpy(dst, s.data(), len);
  dst[len] = '\0';
}

}  // namespace

GuessedTextCode guess_text_code(const char* text) {
  const auto* p = reinterpret_cast<Bytes>(text);
  bool ascii = true;
  for (Bytes q = p; *q; q++)
    if (*q >= 0x80) ascii = false;
  if (ascii) return has_jis_escape(text) ? GuessedTextCode::jis : GuessedTextCode::ascii;
  // UTF-8 has to be tried before Shift-JIS: E3 81 82 E3 81 82, two hiragana in UTF-8, also splits
  // into three Shift-JIS pairs and would pass as Japanese.
  if (valid_utf8(p)) return GuessedTextCode::utf8;
  if (japanese_shift_jis(p)) return GuessedTextCode::shift_jis;
  if (japanese_euc(p)) return GuessedTextCode::euc_jp;
  return GuessedTextCode::windows_1252;
}

void text_to_utf8(const char* src, char* dst, size_t n, const char* input_code) {
  if (src == nullptr || dst == nullptr || n == 0) return;
  GuessedTextCode code;
  // SJIS must be tested before JIS, which is a substring of it.
  if (contains(input_code, "SJIS") || contains(input_code, "sjis"))
    code = GuessedTextCode::shift_jis;
  else if (contains(input_code, "EUC") || contains(input_code, "euc") || contains(input_code, "ujis"))
    code = GuessedTextCode::euc_jp;
  else if (contains(input_code, "JIS") || contains(input_code, "jis"))
    code = GuessedTextCode::jis;
  else if (contains(input_code, "1252") || contains(input_code, "latin") || contains(input_code, "LATIN"))
    code = GuessedTextCode::windows_1252;
  else
    code = guess_text_code(src);
  std::string out;
  bool done = false;
  switch (code) {
    case GuessedTextCode::ascii:
    case GuessedTextCode::utf8:
      out = src;
      done = true;
      break;
    case GuessedTextCode::shift_jis: done = through_iconv(src, "CP932", &out); break;
    case GuessedTextCode::euc_jp: done = through_iconv(src, "EUC-JP", &out); break;
    case GuessedTextCode::jis: done = through_iconv(src, "ISO-2022-JP", &out); break;
    case GuessedTextCode::windows_1252: break;
  }
  // Also reached when iconv refuses a code the caller named; this conversion has no failure case,
  // so there is a result to copy.
  if (!done) out = from_windows_1252(reinterpret_cast<Bytes>(src));
  put_bounded(out, dst, n);
}
