// Tracker modules: recognition, the events the score becomes, the samples
// installed as special patches, and the sound they make through the engine.
#include "midi/mod_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "player/play_driver.h"
#include "instruments/instrum.h"
#include "midi/event_collector.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/mod_writer.h"
#include "tests/support/song_fixture.h"
#include "tests/support/synth_signal.h"

using testing_support::CaptureCtl;
using testing_support::ModWriter;
using testing_support::SongEnvironment;

namespace {

// The result stays -1 until the reader has answered. The events are copies and outlive the
// collector's list; the info is only pointed to and isn't freed here.
struct Loaded {
  int result = -1;
  std::vector<MidiEvent> events;  // ticks, as the reader left them
  SongInfo* info = nullptr;
};

// Loads a module from memory without the rest of the song reading. The collector is reset and the
// song info made current before the reader runs, and the events are copied out before the
// collector is released, since that ends the list they sit in.
Loaded load_bytes(const std::vector<uint8_t>& bytes) {
  Loaded out;
  InputFile* f = open_input_memory(bytes.data(), static_cast<long>(bytes.size()), 0);
  collector_reset(engine_song.collector);
  out.info = find_song_info(engine_song, "test.mod", true);
  engine_song.current_song_info = out.info;
  out.result = load_module(engine_song, f, kModuleTypeMod);
  close_input_file(f);
  // The samples reach the special-patch slots as the song is installed to play.
  install_song_instruments(engine_song.instruments, instrument_banks);
  // The walk starts behind the head node, whose own event is left out; with no head the result has
  // no events.
  for (EventNode* n = engine_song.collector.head ? engine_song.collector.head->next : nullptr; n != nullptr; n = n->next)
    out.events.push_back(n->event);
  collector_release(engine_song.collector);
  return out;
}

// Keeps the order of the events, so at(0) is the earliest match and back() the latest. Channel -1
// takes the type from whatever channel it is on.
std::vector<MidiEvent> of_type(const std::vector<MidiEvent>& ev, int type, int channel = -1) {
  std::vector<MidiEvent> out;
  for (const MidiEvent& e : ev)
    if (e.type == type && (channel < 0 || e.channel == channel)) out.push_back(e);
  return out;
}

// A module whose sample 1 is a short looping tone.
ModWriter simple_module(int channels = 4, const std::string& sig = "M.K.") {
  ModWriter m(channels, sig);
  m.samples[0].name = "tone";
  m.samples[0].data = testing_support::sine_sample(64, 32);
  m.samples[0].loop_start = 0;
  m.samples[0].loop_length = 64;
  return m;
}

// Events are timed in sub-ticks, 16 to a tracker tick.
constexpr int kT = 16;

// A channel's state after each tracker tick, worked out from the events.
struct Followed {
  std::vector<double> cents;  // sounding pitch, cents above note 0 (-1 silent)
  std::vector<int> level;     // expression
  int notes = 0;
  std::vector<int> note_ticks;
};

// Replays one channel's events and notes its state at the end of each tick: entry t has taken in
// whatever comes before sub-tick (t + 1) * 16. The index only moves forward, so the events must be
// in order of time.
Followed follow(const std::vector<MidiEvent>& ev, int channel, int ticks) {
  Followed f;
  // The state before the first event: no note, the wheel at its centre and full expression, so a
  // channel that is sent no expression reads as 127.
  int key = -1, wheel = 8192, level = 127;
  size_t i = 0;
  for (int t = 0; t < ticks; t++) {
    for (; i < ev.size() && ev[i].time < (t + 1) * kT; i++) {
      const MidiEvent& e = ev[i];
      if (e.channel != channel && e.type != ME_PATCH_OFFS) continue;
      if (e.channel != channel) continue;
      if (e.type == ME_NOTEON) {
        key = e.a;
        f.notes++;
        f.note_ticks.push_back(e.time / kT);
      }
      // Only the sounding key's own note-off silences the channel; one for an earlier key that
      // comes after the new note changes nothing.
      if (e.type == ME_NOTEOFF && e.a == key) key = -1;
      if (e.type == ME_PITCHWHEEL) wheel = e.a | e.b << 7;
      if (e.type == ME_EXPRESSION) level = e.a;
    }
    // The 14-bit wheel spans 6000 cents either way of 8192, matching the 60-semitone bend range
    // the reader sets. One step is 0.73 cent, so key 60 with the wheel at 8329 gives 6000 + 137 *
    // 0.732 = 6100.
    f.cents.push_back(key < 0 ? -1 : key * 100 + (wheel - 8192) * 6000.0 / 8192);
    f.level.push_back(level);
  }
  return f;
}

// Period 428 is note 60, or 6000 cents, and half the period is an octave higher: 214 gives 7200.
// The finetune is signed here, 12.5 cents a step, so -1 takes 428 to 5987.5.
double cents_of_period(int period, int finetune = 0) { return 6000 + 1200 * std::log2(428.0 / period) + finetune * 12.5; }


class ModReader : public ::testing::Test {
 protected:
  SongEnvironment env;
  CaptureCtl messages{4};
  // The patches that load_bytes installs sit in the shared banks and would still be there for the
  // next test.
  void TearDown() override { release_special_patches(instrument_banks, -1); }
};

// The suffix counts in either case and under a .gz; the prefix counts as "mod." or "MOD.", but not
// "Mod.", and only at the start of the name or after an archive's '#'. A bare ".mod" has nothing
// before its suffix and is refused.
TEST(ModuleType, IsFoundByNameAsTheFileKindRulesSay) {
  const struct {
    const char* name;
    int type;
  } cases[] = {
      {"song.MOD", 701}, {"song.mod.gz", 701}, {"mod.song", 701}, {"archive.lzh#MOD.song", 701},
      {"Mod.song", 0},   {"dir/mod.song", 0},  {".mod", 0},       {"song.mid", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(get_module_type(c.name), c.type) << c.name;
}

TEST_F(ModReader, TitleBecomesTheSequenceName) {
  ModWriter m = simple_module();
  m.title = "a title that is longer";
  Loaded l = load_bytes(m.bytes());
  ASSERT_NE(l.info->sequence_name, nullptr);
  // The title has 22 characters and 19 of them are kept.
  EXPECT_STREQ(l.info->sequence_name, "a title that is lon");
}

// Result 1 means that the bytes are not taken for a module, which leaves the song reader free to
// try them as something else; result 2, tested further down, is a module that breaks off.
TEST_F(ModReader, UnknownSignatureOrShortHeaderIsNoModule) {
  ModWriter bad = simple_module(4, "XYZW");
  EXPECT_EQ(load_bytes(bad.bytes()).result, 1);
  auto cut = simple_module().bytes();
  // The full header is 1084 bytes with the signature in its last four, so this cut takes away half
  // the signature.
  cut.resize(1082);
  EXPECT_EQ(load_bytes(cut).result, 1);
  EXPECT_EQ(load_bytes({}).result, 1);
  // Read as a MIDI file then, which it is not either.
  EXPECT_EQ(testing_support::read_song_bytes(bad.bytes(), "bad.mod"), nullptr);
  EXPECT_TRUE(messages.contains("Not a MIDI file"));
}

TEST_F(ModReader, MacBinaryWrappedModuleIsReadFromByte128) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  auto bytes = m.bytes();
  std::vector<uint8_t> wrapped(128, 0);
  // In a MacBinary header byte 0 is zero and byte 1 holds the length of the file name.
  wrapped[1] = 5;
  wrapped.insert(wrapped.end(), bytes.begin(), bytes.end());
  Loaded l = load_bytes(wrapped);
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(of_type(l.events, ME_NOTEON).size(), 1u);
}

TEST_F(ModReader, TakesPatternsUpToTheHighestOrderEntryAndFailsWhenTheyAreShort) {
  ModWriter m = simple_module();
  m.song_length = 1;
  // Order 7 names pattern 5, so the file holds patterns 0 to 5, six in number, although only one
  // position is played. Counting by the song length would look for the sample data in the middle
  // of the patterns.
  m.orders[7] = 5;  // beyond the song length, still counts
  m.cell(5, 0, 0, 1, 428);
  auto bytes = m.bytes();
  // A four-channel pattern takes 64 rows * 4 channels * 4 bytes = 1024 bytes; the last 64 bytes
  // are the data of sample 1.
  ASSERT_EQ(bytes.size(), 1084u + 6 * 1024 + 64);
  EXPECT_EQ(load_bytes(bytes).result, 0);
  // Leaves patterns 0 to 4 whole and 100 bytes of pattern 5.
  bytes.resize(1084 + 5 * 1024 + 100);
  EXPECT_EQ(load_bytes(bytes).result, 2);
  EXPECT_TRUE(messages.contains("Pattern 5 is cut short"));
}

// The fraction is in 256ths of a semitone, linear in the period between two notes: 440 lies
// between 453 (note 59) and 428 (note 60), and (453 - 440) / 25 * 256 = 133. Periods outside 56 to
// 1712 give note -1, with 0 as the fraction.
TEST(ModulePeriods, GiveNoteAndRiseInSteps) {
  const struct {
    int period, note, fraction;
  } cases[] = {
      {428, 60, 0}, {440, 59, 133}, {57, 94, 192}, {56, 95, 0}, {1712, 36, 0}, {55, -1, 0}, {1713, -1, 0}, {0, -1, 0},
  };
  for (const auto& c : cases) {
    const NoteFromPeriod n = period_to_note(c.period);
    EXPECT_EQ(n.note, c.note) << c.period;
    EXPECT_EQ(n.fraction, c.fraction) << c.period;
  }
}

TEST_F(ModReader, SetsUpEveryChannelWithPatchAmigaPanAndSixtySemitoneBend) {
  for (auto [sig, channels] : {std::pair{"M.K.", 4}, {"8CHN", 8}, {"6CHN", 6}, {"32CN", 32}, {"    ", 4},
                               {"M&K!", 4}, {"FA08", 8}, {"FA04", 4}, {"12CH", 12}}) {
    Loaded l = load_bytes(simple_module(channels, sig).bytes());
    ASSERT_EQ(l.result, 0) << sig;
    EXPECT_EQ(l.info->song_kind, 701);
    // 24 ticks to the quarter note and 480000 microseconds a quarter make a tick of 20 ms, or 1.25
    // ms a sub-tick. The tick counts and frame counts in the later tests rest on this.
    EXPECT_EQ(l.info->divisions, 24 * kT);
    const auto pans = of_type(l.events, ME_PAN);
    ASSERT_EQ(static_cast<int>(pans.size()), channels) << sig;
    for (int c = 0; c < channels; c++) {
      // Of each four channels the outer two go hard left and the inner two hard right, and the
      // pattern repeats: channels 4 and 7 are left, 5 and 6 right.
      EXPECT_EQ(pans[c].a, (c & 3) == 1 || (c & 3) == 2 ? 127 : 0) << sig << c;
      EXPECT_EQ(of_type(l.events, ME_DATA_ENTRY_MSB, c).at(0).a, 60);
      EXPECT_EQ(of_type(l.events, ME_SET_PATCH, c).at(0).a, 1);
      EXPECT_EQ(of_type(l.events, ME_MONO, c).size(), 1u);
    }
    const auto tempo = of_type(l.events, ME_TEMPO).at(0);
    // A tempo event splits its 24 bits over three fields, with the top byte in a, the middle one
    // in b and the lowest in channel. That is why a tempo can't be looked up by channel.
    EXPECT_EQ(tempo.channel | tempo.b << 8 | tempo.a << 16, 480000);
  }
}

TEST_F(ModReader, NoteStartsWithItsSampleLevelAndWheelAlreadySet) {
  ModWriter m = simple_module();
  m.samples[1] = m.samples[0];
  // The cell's own C30 takes the place of this volume before the note starts, so 20 must not show
  // up as an expression event.
  m.samples[1].volume = 20;
  m.cell(0, 0, 0, 2, 428, 0xC, 0x30);
  Loaded l = load_bytes(m.bytes());
  ASSERT_EQ(l.result, 0);
  // Each channel is first given patch 1, so the patch for this note is the last one set.
  EXPECT_EQ(of_type(l.events, ME_SET_PATCH, 0).back().a, 2);
  const auto on = of_type(l.events, ME_NOTEON, 0);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 60);
  const auto ex = of_type(l.events, ME_EXPRESSION, 0);
  ASSERT_EQ(ex.size(), 1u);
  // Expression is twice the tracker volume, 0x30 = 48 giving 96; full volume 64 is held at 127.
  EXPECT_EQ(ex[0].a, 96);
  // Period 428 is exactly note 60, for which the wheel's centre position is already right.
  EXPECT_TRUE(of_type(l.events, ME_PITCHWHEEL).empty());
}

// Pitch goes as 1 / period, moved by the sample's finetune (or E5x) in
// eighths of a semitone.
TEST_F(ModReader, PitchFollowsThePeriodAndTheFinetune) {
  // The finetune is a signed nibble: 4 is +50 cents, 8 is -8 and so -100, 15 is -1 and so -12.5.
  // E5x replaces the sample's own value for the note: with 5 in the sample and E5F in the cell,
  // the note comes out at 5987.5, not 6062.5.
  const struct {
    int period, finetune_byte, e5;  // e5 -1: none
    double cents;
  } cases[] = {
      {428, 0, -1, 6000}, {440, 0, -1, cents_of_period(440)}, {113, 0, -1, cents_of_period(113)},
      {428, 4, -1, 6050}, {428, 8, -1, 5900},  {428, 15, -1, 5987.5}, {404, 7, -1, cents_of_period(404, 7)},
      {428, 0, 3, 6037.5}, {428, 5, 0xF, 5987.5},
  };
  for (const auto& c : cases) {
    ModWriter m = simple_module();
    m.samples[0].finetune = c.finetune_byte;
    if (c.e5 >= 0)
      m.cell(0, 0, 0, 1, c.period, 0xE, 0x50 | c.e5);
    else
      m.cell(0, 0, 0, 1, c.period);
    Loaded l = load_bytes(m.bytes());
    const Followed f = follow(l.events, 0, 6);
    EXPECT_NEAR(f.cents[1], c.cents, 1.0) << c.period << " " << c.finetune_byte << " " << c.e5;
  }
}

TEST_F(ModReader, RowWithABreakOrJumpPlaysWholeBeforeItJumps) {
  for (int effect : {0xB, 0xD}) {
    ModWriter m = simple_module();
    m.song_length = 2;
    m.orders[1] = 1;
    // The effect sits on channel 0, ahead of the notes on channels 1 and 3 of the same row. A
    // reader that jumped as soon as it met the effect would lose both.
    m.cell(0, 0, 0, 0, 0, effect, effect == 0xB ? 1 : 0);
    m.cell(0, 0, 1, 1, 428);
    m.cell(0, 0, 3, 1, 214);
    m.cell(1, 0, 2, 1, 320);
    Loaded l = load_bytes(m.bytes());
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 1).size(), 1u) << effect;
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 3).size(), 1u) << effect;
    const auto next = of_type(l.events, ME_NOTEON, 2);
    ASSERT_EQ(next.size(), 1u) << effect;
    EXPECT_EQ(next[0].time, 6 * kT) << effect;
  }
}

