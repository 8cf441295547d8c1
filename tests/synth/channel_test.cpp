/*
 * Applies single MIDI events to the engine and checks what they leave behind: channel fields, the
 * state of sounding voices and the reports made to the control mode. The events act on the globals
 * synth_engine and engine_song, so each one builds on those before it and their order within a
 * test matters. Tests that look at a voice set up a tone, start a note with note_on and read slot
 * 0; no song is played here.
 */
#include "synth/channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/settings.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;

namespace {

constexpr int32_t kRate = 44100;

// The data values are narrowed to bytes, and the time is 0 because these events are applied
// directly instead of being scheduled.
MidiEvent ev(uint8_t type, int ch, int a = 0, int b = 0) {
  return MidiEvent{0, type, static_cast<uint8_t>(ch), static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
}

// Global because record_bend has no object to write to. It outlives a test, so a test that reads
// it clears it first.
std::vector<std::pair<int, int>> bends;
void record_bend(ControlMode*, int ch, int value) { bends.push_back({ch, value}); }

class Channels : public ::testing::Test {
 protected:
  CaptureCtl messages{1};
  CapturePlayMode out{kRate};
  EngineEnvironment env;
  // Some tests switch the global system mode; without this the next test would start in it.
  void TearDown() override { engine_song.midi_system_mode = SYSTEM_MODE_NONE; }

  // The order matters: the two number bytes choose the parameter that the data entry then sets.
  void rpn(int ch, int msb, int lsb, int value) {
    apply_channel_event(synth_engine, ev(ME_RPN_MSB, ch, msb));
    apply_channel_event(synth_engine, ev(ME_RPN_LSB, ch, lsb));
    apply_channel_event(synth_engine, ev(ME_DATA_ENTRY_MSB, ch, value));
  }
  // Frequency of a sounding note after the bend, divided by its frequency with the wheel centred.
  // The voices are reset first so that the new note is the one in slot 0. The 14-bit bend is split
  // into a low and a high seven bits: 16383 is sent as 127 and 127, 8192 as 0 and 64.
  double frequency_ratio_after_bend(int bend) {
    reset_voices(synth_engine);
    apply_channel_event(synth_engine, ev(ME_PITCHWHEEL, 0, 0, 64));
    note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
    const double base = synth_engine.voice[0].frequency;
    apply_channel_event(synth_engine, ev(ME_PITCHWHEEL, 0, bend & 127, bend >> 7));
    return synth_engine.voice[0].frequency / base;
  }
};

TEST_F(Channels, ResetGivesTheStartValues) {
  for (auto [mode, volume] : {std::pair{SYSTEM_MODE_NONE, 90}, std::pair{SYSTEM_MODE_XG, 100}}) {
    engine_song.midi_system_mode = mode;
    reset_all_channels(synth_engine, 0);
    const Channel& c = synth_engine.channel[3];
    EXPECT_EQ(c.main_volume, volume);
    EXPECT_EQ(c.expression_level, 127);
    // 8192 is the middle of the 14-bit range, so a reset channel plays unbent.
    EXPECT_EQ(c.bend, 8192);
    EXPECT_EQ(c.pan_position, -1);
    EXPECT_EQ(c.bank_msb, -1);
    EXPECT_EQ(c.param_values[PARAM_BEND_RANGE], 2);
    EXPECT_EQ(c.param_values[PARAM_FINE_TUNING], 64);
    EXPECT_EQ(c.map_id, mode == SYSTEM_MODE_XG ? XG_NORMAL_MAP : -1);
    EXPECT_EQ(c.last_note, -1);
  }
}

TEST_F(Channels, BendRangeOf12MakesAFullBendAnOctave) {
  env.tone(0);
  // Pitch offsets resolve to 1/256 semitone, under half a cent.
  EXPECT_NEAR(1200 * std::log2(frequency_ratio_after_bend(16383)), 200.0 * 8191 / 8192, 0.5);
  // Upwards the wheel ends one step short of the range, so 12 semitones give 1200 * 8191 / 8192 =
  // 1199.85 cents; downwards it covers all 8192 steps and reaches -1200.
  rpn(0, 0, 0, 12);
  EXPECT_EQ(synth_engine.channel[0].param_values[PARAM_BEND_RANGE], 12);
  EXPECT_NEAR(1200 * std::log2(frequency_ratio_after_bend(16383)), 1200.0 * 8191 / 8192, 0.5);
  EXPECT_NEAR(1200 * std::log2(frequency_ratio_after_bend(0)), -1200.0, 0.5);
  EXPECT_EQ(frequency_ratio_after_bend(8192), 1.0);
}

TEST_F(Channels, CoarseTuningMovesByWholeSemitones) {
  env.tone(0);
  // Coarse tuning is centred on 64, so 66 means two semitones up, a ratio of about 1.1225.
  // base_frequency leaves the tuning out, which is why the quotient below shows the tuning alone.
  rpn(0, 0, 2, 66);
  reset_voices(synth_engine);
  note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
  EXPECT_NEAR(double(synth_engine.voice[0].frequency) / synth_engine.voice[0].base_frequency, std::pow(2.0, 2.0 / 12),
              1e-5);
}

TEST_F(Channels, RpnNullLocksDataEntryOnEveryChannelUntilAReset) {
  // The lock is shared by the channels: the null number sent on channel 0 keeps channel 1's range
  // at 2, although channel 1 then names a valid parameter. After the reset the same three events
  // store 12.
  rpn(0, 0x7F, 0x7F, 0);
  rpn(1, 0, 0, 12);
  EXPECT_EQ(synth_engine.channel[1].param_values[PARAM_BEND_RANGE], 2);
  reset_all_channels(synth_engine, 0);
  rpn(1, 0, 0, 12);
  EXPECT_EQ(synth_engine.channel[1].param_values[PARAM_BEND_RANGE], 12);
}

TEST_F(Channels, ParameterStepsStayWithin0And127) {
  rpn(0, 0, 0, 127);
  apply_channel_event(synth_engine, ev(ME_RPN_INC, 0));
  EXPECT_EQ(synth_engine.channel[0].param_values[PARAM_BEND_RANGE], 127);
  rpn(0, 0, 0, 0);
  apply_channel_event(synth_engine, ev(ME_RPN_DEC, 0));
  EXPECT_EQ(synth_engine.channel[0].param_values[PARAM_BEND_RANGE], 0);
  // From 0 there is room to step up, which shows that the increment works and was only held back
  // at 127.
  apply_channel_event(synth_engine, ev(ME_RPN_INC, 0));
  EXPECT_EQ(synth_engine.channel[0].param_values[PARAM_BEND_RANGE], 1);
}

TEST_F(Channels, ParameterNumbersFindTheirIndex) {
  struct Case {
    bool nrpn;
    int msb, lsb, index;
  };
  // With the NRPN MSBs 0x18 and 0x1C the LSB is a drum note, not part of the parameter's identity,
  // so 42 and 3 are arbitrary notes. The null RPN has an index of its own, 22, while numbers that
  // name no known parameter give -1.
  for (Case c : {Case{true, 1, 8, 0}, Case{true, 1, 0x66, 7}, Case{true, 0x1C, 42, 15}, Case{true, 0x18, 3, 12},
                 Case{true, 0x1B, 0, -1}, Case{false, 0, 1, 20}, Case{false, 0x7F, 0x7F, 22}, Case{false, 0, 5, -1}}) {
    apply_channel_event(synth_engine, ev(c.nrpn ? ME_NRPN_MSB : ME_RPN_MSB, 0, c.msb));
    apply_channel_event(synth_engine, ev(c.nrpn ? ME_NRPN_LSB : ME_RPN_LSB, 0, c.lsb));
    EXPECT_EQ(parameter_index(synth_engine, 0), c.index) << c.msb << " " << c.lsb;
  }
}

TEST_F(Channels, DrumPanNrpnStoresThePanButRespectsTheFixedMask) {
  // Bit 2 fixes the role of channel 2, so the drum NRPN stores its pan there without making it a
  // drum channel. Bit 4 is clear, and the same three events turn channel 4 into one.
  drumchannel_mask = 1u << 2;
  apply_channel_event(synth_engine, ev(ME_NRPN_MSB, 2, 0x1C));
  apply_channel_event(synth_engine, ev(ME_NRPN_LSB, 2, 38));
  apply_channel_event(synth_engine, ev(ME_DATA_ENTRY_MSB, 2, 20));
  // An assertion that stops the test, since the next line dereferences the pointer.
  ASSERT_NE(synth_engine.channel[2].drum_notes[38], nullptr);
  EXPECT_EQ(synth_engine.channel[2].drum_notes[38]->pan, 20);
  EXPECT_FALSE(is_drum_channel(2));
  apply_channel_event(synth_engine, ev(ME_NRPN_MSB, 4, 0x1C));
  apply_channel_event(synth_engine, ev(ME_NRPN_LSB, 4, 38));
  apply_channel_event(synth_engine, ev(ME_DATA_ENTRY_MSB, 4, 20));
  EXPECT_TRUE(is_drum_channel(4));
  // The records that the NRPNs created hang on the global engine; they are dropped so that later
  // tests do not meet them.
  clear_drum_note_params(synth_engine);
}

TEST_F(Channels, XgDrumBankMakesThisProgramChangeNameTheDrumSet) {
  engine_song.midi_system_mode = SYSTEM_MODE_XG;
  reset_all_channels(synth_engine, 0);
  apply_channel_event(synth_engine, ev(ME_TONE_BANK_MSB, 0, 127));
  apply_channel_event(synth_engine, ev(ME_PROGRAM, 0, 5));
  EXPECT_TRUE(is_drum_channel(0));
  EXPECT_EQ(synth_engine.channel[0].map_id, XG_DRUM_MAP);
  EXPECT_EQ(synth_engine.channel[0].bank, 5);  // the drum set number, as compilation marked it
  // MSB 0 leads back to a melodic bank: after the next program change the channel is no longer a
  // drum channel.
  apply_channel_event(synth_engine, ev(ME_TONE_BANK_MSB, 0, 0));
  apply_channel_event(synth_engine, ev(ME_PROGRAM, 0, 8));
  EXPECT_FALSE(is_drum_channel(0));
  EXPECT_EQ(synth_engine.channel[0].bank, 5);  // without a bank LSB the drum set number stays the bank
  EXPECT_EQ(synth_engine.channel[0].alt_groups, nullptr);
}

TEST_F(Channels, GsBankSelectPicksTheBankAndTheMap) {
  engine_song.midi_system_mode = SYSTEM_MODE_GS;
  reset_all_channels(synth_engine, 0);
  // In GS mode the MSB becomes the bank and the LSB picks the tone map, here 2 for SC88_TONE_MAP.
  apply_channel_event(synth_engine, ev(ME_TONE_BANK_MSB, 0, 8));
  apply_channel_event(synth_engine, ev(ME_TONE_BANK_LSB, 0, 2));
  apply_channel_event(synth_engine, ev(ME_PROGRAM, 0, 4));
  EXPECT_EQ(synth_engine.channel[0].bank, 8);
  EXPECT_EQ(synth_engine.channel[0].map_id, SC88_TONE_MAP);
  EXPECT_EQ(synth_engine.channel[0].program_number, 4);
}

TEST_F(Channels, RepeatedKeyShiftDoesNothingAndANewOneSilencesTheChannel) {
  env.tone(0);
  note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
  // Key shift is centred on 64, so 64 asks for the shift of 0 the channel already has and the
  // voice plays on. 66 is a shift of 2, a real change, and the sounding voice starts to fade.
  apply_channel_event(synth_engine, ev(ME_KEYSHIFT, 0, 64));
  EXPECT_EQ(synth_engine.voice[0].state, V_PLAYING);
  apply_channel_event(synth_engine, ev(ME_KEYSHIFT, 0, 66));
  EXPECT_EQ(synth_engine.voice[0].state, V_FADING);
  EXPECT_EQ(synth_engine.channel[0].key_shift, 2);
  // Clears the fading voice so that the new note lands in slot 0, where it is stored as 60 + 2 =
  // 62.
  reset_voices(synth_engine);
  note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
  EXPECT_EQ(synth_engine.voice[0].note, 62);
  EXPECT_EQ(synth_engine.voice[0].base_frequency, freq_table[62]);  // the pitch follows the shifted note
}

TEST_F(Channels, PitchBendReportsMinusOneForACentredBendWhileModulating) {
  bends.clear();
  messages.mode.pitch_bend = record_bend;
  // The centre is 64 * 128 = 8192 and is reported as such while the modulation wheel is at rest.
  // With the wheel at 40 the same bend is reported as -1, but an off-centre one still as its
  // value, 1 + 64 * 128 = 8193.
  apply_channel_event(synth_engine, ev(ME_PITCHWHEEL, 0, 0, 64));
  apply_channel_event(synth_engine, ev(ME_MODULATION_WHEEL, 0, 40));
  apply_channel_event(synth_engine, ev(ME_PITCHWHEEL, 0, 0, 64));
  apply_channel_event(synth_engine, ev(ME_PITCHWHEEL, 0, 1, 64));
  // At least three, not exactly three, as the modulation event may report too; the checks
  // therefore count from both ends. Stopping here also keeps size() - 2 from wrapping below zero.
  ASSERT_GE(bends.size(), 3u);
  EXPECT_EQ(bends.front(), std::make_pair(0, 8192));
  EXPECT_EQ(bends[bends.size() - 2], std::make_pair(0, -1));
  EXPECT_EQ(bends.back(), std::make_pair(0, 8193));
}

TEST_F(Channels, VolumeAndExpressionRescaleSoundingVoices) {
  env.tone(0);
  note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
  const double before = synth_engine.voice[0].left_amp;
  // The channel starts at volume 90, so 45 halves the amplitude.
  apply_channel_event(synth_engine, ev(ME_MAINVOLUME, 0, 45));
  EXPECT_NEAR(synth_engine.voice[0].left_amp, before / 2, 1e-12);
  apply_channel_event(synth_engine, ev(ME_EXPRESSION, 0, 0));
  EXPECT_EQ(synth_engine.voice[0].left_mix, 0);
}

TEST_F(Channels, PanMovesSoundingVoicesOnlyWhenAskedTo) {
  env.tone(0);
  note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
  apply_channel_event(synth_engine, ev(ME_PAN, 0, 0));
  EXPECT_EQ(synth_engine.voice[0].pan_mode, PAN_CENTRE);
  // The option is read when a pan event arrives, so the same event is sent again; the first one
  // left the sounding voice in the centre.
  adjust_panning_immediately = 1;
  apply_channel_event(synth_engine, ev(ME_PAN, 0, 0));
  EXPECT_EQ(synth_engine.voice[0].pan_mode, PAN_LEFT);
}

TEST_F(Channels, ResetEventSetsTheModeAndResetsEveryChannel) {
  // 10 differs from both start volumes, so finding XG's 100 afterwards proves that the reset
  // reached channel 5, although the event names channel 0.
  synth_engine.channel[5].main_volume = 10;
  apply_channel_event(synth_engine, ev(ME_RESET, 0, SYSTEM_MODE_XG));
  EXPECT_EQ(engine_song.midi_system_mode, SYSTEM_MODE_XG);
  EXPECT_EQ(synth_engine.channel[5].main_volume, 100);
}

std::vector<std::pair<int, int>> programs;
void record_program(ControlMode*, int ch, int value) { programs.push_back({ch, value}); }

TEST_F(Channels, ReportsNothingDuringTheSilentPass) {
  programs.clear();
  messages.mode.program = record_program;
  // The silent pass still applies events to the channel and only holds back the reports: program 9
  // is stored but not reported, program 10 is both.
  synth_engine.prescan_silent = true;
  apply_channel_event(synth_engine, ev(ME_PROGRAM, 2, 9));
  synth_engine.prescan_silent = false;
  EXPECT_TRUE(programs.empty());
  EXPECT_EQ(synth_engine.channel[2].program_number, 9);
  apply_channel_event(synth_engine, ev(ME_PROGRAM, 2, 10));
  EXPECT_EQ(programs, (std::vector<std::pair<int, int>>{{2, 10}}));
}

}  // namespace

// Every controller's last 7-bit value is kept (the modulation wheel's raw
// value too, beside its quarter for patch vibrato); a controller reset
// clears them.
TEST_F(Channels, EveryControllerValueIsKeptUntilAReset) {
  // This event carries the value in a and the controller number in b. The two after it imply their
  // numbers, 1 for the modulation wheel and 91 for the reverb send.
  apply_channel_event(synth_engine, ev(ME_CONTROL_CHANGE, 3, 99, 74));
  apply_channel_event(synth_engine, ev(ME_MODULATION_WHEEL, 3, 3));
  apply_channel_event(synth_engine, ev(ME_REVERB_EFFECT, 3, 40));
  EXPECT_EQ(synth_engine.channel[3].controllers[74], 99);
  EXPECT_EQ(synth_engine.channel[3].controllers[1], 3);
  // A quarter of 3 is 0 in whole numbers, so the raw 3 could not be recovered from the depth.
  EXPECT_EQ(synth_engine.channel[3].modulation_depth, 0);
  EXPECT_EQ(synth_engine.channel[3].controllers[91], 40);
  EXPECT_EQ(synth_engine.channel[2].controllers[74], 0);
  apply_channel_event(synth_engine, ev(ME_RESET_CONTROLLERS, 3));
  EXPECT_EQ(synth_engine.channel[3].controllers[74], 0);
  EXPECT_EQ(synth_engine.channel[3].controllers[1], 0);
}
