// A small, independent walk over the events of a Standard MIDI File for
// tests that work out on their own what a song asks for: channel messages,
// System Exclusive messages and port meta events, in play order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct WalkedEvent {
  uint32_t tick;
  int track;
  uint8_t status;             // 0x80..0xEF, 0xF0 (SysEx, bytes without F0), 0xFF (meta)
  uint8_t meta_type;          // meta events only
  std::vector<uint8_t> data;  // the data bytes
};

struct WalkedSong {
  int format = -1;
  int tracks = 0;
  std::vector<WalkedEvent> events;  // tracks merged by tick, earlier tracks first at equal ticks
};

// False when the bytes are no plain SMF (no "MThd" at the start).
bool walk_smf(const std::vector<uint8_t>& bytes, WalkedSong* out);
std::vector<uint8_t> read_file_bytes(const std::string& path);

}  // namespace testing_support
