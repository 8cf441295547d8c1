/*
 * Checks how System Exclusive messages turn into events, and how resets, rhythm switches and bank
 * selects then decide which instruments a song marks. The SysEx fixture hands single messages to
 * interpret_sysex; the port comes from engine_song's collector and the manufacturer is kept in its
 * current song info. The Banks fixture instead builds whole songs, reads them and compares the
 * marks left in the global banks. Both work on the shared engine_song, so each TearDown sets its
 * system mode back to none for the next test.
 */
#include "midi/sysex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"
#include "midi/event_collector.h"
#include "instruments/instrum.h"
#include "midi/instrument_marks.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/song_fixture.h"
#include "tools/smf_writer.h"

using testing_support::CaptureCtl;
using testing_support::SongEnvironment;
using Bytes = std::vector<uint8_t>;

namespace {

// A GS data set (device 0x10) without the leading F0, with its checksum.
Bytes gs(uint8_t hi, uint8_t mid, uint8_t lo, Bytes data) {
  Bytes m{0x41, 0x10, 0x42, 0x12, hi, mid, lo};
  int sum = hi + mid + lo;
  for (uint8_t d : data) {
    m.push_back(d);
    sum += d;
  }
  // Address, data and checksum must add up to a multiple of 128. For the reset, 0x40 + 0x7F is
  // 191, 191 % 128 is 63, and 128 - 63 is 0x41. The outer % 128 turns 128 into 0 when the sum is a
  // multiple already.
  m.push_back(static_cast<uint8_t>((128 - sum % 128) % 128));
  m.push_back(0xF7);
  return m;
}

const Bytes kGsReset = gs(0x40, 0x00, 0x7F, {0x00});
const Bytes kXgOn{0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
const Bytes kGmOn{0x7E, 0x7F, 0x09, 0x01, 0xF7};

class SysEx : public testing::Test {
 protected:
  void SetUp() override {
    collector_reset(engine_song.collector);
    engine_song.current_song_info = find_song_info(engine_song, "sysex.mid", true);
    engine_song.current_song_info->divisions = 480;
  }
  void TearDown() override {
    collector_release(engine_song.collector);
    free_song_texts(engine_song.collector);
    engine_song.midi_system_mode = SYSTEM_MODE_NONE;
  }
  // 1 and the event, or 0.
  int run(const Bytes& m, MidiEvent* e) {
    return interpret_sysex(engine_song, m.data(), static_cast<int32_t>(m.size()), e);
  }
  MidiEvent event(const Bytes& m) {
    MidiEvent e{};
    EXPECT_EQ(run(m, &e), 1);
    return e;
  }
  SongEnvironment env;
};

}  // namespace

// Part 0 stands for channel 9, parts 1 to 9 for channels 0 to 8, and parts 10 to 15 for
// themselves; port 1 adds 16, so its part 0 is channel 25. The data byte arrives unchanged in a.
TEST_F(SysEx, RhythmPartSwitchAddressesThePartsChannelOnTheCurrentPort) {
  struct Case {
    int port, part, channel;
  } cases[] = {{0, 0, 9}, {0, 1, 0}, {0, 9, 8}, {0, 10, 10}, {0, 15, 15}, {1, 0, 25}, {1, 1, 16}, {1, 10, 26}};
  for (const Case& c : cases) {
    engine_song.collector.port = c.port;
    const MidiEvent e = event(gs(0x40, static_cast<uint8_t>(0x10 | c.part), 0x15, {0x02}));
    EXPECT_EQ(e.type, ME_DRUMPART);
    EXPECT_EQ(e.channel, c.channel) << "port " << c.port << " part " << c.part;
    EXPECT_EQ(e.a, 2);
    EXPECT_EQ(e.time, 0);
  }
}

TEST_F(SysEx, GsMessagesForEveryDeviceAreTakenAsWell) {
  // As GS songs for any module send them: device ID 0x7F.
  Bytes reset = kGsReset, part = gs(0x40, 0x11, 0x15, {0x02}), other = gs(0x40, 0x11, 0x15, {0x02});
  reset[1] = part[1] = 0x7F;
  other[1] = 0x11;
  EXPECT_EQ(event(reset).type, ME_RESET);
  const MidiEvent e = event(part);
  EXPECT_EQ(e.type, ME_DRUMPART);
  EXPECT_EQ(e.channel, 0);
  MidiEvent ignored{};
  EXPECT_EQ(run(other, &ignored), 0);
}

TEST_F(SysEx, GsPartMessagesBecomeKeyShiftAndRandomPan) {
  MidiEvent e = event(gs(0x40, 0x12, 0x16, {0x4C}));
  EXPECT_EQ(e.type, ME_KEYSHIFT);
  EXPECT_EQ(e.channel, 1);
  EXPECT_EQ(e.a, 0x4C);
  e = event(gs(0x40, 0x13, 0x1C, {0x40}));
  EXPECT_EQ(e.type, ME_RANDOM_PAN);
  EXPECT_EQ(e.channel, 2);
  EXPECT_EQ(e.a, 0);
}

// GS volume is scaled from 0..127 to 0..65535 and rounded down: 64 * 65535 / 127 gives 33025. The
// universal message sends its LSB first, and its 14-bit value v becomes 4 * v + 3, so 00 40 is
// 8192 and gives 32771. The event holds the low byte in a and the high byte in b: 33025 is a = 1,
// b = 129.
TEST_F(SysEx, MasterVolumeBecomesASixteenBitVolume) {
  struct Case {
    Bytes message;
    int volume;
  } cases[] = {
      {gs(0x40, 0x00, 0x04, {64}), 33025},
      {gs(0x40, 0x00, 0x04, {127}), 65535},
      {gs(0x40, 0x00, 0x04, {0xC8}), 65535},  // a data byte above 127
      {gs(0x40, 0x00, 0x04, {0}), 0},
      {{0x7F, 0x7F, 0x04, 0x01, 0x7F, 0x7F, 0xF7}, 65535},
      {{0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40, 0xF7}, (64 * 128 * 4 + 3) & 0xFFFF},
  };
  for (const Case& c : cases) {
    const MidiEvent e = event(c.message);
    EXPECT_EQ(e.type, ME_MASTER_VOLUME);
    EXPECT_EQ(e.a + 256 * e.b, c.volume);
  }
}

// A device number other than 0x7F is taken as a channel, with 16 added on port 1: 3 + 16 = 19. The
// event keeps only the upper byte of the volume: 32 * 128 * 4 + 3 is 16387, and 16387 >> 8 is 64.
TEST_F(SysEx, UniversalVolumeForOneDeviceIsThatChannelsMainVolume) {
  engine_song.collector.port = 0;
  MidiEvent e = event({0x7F, 0x10, 0x04, 0x01, 0x7F, 0x7F, 0xF7});
  EXPECT_EQ(e.type, ME_MAINVOLUME);
  EXPECT_EQ(e.channel, 16);
  EXPECT_EQ(e.a, 255);
  engine_song.collector.port = 1;
  e = event({0x7F, 0x03, 0x04, 0x01, 0x00, 0x20, 0xF7});
  EXPECT_EQ(e.channel, 19);
  EXPECT_EQ(e.a, ((32 * 128 * 4 + 3) & 0xFFFF) >> 8);
}

// The five messages give the same event type and differ only in a. Address 00 00 7F counts as a GS
// reset just as 40 00 7F does, and GM off announces no mode.
TEST_F(SysEx, ResetsAnnounceTheirSystemMode) {
  CaptureCtl cap(4);
  struct Case {
    Bytes message;
    int mode;
  } cases[] = {{kGsReset, SYSTEM_MODE_GS}, {gs(0x00, 0x00, 0x7F, {0x00}), SYSTEM_MODE_GS},
               {kXgOn, SYSTEM_MODE_XG},    {kGmOn, SYSTEM_MODE_GM},
               {{0x7E, 0x7F, 0x09, 0x00, 0xF7}, SYSTEM_MODE_NONE}};
  for (const Case& c : cases) {
    const MidiEvent e = event(c.message);
    EXPECT_EQ(e.type, ME_RESET);
    EXPECT_EQ(e.a, c.mode);
  }
  EXPECT_TRUE(cap.contains("SysEx: GM System Enable"));
  EXPECT_TRUE(cap.contains("SysEx: GM System Disable"));
}

TEST_F(SysEx, TheFirstMessageNamesTheManufacturer) {
  MidiEvent e{};
  run({0x7E, 0x7F, 0x09, 0x01, 0xF7}, &e);
  EXPECT_EQ(engine_song.current_song_info->manufacturer_id, 0x7E);  // kept, but still counts as unset
  run(kXgOn, &e);
  EXPECT_EQ(engine_song.current_song_info->manufacturer_id, 0x43);
  run(kGsReset, &e);
  EXPECT_EQ(engine_song.current_song_info->manufacturer_id, 0x43);
  // Mode 0 asks for the mode of the kept manufacturer, 0x43 here, so XG results although a GS
  // reset came last. A named mode such as GS is taken as given.
  set_system_mode(engine_song, 0);
  EXPECT_EQ(engine_song.midi_system_mode, SYSTEM_MODE_XG);
  set_system_mode(engine_song, SYSTEM_MODE_GS);
  EXPECT_EQ(engine_song.midi_system_mode, SYSTEM_MODE_GS);
}

TEST_F(SysEx, IgnoresMessagesItDoesNotKnowAndShortOnes) {
  const Bytes ignored[] = {
      gs(0x40, 0x11, 0x19, {0x01}),                      // part receive channel
      gs(0x40, 0x11, 0x02, {0x01}),
      gs(0x40, 0x21, 0x00, {0x01}),                      // effect block
      gs(0x40, 0x11, 0x40, {0x01}),
      gs(0x40, 0x11, 0x03, {0x01}),
      gs(0x41, 0x00, 0x00, {0x01}),
      {0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x02, 0xF7},  // 9 bytes: too short
      {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00},              // 7 bytes
      {0x7F, 0x7F, 0x04, 0x01, 0x7F},                          // volume without its MSB
      {0x7E, 0x7F, 0x06},
      {0x7F, 0x7F, 0x04, 0x02, 0x00, 0x00, 0xF7},              // master balance
      {0x44, 0x00, 0x01},
      {0x41},
  };
  for (const Bytes& m : ignored) {
    MidiEvent e{};
    EXPECT_EQ(run(m, &e), 0) << m.size();
  }
  MidiEvent e{};
  EXPECT_EQ(interpret_sysex(engine_song, nullptr, 0, &e), 0);
}

TEST_F(SysEx, DisplayTextBecomesAnInsertTextEvent) {
  Bytes m{0x41, 0x10, 0x45, 0x12, 0x10, 0x00, 0x00};
  for (char c : std::string("Hello GS")) m.push_back(static_cast<uint8_t>(c));
  m.push_back(0x11);  // checksum
  m.push_back(0xF7);
  const MidiEvent e = event(m);
  EXPECT_EQ(e.type, ME_INSERT_TEXT);
  ASSERT_TRUE(freeze_song_texts(engine_song.collector));
  // The text's index is split over a and b, low byte first. The stored text opens with a byte for
  // the event type, so the words begin at t + 1.
  const char* t = event_text(engine_song.collector, e.a + 256 * e.b);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0], ME_INSERT_TEXT);
  EXPECT_STREQ(t + 1, "Hello GS");
}

