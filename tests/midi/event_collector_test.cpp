/*
 * Checks how a song's events are gathered in a list sorted by tick and then compiled into an array
 * timed in samples. Tests add events by hand or as controllers, compile the list, and look at the
 * resulting events, the instrument marks and the captured messages. They all work on the global
 * engine_song, so the fixture resets its collector before each test and releases it afterwards. A
 * compiled list belongs to the test, which frees it with free_event_list.
 */
#include "midi/event_collector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/text_util.h"
#include "instruments/instrum.h"
#include "textconv/japanese_text.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/song_fixture.h"

using testing_support::CaptureCtl;
using testing_support::SongEnvironment;

namespace {

// Gives each test an empty collector and a song of 480 ticks per quarter note. Since the collector
// is global, anything a test leaves in it has to be released in TearDown.
class Collector : public testing::Test {
 protected:
  void SetUp() override {
    collector_reset(engine_song.collector);
    engine_song.current_song_info = find_song_info(engine_song, "engine_song.collector.mid", true);
    engine_song.current_song_info->divisions = 480;
  }
  void TearDown() override {
    collector_release(engine_song.collector);
    // The text table is released apart from the event list; a test that only adds events goes
    // through this call with no texts stored.
    free_song_texts(engine_song.collector);
  }
  static void add(int32_t tick, uint8_t type, uint8_t ch = 0, uint8_t a = 0, uint8_t b = 0) {
    collector_add(engine_song.collector, MidiEvent{tick, type, ch, a, b});
  }
  // The collected list as "tick:a" items after the head.
  static std::string order() {
    std::string s;
    // Starts after the head, which is a placeholder of type ME_NONE and no event of the song.
    for (EventNode* n = engine_song.collector.head->next; n; n = n->next)
      s += std::to_string(n->event.time) + ":" + std::to_string(n->event.a) + " ";
    return s;
  }
  SongEnvironment env;
};

// Compiles the collected song and installs its marks in the banks, as playing it would.
MidiEventList* compile(int32_t divisions = 480) {
  MidiEventList* list = compile_events(engine_song, divisions);
  // Compiling only records which instruments the song needs; the marks that tone_marks and
  // drum_marks are compared with appear in the banks after this step. A failed compile has nothing
  // to install.
  if (list != nullptr) install_song_instruments(engine_song.instruments, instrument_banks);
  return list;
}

}  // namespace

TEST(EventTypes, HaveTheirPrintedNames) {
  struct Case {
    int type;
    const char* name;
  } cases[] = {{ME_NONE, "ME_NONE"},         {ME_NOTEON, "ME_NOTEON"},   {ME_KEYSHIFT, "ME_KEYSHIFT"},
               {ME_TEMPO, "ME_TEMPO"},       {ME_KARAOKE_LYRIC, "ME_KARAOKE_LYRIC"},
               {ME_WRD, "ME_WRD"},           {ME_CONTROL_CHANGE, "ME_CONTROL_CHANGE"},
               {ME_LAST, "ME_LAST"},         {ME_EOT, "ME_EOT"}};
  for (const Case& c : cases) EXPECT_STREQ(event_type_name(c.type), c.name);
  // Numbers that belong to no event type give null, so a caller must check before printing the
  // name.
  EXPECT_EQ(event_type_name(47), nullptr);
  EXPECT_EQ(event_type_name(253), nullptr);
  EXPECT_TRUE(is_channel_event(ME_NOTEOFF));
  EXPECT_TRUE(is_channel_event(ME_KEYSHIFT));
  EXPECT_TRUE(is_channel_event(ME_CONTROL_CHANGE));
  EXPECT_FALSE(is_channel_event(ME_TEMPO));
  EXPECT_FALSE(is_channel_event(ME_NONE));
}

TEST_F(Collector, StartsWithOnlyTheHead) {
  // The count includes the head, so an empty collector holds 1 and six added events make 7.
  EXPECT_EQ(engine_song.collector.count, 1);
  EXPECT_EQ(engine_song.collector.head->event.type, ME_NONE);
  EXPECT_EQ(engine_song.collector.head->next, nullptr);
}

