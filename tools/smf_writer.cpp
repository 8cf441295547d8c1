/*
 * Builds a MIDI file in memory from events given in any order. Each Track helper encodes its event
 * and ends in raw(), which only stores it; sorting, delta times and running status wait until
 * Track::chunk(). Song::bytes() puts the header before the track chunks, and Song::write() saves
 * the result.
 */
#include "tools/smf_writer.h"

#include <algorithm>
#include <cstdio>

namespace smfw {

// Seven bits per byte, high group first, with the top bit set on all but the last. Groups are
// collected low first and emitted in reverse: 480 becomes 83 60 in hex. Zero still writes one
// byte.
void put_var_len(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t buf[5];
  int n = 0;
  buf[n++] = v & 0x7f;
  while (v >>= 7) buf[n++] = (v & 0x7f) | 0x80;
  while (n) out.push_back(buf[--n]);
}

static void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back((v >> s) & 0xff);
}

Track& Track::raw(uint32_t tick, std::vector<uint8_t> bytes) {
  events_.push_back({tick, events_.size(), std::move(bytes)});
  return *this;
}

Track& Track::note(uint32_t tick, uint32_t length, int ch, int key, int vel) {
  note_on(tick, ch, key, vel);
  // Written as a note-on with velocity 0, the usual form in real files.
  return raw(tick + length, {u8(0x90 | ch), u8(key), 0});
}

Track& Track::meta(uint32_t tick, int type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b{0xff, u8(type)};
  put_var_len(b, (uint32_t)data.size());
  b.insert(b.end(), data.begin(), data.end());
  return raw(tick, std::move(b));
}

// Three bytes, high first: 500000 is stored as 07 A1 20 in hex.
Track& Track::tempo(uint32_t tick, uint32_t us) {
  return meta(tick, 0x51, {u8(us >> 16), u8(us >> 8), u8(us)});
}

// The length leaves out the F0, and no closing F7 is added here.
Track& Track::sysex(uint32_t tick, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b{0xf0};
  put_var_len(b, (uint32_t)body.size());
  b.insert(b.end(), body.begin(), body.end());
  return raw(tick, std::move(b));
}

std::vector<uint8_t> Track::chunk() const {
  std::vector<Ev> evs = events_;
  // Stability keeps events on the same tick in the order they were added, so a zero-length note
  // still starts before it ends.
  std::stable_sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) { return a.tick < b.tick; });
  std::vector<uint8_t> body;
  uint32_t last = 0;
  int status = -1;
  for (const Ev& e : evs) {
    put_var_len(body, e.tick - last);
    last = e.tick;
    size_t start = 0;
    uint8_t s = e.bytes.empty() ? 0 : e.bytes[0];
    if (s >= 0x80 && s < 0xf0) {
      // Skips the repeated status byte: 90 3C 40 followed by 90 3C 00 adds only 3C 00 after its
      // delta.
      if (running_ && s == status) start = 1;
      status = s;
    } else if (s >= 0xf0 && s < 0xf8) {
      status = -1;  // system common and SysEx cancel running status
    }
    body.insert(body.end(), e.bytes.begin() + start, e.bytes.end());
  }
  if (end_) {
    // The comparison keeps the unsigned subtraction from wrapping when the last event lies beyond
    // end_tick_.
    put_var_len(body, end_tick_ > last ? end_tick_ - last : 0);
    body.insert(body.end(), {0xff, 0x2f, 0x00});
  }
  body.insert(body.end(), padding_.begin(), padding_.end());
  std::vector<uint8_t> out{'M', 'T', 'r', 'k'};
  put32(out, (uint32_t)body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> Song::bytes() const {
  std::vector<uint8_t> out{'M', 'T', 'h', 'd', 0, 0, 0, 6};
  out.push_back((format >> 8) & 0xff);
  out.push_back(format & 0xff);
  out.push_back((tracks.size() >> 8) & 0xff);
  out.push_back(tracks.size() & 0xff);
  out.push_back((division >> 8) & 0xff);
  out.push_back(division & 0xff);
  for (const Track& t : tracks) {
    auto c = t.chunk();
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

bool Song::write(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  auto b = bytes();
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose() comes first so that the file is closed even after a short write; it can also report a
  // failed flush.
  return std::fclose(f) == 0 && ok;
}

}  // namespace smfw