TEST_F(ModReader, PatternBreakStartsTheNextPositionAtItsRow) {
  ModWriter m = simple_module();
  m.song_length = 2;
  m.orders[1] = 1;
  // The parameter is read as two decimal digits, so 0x10 means row 10 and not row 16.
  m.cell(0, 0, 0, 0, 0, 0xD, 0x10);
  m.cell(1, 9, 0, 1, 428);  // skipped
  m.cell(1, 10, 0, 1, 214);
  Loaded l = load_bytes(m.bytes());
  const auto on = of_type(l.events, ME_NOTEON, 0);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 72);
  EXPECT_EQ(on[0].time, 6 * kT);
}

// A row counts as played by position and row, and a pattern loop may repeat its rows without
// ending the song. In the third case rows 0 and 1 are played three times, which adds 4 rows to
// 128. A jump beyond the three positions doesn't go back to the start: the song goes on into
// position 2, for 192 rows.
TEST_F(ModReader, SongEndsAtTheFirstReturnToAPlayedRow) {
  const struct {
    const char* what;
    int loop_rows;   // E6x on rows 0 and loop_rows - 1, 0 none
    int jump_param;  // at row 63 of position 1
    int rows;        // rows played
  } cases[] = {
      {"jump back to the start", 0, 0, 128},
      {"jump back to position 1", 0, 1, 128},
      {"pattern loop twice more, then the jump", 2, 0, 132},
      {"jump past the end goes on", 0, 0x50, 192},
  };
  for (const auto& c : cases) {
    ModWriter m = simple_module();
    m.song_length = 3;
    m.orders[1] = 1;
    m.orders[2] = 2;
    m.cell(0, 0, 0, 1, 428);
    if (c.loop_rows > 0) {
      m.cell(1, 0, 1, 0, 0, 0xE, 0x60);
      m.cell(1, c.loop_rows - 1, 1, 0, 0, 0xE, 0x62);
    }
    m.cell(1, 63, 1, 0, 0, 0xB, c.jump_param);
    Loaded l = load_bytes(m.bytes());
    const auto off = of_type(l.events, ME_ALL_NOTES_OFF);
    // The end of the song is marked by one all-notes-off for each of the four channels, and its
    // time is the song's length.
    ASSERT_EQ(off.size(), 4u) << c.what;
    const int rows = c.jump_param == 0x50 ? 192 : c.rows;
    EXPECT_EQ(off[0].time, rows * 6 * kT) << c.what;
    // The note on the very first row sounds once, so the row that is returned to isn't played
    // again.
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 0).size(), 1u) << c.what;
  }
}