TEST_F(Collector, EqualTicksKeepTheOrderTheyWereAddedAndTracksInterleave) {
  collector_set_track(engine_song.collector, 0, true);
  add(0, ME_NOTEON, 0, 1);
  add(10, ME_NOTEON, 0, 2);
  add(20, ME_NOTEON, 0, 3);
  collector_set_track(engine_song.collector, 1, true);
  add(10, ME_NOTEON, 0, 4);
  add(15, ME_NOTEON, 0, 5);
  add(30, ME_NOTEON, 0, 6);
  // At tick 10 the event of track 0 comes before that of track 1: a new event goes behind those
  // already there with the same tick.
  EXPECT_EQ(order(), "0:1 10:2 10:4 15:5 20:3 30:6 ");
  EXPECT_EQ(engine_song.collector.count, 7);
}

TEST_F(Collector, TrackWithoutRewindStartsAtTheLastTick) {
  collector_set_track(engine_song.collector, 0, true);
  add(0, ME_NOTEON);
  add(96, ME_NOTEOFF);
  // The return value is the tick at which the track starts: 96 continues after the last event,
  // while a rewind gives 0.
  EXPECT_EQ(collector_set_track(engine_song.collector, 1, false), 96);
  EXPECT_EQ(collector_set_track(engine_song.collector, 2, true), 0);
}

TEST_F(Collector, KaraokeStateAdvancesWithTracks2And3) {
  engine_song.collector.karaoke_state = 1;
  collector_set_track(engine_song.collector, 1, true);
  // Track 1 leaves the state alone; only reaching track 2 and then track 3 moves it on from 1.
  EXPECT_EQ(engine_song.collector.karaoke_state, 1);
  collector_set_track(engine_song.collector, 2, true);
  EXPECT_EQ(engine_song.collector.karaoke_state, 2);
  collector_set_track(engine_song.collector, 3, true);
  EXPECT_EQ(engine_song.collector.karaoke_state, 3);
}

TEST_F(Collector, DropsEventsBeyondTheLimitAndReportsOnce) {
  CaptureCtl cap;
  // The head takes one place of the limit, so kMaxCollectedEvents - 1 of these are kept and the
  // last 11 are dropped.
  for (int i = 0; i < kMaxCollectedEvents + 10; i++) add(i, ME_NOTEOFF);
  EXPECT_EQ(engine_song.collector.count, kMaxCollectedEvents);
  EXPECT_TRUE(engine_song.collector.overflowed);
  int reports = 0;
  for (auto& m : cap.messages) reports += m.text == "Maxmum number of events is exceeded";
  EXPECT_EQ(reports, 1);
}

