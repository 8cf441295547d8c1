/*
 * Turns a song described in code into the bytes of a Recomposer file. write_rcp fills a zeroed
 * header of fixed size by absolute offsets, then appends one block per track from track_bytes,
 * which packs the records at a fixed width. The newer flag picks header size, field offsets and
 * record shape, so both functions must see the same value. Numbers are cut to the width of their
 * field, not clamped.
 */
#include "tests/support/rcp_writer.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

RcpRecord rcp_note(int key, int step, int gate, int velocity) { return RcpRecord{key, step, gate, velocity, {}}; }
RcpRecord rcp_command(int command, int step, int p1, int p2) { return RcpRecord{command, step, p1, p2, {}}; }
RcpRecord rcp_raw(std::vector<uint8_t> bytes) {
  RcpRecord r;
  r.raw = std::move(bytes);
  return r;
}

namespace {

// Longer text is cut and shorter text is filled with spaces, not zeros; at + width must lie within
// out.
void put_text(std::vector<uint8_t>& out, size_t at, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; i++) out[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

void put_le(std::vector<uint8_t>& out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Fields sit at offsets from s, the width of the size field. The 36-byte name starts at s + 6,
// hence heads of 4 + 6 + 36 = 46 and 2 + 6 + 36 = 44 bytes.
std::vector<uint8_t> track_bytes(const RcpTrack& t, bool newer) {
  const size_t head = newer ? 46 : 44, rec = newer ? 6 : 4;
  std::vector<uint8_t> out(head + rec * t.records.size());
  const size_t s = newer ? 4 : 2;
  // The size counts the head too: two older records give 44 + 2 * 4 = 52. An override changes this
  // number alone, not the bytes written.
  put_le(out, 0, static_cast<uint32_t>(t.size_override >= 0 ? t.size_override : out.size()), static_cast<int>(s));
  out[s] = 0;
  out[s + 2] = static_cast<uint8_t>(t.channel);
  out[s + 3] = static_cast<uint8_t>(t.key_offset);
  out[s + 4] = static_cast<uint8_t>(static_cast<int8_t>(t.time_offset));
  out[s + 5] = static_cast<uint8_t>(t.mode);
  put_text(out, s + 6, t.name, 36);
  size_t at = head;
  for (const RcpRecord& r : t.records) {
    if (!r.raw.empty()) {
      // A short raw record leaves zeros behind it and a long one is cut, so the next record still
      // starts on a rec boundary.
      std::copy_n(r.raw.begin(), std::min(r.raw.size(), rec), out.begin() + static_cast<long>(at));
    } else if (newer) {
      out[at] = static_cast<uint8_t>(r.command);
      out[at + 1] = static_cast<uint8_t>(r.velocity);
      put_le(out, at + 2, static_cast<uint32_t>(r.step), 2);
      put_le(out, at + 4, static_cast<uint32_t>(r.gate), 2);
    } else {
      out[at] = static_cast<uint8_t>(r.command);
      out[at + 1] = static_cast<uint8_t>(r.step);
      out[at + 2] = static_cast<uint8_t>(r.gate);
      out[at + 3] = static_cast<uint8_t>(r.velocity);
    }
    at += rec;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> write_rcp(const RcpSong& song) {
  std::vector<uint8_t> out(song.newer ? 3224 : 1414, 0);
  if (song.newer) {
    std::memcpy(out.data(), "COME ON MUSIC RECOMPOSER RCP3.0", 31);
    put_text(out, 32, song.title, 64);
    std::string memo;
    for (const std::string& line : song.memo) memo += line;
    put_text(out, 160, memo, 360);
    out[520] = static_cast<uint8_t>(song.track_count);
    out[522] = static_cast<uint8_t>(song.divisions & 0xFF);
    out[523] = static_cast<uint8_t>(song.divisions >> 8);
    out[524] = static_cast<uint8_t>(song.tempo);
    out[529] = static_cast<uint8_t>(static_cast<int8_t>(song.play_bias));
  } else {
    std::memcpy(out.data(), "RCM-PC98V2.0(C)COME ON MUSIC\r\n", 30);
    put_text(out, 32, song.title, 64);
    for (size_t l = 0; l < 12; l++) put_text(out, 96 + 28 * l, l < song.memo.size() ? song.memo[l] : "", 28);
    // The older header splits divisions: 480 is 0x1E0, so 0xE0 goes here and 1 into byte 487.
    out[448] = static_cast<uint8_t>(song.divisions & 0xFF);
    out[449] = static_cast<uint8_t>(song.tempo);
    out[453] = static_cast<uint8_t>(static_cast<int8_t>(song.play_bias));
    out[486] = static_cast<uint8_t>(song.track_count);
    out[487] = static_cast<uint8_t>(song.divisions >> 8);
  }
  const size_t templates = song.newer ? 2840 : 1030;
  // Eight 48-byte slots end the header: 2840 + 384 = 3224, 1030 + 384 = 1414. The first half of
  // each slot stays zero.
  for (int t = 0; t < 8; t++) std::memcpy(&out[templates + 48 * t + 24], song.templates[t], 24);
  std::vector<RcpTrack> tracks = song.tracks;
  if (song.pad_tracks)
    while (static_cast<int>(tracks.size()) < song.track_count) {
      RcpTrack empty;
      empty.channel = static_cast<int>(tracks.size()) % 16;
      empty.records.push_back(rcp_command(0xFE, 0));
      tracks.push_back(empty);
    }
  for (const RcpTrack& t : tracks) {
    const std::vector<uint8_t> b = track_bytes(t, song.newer);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace testing_support
