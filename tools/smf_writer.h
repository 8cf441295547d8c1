// A small Standard MIDI File writer for tests and the demo song. Events are
// added with absolute tick times per track and written in time order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace smfw {

class Track {
 public:
  // Raw event bytes at an absolute tick; the status byte is written every time
  // unless running_status() was asked for.
  Track& raw(uint32_t tick, std::vector<uint8_t> bytes);
  Track& note_on(uint32_t tick, int ch, int key, int vel) { return raw(tick, {u8(0x90 | ch), u8(key), u8(vel)}); }
  Track& note_off(uint32_t tick, int ch, int key, int vel = 64) { return raw(tick, {u8(0x80 | ch), u8(key), u8(vel)}); }
  // A note_on and its note_off.
  Track& note(uint32_t tick, uint32_t length, int ch, int key, int vel);
  Track& control(uint32_t tick, int ch, int ctrl, int value) { return raw(tick, {u8(0xB0 | ch), u8(ctrl), u8(value)}); }
  Track& program(uint32_t tick, int ch, int prog) { return raw(tick, {u8(0xC0 | ch), u8(prog)}); }
  Track& pitch_bend(uint32_t tick, int ch, int value14) {
    return raw(tick, {u8(0xE0 | ch), u8(value14 & 0x7f), u8((value14 >> 7) & 0x7f)});
  }
  Track& meta(uint32_t tick, int type, const std::vector<uint8_t>& data);
  Track& text(uint32_t tick, int type, const std::string& s) {
    return meta(tick, type, std::vector<uint8_t>(s.begin(), s.end()));
  }
  // Microseconds per quarter note.
  Track& tempo(uint32_t tick, uint32_t usec_per_quarter);
  Track& sysex(uint32_t tick, const std::vector<uint8_t>& body_without_f0);
  // Omit repeated status bytes of channel messages when writing.
  Track& running_status(bool on = true) {
    running_ = on;
    return *this;
  }
  // Leave the end-of-track meta event out (for malformed-file tests).
  Track& no_end_of_track() {
    end_ = false;
    return *this;
  }
  // End of Track at this tick (or at the last event, if later).
  Track& end_at(uint32_t tick) {
    end_tick_ = tick;
    return *this;
  }
  // Bytes after End of Track inside the chunk (padding some writers leave).
  Track& padding(std::vector<uint8_t> bytes) {
    padding_ = std::move(bytes);
    return *this;
  }
  std::vector<uint8_t> chunk() const;  // the whole "MTrk" chunk

 private:
  static uint8_t u8(int v) { return static_cast<uint8_t>(v); }
  struct Ev {
    uint32_t tick;
    size_t seq;
    std::vector<uint8_t> bytes;
  };
  std::vector<Ev> events_;
  bool running_ = false;
  bool end_ = true;
  uint32_t end_tick_ = 0;
  std::vector<uint8_t> padding_;
};

struct Song {
  int format = 1;
  int division = 480;
  std::vector<Track> tracks;
  Track& add_track() { return tracks.emplace_back(); }
  std::vector<uint8_t> bytes() const;
  bool write(const std::string& path) const;
};

void put_var_len(std::vector<uint8_t>& out, uint32_t v);

}  // namespace smfw