// Most values pass through as they are, but switches turn into 0 or 1 with the threshold at 64:
// sustain 64 is on and 63 is off. The last case shows that only the low seven bits of a value
// count, as 128 + 9 arrives as 9.
TEST_F(Collector, ControllersBecomeTheirEvents) {
  struct Case {
    int controller, value;
    uint8_t type, a, b;
  } cases[] = {
      {0, 5, ME_TONE_BANK_MSB, 5, 0},    {1, 20, ME_MODULATION_WHEEL, 20, 0}, {6, 2, ME_DATA_ENTRY_MSB, 2, 0},
      {7, 100, ME_MAINVOLUME, 100, 0},   {10, 64, ME_PAN, 64, 0},             {11, 90, ME_EXPRESSION, 90, 0},
      {32, 3, ME_TONE_BANK_LSB, 3, 0},   {64, 64, ME_SUSTAIN, 1, 0},          {64, 63, ME_SUSTAIN, 0, 0},
      {65, 127, ME_PORTAMENTO, 1, 0},    {91, 40, ME_REVERB_EFFECT, 40, 0},   {93, 30, ME_CHORUS_EFFECT, 30, 0},
      {96, 0, ME_RPN_INC, 0, 0},         {97, 0, ME_RPN_DEC, 0, 0},           {98, 1, ME_NRPN_LSB, 1, 0},
      {99, 2, ME_NRPN_MSB, 2, 0},        {100, 0, ME_RPN_LSB, 0, 0},          {101, 0, ME_RPN_MSB, 0, 0},
      {120, 0, ME_ALL_SOUNDS_OFF, 0, 0}, {121, 0, ME_RESET_CONTROLLERS, 0, 0}, {123, 0, ME_ALL_NOTES_OFF, 0, 0},
      {126, 1, ME_MONO, 1, 0},           {127, 0, ME_POLY, 0, 0},             {7, 128 + 9, ME_MAINVOLUME, 9, 0},
  };
  for (const Case& c : cases) {
    // Empties the list for each case, so the node after the head is the one this controller made.
    collector_reset(engine_song.collector);
    add_control_event(engine_song.collector, 12, 3, c.controller, c.value);
    // Stops the test if the controller made no event, since the next line dereferences the node.
    ASSERT_NE(engine_song.collector.head->next, nullptr) << c.controller;
    const MidiEvent& e = engine_song.collector.head->next->event;
    EXPECT_EQ(e.type, c.type) << c.controller;
    EXPECT_EQ(e.a, c.a) << c.controller;
    EXPECT_EQ(e.b, c.b) << c.controller;
    EXPECT_EQ(e.channel, 3);
    EXPECT_EQ(e.time, 12);
  }
}

// Either half sends an event with both: a holds the LSB and b the MSB last seen on that channel.
// Channel 40 gets 3 as MSB and then 9 as LSB, giving (0, 3) and then (9, 3); channel 41 still has
// 0 for its MSB.
TEST_F(Collector, PortamentoTimeCombinesBothHalvesPerChannel) {
  add_control_event(engine_song.collector, 0, 40, 5, 3);   // MSB
  add_control_event(engine_song.collector, 1, 40, 37, 9);  // LSB
  add_control_event(engine_song.collector, 2, 41, 37, 1);  // another channel knows no MSB
  const MidiEvent& first = engine_song.collector.head->next->event;
  const MidiEvent& second = engine_song.collector.head->next->next->event;
  const MidiEvent& third = engine_song.collector.head->next->next->next->event;
  EXPECT_EQ(first.type, ME_PORTAMENTO_TIME);
  EXPECT_EQ(first.a, 0);
  EXPECT_EQ(first.b, 3);
  EXPECT_EQ(second.a, 9);
  EXPECT_EQ(second.b, 3);
  EXPECT_EQ(third.a, 1);
  EXPECT_EQ(third.b, 0);
}

// Controllers the engine has no event of its own for are kept as they are
// (SoundFont modulators read them) and reported.
TEST_F(Collector, OtherControllersAreKeptWithTheirNumberAndReported) {
  CaptureCtl cap(4);
  add_control_event(engine_song.collector, 0, 2, 70, 5);
  EXPECT_EQ(engine_song.collector.count, 2);
  // The cursor stands on the event added last. Here a is the value and b the controller number, so
  // the number is not lost.
  const MidiEvent& e = engine_song.collector.cursor->event;
  EXPECT_EQ(e.type, ME_CONTROL_CHANGE);
  EXPECT_EQ(e.channel, 2);
  EXPECT_EQ(e.a, 5);
  EXPECT_EQ(e.b, 70);
  EXPECT_TRUE(cap.contains("(Control ch=2 70: 5)"));
}

