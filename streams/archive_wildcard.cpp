// Member-name patterns: "*", "?", "[...]" sets, "\" escapes and "\xHH" bytes,
// letter case ignored.
#include <cctype>

#include "streams/archive_reader.h"

namespace {

// Compares a member name with a pattern by walking both from the left, and goes back to retry only
// after a "*". The matcher returns 1 for a match, 0 for none and -1 for a pattern it can't use,
// and the recursion hands -1 straight up. Pattern bytes come through a helper that decodes escapes
// and advances the pattern pointer itself.
int fold(int c) { return std::tolower(static_cast<unsigned char>(c)); }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = fold(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte a pattern element stands for, advancing p; -2 for a bad pattern.
int literal(const char*& p) {
  if (*p == '\\' && p[1] != '\0') {
    if (p[1] == 'x' && p[2] != '\0') {
      int hi = hex_digit(p[2]);
      // The test on p[3] keeps the read inside the string; "\x4a" gives 4 * 16 + 10 = 74.
      int lo = p[3] != '\0' ? hex_digit(p[3]) : -1;
      if (hi < 0 || lo < 0) return -2;
      p += 4;
      return hi * 16 + lo;
    }
    p += 2;
    return static_cast<unsigned char>(p[-1]);
  }
  return static_cast<unsigned char>(*p++);
}

bool same(int name_char, int pattern_char) {
  if (fold(name_char) == fold(pattern_char)) return true;
  // "/" typed in a pattern finds the "\" that separates folders in members.
  return pattern_char == '/' && name_char == '\\';
}

// Depth is bounded by the pattern's "*" runs; each level walks the name once.
int match(const unsigned char* n, const char* p, int depth) {
  if (depth > 64) return -1;
  while (*p != '\0') {
    if (*p == '*') {
      while (*p == '*') p++;
      if (*p == '\0') return 1;
      // Tries the rest of the pattern at each suffix of the name; the end is tested after the
      // attempt, so the empty suffix counts too.
      for (const unsigned char* t = n;; t++) {
        int r = match(t, p, depth + 1);
        if (r != 0) return r;
        if (*t == '\0') return 0;
      }
    }
    if (*p == '?') {
      if (*n == '\0') return 0;
      n++;
      p++;
      continue;
    }
    if (*p == '[') {
      const char* q = p + 1;
      bool negate = false;
      if (*q == '!') {
        negate = true;
        q++;
      }
      bool found = false;
      bool first = true;
      // A ']' in first place belongs to the set, so "[]a]" takes ']' or 'a'.
      while (*q != '\0' && (first || *q != ']')) {
        int lo = literal(q);
        if (lo == -2) return -1;
        int hi = lo;
        if (*q == '-' && q[1] != ']' && q[1] != '\0') {
          q++;
          hi = literal(q);
          if (hi == -2) return -1;
        }
        // Folded ends let [A-Z] take 'q'; the raw test lets [Z-a], empty once folded, still take
        // '_'.
        if (*n != '\0' && ((fold(*n) >= fold(lo) && fold(*n) <= fold(hi)) || (*n >= lo && *n <= hi))) found = true;
        first = false;
      }
      if (*q != ']') return -1;
      if (*n == '\0' || found == negate) return 0;
      n++;
      p = q + 1;
      continue;
    }
    int c = literal(p);
    if (c == -2) return -1;
    if (*n == '\0' || !same(*n, c)) return 0;
    n++;
  }
  return *n == '\0' ? 1 : 0;
}

}  // namespace

int wildcard_match(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return 0;
  if (pattern[0] == '*' && pattern[1] == '\0') return 1;
  return match(reinterpret_cast<const unsigned char*>(name), pattern, 0);
}
