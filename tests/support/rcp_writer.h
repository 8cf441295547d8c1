// A small writer of Recomposer files for tests: both header layouts, tracks
// of records set in code, the user-exclusive templates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// One record in layout-free terms: in the older layout byte 1 is the step,
// byte 2 gate (= p1), byte 3 velocity (= p2); in the newer one byte 1 is the
// velocity (= p2), bytes 2-3 the step, bytes 4-5 the gate (p1 its low byte).
// raw, when not empty, is written as it stands instead (4 or 6 bytes).
struct RcpRecord {
  int command = 0;
  int step = 0;
  int gate = 0;  // p1
  int velocity = 0;  // p2
  std::vector<uint8_t> raw;
};

RcpRecord rcp_note(int key, int step, int gate, int velocity = 100);
RcpRecord rcp_command(int command, int step, int p1 = 0, int p2 = 0);
RcpRecord rcp_raw(std::vector<uint8_t> bytes);

struct RcpTrack {
  int channel = 0;      // 255: off
  int key_offset = 0;   // the stored byte
  int time_offset = 0;  // -99..99
  int mode = 0;         // 1: muted
  std::string name;
  std::vector<RcpRecord> records;
  int size_override = -1;  // the stored track size, when set
};

struct RcpSong {
  bool newer = false;  // "RCP3.0" layout (G18/G36)
  std::string title = "test song";
  std::vector<std::string> memo;
  int tempo = 120;
  int divisions = 48;
  int play_bias = 0;
  int track_count = 18;  // the header's number
  uint8_t templates[8][24] = {};
  std::vector<RcpTrack> tracks;
  // Tracks up to track_count that are not given are written empty (an end
  // record) unless this is false.
  bool pad_tracks = true;
};

std::vector<uint8_t> write_rcp(const RcpSong& song);

}  // namespace testing_support
