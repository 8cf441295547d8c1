// Controllers, RPNs, bank selects and SysEx resets judged by the sound the
// play loop puts out.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/settings.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::SongBuilder;
using testing_support::make_looping_sine;

namespace {

constexpr int32_t kRate = 44100;

// Most tests put their controller events and a note into a SongBuilder, play the song through
// play_events and measure the frames captured in out; the others apply events directly and read
// the channel or voice. Several songs may be played in one test, and out.values is then cleared
// between them so that a measurement covers the latest song alone.
class Controllers : public ::testing::Test {
 protected:
  // Both are globals that an earlier test may have left set.
  void SetUp() override {
    engine_song.current_song_info = nullptr;
    engine_song.midi_system_mode = SYSTEM_MODE_NONE;
  }
  void TearDown() override { engine_song.midi_system_mode = SYSTEM_MODE_NONE; }
  CaptureCtl messages{0};
  CapturePlayMode out{kRate};
  EngineEnvironment env;

  // Plays note 69 (440 Hz) on channel 0 after the given events at time 0
  // and returns the frequency measured over its second half second.
  double frequency_after(SongBuilder& s, int note = 69) {
    make_looping_sine(env.tone(0));
    env.install();
    s.note(0, kRate, 0, static_cast<uint8_t>(note));
    MidiEventList* list = s.build(kRate);
    play_events(synth_engine, list, list->samples);
    const std::vector<int32_t> left = out.side(0);
    // Skips the first half second, where the sound may still be settling, and the last 100 frames,
    // so that the end of the note does not disturb the crossings.
    return measured_frequency(std::vector<int32_t>(left.begin() + kRate / 2, left.begin() + kRate - 100), kRate);
  }
  // Adds the number bytes before the data entry, which sets whichever parameter they have
  // selected.
  static void rpn(SongBuilder& s, int msb, int lsb, int value) {
    s.add(0, ME_RPN_MSB, 0, static_cast<uint8_t>(msb));
    s.add(0, ME_RPN_LSB, 0, static_cast<uint8_t>(lsb));
    s.add(0, ME_DATA_ENTRY_MSB, 0, static_cast<uint8_t>(value));
  }
  // Mean level of one side over frames [from, to).
  double level(int side, int32_t from, int32_t to) const {
    // The absolute value keeps the two halves of a wave from cancelling. The range must lie inside
    // the captured frames and must not be empty, as the sum is divided by its length.
    const std::vector<int32_t> x = out.side(side);
    double sum = 0;
    for (int32_t i = from; i < to; i++) sum += std::fabs(static_cast<double>(x[i]));
    return sum / (to - from);
  }
  double steady_level(SongBuilder& s, uint8_t ch = 0) {
    env.tone(0);
    s.note(0, kRate / 2, ch, 60);
    MidiEventList* list = s.build(kRate / 2);
    play_events(synth_engine, list, list->samples);
    // Adds both sides so that the result covers the whole output, and leaves out 1000 frames at
    // either end to avoid the note's start and stop.
    return level(0, 1000, kRate / 2 - 1000) + level(1, 1000, kRate / 2 - 1000);
  }
};

TEST_F(Controllers, FullBendWithRange2RaisesA440HzNoteByTwoSemitones) {
  SongBuilder s;
  // 127 + 127 * 128 = 16383 is 8191 above the centre, one step short of the full range, hence
  // 199.98 cents and not 200.
  s.add(0, ME_PITCHWHEEL, 0, 0x7F, 0x7F);  // +8191
  EXPECT_NEAR(cents(frequency_after(s), 440.0), 200.0 * 8191 / 8192, 1.0);
}

TEST_F(Controllers, BendRange12MakesAFullBendAnOctave) {
  SongBuilder s;
  rpn(s, 0, 0, 12);
  s.add(0, ME_PITCHWHEEL, 0, 0x7F, 0x7F);
  EXPECT_NEAR(cents(frequency_after(s), 440.0), 1200.0 * 8191 / 8192, 1.0);
}

TEST_F(Controllers, TuningRpnsAreHeardInCentsAndSemitones) {
  // Both tunings are centred on 64. LSB 1 is fine tuning with 64 steps to the semitone: 96 gives
  // 32 / 64 of 100 cents, which is 50. LSB 2 is coarse tuning in semitones: 52 is 12 below the
  // centre, so -1200 cents.
  struct Case {
    int lsb, value;
    double cents;
  } cases[] = {{1, 96, 50.0}, {1, 32, -50.0}, {2, 65, 100.0}, {2, 52, -1200.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cents);
    out.values.clear();
    SongBuilder s;
    rpn(s, 0, c.lsb, c.value);
    EXPECT_NEAR(cents(frequency_after(s), 440.0), c.cents, 1.0);
  }
}

TEST_F(Controllers, KeyShiftOfPlus12DoublesTheFrequency) {
  SongBuilder s;
  // Note 57 is the A at 220 Hz; twelve semitones up it must sound as note 69, 440 Hz.
  s.add(0, ME_KEYSHIFT, 0, 64 + 12);
  EXPECT_NEAR(cents(frequency_after(s, 57), 440.0), 0.0, 1.0);
}

TEST_F(Controllers, VolumeAndExpressionMultiplyTheLevel) {
  struct Case {
    int volume, expression;
  } cases[] = {{127, 127}, {64, 127}, {127, 64}, {64, 64}, {32, 100}};
  double full = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume * 1000 + c.expression);
    out.values.clear();
    SongBuilder s;
    s.add(0, ME_MAINVOLUME, 0, static_cast<uint8_t>(c.volume));
    s.add(0, ME_EXPRESSION, 0, static_cast<uint8_t>(c.expression));
    const double l = steady_level(s);
    // The first case has both controllers at 127 and becomes the reference for the rest. Each
    // controller scales the level linearly: 64 and 64 give 0.504 * 0.504, about 0.254 of it.
    if (full == 0) full = l;
    EXPECT_NEAR(l / full, (c.volume / 127.0) * (c.expression / 127.0), 0.005);
  }
}

