// Tracker modules: recognition, the events the score becomes, the samples
// installed as special patches, and the sound they make through the engine.
#include "midi/mod_reader.h"

#include <gtest/gtest.h>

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
#include "streams/input_file.h"
#include "synth/playmidi.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/mod_writer.h"
#include "tests/support/song_fixture.h"
#include "tests/support/synth_signal.h"

using testing_support::CaptureCtl;
using testing_support::ModWriter;
using testing_support::SongEnvironment;

namespace {

struct Loaded {
  int result = -1;
  std::vector<MidiEvent> events;  // ticks, as the reader left them
  SongInfo* info = nullptr;
};

Loaded load_bytes(const std::vector<uint8_t>& bytes) {
  Loaded out;
  InputFile* f = open_input_memory(bytes.data(), static_cast<long>(bytes.size()), 0);
  collector_reset();
  out.info = find_song_info("test.mod", true);
  current_song_info = out.info;
  out.result = load_module(f, kModuleTypeMod);
  close_input_file(f);
  for (EventNode* n = collector.head ? collector.head->next : nullptr; n != nullptr; n = n->next)
    out.events.push_back(n->event);
  collector_release();
  return out;
}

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

class ModReader : public ::testing::Test {
 protected:
  SongEnvironment env;
  CaptureCtl messages{4};
  void TearDown() override { release_special_patches(-1); }
};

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

TEST_F(ModReader, SetsUpEveryChannelWithPatchPanAndSixtySemitoneBend) {
  for (auto [sig, channels] : {std::pair{"M.K.", 4}, {"8CHN", 8}, {"6CHN", 6}, {"32CN", 32}, {"    ", 4}}) {
    Loaded l = load_bytes(simple_module(channels, sig).bytes());
    ASSERT_EQ(l.result, 0) << sig;
    EXPECT_EQ(l.info->song_kind, 701);
    EXPECT_EQ(l.info->divisions, 24);
    const auto pans = of_type(l.events, ME_PAN);
    ASSERT_EQ(static_cast<int>(pans.size()), channels) << sig;
    for (int c = 0; c < channels; c++) {
      EXPECT_EQ(pans[c].a, (c & 1) ? 127 : 0);
      EXPECT_EQ(of_type(l.events, ME_DATA_ENTRY_MSB, c).at(0).a, 60);
      EXPECT_EQ(of_type(l.events, ME_SET_PATCH, c).at(0).a, 1);
      EXPECT_EQ(of_type(l.events, ME_MONO, c).size(), 1u);
    }
    const auto tempo = of_type(l.events, ME_TEMPO).at(0);
    EXPECT_EQ(tempo.channel | tempo.b << 8 | tempo.a << 16, 480000);
  }
}

TEST_F(ModReader, TitleBecomesTheSequenceName) {
  ModWriter m = simple_module();
  m.title = "a title that is longer";
  Loaded l = load_bytes(m.bytes());
  ASSERT_NE(l.info->sequence_name, nullptr);
  EXPECT_STREQ(l.info->sequence_name, "a title that is lon");
}

TEST_F(ModReader, UnknownSignatureOrShortHeaderIsNoModule) {
  ModWriter bad = simple_module(4, "XYZW");
  EXPECT_EQ(load_bytes(bad.bytes()).result, 1);
  auto cut = simple_module().bytes();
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
  wrapped[1] = 5;
  wrapped.insert(wrapped.end(), bytes.begin(), bytes.end());
  Loaded l = load_bytes(wrapped);
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(of_type(l.events, ME_NOTEON).size(), 1u);
}

TEST_F(ModReader, TakesPatternsUpToTheHighestOrderEntryAndFailsWhenTheyAreShort) {
  ModWriter m = simple_module();
  m.song_length = 1;
  m.orders[7] = 5;  // beyond the song length, still counts
  m.cell(5, 0, 0, 1, 428);
  auto bytes = m.bytes();
  ASSERT_EQ(bytes.size(), 1084u + 6 * 1024 + 64);
  EXPECT_EQ(load_bytes(bytes).result, 0);
  bytes.resize(1084 + 5 * 1024 + 100);
  EXPECT_EQ(load_bytes(bytes).result, 2);
  EXPECT_TRUE(messages.contains("Pattern 5 is cut short"));
}

TEST_F(ModReader, CellSelectsSampleAndStartsNoteWithoutBend) {
  ModWriter m = simple_module();
  m.samples[1] = m.samples[0];
  m.samples[1].volume = 20;
  // 0x01 0xAC 0x2C 0x40: sample 2, period 428, set volume 64.
  m.cell(0, 0, 0, 2, 428, 0xC, 0x40);
  Loaded l = load_bytes(m.bytes());
  ASSERT_EQ(l.result, 0);
  const auto patches = of_type(l.events, ME_SET_PATCH, 0);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[1].a, 2);
  const auto on = of_type(l.events, ME_NOTEON, 0);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 60);
  EXPECT_EQ(on[0].b, 127);
  EXPECT_TRUE(of_type(l.events, ME_PITCHWHEEL).empty());
  EXPECT_TRUE(of_type(l.events, ME_EXPRESSION).empty());  // 64 was already sent
}