TEST_F(ModReader, SongsBeyondAMillionTicksEndThere) {
  ModWriter m = simple_module();  // 8192 rows of 31 ticks, each played 16 times
  m.song_length = 128;
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 0, 1, 0, 0, 0xF, 0x1F);
  // EEF repeats a row 15 times more. At 31 ticks that makes 496 ticks a row, and 8192 rows would
  // come to over four million ticks.
  for (int r = 0; r < 64; r++) m.cell(0, r, 2, 0, 0, 0xE, 0xEF);
  Loaded l = load_bytes(m.bytes());
  ASSERT_EQ(l.result, 0);
  EXPECT_TRUE(messages.contains("The song goes on past 1000000 ticks; it ends there"));
  const auto off = of_type(l.events, ME_ALL_NOTES_OFF);
  ASSERT_EQ(off.size(), 4u);
  EXPECT_GT(off[0].time, 1000000 * kT);
  // The limit is checked between rows, so the song may run over by at most one row with its
  // repeats, 31 * 16 ticks.
  EXPECT_LE(off[0].time, (1000000 + 31 * 16) * kT);
}

// Parameters below 0x20 set the ticks per row and larger ones the tempo. 0x96 is 150 beats a
// minute, 60000000 / 150 = 400000 microseconds a quarter. 0x7D is the 125 already in force and
// sends no new event, and 0 changes nothing.
TEST_F(ModReader, SpeedAndTempoEffects) {
  const struct {
    int param;
    int row_ticks;  // tick of the note on row 1
    int tempo;      // extra tempo event, 0 = none
  } cases[] = {{0x06, 6, 0}, {0x03, 3, 0}, {0x7D, 6, 0}, {0x96, 6, 400000}, {0x00, 6, 0}};
  for (const auto& c : cases) {
    ModWriter m = simple_module();
    m.cell(0, 0, 1, 0, 0, 0xF, c.param);
    m.cell(0, 1, 0, 1, 428);
    Loaded l = load_bytes(m.bytes());
    const auto on = of_type(l.events, ME_NOTEON, 0);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].time, c.row_ticks * kT) << c.param;
    const auto tempo = of_type(l.events, ME_TEMPO);
    ASSERT_EQ(tempo.size(), c.tempo ? 2u : 1u) << c.param;
    if (c.tempo) {
      EXPECT_EQ(tempo[1].channel | tempo[1].b << 8 | tempo[1].a << 16, c.tempo);
    }
  }
}

