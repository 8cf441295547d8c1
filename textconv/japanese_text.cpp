#include "textconv/japanese_text.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/text_util.h"
#include "textconv/text_code_guess.h"

namespace {

enum class OutputCode { euc, sjis, jis, jisk };
enum class InputCode { euc_jis, sjis, detect };
enum class ShiftState { ascii, kanji, katakana };

constexpr unsigned char kEsc = 0x1b;
constexpr int kVoicedMark = 0xde;
constexpr int kSemiVoicedMark = 0xdf;
// A converted byte never takes more than this many output bytes
// (a lone half-width katakana in JIS output: ESC $ B row cell).
constexpr size_t kMaxGrowth = 5;
constexpr size_t kScratchSize = 512;

bool contains(const char* text, const char* word) { return text != nullptr && std::strstr(text, word) != nullptr; }

OutputCode output_code_of(const char* code) {
  if (contains(code, "EUC") || contains(code, "euc") || contains(code, "ujis")) return OutputCode::euc;
  if (contains(code, "SJIS") || contains(code, "sjis")) return OutputCode::sjis;
  // "JISk" is the spelling the -t option uses for the same code.
  if (contains(code, "JISK") || contains(code, "JISk") || contains(code, "jisk")) return OutputCode::jisk;
  if (contains(code, "JIS") || contains(code, "jis")) return OutputCode::jis;
  return OutputCode::euc;
}

InputCode input_code_of(const char* code) {
  if (contains(code, "EUC") || contains(code, "euc") || contains(code, "ujis")) return InputCode::euc_jis;
  if (contains(code, "SJIS") || contains(code, "sjis")) return InputCode::sjis;
  if (contains(code, "JIS") || contains(code, "jis")) return InputCode::euc_jis;
  return InputCode::detect;
}

// JIS X 0201 katakana 0xA1..0xDF to JIS X 0208 (row << 8 | cell).
constexpr unsigned short kFullWidth[0x3f] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523,  // A1 .. A8
    0x2525, 0x2527, 0x2529, 0x2563, 0x2565, 0x2567, 0x2543, 0x213c,  // A9 .. B0
    0x2522, 0x2524, 0x2526, 0x2528, 0x252a, 0x252b, 0x252d, 0x252f,  // B1 .. B8
    0x2531, 0x2533, 0x2535, 0x2537, 0x2539, 0x253b, 0x253d, 0x253f,  // B9 .. C0
    0x2541, 0x2544, 0x2546, 0x2548, 0x254a, 0x254b, 0x254c, 0x254d,  // C1 .. C8
    0x254e, 0x254f, 0x2552, 0x2555, 0x2558, 0x255b, 0x255e, 0x255f,  // C9 .. D0
    0x2560, 0x2561, 0x2562, 0x2564, 0x2566, 0x2568, 0x2569, 0x256a,  // D1 .. D8
    0x256b, 0x256c, 0x256d, 0x256f, 0x2573, 0x212b, 0x212c,          // D9 .. DF
};

// The voiced (mark 0xDE) or semi-voiced (0xDF) full-width form of katakana k,
// or 0 when it has none. Ka..To and Ha..Ho take the voiced mark, Ha..Ho the
// semi-voiced one; their forms follow the plain one in JIS X 0208.
int marked_katakana(int k, int mark) {
  if (mark == kVoicedMark && ((k >= 0xb6 && k <= 0xc4) || (k >= 0xca && k <= 0xce))) return kFullWidth[k - 0xa1] + 1;
  if (mark == kSemiVoicedMark && k >= 0xca && k <= 0xce) return kFullWidth[k - 0xa1] + 2;
  return 0;
}

// Bounded output: bytes past the room are dropped.
class Output {
 public:
  Output(unsigned char* buf, size_t room, OutputCode code) : buf_(buf), room_(room), code_(code) {}

  void ascii(int c) {
    flush_katakana();
    if (is_jis() && state_ != ShiftState::ascii) shift(ShiftState::ascii);
    put(c);
  }

  void kanji(int row, int cell) {
    flush_katakana();
    write_kanji(row, cell);
  }

