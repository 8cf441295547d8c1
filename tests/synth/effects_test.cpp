// The reverb, the presence delay and the load-time anti-aliasing filter,
// judged by measured levels, delays and attenuation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/settings.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "synth/antialias.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/presence.h"
#include "synth/reverb.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::SongBuilder;
using testing_support::give_envelope;

namespace {

constexpr int32_t kRate = 44100;
// Frames, not values: a stereo block holds 2 * 4096 interleaved values and lasts about 93 ms at
// 44100 Hz.
constexpr int32_t kBlock = 4096;

// Sum of squares over [from, to), cut off at the end of x. The product is taken in double, as
// large samples would overflow 32 bits. The sum is exactly 0.0 for all-zero samples, so tests may
// compare it with zero directly.
double energy(const std::vector<int32_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); i++) e += double(x[i]) * x[i];
  return e;
}

// The impulse response of the plain stereo reverb, left side, seconds long.
std::vector<int32_t> stereo_impulse_response(double seconds) {
  reverb_reset(synth_engine.reverb, kRate);
  std::vector<int32_t> left;
  std::vector<int32_t> block(2 * kBlock);
  // Rounds down to whole blocks: 10 s gives 107 blocks, or 438272 frames, a little under the time
  // asked for.
  const int blocks = static_cast<int>(seconds * kRate / kBlock);
  for (int b = 0; b < blocks; b++) {
    // The reverb writes its output over its input, so the block must be silenced again or the
    // output would be fed back in.
    std::fill(block.begin(), block.end(), 0);
    if (b == 0) block[0] = block[1] = 1 << 24;
    reverb_run_stereo(synth_engine.reverb, block.data(), kBlock);
    for (int f = 0; f < kBlock; f++) left.push_back(block[2 * f]);
  }
  return left;
}

TEST(Reverb, ImpulseResponseRingsThenDecaysWithoutGrowing) {
  const std::vector<int32_t> ir = stereo_impulse_response(10.0);
  const size_t window = kRate / 4;
  // Past the direct sound the network rings on.
  EXPECT_GT(energy(ir, kRate / 20, window), 0.0);
  // Starts at sample 1 to keep the impulse itself out of the first window, which would otherwise
  // make the next comparison too easy.
  double previous = energy(ir, 1, window);
  for (size_t at = window; at + window <= kRate * 4; at += window) {
    const double e = energy(ir, at, at + window);
    // The small factor allows for rounding between quarter-second windows; a silent window after a
    // silent one passes as 0 <= 0.
    EXPECT_LE(e, previous * 1.0001) << "window at " << at;
    previous = e;
  }
  // Integer lines settle to silence, not to a denormal haze or a limit cycle.
  int32_t late = 0;
  for (size_t i = kRate * 8; i < ir.size(); i++) late = std::max(late, std::abs(ir[i]));
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(reverb_settled(synth_engine.reverb));
}

TEST(Reverb, LinesFollowTheOutputRateAndStayWithinTheirRoom) {
  // No output values are checked: each rate, from 1 to 96000, only has to get through a reset, a
  // stereo block and a mono block.
  for (int32_t rate : {8000, 22050, 44100, 48000, 65000, 96000, 1}) {
    SCOPED_TRACE(rate);
    reverb_reset(synth_engine.reverb, rate);
    std::vector<int32_t> block(2 * kBlock, 1000);
    reverb_run_stereo(synth_engine.reverb, block.data(), kBlock);
    std::vector<int32_t> mono(kBlock, 1000);
    reverb_run_mono(synth_engine.reverb, mono.data(), kBlock);
  }
  // The engine's reverb is shared with the tests that follow, so it is left at the usual rate.
  reverb_reset(synth_engine.reverb, kRate);
}