// The effect set, per tick: what each does to the pitch (cents) or level of
// channel 0 over the first row's six ticks and the next row's.
TEST_F(ModReader, EffectsActPerTickAsTrackersPlayThem) {
  const double c428 = 6000;
  // Plain slides leave tick 0 alone and act on the five ticks after it: 1x10 goes 428, 412, 396
  // and so on. Fine slides act once, at tick 0. A0F takes 15 from the volume each time, 64, 49,
  // 34, 19, 4, and then stops at 0, with expression at twice that; A20 can't rise above 64. EC2
  // silences the level from tick 2, and ED3 holds the note back until tick 3.
  const struct {
    const char* what;
    int effect, param;
    int period;                 // of the note on row 0
    std::vector<double> cents;  // ticks 0..5, empty: not checked
    std::vector<int> level;     // ticks 0..5, empty: not checked
  } cases[] = {
      {"arpeggio 047", 0x0, 0x47, 428, {c428, c428 + 400, c428 + 700, c428, c428 + 400, c428 + 700}, {}},
      {"portamento up 1x10", 0x1, 0x10, 428,
       {c428, cents_of_period(412), cents_of_period(396), cents_of_period(380), cents_of_period(364), cents_of_period(348)}, {}},
      {"portamento down 2x08", 0x2, 0x08, 428,
       {c428, cents_of_period(436), cents_of_period(444), cents_of_period(452), cents_of_period(460), cents_of_period(468)}, {}},
      {"fine portamento up E14", 0xE, 0x14, 428, std::vector<double>(6, cents_of_period(424)), {}},
      {"fine portamento down E23", 0xE, 0x23, 428, std::vector<double>(6, cents_of_period(431)), {}},
      {"volume slide A0F", 0xA, 0x0F, 428, {}, {127, 98, 68, 38, 8, 0}},
      {"volume slide A20", 0xA, 0x20, 428, {}, {127, 127, 127, 127, 127, 127}},
      {"fine volume down EB8", 0xE, 0xB8, 428, {}, {112, 112, 112, 112, 112, 112}},
      {"note cut EC2", 0xE, 0xC2, 428, {}, {127, 127, 0, 0, 0, 0}},
      {"set volume C10", 0xC, 0x10, 428, {}, {32, 32, 32, 32, 32, 32}},
      {"note delay ED3", 0xE, 0xD3, 428, {-1, -1, -1, c428, c428, c428}, {}},
  };
  for (const auto& c : cases) {
    ModWriter m = simple_module();
    m.cell(0, 0, 0, 1, c.period, c.effect, c.param);
    Loaded l = load_bytes(m.bytes());
    const Followed f = follow(l.events, 0, 6);
    // An empty list makes no comparison, so each case checks only the side its effect acts on.
    for (size_t t = 0; t < c.cents.size(); t++) EXPECT_NEAR(f.cents[t], c.cents[t], 1.0) << c.what << " tick " << t;
    // Levels are read at the end of the tick, after its ramp.
    for (size_t t = 0; t < c.level.size(); t++) EXPECT_EQ(f.level[t], c.level[t]) << c.what << " tick " << t;
  }
}

