/*
 * Makes control characters in a text visible according to what the terminal would interpret. One
 * scanner splits the text into pieces and labels each; terminal_safe_text writes them out, while
 * terminal_text_is_safe only checks the labels. Sharing the scanner keeps the two in agreement.
 */
#include "ctl/terminal_text.h"

#include <cstdio>

namespace {

bool plain_c0(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

// Adding 0x40 turns ESC, 0x1B, into '['; DEL is outside that range and needs its own sign.
void caret(std::string& out, unsigned char c) {
  out += '^';
  out += c == 0x7F ? '?' : static_cast<char>(c + 0x40);
}

void hex(std::string& out, const char* prefix, unsigned v) {
  char part[12];
  std::snprintf(part, sizeof part, "%s%02X", prefix, v);
  out += part;
}

// Length of the well-formed UTF-8 sequence at p (1-4), 0 when malformed.
int utf8_length(const unsigned char* p) {
  unsigned char c = p[0];
  int n;
  unsigned cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < n; i++) {
    // The terminator fails this test too, so a sequence cut short isn't read past its end.
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above 0x10FFFF: E0 80 80 would decode to 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// The sink gets a piece, its length and a kind: 0 passes unchanged, 'c' is caret form, 'x' a byte
// in hex and 'u' a C1 code point.
template <typename Sink>
void scan(const char* text, TerminalText mode, Sink&& sink) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned char c = *p;
    if (plain_c0(c)) {
      sink(p, 1, 'c');
      p++;
    } else if (c < 0x80 || mode == TerminalText::kControls) {
      sink(p, 1, 0);
      p++;
    } else if (mode == TerminalText::kEightBit) {
      sink(p, 1, c <= 0x9F ? 'x' : 0);
      p++;
    } else {
      int n = utf8_length(p);
      if (n == 0) {
        // Only one byte is consumed, so a valid character right after it is still recognized.
        sink(p, 1, 'x');
        p++;
      } else {
        bool c1 = n == 2 && p[0] == 0xC2 && p[1] <= 0x9F;
        sink(p, n, c1 ? 'u' : 0);
        p += n;
      }
    }
  }
}

}  // namespace

std::string terminal_safe_text(const char* text, TerminalText mode) {
  std::string out;
  if (text == nullptr) return out;
  scan(text, mode, [&](const unsigned char* p, int n, char kind) {
    switch (kind) {
      case 'c': caret(out, *p); break;
      case 'x': hex(out, "\\x", *p); break;
      // After the lead byte 0xC2 the second byte equals the code point: C2 9B is U+009B.
      case 'u': hex(out, "\\u00", p[1]); break;
      default: out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n)); break;
    }
  });
  return out;
}

bool terminal_text_is_safe(const char* text, TerminalText mode) {
  bool safe = true;
  if (text != nullptr) scan(text, mode, [&](const unsigned char*, int, char kind) { safe &= kind == 0; });
  return safe;
}