TEST(Reverb, WithControlAndEveryLevelZeroOnlyTheMixIsSent) {
  TestPlayMode mode(kRate);
  opt_reverb_control = 1;
  reverb_reset(synth_engine.reverb, kRate);
  std::vector<int32_t> x(2 * kBlock), dry(2 * kBlock);
  // The dry copy is kept because running the sends overwrites x.
  for (size_t i = 0; i < x.size(); i++) dry[i] = x[i] = static_cast<int32_t>(20000 * std::sin(i * 0.01));
  reverb_send_add(synth_engine.reverb, x.data(), 2 * kBlock, 54);
  reverb_run_sends(synth_engine.reverb, x.data(), 2 * kBlock);
  // Before the 20.5 ms output line has filled, the output is 0.7 of the dry mix.
  const int32_t before_wet = static_cast<int32_t>(kRate * 20.5 * 0.001);
  // 20.5 ms at 44100 Hz is 904 whole frames, so the first 1808 interleaved values must match
  // exactly, truncation included.
  for (int32_t i = 0; i < 2 * before_wet; i++) ASSERT_EQ(x[i], static_cast<int32_t>(dry[i] * 0.7)) << i;
  double differs = 0;
  // Begins 100 frames after the line has filled; one difference from the scaled dry mix is enough
  // to show that the reverb arrived.
  for (size_t i = 2 * before_wet + 200; i < x.size(); i++) differs += std::abs(x[i] - static_cast<int32_t>(dry[i] * 0.7));
  EXPECT_GT(differs, 0.0);
  opt_reverb_control = 0;
}

TEST(Reverb, ChannelsOfEqualLevelShareOneSendUntilALevelChanges) {
  TestPlayMode mode(kRate);
  opt_reverb_control = 1;
  reset_all_channels(synth_engine, 0);
  set_reverb_level(synth_engine, 0, 40);
  set_reverb_level(synth_engine, 3, 40);
  set_reverb_level(synth_engine, 5, 90);
  compute_reverb_groups(synth_engine);
  // A group carries the number of its lowest channel: 0 and 3 are both at 40, so 3 joins group 0,
  // while 5 at 90 stands alone.
  EXPECT_EQ(reverb_record(synth_engine.reverb, 3)->group, 0);
  EXPECT_EQ(reverb_record(synth_engine.reverb, 5)->group, 5);
  EXPECT_EQ(reverb_record(synth_engine.reverb, 4)->group, 4);
  EXPECT_NE(synth_engine.channel[3].reverb_send, nullptr);
  // Channel 4 was given no level, so it keeps its own group and has no send.
  EXPECT_EQ(synth_engine.channel[4].reverb_send, nullptr);
  set_reverb_level(synth_engine, 3, 90);
  compute_reverb_groups(synth_engine);
  // With 3 raised to 90 it leaves group 0 and, being lower than 5, gives its number to the group
  // they now share.
  EXPECT_EQ(reverb_record(synth_engine.reverb, 3)->group, 3);
  EXPECT_EQ(reverb_record(synth_engine.reverb, 5)->group, 3);
  opt_reverb_control = 0;
  set_reverb_level(synth_engine, 1, 40);
  EXPECT_EQ(synth_engine.channel[1].reverb_send, nullptr);  // without reverb control no channel sends
  reset_all_channels(synth_engine, 0);
}

class ReverbSends : public ::testing::Test {
 protected:
  // engine_song is global and outlives each test, so a song left by an earlier one must not be
  // seen here.
  void SetUp() override { engine_song.current_song_info = nullptr; }
  void TearDown() override {
    opt_reverb_control = 0;
    do_reverb_flag = 0;
  }
  CaptureCtl messages{0};
  CapturePlayMode out{kRate};
  EngineEnvironment env;
};