TEST_F(ModReader, VibratoTremoloRetriggerAndPatternDelay) {
  {  // vibrato 4x4F: a sine of 15/128 periods' depth, 4 steps of 64 per tick
    ModWriter m = simple_module();
    m.cell(0, 0, 0, 1, 428, 0x4, 0x4F);
    for (int r = 1; r < 8; r++) m.cell(0, r, 0, 0, 0, 0x4, 0x00);  // memory keeps speed and depth
    Loaded l = load_bytes(m.bytes());
    const Followed f = follow(l.events, 0, 48);
    // A silent tick reads as -1 cent and would spoil the minimum, so this also shows that the note
    // sounds through all eight rows.
    double lo = 1e9, hi = -1e9;
    for (double v : f.cents) lo = std::min(lo, v), hi = std::max(hi, v);
    // 15 * 255 / 128 = 29 periods either way around 428.
    EXPECT_NEAR(hi, cents_of_period(428 - 29), 2.0);
    EXPECT_NEAR(lo, cents_of_period(428 + 29), 2.0);
  }
  {  // tremolo 7x48: level swings by up to 8 * 255 / 64 = 31 volume steps
    ModWriter m = simple_module();
    m.cell(0, 0, 0, 1, 428, 0xC, 0x20);
    for (int r = 1; r < 8; r++) m.cell(0, r, 0, 0, 0, 0x7, 0x48);
    Loaded l = load_bytes(m.bytes());
    const Followed f = follow(l.events, 0, 48);
    const int hi = *std::max_element(f.level.begin(), f.level.end());
    const int lo = *std::min_element(f.level.begin() + 6, f.level.end());
    // Volume 32 swings between 63 and 1, and expression doubles that to 126 and 2.
    EXPECT_EQ(hi, 2 * (32 + 31));
    EXPECT_EQ(lo, 2 * (32 - 31));
  }
  {  // retrigger E92: the note again every second tick
    ModWriter m = simple_module();
    m.cell(0, 0, 0, 1, 428, 0xE, 0x92);
    Loaded l = load_bytes(m.bytes());
    EXPECT_EQ(follow(l.events, 0, 6).note_ticks, (std::vector<int>{0, 2, 4}));
  }
  {  // pattern delay EE2: row 0 lasts three rows; its note plays once
    ModWriter m = simple_module();
    m.cell(0, 0, 0, 1, 428, 0xE, 0xE2);
    m.cell(0, 1, 1, 1, 428);
    Loaded l = load_bytes(m.bytes());
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 0).size(), 1u);
    // The second channel's note on row 1 shows when the delayed row is over: 3 * 6 ticks.
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 1).at(0).time, 18 * kT);
  }
  {  // tone portamento 3x04 with glissando E31 moves in whole semitones
    ModWriter m = simple_module();
    // E31 switches glissando on for the channel and it stays on, so it still governs the slide on
    // the next row.
    m.cell(0, 0, 0, 1, 428, 0xE, 0x31);
    m.cell(0, 1, 0, 0, 360, 3, 4);
    Loaded l = load_bytes(m.bytes());
    const Followed f = follow(l.events, 0, 12);
    // The remainder is taken to the nearest semitone, so a pitch a little below one gives a small
    // negative number and not almost 100.
    for (int t = 6; t < 12; t++) EXPECT_NEAR(std::remainder(f.cents[t], 100.0), 0.0, 1.0) << t;
    EXPECT_GT(f.cents[11], f.cents[6]);
  }
}

TEST_F(ModReader, TonePortamentoSlidesTowardsTheTargetAndStops) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 1, 0, 0, 404, 3, 8);  // one semitone up, 8 period units per tick
  m.cell(0, 2, 0, 0, 0, 3, 0);    // goes on with the same speed
  Loaded l = load_bytes(m.bytes());
  // With a tone portamento the period in the cell is only a target; it doesn't start a note.
  EXPECT_EQ(of_type(l.events, ME_NOTEON, 0).size(), 1u);
  const Followed f = follow(l.events, 0, 18);
  // Tick 6 is the first of row 1 and doesn't move. Tick 7 gives 420, tick 8 412 and tick 9 404,
  // the target, where the pitch stays although row 2 goes on sliding.
  EXPECT_NEAR(f.cents[7], cents_of_period(420), 1.0);
  EXPECT_NEAR(f.cents[9], cents_of_period(404), 1.0);  // reached on the third tick
  EXPECT_NEAR(f.cents[17], cents_of_period(404), 1.0);
}