TEST_F(Collector, TextEventsIndexFromOneAndFreezeForLookup) {
  MidiEvent ev;
  char* entry = make_text_event(engine_song.collector, &ev, ME_LYRIC, "la la", false);
  ASSERT_NE(entry, nullptr);
  // The first byte of an entry is the event type and the text starts after it, hence the + 1 in
  // the comparisons.
  EXPECT_EQ(entry[0], ME_LYRIC);
  EXPECT_STREQ(entry + 1, "la la");
  // The index is split over the event's two data bytes, the low byte in a and the high byte in b,
  // so index 1 is a = 1, b = 0.
  EXPECT_EQ(ev.a + 256 * ev.b, 1);
  make_text_event(engine_song.collector, &ev, ME_TEXT, "second", false);
  EXPECT_EQ(ev.a + 256 * ev.b, 2);
  ASSERT_TRUE(freeze_song_texts(engine_song.collector));
  // Index 0 stands for no text and gives an empty string, without a type byte in front. Indexes
  // outside the table give null.
  EXPECT_STREQ(event_text(engine_song.collector, 0), "");
  EXPECT_STREQ(event_text(engine_song.collector, 1) + 1, "la la");
  EXPECT_STREQ(event_text(engine_song.collector, 2) + 1, "second");
  EXPECT_EQ(event_text(engine_song.collector, 3), nullptr);
  EXPECT_EQ(event_text(engine_song.collector, -1), nullptr);
}

TEST_F(Collector, TextTableHoldsAtMost32766Entries) {
  MidiEvent ev;
  // Index 0 is taken, so the loop runs from 1 and fills the table with kMaxSongTexts - 1 entries.
  for (int i = 1; i < kMaxSongTexts; i++) ASSERT_NE(make_text_event(engine_song.collector, &ev, ME_TEXT, "x", false), nullptr);
  EXPECT_EQ(ev.a + 256 * ev.b, kMaxSongTexts - 1);
  EXPECT_EQ(make_text_event(engine_song.collector, &ev, ME_TEXT, "y", false), nullptr);
  // When the table is full the event still gets a defined index, 0, which looks up as the empty
  // text.
  EXPECT_EQ(ev.a + 256 * ev.b, 0);
}

TEST_F(Collector, TickLengthIsSixteenSixteenFixedPoint) {
  // A quarter note of 500,000 microseconds is 22050 samples; divided by 480 ticks that is 45.9375,
  // and times 65536 it is 3010560. The fraction has to be kept, or long songs would drift.
  set_tempo_rate(engine_song.collector, 500000, 480);
  EXPECT_EQ(current_sample_increment(engine_song.collector), 3010560);  // 45.9375 samples at 44100 Hz
}

TEST_F(Collector, EmptySongCompilesToHeadAndEndOfTrack) {
  insert_beat_steps(engine_song);
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(list->events[0].type, ME_NONE);
  EXPECT_EQ(list->events[1].type, ME_EOT);
  EXPECT_EQ(list->events[1].time, 0);
  EXPECT_EQ(list->samples, 0);
  free_event_list(list);
}

TEST_F(Collector, LeadingSilenceIsRemovedAndLaterTimesFollowTheTempo) {
  add(0, ME_PROGRAM, 0, 5);
  add(960, ME_NOTEON, 0, 60, 100);
  add(1440, ME_NOTEOFF, 0, 60);
  add(1920, ME_NOTEON, 0, 62, 100);
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  // The head, the four added events and the end of track.
  ASSERT_EQ(list->count, 6);
  EXPECT_EQ(list->events[1].time, 0);  // program before the first note
  EXPECT_EQ(list->events[2].time, 0);  // the first note starts the song
  // The first note at tick 960 becomes time 0. The 480 ticks to its note off last half a second at
  // the default tempo, which is 22050 samples.
  EXPECT_EQ(list->events[3].time, 22050);
  EXPECT_EQ(list->events[4].time, 44100);
  EXPECT_EQ(list->events[5].type, ME_EOT);
  EXPECT_EQ(list->samples, 44100);
  free_event_list(list);
}

TEST_F(Collector, TempoBeforeTheFirstNoteTakesEffect) {
  // A tempo is spread over three fields: a has the high byte, b the middle one and the channel the
  // low one.
  add(0, ME_TEMPO, 0x20, 0x07, 0xA1);  // 0x07A120 = 500,000; then 250,000 below
  add(100, ME_TEMPO, 0x90, 0x03, 0xD0);
  add(480, ME_NOTEON, 0, 60, 100);
  add(960, ME_NOTEOFF, 0, 60);
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  // The 480 ticks of the note take 250,000 microseconds, a quarter of a second or 11025 samples.
  // The tempo changes lie in the removed silence, yet the later one must still hold when the note
  // starts.
  EXPECT_EQ(list->samples, 11025);
  free_event_list(list);
}

