/*
 * Works out the playing time of a MIDI file in two stages. The first pass goes through the track
 * chunks with a bounded Reader and notes the earliest sounding note, the latest track end and the
 * tempo changes, all in ticks. Ticks become seconds only after that, because a tempo change in one
 * track also governs the others and may be read after the notes it affects.
 */
#include "tests/support/smf_length.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace testing_support {

namespace {

// Reads stay below end. Running out sets bad, which is never cleared, and yields 0, so callers can
// read several values and test once.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t at, end;
  bool bad = false;
  int byte() {
    if (at >= end) {
      bad = true;
      return 0;
    }
    return b[at++];
  }
  // Seven bits per byte, high bits first: 0x81 0x48 gives 1 * 128 + 72 = 200. A fourth byte that
  // still has its top bit set marks the data bad.
  uint32_t var() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      const int c = byte();
      v = v << 7 | (c & 0x7F);
      if (!(c & 0x80)) return v;
    }
    bad = true;
    return v;
  }
};

uint32_t be32(const std::vector<uint8_t>& b, size_t p) {
  return uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3];
}

}  // namespace

SmfLength reckon_smf_length(const std::vector<uint8_t>& f) {
  SmfLength out;
  size_t p = 0;
  if (!f.empty() && f[0] == 0) p = 128;
  if (f.size() > 12 && std::memcmp(f.data(), "RIFF", 4) == 0) {
    for (size_t c = 12; c + 8 <= f.size();) {
      const uint32_t size = f[c + 4] | f[c + 5] << 8 | f[c + 6] << 16 | uint32_t(f[c + 7]) << 24;
      if (std::memcmp(&f[c], "data", 4) == 0) {
        p = c + 8;
        break;
      }
      // RIFF chunks are padded to an even length, and the pad byte is not part of size.
      c += 8 + size + (size & 1);
    }
  }
  if (p + 14 > f.size() || std::memcmp(&f[p], "MThd", 4) != 0) return out;
  const uint32_t hlen = be32(f, p + 4);
  const int format = f[p + 8] << 8 | f[p + 9];
  const int tracks = f[p + 10] << 8 | f[p + 11];
  const int division = f[p + 12] << 8 | f[p + 13];
  const bool smpte = division & 0x8000;
  if (!smpte && division == 0) return out;
  double tick_seconds_fixed = 0;
  if (smpte) {
    // The high byte is the negated frame rate: 0xE728 means 25 frames of 40 ticks, or 1 ms per
    // tick.
    const int frames = -int8_t(division >> 8);
    tick_seconds_fixed = 1.0 / ((frames == 29 ? 29.97 : frames) * (division & 0xFF));
  }
  // A header length that runs into "MTrk" is taken as six.
  size_t q = p + 8 + hlen;
  if (hlen > 6 && p + 18 <= f.size() && std::memcmp(&f[p + 14], "MTrk", 4) == 0) q = p + 14;

  std::multimap<long, long> tempos;  // tick -> microseconds per quarter, in file order
  long first_note = -1, last_end = 0, start = 0;
  const int wanted = format == 0 ? 1 : tracks;
  for (int t = 0; t < wanted;) {
    if (q + 8 > f.size()) break;
    const uint32_t len = be32(f, q + 4);
    const size_t body = q + 8;
    const size_t end = std::min<size_t>(f.size(), body + len);
    const bool track = std::memcmp(&f[q], "MTrk", 4) == 0;
    q = body + len;
    if (!track) continue;
    t++;
    Reader r{f, body, end};
    // Format 2 tracks play one after another, so each starts at the latest end so far; otherwise
    // tracks share tick 0.
    long tick = format == 2 ? start : 0;
    int status = 0;
    while (r.at < end && !r.bad) {
      tick += r.var();
      const int c = r.byte();
      if (r.bad) break;
      if (c == 0xFF) {
        const int type = r.byte();
        const uint32_t n = r.var();
        // The delta before End of Track is already in tick, so closing silence counts.
        if (type == 0x2F) break;
        if (type == 0x51 && n >= 3 && r.at + 3 <= end) tempos.emplace(tick, f[r.at] << 16 | f[r.at + 1] << 8 | f[r.at + 2]);
        r.at += n;
        continue;
      }
      if (c == 0xF0 || c == 0xF7) {
        r.at += r.var();
        continue;
      }
      if (c >= 0xF1) {
        // System common messages cancel running status; real-time bytes from 0xF8 up leave it
        // alone.
        if (c < 0xF8) status = 0;
        r.at += c == 0xF2 ? 2 : (c == 0xF1 || c == 0xF3) ? 1 : 0;
        continue;
      }
      int d1;
      if (c & 0x80) {
        status = c;
        d1 = r.byte();
      } else {
        if (status == 0) status = 0x80;  // a track opening with a data byte: a note-off
        d1 = c;
      }
      const int kind = status >> 4;
      const int d2 = kind == 0xC || kind == 0xD ? 0 : r.byte();
      (void)d1;
      if (r.bad) break;
      // A note-on with velocity 0 is a note-off. The minimum is needed because a later track may
      // hold an earlier note.
      if (kind == 0x9 && d2 != 0 && (first_note < 0 || tick < first_note)) first_note = tick;
    }
    last_end = std::max(last_end, tick);
    if (format == 2) start = std::max(start, tick);
    out.tracks_read++;
  }
  out.ok = out.tracks_read > 0 || wanted == 0;
  auto seconds_to = [&](long tick) {
    if (smpte) return tick * tick_seconds_fixed;
    double s = 0, tempo = 500000;
    long at = 0;
    // At division 96, a change to 250000 at tick 96 puts tick 192 at 0.5 + 0.25 = 0.75 s. Of
    // several changes at one tick the last in file order wins, as the spans between them are
    // empty.
    for (auto& [when, value] : tempos) {
      if (when >= tick) break;
      s += double(when - at) * tempo / (1e6 * division);
      at = when;
      tempo = value;
    }
    return s + double(tick - at) * tempo / (1e6 * division);
  };
  out.end_seconds = seconds_to(last_end);
  if (first_note >= 0 && last_end > first_note) out.seconds = out.end_seconds - seconds_to(first_note);
  return out;
}

}  // namespace testing_support