TEST_F(Controllers, PanHardLeftPutsTheEnergyInTheLeftChannel) {
  SongBuilder s;
  s.add(0, ME_PAN, 0, 0);
  env.tone(0);
  s.note(0, kRate / 2, 0, 60);
  MidiEventList* list = s.build(kRate / 2);
  play_events(synth_engine, list, list->samples);
  EXPECT_GT(level(0, 1000, 20000), 1000.0);
  // Exactly zero, not merely quiet: a hard-left note adds nothing to the right side.
  EXPECT_EQ(level(1, 1000, 20000), 0.0);
}

TEST_F(Controllers, GsResetThenDrumPartSwitchMakesChannel2ADrumChannel) {
  env.drum(38);  // only a drum instrument exists: channel 2 sounds only as drums
  SongBuilder s;
  s.add(0, ME_RESET, 0, SYSTEM_MODE_GS);
  // Channels count from 0, so index 1 is the channel 2 of the test's name.
  s.add(0, ME_DRUMPART, 1, 1);
  s.note(0, kRate / 2, 1, 38);
  MidiEventList* list = s.build(kRate / 2);
  play_events(synth_engine, list, list->samples);
  EXPECT_TRUE(is_drum_channel(1));
  EXPECT_EQ(engine_song.midi_system_mode, SYSTEM_MODE_GS);
  EXPECT_GT(level(0, 1000, 20000), 1000.0);
}

TEST_F(Controllers, XgBank127SelectsTheDrumKit) {
  // With only a drum instrument set up, the level check at the end passes only if the channel
  // really plays from the drum kit.
  env.drum(40);
  SongBuilder s;
  s.add(0, ME_RESET, 0, SYSTEM_MODE_XG);
  s.add(0, ME_TONE_BANK_MSB, 3, 127);
  s.add(0, ME_PROGRAM, 3, 0);
  s.note(0, kRate / 2, 3, 40);
  MidiEventList* list = s.build(kRate / 2);
  play_events(synth_engine, list, list->samples);
  EXPECT_TRUE(is_drum_channel(3));
  EXPECT_EQ(synth_engine.channel[3].map_id, XG_DRUM_MAP);
  EXPECT_GT(level(0, 1000, 20000), 1000.0);
}

TEST_F(Controllers, UniversalDeviceVolumeIsHeldToTheFullChannelVolume) {
  SongBuilder loud, device;
  loud.add(0, ME_MAINVOLUME, 0, 127);
  const double full = steady_level(loud);
  out.values.clear();
  // 255 lies above the 7-bit range of a channel volume and is held to 127. Both songs then play
  // with the same settings, so their levels are compared for equality without a tolerance.
  device.add(0, ME_MAINVOLUME, 0, 255);  // a universal volume for device 0
  EXPECT_EQ(steady_level(device), full);
  EXPECT_EQ(synth_engine.channel[0].main_volume, 127);
}

TEST_F(Controllers, RandomPanPutsTheChannelAnywhereFrom0To127) {
  // The position is random, so several draws are checked against the bounds. Each reset puts it
  // back to -1, so an event that stored nothing would fail the lower bound.
  for (int i = 0; i < 8; i++) {
    reset_all_channels(synth_engine, 0);
    apply_channel_event(synth_engine, MidiEvent{0, ME_RANDOM_PAN, 5, 0, 0});
    EXPECT_GE(synth_engine.channel[5].pan_position, 0);
    EXPECT_LE(synth_engine.channel[5].pan_position, 127);
  }
}