  void katakana(int k) {
    if (k < 0xa1 || k > 0xdf) return;
    if (code_ == OutputCode::jisk) {
      if (state_ != ShiftState::katakana) shift(ShiftState::katakana);
      put(k - 0x80);
      return;
    }
    if (pending_ != 0) {
      if (k == kVoicedMark || k == kSemiVoicedMark) {
        int marked = marked_katakana(pending_, k);
        if (marked != 0) {
          pending_ = 0;
          write_kanji(marked >> 8, marked & 0xff);
          return;
        }
      }
      flush_katakana();
    }
    if (k == kVoicedMark || k == kSemiVoicedMark) {
      int full = kFullWidth[k - 0xa1];
      write_kanji(full >> 8, full & 0xff);
    } else {
      pending_ = k;  // a mark may follow
    }
  }

  // Ends the text: back to ASCII for JIS, then the zero byte when it fits.
  size_t finish() {
    flush_katakana();
    if (is_jis() && state_ != ShiftState::ascii) shift(ShiftState::ascii);
    if (len_ < room_) buf_[len_] = 0;
    return len_;
  }

 private:
  bool is_jis() const { return code_ == OutputCode::jis || code_ == OutputCode::jisk; }

  void put(int c) {
    if (len_ < room_) buf_[len_++] = (unsigned char)c;
  }

  void shift(ShiftState to) {
    put(kEsc);
    if (to == ShiftState::kanji) {
      put('$');
      put('B');
    } else {
      put('(');
      put(to == ShiftState::katakana ? 'I' : 'B');
    }
    state_ = to;
  }

  void flush_katakana() {
    if (pending_ == 0) return;
    int full = kFullWidth[pending_ - 0xa1];
    pending_ = 0;
    write_kanji(full >> 8, full & 0xff);
  }

  void write_kanji(int row, int cell) {
    if (row < 0x21 || row > 0x7e || cell < 0x21 || cell > 0x7e) return;
    switch (code_) {
      case OutputCode::euc:
        put(row + 0x80);
        put(cell + 0x80);
        break;
      case OutputCode::sjis:
        put((row < 0x5f ? 0x71 : 0xb1) + (row - 1) / 2);
        if (row % 2 == 0)
          put(cell + 0x7e);
        else
          put(cell < 0x60 ? cell + 0x1f : cell + 0x20);
        break;
      case OutputCode::jis:
      case OutputCode::jisk:
        if (state_ != ShiftState::kanji) shift(ShiftState::kanji);
        put(row);
        put(cell);
        break;
    }
  }

  unsigned char* buf_;
  size_t room_;
  size_t len_ = 0;
  OutputCode code_;
  ShiftState state_ = ShiftState::ascii;
  int pending_ = 0;  // a half-width katakana waiting for a possible mark
};

bool detect_shift_jis(const unsigned char* p) {
  while (*p >= 0x20 && *p <= 0x7e) p++;
  if (*p == 0 || *p == kEsc) return false;  // plain ASCII, or JIS
  while (*p != 0) {
    int a = *p;
    if (a < 0x80) {
      p++;
      continue;
    }
    int b = p[1];
    if (b == 0) return true;  // decided or not, the end falls back to Shift-JIS
    if (a == 0xa0) return true;
    if (a >= 0xa1 && a <= 0xdf) {
      if (b >= 0xa0 && b <= 0xdf) {
        p += 2;
        continue;
      }
      return b < 0xa0;
    }
    if (a == 0x80 || a >= 0xfd) {
      p++;
      continue;
    }
    bool trail = (b >= 0x40 && b <= 0x7e) || (b >= 0x80 && b <= 0xfc);
    if (trail) {
      if (a <= 0xa0 || a > 0xf4 || b < 0xa0) return true;
      p += 2;
      continue;
    }
    if (a <= 0xf4 && b >= 0xa0) return false;
    p++;
  }
  return true;
}