// These messages return 0 because they yield no event and only move the collector's state. The
// addresses 0x38 to 0x3E are not enough; 0x3F completes the eight and turns chorus_text on. Moving
// the collector to track 1 turns it off again.
TEST_F(SysEx, VoiceReserveAndEightChorusParametersTurnTextsIntoChorusTexts) {
  CaptureCtl cap(3);
  Bytes reserve(18, 2);
  MidiEvent e{};
  EXPECT_EQ(run(gs(0x40, 0x01, 0x10, reserve), &e), 0);
  for (int i = 0; i < 7; i++) EXPECT_EQ(run(gs(0x40, 0x01, static_cast<uint8_t>(0x38 + i), {1, 2, 3}), &e), 0);
  EXPECT_FALSE(engine_song.collector.chorus_text);
  EXPECT_EQ(run(gs(0x40, 0x01, 0x3F, {1, 2, 3}), &e), 0);
  EXPECT_TRUE(engine_song.collector.chorus_text);
  EXPECT_TRUE(cap.contains("Chorus text start"));
  collector_set_track(engine_song.collector, 1, true);
  EXPECT_FALSE(engine_song.collector.chorus_text);
}

// The SysEx messages come ahead of the text in the track, as the chorus state has to be on when
// the text is read. The plain type 1 text must then come out as exactly one ME_CHORUS_TEXT.
TEST_F(SysEx, ChorusTextStateMakesTheReaderKeepPlainTexts) {
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, gs(0x40, 0x01, 0x10, Bytes(18, 1)));
  for (int i = 0; i < 8; i++) t.sysex(0, gs(0x40, 0x01, static_cast<uint8_t>(0x38 + i), {1, 1, 1}));
  t.text(0, 1, "la la");
  t.note(0, 480, 0, 60, 100);
  MidiEventList* list = testing_support::read_song_bytes(s.bytes(), "chorus.mid");
  ASSERT_NE(list, nullptr);
  int chorus = 0;
  for (const MidiEvent& ev : testing_support::music_events(list)) chorus += ev.type == ME_CHORUS_TEXT;
  EXPECT_EQ(chorus, 1);
  free_event_list(list);
}

