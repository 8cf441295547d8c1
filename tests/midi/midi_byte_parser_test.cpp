/*
 * Checks how a raw MIDI byte stream becomes events, whatever the sizes of the reads it arrives in.
 * parse cuts the bytes into reads and feeds them to a fresh MidiByteParser, which calls collect
 * for each event; the tests compare the resulting list with the expected one. The parser works on
 * the global engine_song, whose system mode is put back between runs.
 */
#include "midi/midi_byte_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "tests/support/song_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The part of an event that the tests compare; its time is left out. The defaulted operator== lets
// whole vectors be compared.
struct Made {
  int type, channel, a, b;
  bool operator==(const Made&) const = default;
};

// Spells out the events for failure messages, as {type,channel,a,b}.
std::string show(const std::vector<Made>& v) {
  std::string s;
  for (const Made& m : v)
    s += "{" + std::to_string(m.type) + "," + std::to_string(m.channel) + "," + std::to_string(m.a) + "," +
         std::to_string(m.b) + "}";
  return s;
}

// The parser hands the context back untouched, so it must be the address of a std::vector<Made>.
void collect(const MidiEvent& ev, void* context) {
  static_cast<std::vector<Made>*>(context)->push_back({ev.type, ev.channel, ev.a, ev.b});
}

// Feeds the bytes in reads of the given sizes (the last size repeats).
std::vector<Made> parse(const Bytes& bytes, std::vector<size_t> reads = {1 << 20}, int port = 0) {
  // A new parser for each call, so no running status or unfinished message carries over from an
  // earlier one.
  MidiByteParser parser(engine_song);
  parser.set_port(port);
  std::vector<Made> out;
  size_t at = 0, r = 0;
  while (at < bytes.size()) {
    size_t n = reads[r < reads.size() ? r : reads.size() - 1];
    r++;
    // The last read is cut to the bytes that remain; this is also how the default size of 1 << 20
    // comes to mean everything at once.
    if (n > bytes.size() - at) n = bytes.size() - at;
    parser.feed(bytes.data() + at, n, collect, &out);
    at += n;
  }
  return out;
}

class ByteParser : public testing::Test {
 protected:
  void SetUp() override { engine_song.current_song_info = find_song_info(engine_song, "byte_parser.mid", true); }
  testing_support::SongEnvironment env;
  // The mode is global and would otherwise stay set for the tests that follow.
  void TearDown() override { engine_song.midi_system_mode = SYSTEM_MODE_NONE; }
};