TEST_F(ReverbSends, AChannelSilentForMoreThanOneAndAHalfSecondsStopsSending) {
  opt_reverb_control = 1;
  env.tone(0);
  reset_all_channels(synth_engine, 0);
  reverb_reset(synth_engine.reverb, kRate);
  apply_channel_event(synth_engine, MidiEvent{0, ME_REVERB_EFFECT, 0, 100, 0});
  ASSERT_NE(synth_engine.channel[0].reverb_send, nullptr);
  EXPECT_EQ(synth_engine.channel[0].reverb_send->active_since, 0);
  note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
  // Zero means the channel is not sending, so the start is stored as position + 1; a note at
  // position 0 would otherwise look idle.
  EXPECT_EQ(synth_engine.channel[0].reverb_send->active_since, synth_engine.render_position + 1);
  render_samples(synth_engine, kBlock);
  all_sounds_off(synth_engine, 0);
  int32_t rendered = 0;
  // The limit of 3 s ends the loop even if the channel never stops sending; the check after it
  // then fails.
  while (synth_engine.channel[0].reverb_send->active_since != 0 && rendered < 3 * kRate) {
    render_samples(synth_engine, 1024);
    rendered += 1024;
  }
  // 1.5 s is 66150 frames. The count moves in steps of 1024, so the tolerance is two steps.
  EXPECT_NEAR(rendered, kRate * 3 / 2, 2048);
  // A send that has gone idle must start again with the next note.
  note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, 60, 100});
  EXPECT_NE(synth_engine.channel[0].reverb_send->active_since, 0);
}

TEST_F(ReverbSends, TheTailOfANoteCarriesReverbEnergyOnlyWhenReverbIsOn) {
  double tails[2];
  for (int on = 0; on < 2; on++) {
    do_reverb_flag = on;
    // Both rounds capture into the same buffer; without clearing it the second would measure the
    // first one's sound.
    out.values.clear();
    give_envelope(env.tone(0), 1, 1);
    env.install();
    SongBuilder s;
    s.note(0, kRate / 10, 0, 60);
    s.add(kRate, ME_PROGRAM, 0, 0);
    MidiEventList* list = s.build(kRate);
    play_events(synth_engine, list, list->samples);
    const std::vector<int32_t> left = out.side(0);
    // The note ends at frame 4410 and the window runs from 6615 to 22050. The round without reverb
    // must be exactly silent there, which shows that the other round's energy is reverb and not
    // the note's release.
    tails[on] = energy(left, kRate / 10 + kRate / 20, kRate / 2);
  }
  EXPECT_EQ(tails[0], 0.0);
  EXPECT_GT(tails[1], 0.0);
}

TEST(MonoReverb, LeavesATailAfterTheNote) {
  CaptureCtl messages{0};
  // The fixture above captures stereo, so this test builds its own mono output and resets the
  // reverb flag itself.
  CapturePlayMode out{kRate, true};
  EngineEnvironment env;
  engine_song.current_song_info = nullptr;
  do_reverb_flag = 1;
  give_envelope(env.tone(0), 1, 1);
  env.install();
  SongBuilder s;
  s.note(0, kRate / 10, 0, 60);
  s.add(kRate, ME_PROGRAM, 0, 0);
  MidiEventList* list = s.build(kRate);
  play_events(synth_engine, list, list->samples);
  EXPECT_GT(energy(out.values, kRate / 10 + kRate / 20, kRate / 2), 0.0);
  do_reverb_flag = 0;
}

TEST_F(ReverbSends, SendingChannelsStillReachTheOutput) {
  opt_reverb_control = 1;
  env.tone(0);
  SongBuilder s;
  s.add(0, ME_REVERB_EFFECT, 0, 127);
  s.note(0, kRate / 2, 0, 60);
  MidiEventList* list = s.build(kRate / 2);
  play_events(synth_engine, list, list->samples);
  const std::vector<int32_t> left = out.side(0);
  // The window closes at frame 11025, while the note lasts until 22050, so this measures the
  // sounding note and not a tail.
  EXPECT_GT(energy(left, 1000, kRate / 4), 0.0);
}

// ---- presence ----

class Presence : public ::testing::Test {
 protected:
  // Balance, delay and the engine's presence record are shared state; they return to off, 25 ms
  // and empty for the next test.
  void TearDown() override {
    presence_balance = -1;
    presence_delay_msec = 25.0;
    presence_clear(synth_engine.presence);
  }
  // Runs blocks of a left ramp (frame number) and right ramp (minus it).
  std::vector<int32_t> run(int blocks) {
    presence_clear(synth_engine.presence);
    std::vector<int32_t> all;
    std::vector<int32_t> block(2 * kBlock);
    for (int b = 0; b < blocks; b++) {
      for (int f = 0; f < kBlock; f++) {
        // Values count frames from 1, so a 0 can come only from the empty delay line and any delay
        // reads off as a difference. The right side is negative, so swapped sides show too.
        block[2 * f] = b * kBlock + f + 1;
        block[2 * f + 1] = -(b * kBlock + f + 1);
      }
      presence_apply(synth_engine.presence, block.data(), kBlock);
      all.insert(all.end(), block.begin(), block.end());
    }
    return all;
  }
};