// ---- bank and drum bookkeeping while compiling ----

namespace {

// Instrument maps that name themselves: map m sends every bank to bank
// 100 + m and keeps the program, so a mark names the map that chose it.
void install_recording_maps() {
  for (int m = 0; m < kInstrumentMapCount; m++)
    for (int b = 0; b < kBankCount; b++)
      for (int p = 0; p < kSlotCount; p++) set_map_entry(instrument_banks, m, b, p, 100 + m, p);
}

// Setting each table to null lets a test call this and TearDown call it again, as free does
// nothing on null. With the maps gone, a mark shows the bank itself and not 100 + m.
void clear_maps() {
  for (auto& map : instrument_banks.instrument_map)
    for (auto& table : map.table) {
      std::free(table);
      table = nullptr;
    }
}

class Banks : public testing::Test {
 protected:
  void SetUp() override {
    install_recording_maps();
    // The recording maps lead to banks from 100 up, so those banks must exist to take the marks:
    // {104, 7} then reads as map 4, program 7.
    for (int m = 0; m < 10; m++) {
      env.define_tone_bank(100 + m);
      env.define_drum_set(100 + m);
    }
  }
  void TearDown() override {
    clear_maps();
    free_event_list(list_);
    engine_song.midi_system_mode = SYSTEM_MODE_NONE;
  }
  MidiEventList* read(const smfw::Song& s) {
    free_event_list(list_);
    list_ = testing_support::read_song_bytes(s.bytes(), "banks.mid");
    return list_;
  }
  SongEnvironment env;
  MidiEventList* list_ = nullptr;
};

}  // namespace