TEST_F(Collector, QuietChannelsAreDroppedAndDoNotEndTheSilence) {
  // The note at tick 0 is on the quiet channel. If it ended the silence, the first note of channel
  // 0 would start at 22050 instead of 0.
  add_channel(quietchannels, 1);
  add(0, ME_NOTEON, 1, 60, 100);
  add(480, ME_NOTEON, 0, 60, 100);
  add(960, ME_NOTEOFF, 0, 60);
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  auto music = testing_support::music_events(list);
  ASSERT_EQ(music.size(), 2u);
  EXPECT_EQ(music[0].channel, 0);
  EXPECT_EQ(music[0].time, 0);
  EXPECT_EQ(music[1].time, 22050);
  free_event_list(list);
}

TEST_F(Collector, BeatStepsBeforeTheFirstNoteAreDropped) {
  add(1000, ME_NOTEON, 0, 60, 100);
  add(2000, ME_NOTEOFF, 0, 60);
  insert_beat_steps(engine_song);
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  std::vector<int> steps;
  for (int i = 0; i < list->count; i++)
    if (list->events[i].type == ME_NOTE_STEP) steps.push_back(list->events[i].a);
  // What remains are the steps at ticks 1440 and 1920, between the note on and its end at 2000.
  EXPECT_EQ(steps, (std::vector<int>{3, 4}));  // ticks 0, 480 and 960 lie before the note
  free_event_list(list);
}

TEST_F(Collector, SampleCounterOverflowFailsTheSong) {
  CaptureCtl cap;
  // The longest tempo, about 16.8 seconds per quarter note, with one tick per quarter: 0x7FFFFFF
  // ticks make some 10^14 samples, far more than 32 bits hold.
  add(0, ME_TEMPO, 0xFF, 0xFF, 0xFF);
  add(0, ME_NOTEON, 0, 60, 100);
  add(0x7FFFFFF, ME_NOTEOFF, 0, 60);
  EXPECT_EQ(compile(1), nullptr);
  EXPECT_TRUE(cap.contains("Overflow the sample counter"));
}

TEST_F(Collector, RefusesToCompileWithoutDivisions) {
  CaptureCtl cap;
  EXPECT_EQ(compile(0), nullptr);
  // TearDown releases the collector again, so a release must also work on one that is already
  // empty.
  collector_release(engine_song.collector);
}

TEST_F(Collector, FoldsAFreeSecondPortChannelOntoItsFirstPortPeer) {
  CaptureCtl cap(1);
  // Channels 16 apart are peers. A channel of a later port moves to its lowest peer that the song
  // leaves unused, and keeps its number when there is none.
  add(0, ME_NOTEON, 16, 60, 100);   // port 1 channel 1, channel 0 never used
  add(0, ME_NOTEON, 1, 60, 100);
  add(0, ME_NOTEON, 17, 60, 100);   // channel 1 is used: stays 17
  add(0, ME_NOTEON, 40, 60, 100);   // port 2: 8 and 24 are free, 8 first
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  auto music = testing_support::music_events(list);
  ASSERT_EQ(music.size(), 4u);
  EXPECT_EQ(music[0].channel, 0);
  EXPECT_EQ(music[1].channel, 1);
  EXPECT_EQ(music[2].channel, 17);
  EXPECT_EQ(music[3].channel, 8);
  EXPECT_TRUE(cap.contains("channel 16 => 0"));
  // The highest channel is counted after the folding: 40 has become 8, so 17 is the highest left.
  EXPECT_EQ(engine_song.current_song_info->highest_channel, 17);
  free_event_list(list);
}

