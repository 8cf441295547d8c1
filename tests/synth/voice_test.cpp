/*
 * Checks how the synthesizer assigns, steals, releases and levels its voices, along with the pitch
 * tables behind them. Some tests schedule a song, play it through the capturing output and measure
 * single samples of the left or right side. Others call note_on, note_off and the controller
 * functions directly and read the voice slots. Both kinds work on the global synth_engine and on
 * global settings such as voices and instrument_banks. Slot numbers in the expectations follow the
 * order of the note-ons, so reordering those calls changes which slot each check refers to.
 */
#include "synth/voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::give_envelope;
using testing_support::SongBuilder;

namespace {

constexpr int32_t kRate = 44100;

MidiEvent on(int ch, int note, int vel = 100) {
  // The casts are required because brace initialization rejects narrowing an int to uint8_t.
  return MidiEvent{0, ME_NOTEON, static_cast<uint8_t>(ch), static_cast<uint8_t>(note), static_cast<uint8_t>(vel)};
}
MidiEvent off(int ch, int note) {
  return MidiEvent{0, ME_NOTEOFF, static_cast<uint8_t>(ch), static_cast<uint8_t>(note), 0};
}

// Scans all kMaxVoices slots rather than stopping at the voices limit, because a stolen sound
// fades out in a slot above that limit. States are tested as bits, so a mask can cover several
// states at once.
int count_state(int mask) {
  int n = 0;
  for (int i = 0; i < kMaxVoices; i++)
    if (synth_engine.voice[i].state & mask) n++;
  return n;
}

// Members are built in the order declared and torn down in reverse, so the message and output
// captures exist for the whole life of env.
class Voices : public ::testing::Test {
 protected:
  CaptureCtl messages{1};
  CapturePlayMode out{kRate};
  EngineEnvironment env;
  SongBuilder song;

