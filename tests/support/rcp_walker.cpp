#include "tests/support/rcp_walker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <utility>

namespace testing_support {

namespace {

bool ends_with_ci(const std::string& s, const char* ext) {
  const size_t n = std::strlen(ext);
  if (s.size() <= n) return false;
  for (size_t i = 0; i < n; i++)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != ext[i]) return false;
  return true;
}

struct Walk {
  const uint8_t* f;
  size_t size;
  bool g;        // newer layout
  bool g36;
  int tempo;     // header, quarter notes per minute
  double division;
  std::vector<std::pair<long long, double>> tempos;  // tick, microseconds per quarter
  long long first_note = -1, last = 0;
  int notes = 0;

  void event_at(long long t) { last = std::max(last, t); }

  // One track from offset at; its end offset, or 0 when it is cut short.
  size_t track(size_t at, bool first_track) {
    const size_t hs = g ? 46 : 44, rs = g ? 6 : 4;
    if (at + hs > size) return 0;
    const size_t len = f[at] | f[at + 1] << 8;
    const size_t end = at + std::max(len, hs);
    const size_t cut = std::min(end, size);
    const uint8_t* h = f + at + (g ? 4 : 2);
    (void)first_track;
    if (h[2] == 255 || h[5] == 1) return end <= size ? end : 0;
    int ch = h[2];
    int toff = static_cast<int8_t>(h[4]);
    toff = std::clamp(toff, -99, 99);
    long long tick = toff + 99;
    double us = 60e6 / tempo;
    std::map<std::pair<int, int>, long long> sounding;  // (channel, key) -> tick it ends
    struct Level { long long tick; size_t pos; int n; };
    Level lv[16];
    int depth = 0, ret = -1;
    auto rec = [&](size_t p, int i) { return f[p + i]; };
    auto step_of = [&](size_t p) { return g ? rec(p, 2) | rec(p, 3) << 8 : rec(p, 1); };
    auto gate_of = [&](size_t p) { return g ? rec(p, 4) | rec(p, 5) << 8 : rec(p, 2); };
    auto p1_of = [&](size_t p) { return g ? rec(p, 4) : rec(p, 2); };
    auto p2_of = [&](size_t p) { return g ? rec(p, 1) : rec(p, 3); };
    auto target = [&](size_t p) -> long long {
      long long x;
      if (!g) {
        x = p2_of(p) * 256LL + p1_of(p);
        if (x % 4) return -1;
      } else {
        x = g36 ? 6LL * gate_of(p) - 242 : gate_of(p) - (gate_of(p) + 2) % 6;
      }
      if (x < static_cast<long long>(hs) || static_cast<size_t>(x) + rs > cut - at ||
          (x - static_cast<long long>(hs)) % static_cast<long long>(rs))
        return -1;
      return x;
    };
    size_t p = at + hs;
    while (p + rs <= cut) {
      const size_t r = p;
      p += rs;
      const int c = f[r];
      const int step = step_of(r);
      bool adv = true;
      if (c < 128) {
        const int gate = gate_of(r), vel = g ? rec(r, 1) : rec(r, 3);
        if (gate > 0 && ch >= 0) {
          auto key = std::make_pair(ch, c);
          auto it = sounding.find(key);
          if (it != sounding.end() && it->second > tick) {
            it->second = tick + gate;
          } else if (vel > 0) {
            sounding[key] = tick + gate;
            notes++;
            if (first_note < 0 || tick < first_note) first_note = tick;
          }
        }
      } else if (c == 230) {
        ch = p1_of(r) - 1;
      } else if (c == 231) {
        if (p2_of(r) == 0) {
          const int k = p1_of(r) ? p1_of(r) : 64;
          us = 60e6 / (tempo * k / 64.0);
          tempos.push_back({tick, static_cast<double>(static_cast<long>(us))});
          event_at(tick);
        }
      } else if (c == 226 || (c >= 234 && c <= 238)) {
        if (ch >= 0) event_at(tick);
      } else if (c == 152 || c == 246) {
        while (p + rs <= cut && f[p] == 0xF7) p += rs;  // their data records
        adv = c == 152;
      } else if (c == 249) {
        adv = false;
        if (!g && step == 255) continue;
        if (depth < 16) lv[depth] = {tick, p, 1};
        depth++;
      } else if (c == 248) {
        adv = false;
        if (depth == 0) continue;
        if (depth > 16) { depth--; continue; }
        Level& l = lv[depth - 1];
        if (ret == depth - 1) { depth = ret; p = lv[ret].pos; ret = -1; continue; }
        const double secs = (tick - l.tick) * us / (1e6 * division);
        if (step == (g ? 0xFFFF : 255) || (step && l.n >= step) || secs > 600 || (!step && tick == l.tick)) {
          depth--;
        } else {
          l.n++;
          p = l.pos;
        }
      } else if (c == 252) {
        adv = false;
        if (ret >= 0) { depth = ret; p = lv[ret].pos; ret = -1; continue; }
        if (depth >= 16) continue;
        long long x = target(r);
        for (int hop = 0; x >= 0 && f[at + x] == 252; hop++) x = hop > 20000 ? -1 : target(at + x);
        if (x < 0) continue;
        lv[depth] = {tick, p, 0};
        ret = depth++;
        p = at + x;
      } else if (c == 253) {
        adv = false;
        if (ret >= 0) { depth = ret; p = lv[ret].pos; ret = -1; }
      } else if (c == 254) {
        break;
      } else if (c == 245 || c == 247 || !((c >= 144 && c <= 151) || (c >= 192 && c <= 211 && c != 196) ||
                                             (c >= 220 && c <= 223) || c == 225 || c == 229)) {
        adv = false;
        if (!g && c == 0xE9 && rec(r, 1) == 0xF0 && rec(r, 2) == 0xE0 && rec(r, 3) == 0x80) break;
      }
      if (adv) tick += step;
    }
    for (auto& [key, e] : sounding) event_at(e);
    return end <= size ? end : 0;
  }
};

}  // namespace