// Reads src (NUL-terminated) and writes every character to out. Every
// look-ahead stops at the zero byte, so nothing past the text is read.
void read_text(const unsigned char* p, bool shift_jis, Output& out) {
  ShiftState mode = ShiftState::ascii;
  while (*p != 0) {
    int c = *p;
    if (c == kEsc) {
      if (p[1] == '$' && (p[2] == '@' || p[2] == 'B')) {
        mode = ShiftState::kanji;
        p += 3;
        continue;
      }
      if (p[1] == '(' && (p[2] == 'B' || p[2] == 'H' || p[2] == 'J')) {
        mode = ShiftState::ascii;
        p += 3;
        continue;
      }
      if (p[1] == '(' && p[2] == 'I') {
        mode = ShiftState::katakana;
        p += 3;
        continue;
      }
      // Not a sequence we know: what was read of it passes as text.
      out.ascii(kEsc);
      p++;
      if (*p == '$' || *p == '(') out.ascii(*p++);
      continue;
    }
    if (c == 0x0e) {
      mode = ShiftState::katakana;
      p++;
      continue;
    }
    if (c == 0x0f) {
      if (mode == ShiftState::katakana) mode = ShiftState::ascii;
      p++;
      continue;
    }
    if (c < 0x80) {
      if (mode == ShiftState::kanji && c >= 0x21 && c <= 0x7e) {
        int d = p[1];
        if (d >= 0x21 && d <= 0x7e) {
          out.kanji(c, d);
          p += 2;
        } else {
          p++;  // a lone half of a pair; what follows is read afresh
        }
      } else if (mode == ShiftState::katakana && c >= 0x21 && c <= 0x7e) {
        out.katakana(c | 0x80);
        p++;
      } else {
        out.ascii(c);
        p++;
      }
      continue;
    }
    if (!shift_jis) {
      if (c == 0x8e) {
        int d = p[1];
        if (d >= 0xa1 && d <= 0xdf) {
          out.katakana(d);
          p += 2;
        } else {
          p++;
        }
        continue;
      }
      if (c <= 0x9f) {
        shift_jis = true;  // no EUC lead byte: the rest is Shift-JIS, this byte included
        continue;
      }
    } else if (c >= 0xa1 && c <= 0xdf) {
      out.katakana(c);
      p++;
      continue;
    }
    int d = p[1];
    if (d == 0) break;  // a lead byte at the very end
    p += 2;
    if (d < 0x40) continue;
    if (!shift_jis) {
      out.kanji(c - 0x80, d - 0x80);
      continue;
    }
    int row = 2 * c - (c < 0xa0 ? 0xe1 : 0x161);
    int cell;
    if (d > 0x9e) {
      row++;
      cell = d - 0x7e;
    } else if (d < 0x80) {
      cell = d - 0x1f;
    } else {
      cell = d - 0x20;
    }
    out.kanji(row, cell);
  }
}

size_t convert_into(const char* src, unsigned char* buf, size_t room, const char* input_code, const char* output_code) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(src);
  InputCode in = input_code_of(input_code);
  bool shift_jis = in == InputCode::sjis || (in == InputCode::detect && detect_shift_jis(text));
  Output out(buf, room, output_code_of(output_code));
  read_text(text, shift_jis, out);
  return out.finish();
}

void converter_hook(const char* src, char* dst, size_t n, const char* input_code, const char* output_code) {
  if (src == nullptr || dst == nullptr) return;
  if (contains(output_code, "UTF-8") || contains(output_code, "utf-8") || contains(output_code, "UTF8")) {
    text_to_utf8(src, dst, n + 1 > n ? n + 1 : n, input_code);
    return;
  }
  long room = n > (size_t)LONG_MAX ? LONG_MAX : (long)n;
  convert_japanese_text(const_cast<char*>(src), dst, room, input_code, output_code);
}

}  // namespace

bool text_looks_like_shift_jis(const char* src) {
  return src != nullptr && detect_shift_jis(reinterpret_cast<const unsigned char*>(src));
}

int full_width_katakana(int k) { return (k >= 0xa1 && k <= 0xdf) ? kFullWidth[k - 0xa1] : 0; }

char* convert_japanese_text(char* src, char* dst, long n, const char* input_code, const char* output_code) {
  if (src == nullptr || n == 0) return src;
  size_t len = std::strlen(src);
  size_t room;
  if (n > 0)
    room = (size_t)n;
  else
    room = dst != nullptr ? 2 * len + 7 : len;
  if (dst != nullptr) {
    convert_into(src, reinterpret_cast<unsigned char*>(dst), room, input_code, output_code);
    return dst;
  }
  // In place: build the result aside, sized by what the text can become,
  // then copy back what fits.
  size_t most = len * kMaxGrowth + 4;
  size_t scratch_room = room < most ? room : most;
  unsigned char small[kScratchSize];
  std::vector<unsigned char> large;
  unsigned char* scratch = small;
  if (scratch_room > kScratchSize) {
    large.resize(scratch_room);
    scratch = large.data();
  }
  size_t out_len = convert_into(src, scratch, scratch_room, input_code, output_code);
  std::memcpy(src, scratch, out_len);
  if (out_len < room) src[out_len] = 0;
  return src;
}

void install_text_converter() { japanese_text_converter = converter_hook; }