TEST_F(ModReader, SampleOffsetGoesToTheSlotBeforeTheNoteAndIsRemembered) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428, 9, 2);
  m.cell(0, 1, 0, 1, 428);
  m.cell(0, 2, 0, 1, 428, 9, 0);  // 900: the last offset again
  Loaded l = load_bytes(m.bytes());
  const auto offs = of_type(l.events, ME_PATCH_OFFS);
  ASSERT_EQ(offs.size(), 3u);
  // The channel field of this event carries the patch slot, here sample 1, and not the module
  // channel, which is 0.
  EXPECT_EQ(offs[0].channel, 1);
  // The parameter counts blocks of 256 frames, so 902 means 512, split here into a low and a high
  // byte.
  EXPECT_EQ(offs[0].a | offs[0].b << 8, 512);
  // A note without the effect sends offset 0; otherwise it would start where the last offset left
  // the slot.
  EXPECT_EQ(offs[1].a | offs[1].b << 8, 0);
  EXPECT_EQ(offs[2].a | offs[2].b << 8, 512);
}

TEST_F(ModReader, MissingOrEmptySampleCutsTheNote) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 1, 0, 5, 428);  // sample 5 is empty
  Loaded l = load_bytes(m.bytes());
  // Only the first row starts a note: the empty sample has nothing to play, and its cell ends the
  // old note at its own row, tick 6.
  EXPECT_EQ(of_type(l.events, ME_NOTEON, 0).size(), 1u);
  const auto off = of_type(l.events, ME_NOTEOFF, 0);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].time, 6 * kT);
}

TEST_F(ModReader, EmptySampleNumberAloneSilencesTheNoteAtItsLoopEnd) {
  ModWriter m = simple_module();  // sample 1: a 64-frame loop
  // With the 64-frame tone the loop would end within 8 ms. 8000 frames put the end near tick 48,
  // well after the empty sample's row at tick 6, so the two moments can be told apart.
  m.samples[0].data = testing_support::sine_sample(8000, 32);
  m.samples[0].loop_start = 0;
  m.samples[0].loop_length = 8000;
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 1, 0, 5, 0);  // sample 5 is empty; no note
  Loaded l = load_bytes(m.bytes());
  const auto off = of_type(l.events, ME_NOTEOFF, 0);
  ASSERT_EQ(off.size(), 1u);
  // 8000 frames at 8363.375 a second: 0.9566 s, 47.8 ticks of 20 ms.
  EXPECT_NEAR(off[0].time / double(kT), 8000 / 8363.375 / 0.02, 0.1);
}

TEST_F(ModReader, VolumeChangesRampOverFourSubTicks) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 1, 0, 0, 0, 0xC, 0x00);
  Loaded l = load_bytes(m.bytes());
  const auto ex = of_type(l.events, ME_EXPRESSION, 0);
  // One expression event comes with the note and four make up the ramp, one in each sub-tick of
  // 1.25 ms. Going from 127 to 0 in a single step would be heard as a click.
  ASSERT_EQ(ex.size(), 5u);
  const int want[4] = {96, 64, 32, 0};
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ(ex[size_t(k + 1)].a, want[k]);
    EXPECT_EQ(ex[size_t(k + 1)].time, 6 * kT + k);
  }
}

TEST_F(ModReader, SoundtrackerFlt8AndOtherLayoutsAreRead) {
  {  // 15 samples, no signature: patterns right after the 600-byte header
    ModWriter m = simple_module();
    m.fifteen_samples = true;
    m.cell(0, 0, 2, 1, 428);
    m.cell(0, 5, 3, 1, 214);
    Loaded l = load_bytes(m.bytes());
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 2).size(), 1u);
    const auto on = of_type(l.events, ME_NOTEON, 3);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].time, 5 * 6 * kT);
    // Without a signature to tell the channels, the module is taken as having four.
    EXPECT_EQ(of_type(l.events, ME_PAN).size(), 4u);
  }
  {  // FLT8: channels 4..7 come from the second pattern of the pair
    ModWriter m = simple_module(8, "FLT8");
    m.song_length = 2;
    m.orders[1] = 1;
    m.cell(0, 0, 1, 1, 428);
    m.cell(0, 3, 6, 1, 214);
    m.cell(1, 2, 7, 1, 320);
    Loaded l = load_bytes(m.bytes());
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 1).size(), 1u);
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 6).at(0).time, 3 * 6 * kT);
    EXPECT_EQ(of_type(l.events, ME_NOTEON, 7).at(0).time, (64 + 2) * 6 * kT);
    // Two positions last 128 rows, so each pair of stored patterns is played as one pattern of
    // eight channels and not as two in turn.
    EXPECT_EQ(of_type(l.events, ME_ALL_NOTES_OFF).at(0).time, 128 * 6 * kT);
  }
  {  // a text file named .mod is no 15-sample module
    // The text is much longer than the 600-byte header, so it has to be refused for what it holds
    // and not for its length.
    std::vector<uint8_t> text(2000, 'a');
    EXPECT_EQ(load_bytes(text).result, 1);
  }
}

TEST_F(ModReader, SongLastsToItsLastRowEvenWhenSilent) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  MidiEventList* list = testing_support::read_song_bytes(m.bytes(), "quiet.mod");
  ASSERT_NE(list, nullptr);
  // The length runs to the end of row 63 and not to the last note: 384 ticks of 882 frames are
  // 338688 frames.
  EXPECT_EQ(list->samples, 64 * 6 * 882);  // 20 ms ticks at 44100 Hz
  free_event_list(list);
  ModWriter empty = simple_module();
  empty.cell(0, 10, 0, 1, 428);  // the first note on row 10: the rows before it count
  list = testing_support::read_song_bytes(empty.bytes(), "late.mod");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->samples, 64 * 6 * 882);
  free_event_list(list);
}