TEST_F(ByteParser, MakesTheEventsOfEachMessage) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<Made> events;
  };
  // Events are listed in the order they must be made. Where a message keeps state the case shows
  // it: after LSB 3 the portamento MSB 9 gives an event with both, a = 3 and b = 9. An empty list
  // means the bytes are consumed without an event, and a note after such bytes shows that the
  // parser has found its place again.
  const Case cases[] = {
      {"note on", {0x90, 60, 100}, {{ME_NOTEON, 0, 60, 100}}},
      {"note on velocity 0 is a note off", {0x93, 61, 0}, {{ME_NOTEOFF, 3, 61, 0}}},
      {"note off", {0x8F, 62, 40}, {{ME_NOTEOFF, 15, 62, 40}}},
      {"key pressure", {0xA1, 60, 7}, {{ME_KEYPRESSURE, 1, 60, 7}}},
      {"program", {0xC2, 19}, {{ME_PROGRAM, 2, 19, 0}}},
      {"channel pressure", {0xD4, 77}, {{ME_CHANNEL_PRESSURE, 4, 77, 0}}},
      {"pitch wheel, LSB first", {0xE0, 0x01, 0x40}, {{ME_PITCHWHEEL, 0, 1, 64}}},
      {"bank select and volume", {0xB0, 0, 8, 0xB0, 32, 1, 0xB0, 7, 90},
       {{ME_TONE_BANK_MSB, 0, 8, 0}, {ME_TONE_BANK_LSB, 0, 1, 0}, {ME_MAINVOLUME, 0, 90, 0}}},
      {"sustain becomes on/off", {0xB0, 64, 100, 0xB0, 64, 10}, {{ME_SUSTAIN, 0, 1, 0}, {ME_SUSTAIN, 0, 0, 0}}},
      {"RPN select and data entry", {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 6, 12},
       {{ME_RPN_MSB, 0, 0, 0}, {ME_RPN_LSB, 0, 0, 0}, {ME_DATA_ENTRY_MSB, 0, 12, 0}}},
      {"portamento time carries both halves", {0xB0, 37, 3, 0xB0, 5, 9},
       {{ME_PORTAMENTO_TIME, 0, 3, 0}, {ME_PORTAMENTO_TIME, 0, 3, 9}}},
      {"channel mode messages", {0xB0, 120, 0, 0xB0, 121, 0, 0xB0, 123, 0, 0xB0, 124, 0},
       {{ME_ALL_SOUNDS_OFF, 0, 0, 0}, {ME_RESET_CONTROLLERS, 0, 0, 0}, {ME_ALL_NOTES_OFF, 0, 0, 0},
        {ME_ALL_NOTES_OFF, 0, 0, 0}}},
      {"unknown controller makes nothing", {0xB0, 70, 1}, {}},
      {"running status", {0x90, 60, 100, 64, 90, 60, 0},
       {{ME_NOTEON, 0, 60, 100}, {ME_NOTEON, 0, 64, 90}, {ME_NOTEOFF, 0, 60, 0}}},
      {"running status of one-byte messages", {0xC0, 1, 2, 3},
       {{ME_PROGRAM, 0, 1, 0}, {ME_PROGRAM, 0, 2, 0}, {ME_PROGRAM, 0, 3, 0}}},
      {"real-time bytes between data bytes", {0x90, 0xF8, 60, 0xFE, 100, 0xFA, 62, 0xFC, 0xFF, 101},
       {{ME_NOTEON, 0, 60, 100}, {ME_NOTEON, 0, 62, 101}}},
      {"data bytes before any status are ignored", {60, 100, 0x90, 60, 100}, {{ME_NOTEON, 0, 60, 100}}},
      {"a status byte drops the unfinished message", {0x90, 60, 0x80, 61, 0}, {{ME_NOTEOFF, 0, 61, 0}}},
      {"system common ends running status", {0x90, 60, 100, 0xF3, 5, 61, 100, 0xF6, 62, 1}, {{ME_NOTEON, 0, 60, 100}}},
      {"undefined status bytes are ignored and end running status", {0x90, 60, 100, 0xF4, 61, 100, 0xFD, 0x91, 1, 2},
       {{ME_NOTEON, 0, 60, 100}, {ME_NOTEON, 1, 1, 2}}},
      {"GM on", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {{ME_RESET, 0, SYSTEM_MODE_GM, 0}}},
      {"GS reset", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, {{ME_RESET, 0, SYSTEM_MODE_GS, 0}}},
      {"XG on", {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, {{ME_RESET, 0, SYSTEM_MODE_XG, 0}}},
      {"master volume", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40, 0xF7}, {{ME_MASTER_VOLUME, 0, 0x03, 0x80}}},
      {"a device's volume is its channel's", {0xF0, 0x7F, 0x03, 0x04, 0x01, 0x00, 0x40, 0xF7}, {{ME_MAINVOLUME, 3, 0x80, 0}}},
      {"a device ID beyond the channels makes nothing", {0xF0, 0x7F, 0x30, 0x04, 0x01, 0x00, 0x40, 0xF7}, {}},
      {"real-time bytes inside SysEx", {0xF0, 0x7E, 0xF8, 0x7F, 0x09, 0xFE, 0x01, 0xF7}, {{ME_RESET, 0, SYSTEM_MODE_GM, 0}}},
      {"a status byte ends SysEx and starts its message", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x90, 60, 1},
       {{ME_RESET, 0, SYSTEM_MODE_GM, 0}, {ME_NOTEON, 0, 60, 1}}},
      {"SysEx ends running status", {0x90, 60, 1, 0xF0, 0x7D, 0xF7, 61, 1}, {{ME_NOTEON, 0, 60, 1}}},
      {"a GS display text makes nothing",
       {0xF0, 0x41, 0x10, 0x45, 0x12, 0x10, 0x00, 0x00, 'h', 'i', 0x00, 0xF7}, {}},
      {"a stray end of exclusive is ignored", {0xF7, 0x90, 60, 1}, {{ME_NOTEON, 0, 60, 1}}},
  };
  for (const Case& c : cases) {
    // Reads of 1, 2 and 3 bytes break the messages at different places, inside SysEx and between
    // data bytes too, and must give the same events as a single read.
    for (size_t read : {size_t{1}, size_t{2}, size_t{3}, size_t{1 << 20}}) {
      engine_song.midi_system_mode = SYSTEM_MODE_NONE;
      const std::vector<Made> got = parse(c.bytes, {read});
      EXPECT_EQ(got, c.events) << c.what << ", reads of " << read << ": " << show(got);
    }
  }
}