  // Plays the fixture's own song from start to end_time; the samples then wait in out. Tests that
  // need a fresh song in each round build their own SongBuilder instead.
  int play(int32_t end_time) {
    MidiEventList* list = song.build(end_time);
    return play_events(synth_engine, list, list->samples);
  }
};

TEST(FrequencyTable, MatchesTheEqualTemperedFormula) {
  // The table is in thousandths of a hertz: note 69 gives 440000, and note 0 gives 440000 *
  // 2^(-69/12) = 8175.8, rounded to 8176.
  for (int n = 0; n < 128; n++) EXPECT_EQ(freq_table[n], std::lround(440000.0 * std::pow(2.0, (n - 69) / 12.0)));
  EXPECT_EQ(freq_table[0], 8176);
  EXPECT_EQ(freq_table[127], 12543854);
}

TEST(PitchFactor, CombinesFineAndCoarseStepsAndInvertsNegativeOffsets) {
  // One semitone is 1 << 13: 8192 >> 5 = 256, and 256 / 3072 = 1/12 octave. So 12 << 13 gives
  // exactly one octave, a factor of 2. The uneven values exercise the dropped low five bits, as
  // 100 >> 5 is 3.
  for (int32_t x : {0, 1 << 13, 12 << 13, 100, 5000, 77777}) {
    EXPECT_NEAR(pitch_factor(x), std::pow(2.0, (x >> 5) / 3072.0), 1e-9 * pitch_factor(x));
    // A negative offset must be the reciprocal of the positive one. Shifting it directly would
    // differ: -100 >> 5 rounds down to -4, not -3.
    EXPECT_NEAR(pitch_factor(-x), 1.0 / pitch_factor(x), 1e-12);
  }
}

// Counts the voices that sound fully (not fading) every time one changes.
int max_sounding = 0;
// Installed as the note callback, so it samples the polyphony while the song plays. Fading voices
// are left out because a stolen voice may briefly sound on top of the limit.
void track_polyphony(ControlMode*, int) {
  int n = 0;
  for (int i = 0; i < kMaxVoices; i++)
    if (synth_engine.voice[i].state != V_IDLE && synth_engine.voice[i].state != V_FADING) n++;
  max_sounding = std::max(max_sounding, n);
}

TEST_F(Voices, PolyphonyNeverExceedsTheVoiceLimit) {
  for (int limit : {1, 8, 32}) {
    SCOPED_TRACE(limit);
    voices = limit;
    // The maximum is a global that only grows, so it must be cleared for each limit, as must the
    // captured samples below.
    max_sounding = 0;
    messages.mode.note = track_polyphony;
    out.values.clear();
    env.tone(0);
    SongBuilder s;
    // A note starts every 500 samples and lasts 20000, so 40 would overlap, which is more than
    // even the largest limit of 32.
    for (int k = 0; k < 60; k++) s.note(k * 500, k * 500 + 20000, 0, static_cast<uint8_t>(30 + k));
    MidiEventList* list = s.build(60 * 500 + 20000);
    play_events(synth_engine, list, list->samples);
    EXPECT_LE(max_sounding, limit);
    EXPECT_GT(max_sounding, 0);
    // Never louder than `limit` steady voices plus the one stolen voice that
    // fades out over the 5 ms after each steal.
    const auto one = static_cast<int32_t>(10000 * 127 * synth_engine.master_gain * 90 * 127 / 2097152.0 * 4096.0) + 1;
    // The product is computed in 64 bits so that one voice's peak times up to 33 cannot overflow.
    EXPECT_LE(peak(out.side(0)), int64_t{one} * (limit + 1));
  }
}

// With a single voice allowed, the second note must steal the first. Panning them to opposite
// sides lets the fade and the new attack be measured separately.
TEST_F(Voices, StolenVoiceFadesOverFiveMillisecondsWithoutAClick) {
  voices = 1;
  env.tone(0);
  song.add(0, ME_PAN, 0, 0);      // the stolen note on the left
  song.add(0, ME_PAN, 1, 127);    // the new one on the right
  song.note(0, 30000, 0, 60);
  song.note(10000, 30000, 1, 62);
  play(30000);
  const std::vector<int32_t> left = out.side(0);
  const std::vector<int32_t> right = out.side(1);
  // The last sample before the steal at 10000, taken as the steady level the ramp starts from.
  const int32_t level = left[9999];
  ASSERT_GT(level, 0);
  // The new note starts on time, the old one ramps down over 5 ms (220 samples).
  const int fade = kRate / 200;
  EXPECT_EQ(right[9999], 0);
  EXPECT_GT(right[10000], 0);
  for (int i = 10001; i < 10000 + fade; i++) EXPECT_LE(left[i], left[i - 1]);
  // A straight ramp is near half the level at its midpoint, so a third leaves room while still
  // ruling out an abrupt cut.
  EXPECT_GT(left[10000 + fade / 2], level / 3);
  EXPECT_EQ(left[10000 + fade], 0);
  // Covers the last steady sample, the whole ramp and ten samples beyond it, so a jump at either
  // end would show as well.
  const std::vector<int32_t> ramp(left.begin() + 9999, left.begin() + 10000 + fade + 10);
  EXPECT_LE(largest_step(ramp), level / fade + 10000);
  EXPECT_TRUE(messages.contains("Notes lost totally: 1"));
}

// Taking a voice whose key is already up counts as a cut note; taking one whose key is still down
// counts as a lost note. The very long release keeps the first voice sounding until it is stolen.
TEST_F(Voices, StealingTakesAReleasedVoiceBeforeAKeyDownOne) {
  voices = 2;
  give_envelope(env.tone(0), 1, 100000);
  env.install();
  note_on(synth_engine, on(0, 60));
  note_on(synth_engine, on(0, 62));
  render_samples(synth_engine, 1000);  // up to full level
  note_off(synth_engine, off(0, 60));  // releasing, slowly
  ASSERT_EQ(synth_engine.voice[0].state, V_RELEASING);
  note_on(synth_engine, on(0, 64));
  EXPECT_EQ(synth_engine.cut_notes, 1);
  EXPECT_EQ(synth_engine.lost_notes, 0);
  EXPECT_EQ(synth_engine.voice[0].state, V_PLAYING);
  EXPECT_EQ(synth_engine.voice[0].note, 64);
  // The released sound fades in a slot above the limit.
  EXPECT_EQ(count_state(V_FADING), 1);
  // Both voices within the limit now have their keys down, so this note can only be placed by
  // losing one.
  note_on(synth_engine, on(0, 65));
  EXPECT_EQ(synth_engine.lost_notes, 1);
}

TEST_F(Voices, SustainHoldsTheNoteAndReleasesItWithThePedal) {
  give_envelope(env.tone(0), 10, 50);
  env.install();
  song.add(0, ME_SUSTAIN, 0, 1);
  song.note(100, 5000, 0, 60);
  song.add(40000, ME_SUSTAIN, 0, 0);
  play(60000);
  const std::vector<int32_t> left = out.side(0);
  // Taken after the attack and before the note-off at 5000, as the reference for the held level.
  const int32_t sounding = left[4000];
  ASSERT_GT(sounding, 0);
  EXPECT_EQ(left[20000], sounding);   // held after the note-off
  EXPECT_EQ(left[39999], sounding);
  // Released: 50 control periods of 44 samples down to -36 dB, then the same
  // slope on to -96 dB (83 more periods), well inside 7000 samples.
  EXPECT_LT(left[40000 + 1000], sounding);
  EXPECT_LT(left[40000 + 3000], sounding / 100);  // about -50 dB by then
  // The release takes about (50 + 83) * 44 = 5852 samples, so the voice has ended by now.
  EXPECT_EQ(left[40000 + 7000], 0);
}

TEST_F(Voices, HeldNotesEndWhenThePedalComesUp) {
  give_envelope(env.tone(0), 1, 1);
  env.install();
  synth_engine.channel[0].sustain_value = 1;
  note_on(synth_engine, on(0, 60));
  render_samples(synth_engine, 1000);
  note_off(synth_engine, off(0, 60));
  EXPECT_EQ(synth_engine.voice[0].state, V_HELD);
  // The call itself releases the held voices; sustain_value is still 1 here.
  sustain_released(synth_engine, 0);
  EXPECT_EQ(synth_engine.voice[0].state, V_RELEASING);
}

TEST_F(Voices, OverlappingNotesAreReleasedInTheOrderTheyStarted) {
  opt_overlap_voice_allow = 1;
  give_envelope(env.tone(0), 1, 1000);
  env.install();
  note_on(synth_engine, on(0, 60));
  note_on(synth_engine, on(0, 60));
  render_samples(synth_engine, 1000);
  ASSERT_EQ(count_state(V_PLAYING), 2);
  // Each note-off ends just one of the two identical notes, the older first, so a pair of note-ons
  // needs a pair of note-offs.
  note_off(synth_engine, off(0, 60));
  EXPECT_EQ(synth_engine.voice[0].state, V_RELEASING);
  EXPECT_EQ(synth_engine.voice[1].state, V_PLAYING);
  note_off(synth_engine, off(0, 60));
  EXPECT_EQ(synth_engine.voice[1].state, V_RELEASING);
  // A third note-off has no note-on left to end.
  messages.mode.verbosity = 4;
  // Both voices are still sounding their release, but a releasing voice no longer matches a
  // note-off.
  note_off(synth_engine, off(0, 60));
  EXPECT_TRUE(messages.contains("channel=0, note=60: Voice is already OFF"));
}

TEST_F(Voices, RepeatedNoteWithoutOverlapCutsTheSoundingOne) {
  opt_overlap_voice_allow = 0;
  env.tone(0);
  note_on(synth_engine, on(0, 60));
  note_on(synth_engine, on(0, 60));
  // There are free slots here, so the old note fades in its own slot and the new one takes the
  // next, unlike stealing at the limit.
  EXPECT_EQ(synth_engine.voice[0].state, V_FADING);
  EXPECT_EQ(synth_engine.voice[1].state, V_PLAYING);
}

TEST_F(Voices, MonoModeCutsEveryOtherVoiceOfTheChannel) {
  env.tone(0);
  // The other channel's note goes first, so slot 0 is the bystander, slot 1 the note to be cut and
  // slot 2 the new one.
  note_on(synth_engine, on(1, 50));
  note_on(synth_engine, on(0, 60));
  synth_engine.channel[0].mono_mode = 1;
  note_on(synth_engine, on(0, 64));
  EXPECT_EQ(synth_engine.voice[1].state, V_FADING);
  EXPECT_EQ(synth_engine.voice[0].state, V_PLAYING);  // another channel
  EXPECT_EQ(synth_engine.voice[2].state, V_PLAYING);
}

// The group holds 42, 44 and 46. Drum 38 is outside it and must survive both later hits.
TEST_F(Voices, DrumNoteCutsTheOtherNotesOfItsGroup) {
  drumchannels = 1u << 9;
  env.drum(42);
  env.drum(46);
  env.drum(38);
  const char* words[] = {"42", "44", "46"};
  instrument_banks.drumset[0]->alt_groups = parse_alt_groups(nullptr, 3, words);
  // The channel carries its own pointer to the groups, which is set by hand here because no event
  // selects the drum set.
  synth_engine.channel[9].alt_groups = instrument_banks.drumset[0]->alt_groups;
  note_on(synth_engine, on(9, 38));
  note_on(synth_engine, on(9, 42));
  note_on(synth_engine, on(9, 46));
  EXPECT_EQ(synth_engine.voice[0].state, V_PLAYING);  // not in the group
  EXPECT_EQ(synth_engine.voice[1].state, V_FADING);   // closed hi-hat cut by the open one
  EXPECT_EQ(synth_engine.voice[2].state, V_PLAYING);
}

TEST_F(Voices, PanningChoosesThePanModeAndLevel) {
  struct Case {
    int pan;
    int mode;
    int shift;  // left_amp = a * 2^-shift (stereo: times 127 - pan)
  };
  // The cases sit on the edges of the ranges: up to 4 is left, 61 to 67 centre, 124 and up right,
  // and the rest stereo.
  for (Case c : {Case{64, PAN_CENTRE, 21}, Case{61, PAN_CENTRE, 21}, Case{67, PAN_CENTRE, 21},
                 Case{4, PAN_LEFT, 20}, Case{0, PAN_LEFT, 20}, Case{124, PAN_RIGHT, 20},
                 Case{5, PAN_STEREO, 27}, Case{123, PAN_STEREO, 27}, Case{100, PAN_STEREO, 27}}) {
    SCOPED_TRACE(c.pan);
    // Frees the slots so that each case's note lands in voice 0 again.
    reset_voices(synth_engine);
    env.tone(0);
    synth_engine.channel[0].pan_position = static_cast<int8_t>(c.pan);
    note_on(synth_engine, on(0, 60, 100));
    const double a = 100 * synth_engine.master_gain * 1.0 * synth_engine.channel[0].main_volume * synth_engine.channel[0].expression_level;
    EXPECT_EQ(synth_engine.voice[0].pan_mode, c.mode);
    // Single-sided modes keep their level in left_amp, even when panned right. In stereo, pan 100
    // gives 27 parts to the left and 100 to the right; the shift of 27 puts 127 parts just under
    // the hard-panned 2^-20.
    const double expected = std::ldexp(a, -c.shift) * (c.mode == PAN_STEREO ? 127 - c.pan : 1);
    EXPECT_DOUBLE_EQ(synth_engine.voice[0].left_amp, expected);
    if (c.mode == PAN_STEREO) {
      EXPECT_DOUBLE_EQ(synth_engine.voice[0].right_amp, std::ldexp(a, -27) * c.pan);
    }
  }
}

TEST_F(Voices, CentredVoiceSoundsAtHalfTheLevelOfAHardPannedOne) {
  env.tone(0);
  song.add(0, ME_PAN, 1, 0);
  song.note(0, 10000, 0, 60);
  song.note(20000, 30000, 1, 60);
  play(30000);
  const std::vector<int32_t> left = out.side(0);
  // Centre scales by 2^-21 and hard left by 2^-20, hence one half. The notes do not overlap, and
  // both samples lie 5000 into their note.
  EXPECT_NEAR(double(left[5000]) / left[25000], 0.5, 0.001);
}

TEST_F(Voices, SpecialPatchOffsetPastTheEndOfAOneShotSampleMakesNoVoice) {
  OwnedSample s;
  make_constant(s, 100, 1000, kRate, freq_table[60]);
  SpecialPatch* sp = static_cast<SpecialPatch*>(std::calloc(1, sizeof(SpecialPatch)));
  sp->kind = INSTRUMENT_SPECIAL;
  sp->sample_count = 1;
  sp->sample_list = static_cast<Sample*>(std::calloc(1, sizeof(Sample)));
  // Copies only the Sample struct, so s has to outlive the patch.
  sp->sample_list[0] = s.s;
  instrument_banks.special_patch[3] = sp;
  synth_engine.channel[0].special_patch = 3;
  sp->start_offset = 200;
  note_on(synth_engine, on(0, 60));
  // The mask matches every state bit other than V_IDLE, so a voice in whatever state would be
  // counted. Offset 200 lies beyond the 100-sample data.
  EXPECT_EQ(count_state(~V_IDLE & 0xFF), 0);
  sp->start_offset = 50;
  note_on(synth_engine, on(0, 60));
  EXPECT_EQ(synth_engine.voice[0].state, V_PLAYING);
  // Positions have 12 fractional bits, so sample 50 is 50 * 4096 = 204800.
  EXPECT_EQ(synth_engine.voice[0].position, 50 * 4096);
  // The global bank must drop the patch before its memory is freed.
  instrument_banks.special_patch[3] = nullptr;
  std::free(sp->sample_list);
  std::free(sp);
}

TEST_F(Voices, MissingSpecialPatchWarnsAndMakesNoVoice) {
  synth_engine.channel[0].special_patch = 9;
  note_on(synth_engine, on(0, 60));
  EXPECT_EQ(count_state(V_PLAYING), 0);
  EXPECT_TRUE(messages.contains("Strange: Special patch 9 is not installed"));
}

TEST_F(Voices, LayersAreChosenByVelocityAndKeyRange) {
  OwnedSample soft, loud;
  make_constant(soft, 100, 1000, kRate, freq_table[60]);
  make_constant(loud, 100, 2000, kRate, freq_table[60]);
  soft.s.vel_low = 0, soft.s.vel_high = 63;
  loud.s.vel_low = 64, loud.s.vel_high = 127;
  Sample pair[2] = {soft.s, loud.s};
  Instrument ip{INSTRUMENT_SOUNDFONT, 2, pair};
  instrument_banks.tonebank[0]->slots[5].loaded_instrument = &ip;
  synth_engine.channel[0].program_number = 5;
  note_on(synth_engine, on(0, 60, 30));
  note_on(synth_engine, on(0, 62, 100));
  // Compared by address: the voice must point at the chosen element of the instrument's own array.
  EXPECT_EQ(synth_engine.voice[0].sample, &pair[0]);
  EXPECT_EQ(synth_engine.voice[1].sample, &pair[1]);
  // No layer fits: the nearest pitch wins.
  pair[0].key_low_freq = pair[0].key_high_freq = 1;
  pair[1].key_low_freq = pair[1].key_high_freq = 1;
  // Note 71 is one semitone from this layer's pitch and eleven from the other's, so this layer
  // wins although velocity 30 belongs to the soft one.
  pair[1].pitch_freq = freq_table[70];
  note_on(synth_engine, on(0, 71, 30));
  EXPECT_EQ(synth_engine.voice[2].sample, &pair[1]);
  // The instrument lives on this test's stack, so the global bank must not keep pointing at it.
  instrument_banks.tonebank[0]->slots[5].loaded_instrument = nullptr;
}

TEST_F(Voices, ChorusAddsADetunedDelayedCopyAtLowerVelocity) {
  env.tone(0);
  synth_engine.channel[0].chorus_level = 40;
  synth_engine.channel[0].pan_position = 20;
  note_on(synth_engine, on(0, 60, 100));
  ASSERT_EQ(count_state(V_PLAYING), 2);
  EXPECT_EQ(synth_engine.voice[0].velocity, 70);
  EXPECT_EQ(synth_engine.voice[1].velocity, 60);
  EXPECT_EQ(synth_engine.voice[1].panning, 127);
  // 44100 * 0.02 = 882 samples of delay.
  EXPECT_EQ(synth_engine.voice[1].start_delay, static_cast<int32_t>(kRate * 0.02));
  // A centred bend plus the level is not below 8192: the copy goes down.
  EXPECT_EQ(synth_engine.voice[1].base_frequency, static_cast<int32_t>(freq_table[60] / bend_fine[40]));
}

TEST_F(Voices, PressureChangesTheVelocityOfKeyDownVoices) {
  env.tone(0);
  note_on(synth_engine, on(0, 60, 100));
  note_on(synth_engine, on(0, 64, 100));
  key_pressure(synth_engine, MidiEvent{0, ME_KEYPRESSURE, 0, 64, 20});
  EXPECT_EQ(synth_engine.voice[0].velocity, 100);
  EXPECT_EQ(synth_engine.voice[1].velocity, 20);
  // Channel pressure carries its value in the first data byte, whereas key pressure has the note
  // there and the value in the second.
  channel_pressure(synth_engine, MidiEvent{0, ME_CHANNEL_PRESSURE, 0, 50, 0});
  EXPECT_EQ(synth_engine.voice[0].velocity, 100);  // off unless asked for
  opt_channel_pressure = 1;
  channel_pressure(synth_engine, MidiEvent{0, ME_CHANNEL_PRESSURE, 0, 50, 0});
  EXPECT_EQ(synth_engine.voice[0].velocity, 50);
  EXPECT_EQ(synth_engine.voice[1].velocity, 50);
}

TEST_F(Voices, AllNotesOffHoldsUnderThePedalAndAllSoundsOffCuts) {
  give_envelope(env.tone(0), 1, 1000);
  env.install();
  note_on(synth_engine, on(0, 60));
  note_on(synth_engine, on(1, 60));
  render_samples(synth_engine, 500);
  synth_engine.channel[0].sustain_value = 1;
  all_notes_off(synth_engine, 0);
  all_notes_off(synth_engine, 1);
  EXPECT_EQ(synth_engine.voice[0].state, V_HELD);
  EXPECT_EQ(synth_engine.voice[1].state, V_RELEASING);
  // Unlike all_notes_off, this ignores the pedal, so even a held voice goes straight to its fade.
  all_sounds_off(synth_engine, 0);
  EXPECT_EQ(synth_engine.voice[0].state, V_FADING);
}

}  // namespace