TEST_F(ModReader, PeriodBetweenNotesBendsTheWheel) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 440);
  Loaded l = load_bytes(m.bytes());
  const auto on = of_type(l.events, ME_NOTEON, 0);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 59);
  const auto wheel = of_type(l.events, ME_PITCHWHEEL, 0);
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(wheel[0].a | wheel[0].b << 7, 8262);
}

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
    EXPECT_EQ(on[0].time, c.row_ticks) << c.param;
    const auto tempo = of_type(l.events, ME_TEMPO);
    ASSERT_EQ(tempo.size(), c.tempo ? 2u : 1u) << c.param;
    if (c.tempo) {
      EXPECT_EQ(tempo[1].channel | tempo[1].b << 8 | tempo[1].a << 16, c.tempo);
    }
  }
}

TEST_F(ModReader, PatternBreakStartsTheNextPositionAtItsRow) {
  ModWriter m = simple_module();
  m.song_length = 2;
  m.orders[1] = 1;
  m.cell(0, 0, 0, 0, 0, 0xD, 0x10);
  m.cell(1, 9, 0, 1, 428);  // skipped
  m.cell(1, 10, 0, 1, 214);
  Loaded l = load_bytes(m.bytes());
  const auto on = of_type(l.events, ME_NOTEON, 0);
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].a, 72);
  EXPECT_EQ(on[0].time, 6);
}

TEST_F(ModReader, BackwardJumpPlaysTheSongThreeTimesThenEnds) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 63, 1, 0, 0, 0xB, 0x00);
  Loaded l = load_bytes(m.bytes());
  const auto on = of_type(l.events, ME_NOTEON, 0);
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on[1].time, 384);
  EXPECT_EQ(on[2].time, 768);
}

TEST_F(ModReader, VolumeSlideMovesInStepsOfTwoTicks) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428, 0xA, 0x0F);
  Loaded l = load_bytes(m.bytes());
  const auto ex = of_type(l.events, ME_EXPRESSION, 0);
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].a, 98);
  EXPECT_EQ(ex[0].time, 0);
  EXPECT_EQ(ex[1].a, 38);
  EXPECT_EQ(ex[1].time, 0);
  EXPECT_EQ(ex[2].a, 0);
  EXPECT_EQ(ex[2].time, 2);
}

TEST_F(ModReader, SetVolumeIsLimitedTo64) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428, 0xC, 0x20);
  m.cell(0, 1, 0, 0, 0, 0xC, 0x40);
  m.cell(0, 2, 0, 0, 0, 0xC, 0x10);
  m.cell(0, 3, 0, 0, 0, 0xC, 0x50);
  Loaded l = load_bytes(m.bytes());
  const auto ex = of_type(l.events, ME_EXPRESSION, 0);
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[0].a, 64);
  EXPECT_EQ(ex[1].a, 127);
  EXPECT_EQ(ex[2].a, 32);
  EXPECT_EQ(ex[3].a, 127);
}

TEST_F(ModReader, TonePortamentoSlidesTheWheelTowardsTheTarget) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 1, 0, 0, 404, 3, 4);  // one semitone up, 4 period units per tick
  Loaded l = load_bytes(m.bytes());
  EXPECT_EQ(of_type(l.events, ME_NOTEON, 0).size(), 1u);
  const auto wheel = of_type(l.events, ME_PITCHWHEEL, 0);
  ASSERT_FALSE(wheel.empty());
  const auto& last = wheel.back();
  EXPECT_EQ(last.a | last.b << 7, 8192 + 256 * 32 / 60);
  for (size_t i = 1; i < wheel.size(); i++) EXPECT_GT(wheel[i].a | wheel[i].b << 7, wheel[i - 1].a | wheel[i - 1].b << 7);
}

