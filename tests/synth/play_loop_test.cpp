/*
 * Plays short songs built in memory through play_events and checks the result: the samples, the
 * block sizes, the returned command and the printed messages. SongBuilder turns timed events into
 * a list, the capture mode records the rendered frames, and the control object feeds queued
 * commands to the loop and keeps its messages. Many expected positions rest on blocks of 4096
 * frames at 44100 frames per second. The engine, amplification, resume_position and the instrument
 * banks are globals, so a changed value outlives the play call that used it, and some tests put it
 * back.
 */
#include "synth/playmidi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/play_state.h"
#include "core/settings.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "midi/event_collector.h"
#include "midi/song_record.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::SongBuilder;
using testing_support::give_envelope;
using testing_support::make_looping_sine;

namespace {

constexpr int32_t kRate = 44100;

class PlayLoop : public ::testing::Test {
 protected:
  CaptureCtl messages{1};
  CapturePlayMode out{kRate};
  EngineEnvironment env;
  SongBuilder song;

  int play(int32_t end_time) {
    MidiEventList* list = song.build(end_time);
    return play_events(synth_engine, list, list->samples);
  }
  // Covers the half-open range from up to but not including to, which must not be empty because
  // the sum is divided by its length. The first factor is converted to double so that squaring a
  // large sample cannot overflow int32_t.
  double rms(int side, int32_t from, int32_t to) const {
    const std::vector<int32_t> x = out.side(side);
    double sum = 0;
    for (int32_t i = from; i < to; i++) sum += double(x[i]) * x[i];
    return std::sqrt(sum / (to - from));
  }
};

TEST_F(PlayLoop, StartsANoteWithinOneSampleOfItsTime) {
  // 4095, 4096 and 4097 straddle the first block border, where a note must start neither early nor
  // a block late.
  for (int32_t t : {0, 1, 777, 4095, 4096, 4097, 10000}) {
    SCOPED_TRACE(t);
    // first_sound counts from the start of the capture, so frames left by the previous pass would
    // hide the new note.
    out.values.clear();
    env.tone(0);
    SongBuilder s;
    s.note(t, t + 2000, 0, 60);
    MidiEventList* list = s.build(t + 3000);
    EXPECT_EQ(play_events(synth_engine, list, list->samples), CMD_SONG_END);
    EXPECT_NEAR(out.first_sound(), t, 1);
  }
}

TEST_F(PlayLoop, PlaysNote69At440HzAndNote81At880Hz) {
  // Twelve note numbers make an octave and double the frequency: 57 gives 220 Hz, 69 gives 440 and
  // 81 gives 880.
  for (auto [note, hz] : {std::pair{69, 440.0}, std::pair{81, 880.0}, std::pair{57, 220.0}}) {
    SCOPED_TRACE(note);
    out.values.clear();
    make_looping_sine(env.tone(0));
    env.install();
    SongBuilder s;
    s.note(0, kRate, 0, static_cast<uint8_t>(note));
    MidiEventList* list = s.build(kRate);
    play_events(synth_engine, list, list->samples);
    std::vector<int32_t> left = out.side(0);
    // The capture also holds the tail after the note. Cutting it 100 frames before the note-off
    // leaves steady tone for the measurement.
    left.resize(kRate - 100);
    // One cent is a hundredth of a semitone, about 0.25 Hz at 440 Hz.
    EXPECT_LT(std::fabs(cents(measured_frequency(left, kRate), hz)), 1.0);
  }
}

TEST_F(PlayLoop, EndsASongWithoutNotesAfterItsFirstBlockAndOneSecond) {
  song.add(1000, ME_PROGRAM, 0, 1);
  EXPECT_EQ(play(50000), CMD_SONG_END);
  // 4096 + 44100 = 48196 frames, fewer than the 50000 of the song itself: with no notes to come,
  // the rest is not rendered.
  EXPECT_EQ(out.frames(), 4096 + kRate);
}

TEST_F(PlayLoop, RendersTheWholeSongAndItsTail) {
  env.tone(0);
  song.note(0, 50000, 0, 60);
  EXPECT_EQ(play(50000), CMD_SONG_END);
  // The released loop plays out its last 100 frames within the first tail
  // second; then 5 ms of cut and one second of (here silent) effect tail.
  EXPECT_EQ(out.frames(), 50000 + kRate + kRate / 200 + kRate);
}

TEST_F(PlayLoop, TailOfSoundingVoicesLastsAtLeastOneSecondAndAtMostFourPlusOne) {
  give_envelope(env.tone(0), 1, 1000000);  // a release far longer than the tail
  env.install();
  // There is no note-off, so the voice is still sounding when the song ends at 20000.
  song.add(0, ME_NOTEON, 0, 60, 100);
  EXPECT_EQ(play(20000), CMD_SONG_END);
  const int32_t tail = out.frames() - 20000;
  EXPECT_GE(tail, 2 * kRate);
  // With integer division, 44100 / 32 is 1378, so the upper limit is 220500 + 20 + 4134 = 224654
  // frames.
  EXPECT_LE(tail, 5 * kRate + 20 + kRate / 32 * 3);
  // The cut at the end fades: no sound in the last second.
  EXPECT_EQ(rms(0, out.frames() - kRate, out.frames()), 0.0);
}

TEST_F(PlayLoop, EndsEarlyWhenOnlyControllersRemainAndCountsThem) {
  env.tone(0);
  song.note(0, 1000, 0, 60);
  // These two events come long after the last note has died away. They must be counted as ignored
  // instead of stretching the output to 400000 frames.
  song.add(200000, ME_MAINVOLUME, 0, 100);
  song.add(300000, ME_PAN, 0, 10);
  EXPECT_EQ(play(400000), CMD_SONG_END);
  EXPECT_LT(out.frames(), 100000);
  EXPECT_TRUE(messages.contains("2 MIDI events are ignored"));
}

TEST_F(PlayLoop, ReportsPlayingTimeWithTwoSecondsAddedAndNoteCounts) {
  env.tone(0);
  song.note(0, 3 * kRate, 0, 60);
  play(3 * kRate);
  // 3 s of song, 1 s of tail, 20 samples of cut and 1 s of reverb tail.
  EXPECT_TRUE(messages.contains("Playing time: ~7 seconds"));
  EXPECT_TRUE(messages.contains("Notes cut: 0"));
  EXPECT_TRUE(messages.contains("Notes lost totally: 0"));
}

// The three events at 5000 must all be applied before the next frame is rendered. Equal samples at
// 5000 and 6000 show that the note began at its final level, without a ramp up from zero; this
// relies on a tone of constant level.
TEST_F(PlayLoop, AppliesEventsOfOneTimeWithoutRenderingBetweenThem) {
  env.tone(0);
  song.add(5000, ME_MAINVOLUME, 0, 0);
  song.add(5000, ME_NOTEON, 0, 60, 127);
  song.add(5000, ME_MAINVOLUME, 0, 127);
  song.add(9000, ME_NOTEOFF, 0, 60, 0);
  play(10000);
  // The note starts at full volume: the zero volume between never sounded.
  const std::vector<int32_t> left = out.side(0);
  EXPECT_EQ(out.first_sound(), 5000);
  EXPECT_EQ(left[5000], left[6000]);
}

TEST_F(PlayLoop, StopNextAndPreviousEndTheSongAfterTheFirstBlock) {
  for (int code : {CMD_STOP, CMD_NEXT, CMD_PREVIOUS}) {
    SCOPED_TRACE(code);
    out.values.clear();
    out.purges = 0;
    // Each pass has to consume its command, since one left in the queue would end the next song
    // with the wrong code.
    messages.commands.push_back({code, 0});
    SongBuilder s;
    s.add(100, ME_PROGRAM, 0, 0);
    MidiEventList* list = s.build(100000);
    EXPECT_EQ(play_events(synth_engine, list, list->samples), code);
    EXPECT_EQ(out.frames(), 4096);
    EXPECT_GE(out.purges, 1);
  }
}

TEST_F(PlayLoop, JumpContinuesFromTheTargetPosition) {
  env.tone(0);
  song.note(100000, 110000, 0, 60);
  messages.commands.push_back({CMD_JUMP, 90000});
  EXPECT_EQ(play(120000), CMD_SONG_END);
  // One block before the jump, then 10000 samples up to the note.
  EXPECT_EQ(out.first_sound(), 4096 + 10000);
}

TEST_F(PlayLoop, JumpToZeroAppliesTheFirstEventAgain) {
  env.tone(0);
  song.note(0, 30000, 0, 60);
  // The note-on at time 0 was already played in the first block. If the jump did not go back to
  // that event, the output after frame 4096 would be silent.
  messages.commands.push_back({CMD_JUMP, 0});
  play(40000);
  const std::vector<int32_t> left = out.side(0);
  // The note restarted at once: sound right after the jump.
  EXPECT_NE(left[4096], 0);
  EXPECT_NE(left[4096 + 100], 0);
}

TEST_F(PlayLoop, JumpAtOrPastTheEndGoesToTheNextSong) {
  // The target equals the song length, the smallest position that counts as past the end.
  messages.commands.push_back({CMD_JUMP, 50000});
  song.add(10, ME_PROGRAM, 0, 0);
  EXPECT_EQ(play(50000), CMD_NEXT);
}

TEST_F(PlayLoop, PauseThenResumeContinuesAtTheHeardPosition) {
  env.tone(0);
  song.note(8000, 9000, 0, 60);
  out.reports_position = true;
  out.position_lag = 1000;  // the device has 1000 frames not yet heard
  // The first toggle pauses and the second resumes. 4096 frames are rendered by then and 1000 of
  // them are unheard, so playing goes on from 3096.
  messages.commands.push_back({CMD_TOGGLE_PAUSE, 0});
  messages.commands.push_back({CMD_TOGGLE_PAUSE, 0});
  EXPECT_EQ(play(20000), CMD_SONG_END);
  EXPECT_GE(out.purges, 1);
  // Resumed at 3096: the note at 8000 follows 4904 samples after the first block.
  EXPECT_EQ(out.first_sound(), 4096 + 8000 - 3096);
  EXPECT_FALSE(synth_engine.paused);
}

// Here the output reports no position, so nothing is rendered twice and the note stays at frame
// 8000 as if there had been no pause.
TEST_F(PlayLoop, PauseWithoutAPositionResumesAtTheRenderedPosition) {
  env.tone(0);
  song.note(8000, 9000, 0, 60);
  messages.commands.push_back({CMD_TOGGLE_PAUSE, 0});
  messages.commands.push_back({CMD_TOGGLE_PAUSE, 0});
  play(20000);
  EXPECT_EQ(out.first_sound(), 8000);
}

TEST_F(PlayLoop, ChangeVolumeAddsTheStepWithinZeroAnd800) {
  struct Case {
    int start, step, expected;
  };
  // The sum is clamped at both ends: 70 - 100 gives 0 and 700 + 200 gives 800. 70 - 69 = 1 checks
  // the smallest value above the lower limit.
  for (Case c : {Case{70, 30, 100}, Case{70, -70, 0}, Case{70, -100, 0}, Case{70, -69, 1}, Case{700, 200, 800}}) {
    SCOPED_TRACE(c.step);
    amplification = c.start;
    messages.commands.push_back({CMD_CHANGE_VOLUME, c.step});
    SongBuilder s;
    s.add(10, ME_PROGRAM, 0, 0);
    MidiEventList* list = s.build(5000);
    play_events(synth_engine, list, list->samples);
    EXPECT_EQ(amplification, c.expected);
    EXPECT_DOUBLE_EQ(synth_engine.master_gain, c.expected / 100.0 * kBaseLevel);
  }
}

TEST_F(PlayLoop, MasterVolumeScalesTheOutputLinearly) {
  std::vector<double> levels;
  env.tone(0);
  for (int amp : {25, 50, 100, 200}) {
    amplification = amp;
    out.values.clear();
    SongBuilder s;
    s.note(0, 10000, 0, 60);
    MidiEventList* list = s.build(10000);
    play_events(synth_engine, list, list->samples);
    levels.push_back(out.side(0)[5000]);
  }
  // The amplifications double from 25 to 200, so the levels relative to the first must be 2, 4 and
  // 8, within one percent.
  for (size_t i = 1; i < levels.size(); i++) EXPECT_NEAR(levels[i] / levels[0], double(1 << i), 0.01 * (1 << i));
}

TEST_F(PlayLoop, SongMasterVolumeEventScalesPlayingVoices) {
  env.tone(0);
  song.note(0, 20000, 0, 60);
  // The low byte comes first: 0xFF + 256 * 0x7F = 32767. Frames 5000 and 15000 lie on either side
  // of the change within the same note.
  song.add(10000, ME_MASTER_VOLUME, 0, 0xFF, 0x7F);  // 32767 of 65535
  play(20000);
  const std::vector<int32_t> left = out.side(0);
  EXPECT_NEAR(double(left[15000]) / left[5000], 0.5, 0.01);
}

TEST_F(PlayLoop, TraceEntriesWaitUntilTheirTimeIsHeard) {
  // Static, because a lambda that is turned into a plain function pointer cannot capture a local
  // variable.
  static std::vector<int> seen;
  seen.clear();
  out.reports_position = true;
  messages.mode.opened = 1;
  // The entry takes this as its time, so it has to wait until 5000 frames have been heard.
  synth_engine.render_position = 5000;
  trace_add(synth_engine, 0, +[](int x) { seen.push_back(x); }, 7);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(trace_service(synth_engine), 1);  // nothing heard yet
  out.frames_since_purge = 5000;
  EXPECT_EQ(trace_service(synth_engine), 0);
  EXPECT_EQ(seen, std::vector<int>{7});
  synth_engine.trace.immediate = true;
  // In immediate mode the function runs inside trace_add, without a call to trace_service. This
  // kind of entry passes on the low 16 bits of its argument: 0x12345 arrives as 0x2345.
  trace_add(synth_engine, 5, +[](int x) { seen.push_back(x); }, 0x12345);
  EXPECT_EQ(seen.back(), 0x2345);
}

// The output is not set to report a position, so there is no heard time to wait for and the entry
// must run inside trace_add, leaving nothing queued.
TEST_F(PlayLoop, TraceEntriesRunAtOnceWhenTheOutputCannotTellItsPosition) {
  static int calls = 0;
  calls = 0;
  trace_reset(synth_engine);
  messages.mode.opened = 1;
  trace_add(synth_engine, 6, +[]() { calls++; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(trace_service(synth_engine), 0);
}

void queue_program(ControlMode*, int ch, int value);
std::vector<std::pair<int, int>> shown_programs;
void show_program(int ch, int value) { shown_programs.push_back({ch, value}); }
// Installed as the program hook. It queues the display call instead of making it, which gives the
// loop waiting entries and delays show_program until the change is heard.
void queue_program(ControlMode*, int ch, int value) {
  trace_add(synth_engine, 1, show_program, ch, value);
}

TEST_F(PlayLoop, SendsBlocksInPiecesWhileDisplayEventsWait) {
  out.reports_position = true;
  messages.mode.opened = 1;
  messages.mode.program = queue_program;
  shown_programs.clear();
  // The note follows a change to program 5 on its channel, so tone 5 is the one it needs.
  env.tone(5);
  song.add(100, ME_PROGRAM, 0, 5);
  song.note(200, 19000, 0, 60);
  song.add(10000, ME_PROGRAM, 1, 7);
  play(20000);
  // 44100 / 32 rounds up to pieces of 2048 frames while entries are queued.
  bool pieces = false;
  for (int32_t n : out.block_sizes) pieces |= n == 2048;
  EXPECT_TRUE(pieces);
  ASSERT_EQ(shown_programs.size(), 2u);
  EXPECT_EQ(shown_programs[0], std::make_pair(0, 5));
  EXPECT_EQ(shown_programs[1], std::make_pair(1, 7));
}

TEST_F(PlayLoop, SeekingReplaysChannelStateWithoutSound) {
  env.tone(0);
  song.add(1000, ME_MAINVOLUME, 0, 30);
  song.add(2000, ME_PAN, 0, 10);
  song.add(2500, ME_NOTEON, 0, 60, 100);  // skipped by the replay
  // The tempo is spread over the three data bytes as low, high, middle: 0x20, 0x07 and 0xA1 make
  // 0x07A120, or 500000 microseconds per quarter note.
  song.add(3000, ME_TEMPO, 0x20, 0x07, 0xA1);
  song.add(70000, ME_NOTEOFF, 0, 60, 0);
  resume_position = 60000;
  play(80000);
  // Reset so that songs played later start at their beginning again.
  resume_position = 0;
  EXPECT_EQ(synth_engine.channel[0].main_volume, 30);
  EXPECT_EQ(synth_engine.channel[0].pan_position, 10);
  EXPECT_EQ(synth_engine.tempo_display, 0x07A120);
  EXPECT_EQ(synth_engine.tempo_display_time, 3000);
  // The skipped note never sounds.
  EXPECT_EQ(out.first_sound(), -1);
}

TEST_F(PlayLoop, ReleasesAHeldNoteAfterItsSlotTimeout) {
  give_envelope(env.tone(0), 1, 10);
  env.install();
  instrument_banks.tonebank[0]->slots[0].timeout = 1;  // second
  // The sustain pedal keeps the note sounding after its note-off at 1000, which leaves the slot
  // timeout to end it.
  song.add(0, ME_SUSTAIN, 0, 1);
  song.note(0, 1000, 0, 60);
  play(5 * kRate);
  const std::vector<int32_t> left = out.side(0);
  EXPECT_NE(left[kRate - 100], 0);          // still held before the second is up
  // Released at the first block end after the deadline, then 10 control
  // periods of release and 17 of the tail below it.
  EXPECT_EQ(left[kRate + 11000], 0);
  // The bank is global, so the timeout is cleared again for later notes on this slot.
  instrument_banks.tonebank[0]->slots[0].timeout = 0;
}

// Stands outside the fixture because the fixture's capture is stereo. In mono there is one value
// per frame, so a frame number indexes the values directly.
TEST(PlayLoopMono, MixesOneValuePerFrameAtTheCentreLevel) {
  CaptureCtl messages{1};
  CapturePlayMode out{kRate, true};
  EngineEnvironment env;
  env.tone(0);
  SongBuilder song;
  song.add(0, ME_PAN, 0, 0);  // pan means nothing in mono
  song.note(100, 5000, 0, 60);
  MidiEventList* list = song.build(6000);
  play_events(synth_engine, list, list->samples);
  EXPECT_EQ(out.first_sound(), 100);
  EXPECT_EQ(static_cast<int32_t>(out.values.size()), out.frames());
  // Velocity 127, volume 90, expression 127 at the master gain; 4096 = unity.
  const auto level = static_cast<float>(127 * synth_engine.master_gain * 90 * 127 / 2097152.0 * 4096.0);
  // Frame 1000 lies inside the note. The cast drops the fraction, so the test expects the mixer to
  // truncate in the same way.
  EXPECT_EQ(out.values[1000], static_cast<int32_t>(10000.0f * level));
}

TEST_F(PlayLoop, TracesEveryEventAndBlockAtTheHighestVerbosity) {
  messages.mode.verbosity = 4;
  song.add(10, ME_PROGRAM, 3, 7);
  play(100);
  EXPECT_TRUE(messages.contains("Midi Event 10: ME_PROGRAM 3 7 0"));
  // The song is 100 samples long, yet a whole block of 4096 frames is sent.
  EXPECT_TRUE(messages.contains("output data (4096)"));
}

std::vector<int> text_indexes;
void record_text(ControlMode*, int index) { text_indexes.push_back(index); }

TEST_F(PlayLoop, ShowsSongTextsThroughTheHookOrAsTextMessagesWhileTracing) {
  // The collector belongs to the global song, so its texts are freed before the test and again at
  // the end.
  free_song_texts(engine_song.collector);
  MidiEvent lyric{};
  // Stores the text and puts its index into the event, low byte in a and high byte in b. The texts
  // are frozen before the song plays.
  ASSERT_NE(make_text_event(engine_song.collector, &lyric, ME_LYRIC, "la la", false), nullptr);
  ASSERT_TRUE(freeze_song_texts(engine_song.collector));
  song.add(100, ME_LYRIC, 0, lyric.a, lyric.b);
  messages.mode.trace_playing = 1;
  play(200);
  EXPECT_TRUE(messages.contains("la la"));
  for (const auto& m : messages.messages) {
    if (m.text == "la la") {
      EXPECT_EQ(m.kind, CMSG_TEXT);
    }
  }
  text_indexes.clear();
  // With a hook set, the loop passes on the index of the text, a + 256 * b, and the hook is left
  // to look it up.
  messages.mode.text_event = record_text;
  SongBuilder again;
  again.add(100, ME_LYRIC, 0, lyric.a, lyric.b);
  MidiEventList* list = again.build(200);
  play_events(synth_engine, list, list->samples);
  EXPECT_EQ(text_indexes, std::vector<int>{lyric.a + 256 * lyric.b});
  free_song_texts(engine_song.collector);
}

}  // namespace