TEST_F(ModReader, InstallsSamplesAsSpecialPatches) {
  ModWriter m = simple_module();
  // The literal is in two parts because the 'a' is a hex digit and would otherwise be read as part
  // of the \x01 escape. Both control bytes turn into dots in the label.
  m.samples[2].name = std::string("sn\x01" "are\x7f", 7);
  m.samples[2].data = {-128, -1, 0, 1, 127, 64};
  m.samples[2].loop_start = 2;
  m.samples[2].loop_length = 8;  // past the end: cut there
  m.samples[2].finetune = 0x0F;
  ASSERT_EQ(load_bytes(m.bytes()).result, 0);
  ASSERT_NE(instrument_banks.special_patch[1], nullptr);
  // Slots are numbered from 1, so samples[2] is slot 3. Sample 2 has no data and its slot stays
  // empty.
  EXPECT_EQ(instrument_banks.special_patch[2], nullptr);
  const SpecialPatch* sp = instrument_banks.special_patch[3];
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->kind, INSTRUMENT_SPECIAL);
  EXPECT_STREQ(sp->label, "sn.are.");
  const Sample& s = sp->sample_list[0];
  // Lengths and loop points are fixed-point numbers with 12 fraction bits, 4096 to a frame. The
  // loop asked for would end at frame 2 + 8 = 10 and is cut to 6.
  EXPECT_EQ(s.length, 6 * 4096);
  EXPECT_EQ(s.loop_from, 2 * 4096);
  EXPECT_EQ(s.loop_to, 6 * 4096);
  EXPECT_EQ(s.flags, SAMPLE_LOOP);
  // Rate and pitch belong together. 4186.009 Hz is note 108, four octaves above note 60, so note
  // 60 plays 133814 / 16 = 8363.375 frames a second. The finetune of -1 leaves the rate alone; it
  // reaches the sound through the wheel.
  EXPECT_EQ(s.rate, 133814);
  EXPECT_EQ(s.pitch_freq, 4186009);
  // Each 8-bit value is multiplied by 256, so 127 becomes 32512, and a zero frame follows the last
  // one.
  const int16_t expect[] = {-32768, -256, 0, 256, 32512, 16384, 0};
  for (int i = 0; i < 7; i++) EXPECT_EQ(s.pcm[i], expect[i]) << i;
  // The message counts samples from 0, while the slot for the same sample is 3.
  EXPECT_TRUE(messages.contains("MOD Sample 2 (sn"));
  EXPECT_TRUE(messages.contains("tune=255 v=64"));  // fine-tune -1 as a byte
  EXPECT_EQ(instrument_banks.special_patch[1]->sample_list[0].flags, SAMPLE_LOOP);
}

TEST_F(ModReader, ShortSampleDataIsSilentAfterItsEnd) {
  ModWriter m = simple_module();
  m.samples[1].data.assign(100, 50);
  auto bytes = m.bytes();
  // Samples are stored in order, so the cut falls on the second one and leaves it 40 of its 100
  // frames. The load still succeeds, and frame 40 onwards reads as silence.
  bytes.resize(bytes.size() - 60);
  ASSERT_EQ(load_bytes(bytes).result, 0);
  const Sample& s = instrument_banks.special_patch[2]->sample_list[0];
  EXPECT_EQ(s.pcm[39], 50 * 256);
  EXPECT_EQ(s.pcm[40], 0);
  EXPECT_TRUE(messages.contains("Sample data ends early"));
}

TEST_F(ModReader, AFullCollectorEndsTheWalkWithWhatItHas) {
  ModWriter m = simple_module(32, "32CN");
  m.song_length = 128;
  for (int row = 0; row < 64; row++)
    for (int c = 0; c < 32; c++) m.cell(0, row, c, 1, (row + c) % 2 ? 428 : 440);
  Loaded l = load_bytes(m.bytes());
  // A song cut off by the full collector still counts as loaded.
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(static_cast<int>(l.events.size()), kMaxCollectedEvents - 1);
  EXPECT_TRUE(messages.contains("Maxmum number of events is exceeded"));
}

TEST_F(ModReader, ReadSongClearsDrumsAndTakesTheFormatZero) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  MidiEventList* list = testing_support::read_song_bytes(m.bytes(), "song.mod");
  ASSERT_NE(list, nullptr);
  SongInfo* info = find_song_info(engine_song, "song.mod", false);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->format, 0);
  // No channel of a module is a drum channel, not even index 9, which General MIDI keeps for
  // drums.
  EXPECT_EQ(info->drum_channels, 0u);
  EXPECT_TRUE(is_module_kind(current_song_kind(engine_song)));
  free_event_list(list);
}

TEST_F(ModReader, TitleLookupTakesTheModuleTitle) {
  ModWriter m = simple_module();
  m.title = "playlist title here!";
  const auto bytes = m.bytes();
  // The title lookup opens the song by its path, so it needs a real file and not bytes in memory.
  const std::string path = ::testing::TempDir() + "title_test.mod";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const char* title = get_song_title(engine_song, path.c_str());
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(title, "playlist title here");
  EXPECT_EQ(find_song_info(engine_song, path.c_str(), false)->format, 0);
  std::remove(path.c_str());
}

// Through the engine: pitch from the period, level from the volume effects.
class ModSound : public ::testing::Test {
 protected:
  static constexpr int32_t kRate = 44100;
  // Members are built in the order they are declared, so the capturing output is there before the
  // engine environment and outlives it.
  testing_support::CapturePlayMode out{kRate, true};
  testing_support::EngineEnvironment env;
  CaptureCtl messages{0};