TEST_F(Presence, RightBalanceDelaysTheLeftSideBy551FramesAt22050Hz) {
  TestPlayMode mode(22050);
  presence_balance = 0;
  // 25 ms at 22050 Hz is 551.25 frames, cut to 551; the function counts interleaved values, hence
  // twice that.
  EXPECT_EQ(presence_delay_values(), 2 * 551);
  const std::vector<int32_t> x = run(3);
  for (int f = 0; f < 3 * kBlock; f++) {
    // The first 551 frames come from the empty line; frame 551 then brings the ramp's first value,
    // 1. Three blocks make the delay carry over two block borders.
    const int32_t expected_left = f >= 551 ? f - 551 + 1 : 0;
    ASSERT_EQ(x[2 * f], expected_left) << f;
    ASSERT_EQ(x[2 * f + 1], -(f + 1)) << f;
  }
}

TEST_F(Presence, LeftBalanceDelaysTheRightSide) {
  TestPlayMode mode(44100);
  presence_balance = 1;
  presence_delay_msec = 10.0;
  const std::vector<int32_t> x = run(2);
  // 10 ms at 44100 Hz is 441 frames; the comparison starts once the line has filled, where the
  // right side gives -1.
  for (int f = 441; f < 2 * kBlock; f++) {
    ASSERT_EQ(x[2 * f], f + 1);
    ASSERT_EQ(x[2 * f + 1], -(f - 441 + 1));
  }
}

TEST_F(Presence, OffOrMonoLeavesTheBlockAlone) {
  for (int balance : {-1, 3}) {
    TestPlayMode mode(22050);
    presence_balance = balance;
    const std::vector<int32_t> x = run(1);
    for (int f = 0; f < kBlock; f++) ASSERT_EQ(x[2 * f], f + 1);
  }
  TestPlayMode mono(22050, true);
  presence_balance = 0;
  const std::vector<int32_t> x = run(1);
  // Balance 0 would delay the left side in stereo and make the first value 0; in mono it stays 1.
  EXPECT_EQ(x[0], 1);
}

TEST_F(Presence, BothWandersFromTheLeftToTheRightOverTwoSeconds) {
  constexpr int32_t rate = 8000;
  TestPlayMode mode(rate);
  presence_balance = 2;
  presence_delay_msec = 10.0;  // 80 frames
  presence_clear(synth_engine.presence);
  std::vector<int32_t> block(2 * kBlock);
  int64_t frame = 0;
  // The wandering state persists across songs: find where this process's
  // cycle stands by the side that is delayed now.
  auto step = [&](std::vector<int32_t>& out) {
    // Both sides get the same ramp, continued from call to call through frame, so one formula
    // gives the lag of either side.
    for (int f = 0; f < kBlock; f++) {
      block[2 * f] = static_cast<int32_t>(frame + f + 1);
      block[2 * f + 1] = static_cast<int32_t>(frame + f + 1);
    }
    presence_apply(synth_engine.presence, block.data(), kBlock);
    out.insert(out.end(), block.begin(), block.end());
    frame += kBlock;
  };
  std::vector<int32_t> x;
  // An earlier test may have started the cycle at a higher rate: run long
  // enough for one whole cycle whatever its period.
  while (frame < int64_t{rate} * 60) step(x);
  // Over the cycle each side spends time delayed (value 80 behind), as is,
  // and in between while the delay moves.
  int delayed[2] = {0, 0}, as_is[2] = {0, 0}, between[2] = {0, 0};
  // Skips the start, where the 80-frame line is still filling and the lag means nothing.
  for (int64_t f = 200; f < frame; f++) {
    for (int side = 0; side < 2; side++) {
      const int32_t lag = static_cast<int32_t>(f + 1) - x[2 * f + side];
      if (lag == 80) delayed[side]++;
      else if (lag == 0) as_is[side]++;
      else if (lag > 0 && lag < 80) between[side]++;
    }
  }
  for (int side = 0; side < 2; side++) {
    // Of about 60 s rendered, each side must spend over 9 s fully delayed, over 9 s undelayed and
    // over half a second moving between the two.
    EXPECT_GT(delayed[side], rate * 9) << side;
    EXPECT_GT(between[side], rate / 2) << side;
    EXPECT_GT(as_is[side], rate * 9) << side;
  }
}