TEST_F(Controllers, ChorusOptionDecidesTheChannelsChorusLevel) {
  struct Case {
    // Option 0 keeps the chorus off, 1 lets the controller's 90 through, and 40 is itself used as
    // the level in place of the 90.
    int option, value, level;
  } cases[] = {{0, 90, 0}, {1, 90, 90}, {40, 90, 40}};
  for (const Case& c : cases) {
    opt_chorus_control = c.option;
    reset_all_channels(synth_engine, 0);
    apply_channel_event(synth_engine, MidiEvent{0, ME_CHORUS_EFFECT, 0, static_cast<uint8_t>(c.value), 0});
    EXPECT_EQ(synth_engine.channel[0].chorus_level, c.level) << c.option;
  }
  // The loop ends with the global option at 40; later tests expect it off.
  opt_chorus_control = 0;
}

TEST_F(Controllers, ModulationWheelIsIgnoredWhenItsOptionIsOff) {
  for (int option : {1, 0}) {
    SCOPED_TRACE(option);
    opt_modulation_wheel = option;
    reset_all_channels(synth_engine, 0);
    make_looping_sine(env.tone(0));
    env.install();
    apply_channel_event(synth_engine, MidiEvent{0, ME_MODULATION_WHEEL, 0, 127, 0});
    note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 69, 100});
    // The sine has no vibrato of its own, so a ratio other than 0 can come only from the wheel.
    EXPECT_EQ(synth_engine.voice[0].vib_ratio != 0, option == 1);
    reset_voices(synth_engine);
  }
  opt_modulation_wheel = 1;
}

TEST_F(Controllers, NrpnVibratoReplacesTheSamplesOwnWhileItsOptionIsOn) {
  for (int option : {1, 0}) {
    SCOPED_TRACE(option);
    opt_nrpn_vibrato = option;
    reset_all_channels(synth_engine, 0);
    make_looping_sine(env.tone(0));
    env.install();
    // The LSBs 0x08, 0x09 and 0x0A set the vibrato's rate, depth and delay.
    for (auto [lsb, value] : {std::pair{0x08, 80}, std::pair{0x09, 100}, std::pair{0x0A, 10}}) {
      apply_channel_event(synth_engine, MidiEvent{0, ME_NRPN_MSB, 0, 0x01, 0});
      apply_channel_event(synth_engine, MidiEvent{0, ME_NRPN_LSB, 0, static_cast<uint8_t>(lsb), 0});
      apply_channel_event(synth_engine, MidiEvent{0, ME_DATA_ENTRY_MSB, 0, static_cast<uint8_t>(value), 0});
    }
    // The channel stores the NRPN values whatever the option says; the option counts when a note
    // starts. The channel's depth is therefore 25 in both rounds, while the voice gets 25 in one
    // and 0 in the other.
    EXPECT_EQ(synth_engine.channel[0].nrpn_vib_depth, 25);
    // If this were 0, the ratio check below could not tell the two options apart.
    ASSERT_NE(synth_engine.channel[0].nrpn_vib_ratio, 0);
    note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 69, 100});
    EXPECT_EQ(synth_engine.voice[0].vib_ratio, option ? synth_engine.channel[0].nrpn_vib_ratio : 0);
    EXPECT_EQ(synth_engine.voice[0].vib_depth, option ? 25 : 0);
    reset_voices(synth_engine);
  }
  opt_nrpn_vibrato = 1;
}

TEST_F(Controllers, DrumNotePanNrpnPlacesThatNoteOnly) {
  env.drum(38);
  env.drum(40);
  // Bit 9 makes index 9 the only drum channel.
  drumchannels = 1u << 9;
  SongBuilder s;
  s.add(0, ME_NRPN_MSB, 9, 0x1C);
  s.add(0, ME_NRPN_LSB, 9, 38);
  s.add(0, ME_DATA_ENTRY_MSB, 9, 1);  // hard left
  s.note(0, kRate / 4, 9, 38);
  // Note 38 ends at a quarter of a second and note 40 starts at a half, so each window measured
  // below holds one note alone.
  s.note(kRate / 2, kRate * 3 / 4, 9, 40);
  MidiEventList* list = s.build(kRate);
  play_events(synth_engine, list, list->samples);
  EXPECT_GT(level(0, 1000, 10000), 1000.0);
  EXPECT_EQ(level(1, 1000, 10000), 0.0);
  EXPECT_GT(level(1, kRate / 2 + 1000, kRate / 2 + 10000), 1000.0);  // note 40 keeps the centre
  // The pan record made for note 38 belongs to the global engine and would otherwise still be
  // there for later tests.
  clear_drum_note_params(synth_engine);
}

}  // namespace