TEST_F(Collector, MarksTheProgramsAndDrumNotesThatWillSound) {
  // Without this definition bank 3 would be undefined and program 24 would be marked in bank 0.
  env.define_tone_bank(3);
  add(0, ME_TONE_BANK_MSB, 0, 3);
  add(0, ME_PROGRAM, 0, 24);
  add(0, ME_NOTEON, 0, 60, 100);
  add(0, ME_NOTEON, 9, 36, 100);
  // On the drum channel a program selects a drum set. Set 16 does not exist, so note 38 is marked
  // in set 0, just as note 36 is before the change.
  add(0, ME_PROGRAM, 9, 16);
  add(0, ME_NOTEON, 9, 38, 100);
  add(0, ME_NOTEON, 2, 60, 100);  // default program 0
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{3, 24}, {0, 0}}));
  EXPECT_EQ(env.drum_marks(), (std::set<std::pair<int, int>>{{0, 36}, {0, 38}}));  // drum set 16 undefined
  free_event_list(list);
}

TEST_F(Collector, UndefinedToneBankIsReportedOnceAndBankZeroPlays) {
  CaptureCtl cap(1);
  add(0, ME_TONE_BANK_MSB, 0, 5);
  add(0, ME_PROGRAM, 0, 7);
  // Both notes need the missing bank, which would give two reports if each note made its own.
  add(0, ME_NOTEON, 0, 60, 100);
  add(10, ME_NOTEON, 0, 62, 100);
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  int reports = 0;
  for (auto& m : cap.messages) reports += m.text == "Tone bank 5 is undefined";
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(env.tone_marks(), (std::set<std::pair<int, int>>{{0, 7}}));
  free_event_list(list);
}

TEST_F(Collector, FirstProgramChangeOfADefaultInstrumentChannelIsDropped) {
  // A default program of -1 gives the channel the default instrument. The first program change is
  // then swallowed and the second, to program 8, gets through.
  default_program[0] = -1;
  add(0, ME_PROGRAM, 0, 7);
  add(0, ME_PROGRAM, 0, 8);
  MidiEventList* list = compile();
  ASSERT_NE(list, nullptr);
  auto music = testing_support::music_events(list);
  ASSERT_EQ(music.size(), 1u);
  EXPECT_EQ(music[0].a, 8);
  free_event_list(list);
}

// Converted texts can be several times longer than the song's bytes (JIS
// output wraps each half-width katakana in shifts): the stored text holds the
// whole conversion, never a cut one ending in a bare ESC.
TEST_F(Collector, StoredTextsHoldTheWholeConversion) {
  install_text_converter();
  const std::string saved = output_text_code;
  std::strcpy(output_text_code, "jis");
  // The chosen output code is cached, so the cache must be reset after each change of the string,
  // here and when the saved value is put back.
  reset_output_text_code_cache();
  for (const std::string& text : {std::string(13, '\xB1'), std::string("a\xB1" "a\xB2" "a\xB3" "a\xB4" "a\xB5" "a\xB6" "a"),
                                 std::string("\xB6\xDE\xB7\xDE" "x\xCA\xDF\xCB\xDF" "y\xB1\xB2\xB3")}) {
    // Room for 16 bytes of output per byte of input, so that the conversion the stored text is
    // compared with is not cut itself.
    std::vector<char> whole(16 * text.size() + 16);
    convert_text(text.c_str(), whole.data(), whole.size(), nullptr, nullptr);
    MidiEvent ev;
    char* entry = make_text_event(engine_song.collector, &ev, ME_LYRIC, text.c_str(), true);
    ASSERT_NE(entry, nullptr);
    const std::string stored = entry + 1;
    EXPECT_EQ(stored, std::string(whole.data())) << stored.size() << " of " << std::strlen(whole.data());
    // JIS text ends back in ASCII, never inside an escape.
    const size_t esc = stored.rfind('\x1b');
    ASSERT_NE(esc, std::string::npos);
    EXPECT_EQ(stored.substr(esc, 3), "\x1b(B");
  }
  std::strcpy(output_text_code, saved.c_str());
  reset_output_text_code_cache();
}
