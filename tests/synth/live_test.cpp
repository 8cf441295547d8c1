/*
 * Drives the live player as a host would: MIDI events go into live_engine.queue, or along with a
 * block, and live_render turns them into sound that the tests measure for onset, pitch and level.
 * Events carry absolute stream frames, or kLiveNow for the next block. Both engines are shared by
 * all tests, so the order matters: shape the tone, install it, call live_prepare, then push and
 * render. The last test uses the queue alone, with a second thread as producer.
 */
#include "synth/live.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

using testing_support::CaptureCtl;
using testing_support::EngineEnvironment;
using testing_support::give_envelope;
using testing_support::make_looping_sine;

namespace {

constexpr int32_t kRate = 44100;

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    tone = &env.tone(0);
    make_looping_sine(*tone, kRate);
    // Comes after the tone is shaped and before live_prepare; tests that give the tone an envelope
    // repeat both calls.
    env.install();
    ASSERT_EQ(live_prepare(synth_engine, live_engine, kRate), 0);
    // So high a limit that a slow test machine does not make the engine cut voices in the middle
    // of a measurement.
    live_engine.steal_above_permille = 1000000;
  }
  // live_engine outlasts the test, so events left in the queue would sound in the next one.
  void TearDown() override {
    while (live_engine.queue.front() != nullptr) live_engine.queue.pop();
    live_engine.steal_above_permille = 800;
  }
  // Renders frames in blocks of block, the left side.
  std::vector<int32_t> render(int32_t frames, int32_t block = 256) {
    std::vector<int32_t> left;
    std::vector<int32_t> buf(static_cast<size_t>(block) * 2);
    // Whole blocks only, so the result can be longer than asked: 22050 frames in blocks of 256
    // give 22272. The buffer is not cleared in between, which relies on live_render setting the
    // frames and not adding to them.
    for (int32_t done = 0; done < frames; done += block) {
      live_render(synth_engine, live_engine, buf.data(), block);
      for (int32_t i = 0; i < block; i++) left.push_back(buf[2 * i]);
    }
    return left;
  }
  // Returns -1 for silence, so that 0 can mean a sound on the very first frame.
  static int32_t first_sound(const std::vector<int32_t>& x) {
    for (size_t i = 0; i < x.size(); i++)
      if (x[i] != 0) return static_cast<int32_t>(i);
    return -1;
  }
  static double rms(const std::vector<int32_t>& x, size_t from, size_t to) {
    double s = 0;
    // Squares are formed in double, as int32_t would overflow; to must be greater than from.
    for (size_t i = from; i < to; i++) s += double(x[i]) * x[i];
    return std::sqrt(s / double(to - from));
  }
  CaptureCtl messages{1};
  TestPlayMode mode{kRate};
  EngineEnvironment env;
  // Points into env, which owns the sample.
  OwnedSample* tone = nullptr;
};

TEST_F(Live, QueuedEventsSoundAtTheirFrameAndLateOnesAtTheBlockStart) {
  struct Case {
    int64_t due;      // stream frame relative to the block start
    int32_t heard;    // first sounding frame relative to the block start
  };
  // 255 is the last frame of the first block. 300 falls in the second, at offset 44, so the event
  // has to wait in the queue for one block.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{100, 100}, Case{255, 255}, Case{300, 300}, Case{-50, 0}}) {
    live_prepare(synth_engine, live_engine, kRate);
    live_engine.steal_above_permille = 1000000;
    // Moves the stream on, so that the late case, 50 frames back, names a frame that was already
    // rendered.
    render(512);
    const int64_t start = live_engine.frames_rendered;
    ASSERT_TRUE(live_engine.queue.push({start + c.due, MidiEvent{0, ME_NOTEON, 0, 69, 127}}));
    const std::vector<int32_t> x = render(1024);
    EXPECT_EQ(first_sound(x), c.heard) << "due " << c.due;
  }
  live_prepare(synth_engine, live_engine, kRate);
  ASSERT_TRUE(live_engine.queue.push({kLiveNow, MidiEvent{0, ME_NOTEON, 0, 69, 127}}));
  EXPECT_EQ(first_sound(render(256)), 0);
}

TEST_F(Live, EventsGivenWithTheBlockSoundAtTheirOffsets) {
  // The first and last frames of the 128-frame block, and one between them.
  for (int32_t offset : {0, 17, 127}) {
    live_prepare(synth_engine, live_engine, kRate);
    std::vector<int32_t> buf(256);
    const LiveOffsetEvent ev{offset, MidiEvent{0, ME_NOTEON, 0, 69, 127}};
    live_render(synth_engine, live_engine, buf.data(), 128, &ev, 1);
    std::vector<int32_t> left;
    for (int i = 0; i < 128; i++) left.push_back(buf[2 * i]);
    EXPECT_EQ(first_sound(left), offset);
  }
}