TEST_F(ByteParser, SysExSplitOverManyReadsIsOneMessage) {
  // GS reset in reads of 1, then 4, then the rest; and a long dummy message
  // in between split at every size.
  Bytes bytes{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
  // The 11 bytes arrive as 1, 4 and 6, the last read being cut from 100.
  EXPECT_EQ(parse(bytes, {1, 4, 100}), (std::vector<Made>{{ME_RESET, 0, SYSTEM_MODE_GS, 0}}));
  Bytes longer{0xF0, 0x7D};
  for (int i = 0; i < 300; i++) longer.push_back(static_cast<uint8_t>(i & 0x7F));
  longer.push_back(0xF7);
  // The note behind the long message shows that its end was recognized; if the data leaked out or
  // the end was missed, the list would differ.
  for (uint8_t b : Bytes{0x90, 60, 100}) longer.push_back(b);
  // A read of 301 stops one data byte short of the 300, so that byte and the end of exclusive come
  // with the second read.
  for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{301}})
    EXPECT_EQ(parse(longer, {n}), (std::vector<Made>{{ME_NOTEON, 0, 60, 100}})) << n;
}

TEST_F(ByteParser, OverlongSysExIsDroppedAndItsBytesCounted) {
  // Begins like GM on, so a parser that acted on a truncated message could make a reset event
  // here. None may appear.
  Bytes bytes{0xF0, 0x7E, 0x7F, 0x09, 0x01};
  bytes.resize(bytes.size() + MidiByteParser::kMaxSysEx, 0);
  bytes.push_back(0xF7);
  bytes.push_back(0x90);
  bytes.push_back(60);
  bytes.push_back(5);
  MidiByteParser parser(engine_song);
  std::vector<Made> out;
  parser.feed(bytes.data(), bytes.size(), collect, &out);
  EXPECT_EQ(out, (std::vector<Made>{{ME_NOTEON, 0, 60, 5}}));
  // The data are 7E 7F 09 01 and kMaxSysEx zeros, four bytes more than the limit, and that excess
  // is what is counted.
  EXPECT_EQ(parser.ignored_bytes(), 4u);
}

TEST_F(ByteParser, PortOneUsesTheUpperChannelsAndResetForgetsRunningStatus) {
  // Port 1 adds 16 to the channel, so status 0x95 on channel 5 gives 21.
  EXPECT_EQ(parse({0x95, 60, 100}, {100}, 1), (std::vector<Made>{{ME_NOTEON, 21, 60, 100}}));
  MidiByteParser parser(engine_song);
  std::vector<Made> out;
  const Bytes first{0x90, 60};
  parser.feed(first.data(), first.size(), collect, &out);
  // Without the reset the 100 that follows would complete the note on for 60. After it, both the
  // status and the half message are gone, and 100 is a stray data byte.
  parser.reset();
  const Bytes second{100, 0x90, 61, 1};
  parser.feed(second.data(), second.size(), collect, &out);
  EXPECT_EQ(out, (std::vector<Made>{{ME_NOTEON, 0, 61, 1}}));
}

}  // namespace