// The map depends on the channel's kind as well as on the LSB: LSB 1 picks map 0 on melodic
// channel 0 but map 1 on drum channel 9. LSB 3 on channel 1 picks map 4.
TEST_F(Banks, GsBankLsbChoosesTheToneOrDrumMapOfTheModule) {
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, kGsReset);
  t.control(0, 0, 0, 0).control(0, 0, 32, 1).program(0, 0, 5).note(0, 10, 0, 60, 100);   // SC-55 tone map
  t.control(0, 9, 32, 1).program(0, 9, 0).note(0, 10, 9, 36, 100);                        // SC-55 drum map
  t.control(0, 1, 32, 3).program(0, 1, 7).note(0, 10, 1, 60, 100);                        // SC-88Pro tone map
  ASSERT_NE(read(s), nullptr);
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{100, 5}, {104, 7}}));
  EXPECT_EQ(env.drum_marks(), (std::set<std::pair<int, int>>{{101, 36}}));
}

TEST_F(Banks, GsResetThenDrumPartSwitchMakesChannel2ADrumChannel) {
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, kGsReset);
  t.sysex(0, gs(0x40, 0x12, 0x15, {0x01}));
  t.note(0, 10, 1, 38, 100);
  clear_maps();
  ASSERT_NE(read(s), nullptr);
  EXPECT_TRUE(channel_in_set(engine_song.drum_channels, 1));
  EXPECT_EQ(env.drum_marks(), (std::set<std::pair<int, int>>{{0, 38}}));
  EXPECT_TRUE(env.tone_marks().empty());
}