// ---- anti-aliasing ----

std::vector<int16_t> tone(double hz, int32_t rate, int32_t frames, double amplitude = 10000) {
  std::vector<int16_t> x(frames);
  for (int32_t i = 0; i < frames; i++) x[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return x;
}

// Leaves out 100 samples at each end, where a filter lacks neighbours, and divides by the number
// summed. Needs more than 200 samples, as size() - 200 is unsigned.
double rms16(const std::vector<int16_t>& x) {
  double e = 0;
  for (size_t i = 100; i + 100 < x.size(); i++) e += double(x[i]) * x[i];
  return std::sqrt(e / (x.size() - 200));
}

TEST(AntiAliasing, ASampleAtTheOutputRateIsLeftUnchangedAndOnlyItsRateReported) {
  CaptureCtl cap(2);
  std::vector<int16_t> x = tone(15000, 44100, 4000);
  const std::vector<int16_t> before = x;
  antialias_sample(x.data(), static_cast<int32_t>(x.size()), 44100, 44100);
  EXPECT_EQ(x, before);
  // A single message also shows that no cutoff was reported, so no filtering was announced.
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_EQ(cap.messages[0].text, "Antialiasing: Fsample=44KHz");
}

TEST(AntiAliasing, KeepsTonesBelowTheOutputNyquistAndCutsThoseAbove) {
  CaptureCtl cap(2);
  struct Case {
    double hz;
    double low, high;  // accepted output / input RMS
  } cases[] = {{500, 0.97, 1.03}, {3000, 0.9, 1.1}, {19000, 0.0, 0.1}};
  for (const Case& c : cases) {
    std::vector<int16_t> x = tone(c.hz, 44100, 8000);
    // Measured first, because the filter works in place.
    const double in = rms16(x);
    antialias_sample(x.data(), static_cast<int32_t>(x.size()), 44100, 22050);
    const double ratio = rms16(x) / in;
    EXPECT_GE(ratio, c.low) << c.hz;
    EXPECT_LE(ratio, c.high) << c.hz;
  }
  EXPECT_TRUE(cap.contains("Antialiasing: cutoff=50.000000%"));
}

TEST(AntiAliasing, ClippedResultsAreCountedAndReported) {
  CaptureCtl cap(2);
  // A full-scale square wave overshoots at its edges.
  std::vector<int16_t> x(2000);
  for (size_t i = 0; i < x.size(); i++) x[i] = (i / 50) % 2 ? 32767 : -32768;
  antialias_sample(x.data(), static_cast<int32_t>(x.size()), 44100, 22050);
  EXPECT_TRUE(cap.contains("Saturation "));
  // An empty sample and a null pointer only have to return without harm; nothing is checked
  // afterwards.
  antialias_sample(x.data(), 0, 44100, 22050);
  antialias_sample(nullptr, 10, 44100, 22050);
}

TEST(AntiAliasing, CoefficientsAreSymmetricAndPassDirectCurrent) {
  double c[20];
  antialias_coefficients(0.5, c);
  double sum = 0;
  for (int i = 0; i < 20; i++) {
    // Mirrored pairs such as c[0] and c[19] must be equal, which gives all frequencies the same
    // delay.
    EXPECT_DOUBLE_EQ(c[i], c[19 - i]);
    sum += c[i];
  }
  // The sum is the filter's gain for a constant input, so a steady level passes within 2 percent.
  EXPECT_NEAR(sum, 1.0, 0.02);
}

}  // namespace