bool summarize_rcp(const std::vector<uint8_t>& bytes, const std::string& name, RcpSummary* out) {
  size_t base = !bytes.empty() && bytes[0] == 0 ? 128 : 0;
  if (bytes.size() < base + 32) return false;
  const uint8_t* f = bytes.data() + base;
  const bool old_layout = std::memcmp(f, "RCM-PC98V2.0(C)COME ON MUSIC", 28) == 0;
  const bool new_layout = std::memcmp(f, "COME ON MUSIC RECOMPOSER RCP3.0", 31) == 0;
  if (!old_layout && !new_layout) return false;
  Walk w{f, bytes.size() - base, new_layout, new_layout && !ends_with_ci(name, ".g18"), 120, 48, {}, -1, 0, 0};
  const size_t header = new_layout ? 3224 : 1414;
  if (w.size < header) return false;
  int tracks = new_layout ? f[520] : f[486];
  w.tempo = new_layout ? f[524] : f[449];
  w.division = new_layout ? f[522] | f[523] << 8 : f[448] | f[487] << 8;
  if (tracks != 18 && tracks != 36) tracks = 18;
  if (w.tempo < 8 || w.tempo > 250) w.tempo = 120;
  w.tempos.push_back({0, static_cast<double>(60000000 / w.tempo)});
  size_t at = header;
  *out = RcpSummary{};
  for (int t = 0; t < tracks; t++) {
    const size_t next = w.track(at, t == 0);
    out->tracks_read++;
    if (next == 0) break;
    at = next;
  }
  out->notes = w.notes;
  if (w.first_note < 0 || w.last <= w.first_note) return true;
  std::stable_sort(w.tempos.begin(), w.tempos.end(), [](auto& a, auto& b) { return a.first < b.first; });
  double us = 500000, seconds = 0;
  long long from = w.first_note;
  for (auto& [tick, value] : w.tempos) {
    if (tick > from && tick < w.last) {
      seconds += (tick - from) * us / (1e6 * w.division);
      from = tick;
    }
    if (tick >= w.last) break;
    us = value;
  }
  seconds += (w.last - from) * us / (1e6 * w.division);
  out->seconds = seconds;
  return true;
}

}  // namespace testing_support