// Program 25 names the drum set once MSB 127 has made channel 3 a drum channel, so key 40 marks
// {25, 40}. Set 25 is defined here because the fixture adds only 100 to 109. MSB 64 is not used as
// a bank number: program 2 is marked in bank 0.
TEST_F(Banks, XgBank127MakesTheChannelADrumChannelAndTheProgramItsDrumSet) {
  env.define_drum_set(25);
  clear_maps();
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, kXgOn);
  t.control(0, 3, 0, 127).control(0, 3, 32, 0).program(0, 3, 25).note(0, 10, 3, 40, 100);
  t.control(0, 4, 0, 64).program(0, 4, 2).note(0, 10, 4, 60, 100);  // SFX voice: melodic
  ASSERT_NE(read(s), nullptr);
  EXPECT_TRUE(channel_in_set(engine_song.drum_channels, 3));
  EXPECT_FALSE(channel_in_set(engine_song.drum_channels, 4));
  EXPECT_EQ(env.drum_marks(), (std::set<std::pair<int, int>>{{25, 40}}));
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{0, 2}}));
}

// The song sends no bank select or program, so the maps can only come from the XG reset: map 6 for
// the tone and map 9 for the drum.
TEST_F(Banks, XgModeGivesEveryChannelTheXgMapsFromTheStart) {
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, kXgOn);
  t.note(0, 10, 0, 60, 100).note(0, 10, 9, 36, 100);
  ASSERT_NE(read(s), nullptr);
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{106, 0}}));
  EXPECT_EQ(env.drum_marks(), (std::set<std::pair<int, int>>{{109, 36}}));
}

// MSB 127 would otherwise make channel 3 a drum channel. Its bit in the mask prevents that, so
// note 40 marks program 0 of bank 0 as a tone and no drum at all.
TEST_F(Banks, FixedDrumChannelsKeepTheirStateWhateverTheSongSays) {
  clear_maps();
  default_drumchannel_mask = 1u << 3;  // channel 4 fixed melodic
  release_song_record(engine_song);
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, kXgOn);
  t.control(0, 3, 0, 127).program(0, 3, 0).note(0, 10, 3, 40, 100);
  ASSERT_NE(read(s), nullptr);
  EXPECT_FALSE(channel_in_set(engine_song.drum_channels, 3));
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{0, 0}}));
  EXPECT_TRUE(env.drum_marks().empty());
}

// No LSB is sent, so it still has its unset value of -1. That selects no map, and the mark stays
// in bank 0 instead of moving to 100 or above.
TEST_F(Banks, StrangeBankSelectsAreReportedAndLeaveTheMap) {
  CaptureCtl cap(3);
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, kGsReset);
  t.program(0, 0, 1).note(0, 10, 0, 60, 100);
  ASSERT_NE(read(s), nullptr);
  EXPECT_TRUE(cap.contains("(GS: ch=0 Strange bank LSB -1)"));
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{0, 1}}));
}

// Channels 0 and 9 have no events of their own, so 16 and 25 can move onto them. Note 36 marks a
// drum because channel 25 is a drum channel, while note 60 marks a tone.
TEST_F(Banks, SecondPortChannelTakesItsDrumStatusToTheChannelItFoldsInto) {
  clear_maps();
  CaptureCtl cap(1);
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.meta(0, 0x21, {0x01});  // port 1
  t.note(0, 10, 9, 36, 100);  // channel 25 (a drum channel), folds onto 9
  t.note(0, 10, 0, 60, 100);  // channel 16, folds onto 0
  ASSERT_NE(read(s), nullptr);
  EXPECT_TRUE(cap.contains("channel 25 => 9"));
  EXPECT_TRUE(cap.contains("channel 16 => 0"));
  EXPECT_EQ(env.drum_marks(), (std::set<std::pair<int, int>>{{0, 36}}));
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{0, 0}}));
}
