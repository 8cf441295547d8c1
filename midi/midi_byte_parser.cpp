#include "midi/midi_byte_parser.h"

#include <cstring>

#include "midi/event_collector.h"
#include "midi/sysex.h"

namespace {

// Data bytes a channel message of this status needs.
int data_bytes(uint8_t status) {
  const int kind = (status >> 4) & 7;
  return kind == 4 || kind == 5 ? 1 : 2;
}

}  // namespace

void MidiByteParser::reset() {
  status_ = 0;
  have_ = 0;
  in_sysex_ = false;
  sysex_overflow_ = false;
  sysex_length_ = 0;
  std::memset(porta_msb_, 0, sizeof porta_msb_);
  std::memset(porta_lsb_, 0, sizeof porta_lsb_);
}

void MidiByteParser::feed(const uint8_t* data, size_t size, Sink sink, void* context) {
  for (size_t i = 0; i < size; i++) feed_byte(data[i], sink, context);
}

void MidiByteParser::feed_byte(uint8_t byte, Sink sink, void* context) {
  if (byte >= 0xF8) {
    // Real-time: belongs to no message and disturbs none (clock, start,
    // stop, active sensing and reset carry nothing the synthesizer plays).
    return;
  }
  if (in_sysex_) {
    if (byte < 0x80) {
      if (sysex_length_ < kMaxSysEx)
        sysex_[sysex_length_++] = byte;
      else {
        sysex_overflow_ = true;
        ignored_++;
      }
      return;
    }
    // 0xF7, or any other status byte, ends the message.
    end_sysex(sink, context);
    if (byte == 0xF7) return;
  }
  if (byte >= 0x80) {
    have_ = 0;
    if (byte < 0xF0) {
      status_ = byte;
      return;
    }
    // System common ends running status; its data bytes (song position,
    // song select, time code) are then stray and ignored.
    status_ = 0;
    if (byte == 0xF0) {
      in_sysex_ = true;
      sysex_overflow_ = false;
      sysex_length_ = 0;
    } else if (byte == 0xF4 || byte == 0xF5 || byte == 0xF7) {
      ignored_++;
    }
    return;
  }
  if (status_ == 0) {
    ignored_++;
    return;
  }
  data_[have_++] = byte;
  if (have_ < data_bytes(status_)) return;
  have_ = 0;
  channel_message(sink, context);
}

void MidiByteParser::end_sysex(Sink sink, void* context) {
  in_sysex_ = false;
  if (sysex_overflow_ || sysex_length_ == 0) return;
  // Roland display messages (address block 0x45) become song texts, which
  // take memory and have no screen to go to here.
  if (sysex_length_ >= 3 && sysex_[0] == 0x41 && sysex_[2] == 0x45) return;
  sysex_[sysex_length_] = 0xF7;
  MidiEvent ev{};
  // A universal message's device ID names the part when it is below 32 (the
  // synthesis channels); higher IDs address no part here.
  if (interpret_sysex(song_, sysex_, sysex_length_ + 1, &ev) && !is_text_event(ev.type) &&
      !(is_channel_event(ev.type) && ev.channel >= 32)) {
    ev.time = 0;
    sink(ev, context);
  }
}

void MidiByteParser::channel_message(Sink sink, void* context) {
  const int ch = status_ & 0x0F;
  const auto channel = static_cast<uint8_t>(ch + 16 * port_);
  const uint8_t a = data_[0];
  const uint8_t b = data_[1];
  switch ((status_ >> 4) & 7) {
    case 0: sink(MidiEvent{0, ME_NOTEOFF, channel, a, b}, context); break;
    case 1:
      if (b > 0)
        sink(MidiEvent{0, ME_NOTEON, channel, a, b}, context);
      else
        sink(MidiEvent{0, ME_NOTEOFF, channel, a, 0}, context);
      break;
    case 2: sink(MidiEvent{0, ME_KEYPRESSURE, channel, a, b}, context); break;
    case 3: controller(ch, a, b, sink, context); break;
    case 4: sink(MidiEvent{0, ME_PROGRAM, channel, a, 0}, context); break;
    case 5: sink(MidiEvent{0, ME_CHANNEL_PRESSURE, channel, a, 0}, context); break;
    default: sink(MidiEvent{0, ME_PITCHWHEEL, channel, a, b}, context); break;
  }
}

// The controllers the engine knows, as the song readers hand them over;
// omni and mono/poly changes also end the notes, as MIDI has them do.
void MidiByteParser::controller(int ch, int number, int value, Sink sink, void* context) {
  const int channel = ch + 16 * port_;
  if (number == 124 || number == 125) number = 123;
  const MidiEvent ev = controller_event(0, channel, number, value, porta_msb_[ch], porta_lsb_[ch]);
  if (ev.type != ME_NONE) sink(ev, context);
}
