/*
 * Flattens a MIDI file into one list of events with absolute ticks. walk_smf goes from chunk to
 * chunk, decodes the events of each track chunk in file order and sorts the whole list by tick at
 * the end. A track that breaks off early costs just its own remaining events, since the walk
 * resumes at the next chunk boundary.
 */
#include "tests/support/smf_walker.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace testing_support {

namespace {

// Bytes past the end of the buffer read as zero.
uint32_t be(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

// Advances at past the bytes it reads and returns false when end comes first. It stops after four
// bytes even if the last one asks for more.
bool var_len(const std::vector<uint8_t>& b, size_t& at, size_t end, uint32_t* v) {
  *v = 0;
  for (int i = 0; i < 4; i++) {
    if (at >= end) return false;
    const uint8_t c = b[at++];
    *v = *v << 7 | (c & 0x7F);
    if (!(c & 0x80)) return true;
  }
  return true;
}

int data_bytes(uint8_t status) {
  const int kind = status >> 4;
  return kind == 0xC || kind == 0xD ? 1 : 2;
}

}  // namespace

// A file that cannot be opened gives an empty vector, which walk_smf then rejects.
std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Events are appended to out, so pass a fresh WalkedSong. The track count comes from the chunks
// found, not from the header.
bool walk_smf(const std::vector<uint8_t>& b, WalkedSong* out) {
  if (b.size() < 14 || be(b, 0, 4) != 0x4D546864) return false;
  const uint32_t header = be(b, 4, 4);
  out->format = static_cast<int>(be(b, 8, 2));
  size_t at = 8 + header;
  int track = 0;
  while (at + 8 <= b.size()) {
    const uint32_t id = be(b, at, 4), length = be(b, at + 4, 4);
    at += 8;
    const size_t end = std::min(b.size(), at + static_cast<size_t>(length));
    if (id != 0x4D54726B) {
      at = end;
      continue;
    }
    uint32_t tick = 0;
    uint8_t running = 0;
    size_t p = at;
    while (p < end) {
      uint32_t delta;
      if (!var_len(b, p, end, &delta) || p >= end) break;
      tick += delta;
      uint8_t status = b[p];
      WalkedEvent e{tick, track, 0, 0, {}};
      if (status == 0xF0 || status == 0xF7) {
        p++;
        uint32_t n;
        if (!var_len(b, p, end, &n)) break;
        const size_t stop = std::min(end, p + static_cast<size_t>(n));
        // A 0xF7 packet is stepped over without being recorded, but it clears running status just
        // as 0xF0 does.
        if (status == 0xF0) {
          e.status = 0xF0;
          e.data.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(stop));
          out->events.push_back(e);
        }
        p = stop;
        running = 0;
        continue;
      }
      if (status == 0xFF) {
        if (p + 1 >= end) break;
        e.status = 0xFF;
        e.meta_type = b[p + 1];
        p += 2;
        uint32_t n;
        if (!var_len(b, p, end, &n)) break;
        const size_t stop = std::min(end, p + static_cast<size_t>(n));
        e.data.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(stop));
        p = stop;
        // End of Track stops the track and is not recorded.
        if (e.meta_type == 0x2F) break;
        out->events.push_back(e);
        continue;
      }
      // With running status, 90 3C 64 00 40 64 gives two note-ons: after the delta 00, the data
      // byte 40 reuses 0x90. A data byte with no status to reuse ends the track.
      if (status & 0x80) {
        running = status;
        p++;
      } else if (running == 0) {
        break;
      }
      if (running >= 0xF0) break;  // no channel status to run on
      e.status = running;
      const int n = data_bytes(running);
      for (int i = 0; i < n && p < end; i++) e.data.push_back(b[p++] & 0x7F);
      out->events.push_back(e);
    }
    at = end;
    track++;
  }
  out->tracks = track;
  // The sort must be stable: events at equal ticks keep track order and, within a track, file
  // order.
  std::stable_sort(out->events.begin(), out->events.end(),
                   [](const WalkedEvent& x, const WalkedEvent& y) { return x.tick < y.tick; });
  return true;
}

}  // namespace testing_support