TEST_F(Live, PlaysInTuneAndNoteOffReleases) {
  give_envelope(*tone, 2, 4);
  env.install();
  live_prepare(synth_engine, live_engine, kRate);
  ASSERT_TRUE(live_engine.queue.push({kLiveNow, MidiEvent{0, ME_NOTEON, 0, 69, 127}}));
  const std::vector<int32_t> on = render(kRate / 2);
  ASSERT_GT(first_sound(on), -1);
  ASSERT_LT(first_sound(on), 4);
  // The first 4096 frames are left out to keep the onset away from the pitch measurement; note 69
  // is 440 Hz.
  EXPECT_NEAR(cents(measured_frequency(
                                         std::vector<int32_t>(on.begin() + 4096, on.end()), kRate), 440.0), 0.0, 1.0);
  const double level = rms(on, 8192, on.size());
  EXPECT_GT(level, 1e5);
  ASSERT_TRUE(live_engine.queue.push({kLiveNow, MidiEvent{0, ME_NOTEOFF, 0, 69, 0}}));
  const std::vector<int32_t> off = render(kRate / 2);
  // The last 4096 frames must be at least 60 dB below the held level.
  EXPECT_LT(rms(off, off.size() - 4096, off.size()), level * 1e-3);
  EXPECT_EQ(live_engine.stats.voices.load(), 0);
}

TEST_F(Live, PanicAndAllNotesOffActAtTheNextBlock) {
  give_envelope(*tone, 2, 100000);  // a release too slow to end on its own
  env.install();
  for (bool panic : {true, false}) {
    live_prepare(synth_engine, live_engine, kRate);
    // The pedal goes down before the notes, so all-notes-off has to lift it as well for them to
    // release.
    live_engine.queue.push({kLiveNow, MidiEvent{0, ME_SUSTAIN, 0, 1, 0}});
    for (uint8_t n : {60, 64, 67}) live_engine.queue.push({kLiveNow, MidiEvent{0, ME_NOTEON, 0, n, 100}});
    render(2048);
    EXPECT_EQ(live_engine.stats.voices.load(), 3);
    if (panic) {
      live_panic(live_engine);
      render(1024);  // the 5 ms fade
      // At 44100 Hz the 5 ms fade takes about 220 frames and ends well inside the block before, so
      // this one must be exactly silent.
      const std::vector<int32_t> x = render(1024);
      EXPECT_EQ(rms(x, 0, x.size()), 0.0);
      EXPECT_EQ(synth_engine.highest_voice, 0);
    } else {
      live_all_notes_off(live_engine);  // sustain off too: the notes release
      render(256);
      int releasing = 0;
      for (int v = 0; v < synth_engine.highest_voice; v++) releasing += synth_engine.voice[v].state == V_RELEASING;
      // The slow release keeps the voices in their slots, so they can be counted as releasing and
      // not as gone.
      EXPECT_EQ(releasing, 3);
    }
  }
}

TEST_F(Live, TwoOverloadedRendersCutAQuarterOfTheVoicesBeforeTheNextPeriod) {
  for (uint8_t n = 40; n < 72; n++) live_engine.queue.push({kLiveNow, MidiEvent{0, ME_NOTEON, 0, n, 100}});
  // A render of 256 frames is a single live_render call, so each one below counts as one timing.
  render(256);
  EXPECT_EQ(live_engine.stats.voices.load(), 32);
  live_engine.steal_above_permille = -1;  // every render counts as too slow
  render(256);
  EXPECT_EQ(live_engine.stats.voices.load(), 32) << "one slow render alone cuts nothing";
  render(256);
  // A quarter of 32 is 8 voices, which leaves 24.
  EXPECT_EQ(live_engine.stats.voices.load(), 24);
  EXPECT_EQ(live_engine.stats.early_steals.load() >= 8, true);
}

TEST_F(Live, QueueKeepsOrderAcrossThreadsAndRefusesWhenFull) {
  LiveEventQueue& q = live_engine.queue;
  uint32_t pushed = 0;
  while (q.push({pushed, MidiEvent{}})) pushed++;
  // Every slot is usable, and push returns false, without waiting, once the queue is full.
  EXPECT_EQ(pushed, LiveEventQueue::kCapacity);
  for (uint32_t i = 0; i < pushed; i++) {
    ASSERT_EQ(q.front()->frame, int64_t(i));
    q.pop();
  }
  EXPECT_EQ(q.front(), nullptr);
  constexpr int64_t kCount = 200000;
  std::thread producer([&] {
    // A refused push leaves i as it is, so the same event is tried again until the consumer has
    // made room.
    for (int64_t i = 0; i < kCount;)
      if (q.push({i, MidiEvent{}})) i++;
  });
  int64_t expected = 0;
  // Collected here and checked after join(): an ASSERT that returned from the loop would destroy a
  // running std::thread, which terminates the program.
  bool ordered = true;
  while (expected < kCount) {
    const LiveEvent* e = q.front();
    if (e == nullptr) continue;
    // Read before pop(), which gives the slot back to the producer.
    ordered &= e->frame == expected;
    q.pop();
    expected++;
  }
  producer.join();
  EXPECT_TRUE(ordered);
}

}  // namespace