TEST_F(ModReader, SampleOffsetGoesToTheSlotBeforeTheNote) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428, 9, 2);
  m.cell(0, 1, 0, 1, 428);
  Loaded l = load_bytes(m.bytes());
  const auto offs = of_type(l.events, ME_PATCH_OFFS);
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0].channel, 1);
  EXPECT_EQ(offs[0].a | offs[0].b << 8, 512);
}

TEST_F(ModReader, MissingOrEmptySampleCutsTheNote) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  m.cell(0, 1, 0, 5, 428);  // sample 5 is empty
  Loaded l = load_bytes(m.bytes());
  EXPECT_EQ(of_type(l.events, ME_NOTEON, 0).size(), 1u);
  const auto off = of_type(l.events, ME_NOTEOFF, 0);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].time, 6);
}

TEST_F(ModReader, UnsupportedEffectsAreReported) {
  ModWriter m = simple_module();
  m.cell(0, 0, 2, 1, 428, 4, 0x34);
  m.cell(0, 1, 2, 0, 0, 0, 0x37);  // arpeggio: silent
  Loaded l = load_bytes(m.bytes());
  EXPECT_TRUE(messages.contains("Effect V2 0x04 0x34 period=428 (Ignored)"));
  EXPECT_FALSE(messages.contains("0x37"));
}

TEST_F(ModReader, AllNotesOffFollowsTheLongestSoundingSample) {
  {
    Loaded l = load_bytes(simple_module().bytes());
    const auto off = of_type(l.events, ME_ALL_NOTES_OFF);
    ASSERT_EQ(off.size(), 4u);
    EXPECT_EQ(off[0].time, 384);
  }
  ModWriter m = simple_module();
  m.samples[0].data.assign(10000, 0);
  m.samples[0].loop_length = 0;
  m.cell(0, 0, 0, 1, 856);  // note 48
  Loaded l = load_bytes(m.bytes());
  const auto off = of_type(l.events, ME_ALL_NOTES_OFF);
  ASSERT_EQ(off.size(), 4u);
  EXPECT_EQ(off[0].time, 384 + 239);
}

TEST_F(ModReader, InstallsSamplesAsSpecialPatches) {
  ModWriter m = simple_module();
  m.samples[2].name = std::string("sn\x01" "are\x7f", 7);
  m.samples[2].data = {-128, -1, 0, 1, 127, 64};
  m.samples[2].loop_start = 2;
  m.samples[2].loop_length = 8;  // past the end: cut there
  m.samples[2].finetune = 0x0F;
  ASSERT_EQ(load_bytes(m.bytes()).result, 0);
  ASSERT_NE(special_patch[1], nullptr);
  EXPECT_EQ(special_patch[2], nullptr);
  const SpecialPatch* sp = special_patch[3];
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->kind, INSTRUMENT_SPECIAL);
  EXPECT_STREQ(sp->label, "sn.are.");
  const Sample& s = sp->sample_list[0];
  EXPECT_EQ(s.length, 6 * 4096);
  EXPECT_EQ(s.loop_from, 2 * 4096);
  EXPECT_EQ(s.loop_to, 6 * 4096);
  EXPECT_EQ(s.flags, SAMPLE_LOOP);
  EXPECT_EQ(s.rate, 133814);
  EXPECT_EQ(s.pitch_freq, 4186009);
  const int16_t expect[] = {-32768, -256, 0, 256, 32512, 16384, 0};
  for (int i = 0; i < 7; i++) EXPECT_EQ(s.pcm[i], expect[i]) << i;
  EXPECT_TRUE(messages.contains("MOD Sample 2 (sn"));
  EXPECT_TRUE(messages.contains("tune=255 v=64"));  // fine-tune -1 as a byte
  EXPECT_EQ(special_patch[1]->sample_list[0].flags, SAMPLE_LOOP);
}

TEST_F(ModReader, ShortSampleDataIsSilentAfterItsEnd) {
  ModWriter m = simple_module();
  m.samples[1].data.assign(100, 50);
  auto bytes = m.bytes();
  bytes.resize(bytes.size() - 60);
  ASSERT_EQ(load_bytes(bytes).result, 0);
  const Sample& s = special_patch[2]->sample_list[0];
  EXPECT_EQ(s.pcm[39], 50 * 256);
  EXPECT_EQ(s.pcm[40], 0);
  EXPECT_TRUE(messages.contains("Sample data ends early"));
}