  // Plays a module from start to end and returns side 0, where the hard-left channel 0 sounds.
  // Tests call this in a loop, so the song record and the captured values of the last module are
  // cleared first and its patches are released after the list has been played.
  std::vector<int32_t> render(const ModWriter& m) {
    release_song_record(engine_song);
    out.values.clear();
    MidiEventList* list = testing_support::read_song_bytes(m.bytes(), "sound.mod");
    EXPECT_NE(list, nullptr);
    // The expectation above records the failure but doesn't leave the function, so a null list
    // must not get as far as the player.
    if (list == nullptr) return {};
    play_events(synth_engine, list, list->samples);
    free_event_list(list);
    release_special_patches(instrument_banks, -1);
    return out.side(0);
  }
  static ModWriter tone_module() {
    ModWriter m(4);
    // 3200 frames hold exactly 100 cycles of 32, so the loop joins without a jump that would
    // disturb the measured pitch.
    m.samples[0].data = testing_support::sine_sample(3200, 32, 120);
    m.samples[0].loop_start = 0;
    m.samples[0].loop_length = 3200;
    return m;
  }
  // The sum is divided by the length of the range asked for, so frames beyond the end count as
  // silence. The range must not be empty.
  static double rms(const std::vector<int32_t>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to && i < x.size(); i++) sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
  }
};

// A period sounds at 8363.375 * 428 / period cycles of the sample a second
// (1 / period, as on the Amiga), finetune moving it by eighths of a
// semitone. Two quantisations stand between: the wheel step of a
// 60-semitone range (0.73 cent) and the engine's 20.12 resampling
// increment, coarse for low notes (1.8 cents at period 1712).
TEST_F(ModSound, PeriodSoundsAsOneOverPeriodWithItsFinetune) {
  const struct {
    int period, finetune_byte;
    double tolerance;
  } cases[] = {{428, 0, 1.0}, {440, 0, 1.5}, {214, 0, 1.0}, {302, 0, 1.5}, {1000, 0, 2.5}, {113, 0, 1.5},
               {1712, 0, 2.5}, {57, 0, 1.5}, {428, 3, 1.5}, {428, 13, 1.5}, {254, 7, 1.5}};
  for (const auto& c : cases) {
    ModWriter m = tone_module();
    m.samples[0].finetune = c.finetune_byte;
    m.cell(0, 0, 0, 1, c.period);
    const auto x = render(m);
    // Guards the slice below, which reads up to one second into the render.
    ASSERT_GT(x.size(), size_t(kRate));
    const int ft = c.finetune_byte >= 8 ? c.finetune_byte - 16 : c.finetune_byte;
    // One cycle is 32 frames, so period 428 gives 8363.375 / 32 = 261.36 Hz, and 214 gives twice
    // that. An octave has 96 finetune steps.
    const double expected = 8363.375 * 428.0 / c.period / 32.0 * std::pow(2.0, ft / 96.0);
    // The first tenth of a second is left out, so the start of the note doesn't enter the
    // measurement.
    const std::vector<int32_t> mid(x.begin() + kRate / 10, x.begin() + kRate);
    const double f = measured_frequency(mid, kRate);
    EXPECT_LT(std::fabs(cents(f, expected)), c.tolerance) << "period " << c.period << " finetune " << ft;
    std::printf("period %d finetune %+d: %.3f Hz, %+.2f cents\n", c.period, ft, f, cents(f, expected));
  }
}

// A volume change is ramped: the level falls over a few milliseconds, not
// within one sample.
TEST_F(ModSound, VolumeCutFadesOverAFewMilliseconds) {
  ModWriter m = tone_module();
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 1, 0, 0, 0, 0xC, 0x00);
  const auto x = render(m);
  const size_t cut = 6 * 882;  // row 1 at 20 ms ticks
  ASSERT_GT(x.size(), cut + 2000);
  const double before = rms(x, cut - 441, cut);
  const double first_ms = rms(x, cut + 44, cut + 88);     // 1..2 ms after
  const double third_ms = rms(x, cut + 132, cut + 176);   // 3..4 ms after
  const double after = rms(x, cut + 441, cut + 882);
  EXPECT_GT(before, 0);
  // The ramp steps through 96, 64, 32 and 0 at 0, 1.25, 2.5 and 3.75 ms. This window therefore
  // hears at least about half the level, and the next one a quarter or less; a cut within one
  // sample would fail here.
  EXPECT_GT(first_ms, 0.3 * before);
  EXPECT_LT(third_ms, 0.6 * before);
  EXPECT_LT(after, 0.001 * before);
  std::printf("level after the cut: %.2f at 1 ms, %.2f at 3 ms\n", first_ms / before, third_ms / before);
}

TEST_F(ModSound, VolumeEffectsScaleTheLevel) {
  double level[3];
  const int volumes[3] = {0x40, 0x20, 0x00};
  for (int i = 0; i < 3; i++) {
    ModWriter m = tone_module();
    m.cell(0, 0, 0, 1, 428, 0xC, volumes[i]);
    const auto x = render(m);
    level[i] = rms(x, kRate / 10, kRate);
  }
  EXPECT_GT(level[0], 0);
  // Expression 64 of 127 scales the level linearly.
  EXPECT_NEAR(level[1] / level[0], 64.0 / 127.0, 0.01);
  // Volume 0 still starts the note, but it must come out practically silent.
  EXPECT_LT(level[2], level[0] * 0.001);
  std::printf("level at volume 32 / 64: %.4f\n", level[1] / level[0]);
}

}  // namespace
