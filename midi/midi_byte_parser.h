// Raw MIDI 1.0 bytes as they come down a cable, a pipe or a sequencer port,
// turned into the engine's MidiEvents one byte at a time: running status,
// System Exclusive split over any number of reads, real-time bytes anywhere
// (even between the data bytes of a message), stray data bytes and undefined
// status bytes ignored.
// thread: one parser per input; feed runs on that input's thread and never
// allocates, so a real-time thread may feed one too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "midi/midi_event.h"

struct SongRecord;

class MidiByteParser {
 public:
  // Longest SysEx message kept whole (0xF0 not counted); longer ones are dropped.
  static constexpr int kMaxSysEx = 512;
  // Called for each event made; event.time is 0.
  using Sink = void (*)(const MidiEvent& event, void* context);

  // System Exclusive messages are understood against song (its port and
  // its song info's manufacturer).
  explicit MidiByteParser(SongRecord& song) : song_(song) { reset(); }
  // Forgets running status and any message in progress (a reconnected port).
  void reset();
  // The events land on channels 16 * port + (0..15).
  void set_port(int port) { port_ = port & 1; }
  void feed(const uint8_t* data, size_t size, Sink sink, void* context);
  void feed_byte(uint8_t byte, Sink sink, void* context);

  // Bytes ignored so far: data bytes without a status, undefined status
  // bytes, the rest of over-long SysEx messages.
  uint64_t ignored_bytes() const { return ignored_; }

 private:
  void channel_message(Sink sink, void* context);
  void controller(int channel, int number, int value, Sink sink, void* context);
  void end_sysex(Sink sink, void* context);

  SongRecord& song_;
  uint8_t status_ = 0;  // running status: 0x80..0xEF, or 0 for none
  uint8_t data_[2] = {};
  int have_ = 0;
  bool in_sysex_ = false;
  bool sysex_overflow_ = false;
  int sysex_length_ = 0;
  uint8_t sysex_[kMaxSysEx + 1] = {};
  // Portamento time arrives as two controllers; the event carries both.
  uint8_t porta_msb_[16] = {};
  uint8_t porta_lsb_[16] = {};
  int port_ = 0;
  uint64_t ignored_ = 0;
};