TEST_F(ModReader, AFullCollectorEndsTheWalkWithWhatItHas) {
  ModWriter m = simple_module(32, "32CN");
  m.song_length = 128;
  for (int row = 0; row < 64; row++)
    for (int c = 0; c < 32; c++) m.cell(0, row, c, 1, (row + c) % 2 ? 428 : 440);
  m.cell(0, 63, 31, 1, 428, 0xB, 0);
  Loaded l = load_bytes(m.bytes());
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(static_cast<int>(l.events.size()), kMaxCollectedEvents - 1);
  EXPECT_TRUE(messages.contains("Maxmum number of events is exceeded"));
}

TEST_F(ModReader, ReadSongClearsDrumsAndTakesTheFormatZero) {
  ModWriter m = simple_module();
  m.cell(0, 0, 0, 1, 428);
  MidiEventList* list = testing_support::read_song_bytes(m.bytes(), "song.mod");
  ASSERT_NE(list, nullptr);
  SongInfo* info = find_song_info("song.mod", false);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->format, 0);
  EXPECT_EQ(info->drum_channels, 0u);
  EXPECT_TRUE(is_module_kind(current_song_kind()));
  free_event_list(list);
}

TEST_F(ModReader, TitleLookupTakesTheModuleTitle) {
  ModWriter m = simple_module();
  m.title = "playlist title here!";
  const auto bytes = m.bytes();
  const std::string path = ::testing::TempDir() + "title_test.mod";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const char* title = get_song_title(path.c_str());
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(title, "playlist title here");
  EXPECT_EQ(find_song_info(path.c_str(), false)->format, 0);
  std::remove(path.c_str());
}

// Through the engine: pitch from the period, level from the volume effects.
class ModSound : public ::testing::Test {
 protected:
  static constexpr int32_t kRate = 44100;
  testing_support::CapturePlayMode out{kRate, true};
  testing_support::EngineEnvironment env;
  CaptureCtl messages{0};

  std::vector<int32_t> render(const ModWriter& m) {
    clear_song_infos_for_tests();
    out.values.clear();
    MidiEventList* list = testing_support::read_song_bytes(m.bytes(), "sound.mod");
    EXPECT_NE(list, nullptr);
    if (list == nullptr) return {};
    play_events(list, list->samples);
    free_event_list(list);
    release_special_patches(-1);
    return out.side(0);
  }
  static ModWriter tone_module() {
    ModWriter m(4);
    m.samples[0].data = testing_support::sine_sample(3200, 32, 120);
    m.samples[0].loop_start = 0;
    m.samples[0].loop_length = 3200;
    return m;
  }
  static double rms(const std::vector<int32_t>& x, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to && i < x.size(); i++) sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(to - from));
  }
};

// Two quantisations stand between a period and its pitch: the wheel step of
// a 60-semitone range (0.73 cent, truncated) and the engine's 20.12
// resampling increment, coarse for low notes (1.8 cents at period 1712).
// Unbent notes from middle C up come within a cent; every period within two.
TEST_F(ModSound, PeriodSoundsAtItsNoteAndRise) {
  for (int period : {428, 440, 214, 302, 1000, 113, 1712, 57}) {
    ModWriter m = tone_module();
    m.cell(0, 0, 0, 1, period);
    const auto x = render(m);
    ASSERT_GT(x.size(), size_t(kRate));
    // 8363.375 frames per second at note 60; the period's note and rise
    // (the period table itself is rounded, up to 6 cents off 1 / period).
    const NoteFromPeriod n = period_to_note(period);
    const double expected = 8363.375 / 32.0 * std::pow(2.0, (n.note + n.fraction / 256.0 - 60.0) / 12.0);
    const double amiga = 8363.375 * 428.0 / period / 32.0;
    const std::vector<int32_t> mid(x.begin() + kRate / 10, x.begin() + kRate);
    const double f = measured_frequency(mid, kRate);
    const bool exact = n.fraction == 0 && n.note >= 60;
    EXPECT_LT(std::fabs(cents(f, expected)), exact ? 1.0 : 2.0) << "period " << period << " measured " << f << " expected " << expected;
    std::printf("period %d: %.3f Hz, %+.2f cents from the note, %+.2f from 1/period\n", period, f, cents(f, expected),
                cents(f, amiga));
  }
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
  EXPECT_LT(level[2], level[0] * 0.001);
  std::printf("level at volume 32 / 64: %.4f\n", level[1] / level[0]);
}

}  // namespace
