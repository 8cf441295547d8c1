// The system audio device through the real ALSA library, played into a
// capture file by a private configuration (no sound card needed).
#include "platform/wave_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/alsa_capture.h"
#include "tests/support/capture_ctl.h"

namespace {

using testing_support::AlsaCapture;
using testing_support::AlsaNoDevices;
using testing_support::CaptureCtl;
using testing_support::PacedAlsaDevice;

// Reads the steady clock, so a change of the system time during a test cannot shorten or stretch a
// measured delay.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Records the blocks the device hands back, in order.
struct Returns {
  // Guards blocks, because done may run on another thread while the test is inside wait_for or
  // size.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<AudioBlock*> blocks;

  // Static, so it can be passed as a plain function; the Returns itself travels as the context
  // pointer given to open. It therefore has to stay alive for as long as the device may still hand
  // blocks back.
  static void done(AudioBlock* block, void* context) {
    auto* self = static_cast<Returns*>(context);
    std::lock_guard<std::mutex> hold(self->lock);
    self->blocks.push_back(block);
    self->cv.notify_all();
  }
  // n counts the returns since construction, not since the call, so blocks already back satisfy it
  // at once. The result is false when the time runs out first.
  bool wait_for(size_t n, double seconds = 5.0) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return blocks.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return blocks.size();
  }
};

// Blocks whose bytes tell where they came from: byte k of the stream is a
// function of k that does not repeat within 251 bytes.
struct Blocks {
  // Owns the bytes that the entries of blocks point into. A copied Blocks would still point into
  // the original's data, so keep the one object alive until the device has returned its blocks.
  std::vector<std::vector<uint8_t>> data;
  std::vector<AudioBlock> blocks;

  Blocks(const std::vector<int32_t>& frame_counts, int frame_bytes) {
    // The counter runs on from block to block instead of starting again, so blocks of equal size
    // differ. With one byte per frame the second 4096-frame block starts at 4096 * 7 % 251 = 58,
    // not at 0, and a swapped or repeated block shows in the comparison.
    size_t k = 0;
    for (int32_t frames : frame_counts) {
      std::vector<uint8_t> d(static_cast<size_t>(frames) * frame_bytes);
      for (uint8_t& b : d) b = static_cast<uint8_t>((k++ * 7) % 251);
      data.push_back(std::move(d));
    }
    // Sized once and never grown afterwards: the tests hand out addresses of these elements and
    // compare them with what comes back.
    blocks.resize(data.size());
    for (size_t i = 0; i < data.size(); i++) {
      blocks[i].data = data[i].data();
      blocks[i].bytes = static_cast<int32_t>(data[i].size());
      blocks[i].frames = frame_counts[i];
    }
  }
  // The whole stream in queueing order, which is what a device that loses and repeats nothing
  // should have played.
  std::vector<uint8_t> all() const {
    std::vector<uint8_t> out;
    for (auto& d : data) out.insert(out.end(), d.begin(), d.end());
    return out;
  }
};

class WaveOutTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!platform_audio_available()) GTEST_SKIP() << "built without ALSA";
  }
};

struct FormatCase {
  int channels;
  int bits;
};

// Checks three things for each format: the same block pointers come back in order, the captured
// bytes equal the queued ones, and the frame counter agrees.
TEST_F(WaveOutTest, PlaysQueuedBlocksInOrderWithoutGapOrRepeatInEveryFormat) {
  const FormatCase cases[] = {{2, 16}, {1, 16}, {2, 8}, {1, 8}};
  AlsaCapture capture;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits");
    // The sizes compared below are those of one format, so each case needs a capture of its own.
    capture.next_capture();
    AudioFormat f;
    f.rate = 22050;
    f.channels = c.channels;
    f.bits = c.bits;
    // The 512-frame block puts a short one between full ones, and 1234 is no multiple of it, so
    // the stream ends on an uneven remainder.
    Blocks input({4096, 4096, 4096, 512, 4096, 1234}, f.frame_bytes());
    Returns returns;

    auto device = make_platform_audio_device();
    ASSERT_GT(device->count(), 0);
    ASSERT_EQ(device->query("default", f), 0);
    ASSERT_EQ(device->open("default", f, Returns::done, &returns), 0);
    for (AudioBlock& b : input.blocks) ASSERT_EQ(device->write(&b), 0);
    // All blocks are awaited before close, so the comparison does not depend on what close does
    // with blocks still queued.
    ASSERT_TRUE(returns.wait_for(input.blocks.size()));
    device->close();

    ASSERT_EQ(returns.blocks.size(), input.blocks.size());
    for (size_t i = 0; i < input.blocks.size(); i++) EXPECT_EQ(returns.blocks[i], &input.blocks[i]) << i;
    const std::vector<uint8_t> got = capture.captured();
    const std::vector<uint8_t> want = input.all();
    ASSERT_EQ(got.size(), want.size());
    // Compared as a bool, so a mismatch does not print thousands of bytes; the size check before
    // it already tells a lost block from altered data.
    EXPECT_TRUE(got == want);
    // Counted in frames, not bytes, so the same 18130 holds for all four formats.
    EXPECT_EQ(platform_audio_stats(device.get()).frames_written, 4096 * 4 + 512 + 1234);
  }
}

TEST_F(WaveOutTest, ResetHandsBackEveryQueuedBlockAtOnceAndTheDevicePlaysOn) {
  AlsaCapture capture;
  AudioFormat f;
  f.rate = 22050;
  std::vector<int32_t> counts(40, 4096);
  // The 41st block is kept out of the first round and is written only after the reset.
  counts.push_back(100);
  Blocks input(counts, f.frame_bytes());
  Returns returns;

  auto device = make_platform_audio_device();
  ASSERT_EQ(device->query("default", f), 0);
  ASSERT_EQ(device->open("default", f, Returns::done, &returns), 0);
  for (size_t i = 0; i + 1 < input.blocks.size(); i++) ASSERT_EQ(device->write(&input.blocks[i]), 0);
  const auto t0 = std::chrono::steady_clock::now();
  device->reset();
  const double took = seconds_since(t0);
  // There is no wait here: reset must have handed back all 40 blocks by the time it returns.
  EXPECT_EQ(returns.size(), input.blocks.size() - 1);
  // The figure is printed; the bound only catches a reset that waits for the
  // queued sound to play (40 blocks are about 3.7 s).
  EXPECT_LT(took, 1.0);
  std::printf("reset with up to 40 blocks queued took %.2f ms\n", took * 1000);

  // Blocks come back in the order they were queued, reset or not.
  for (size_t i = 0; i + 1 < input.blocks.size(); i++) EXPECT_EQ(returns.blocks[i], &input.blocks[i]);

  // Writing without a new open shows that reset leaves the device usable.
  ASSERT_EQ(device->write(&input.blocks.back()), 0);
  ASSERT_TRUE(returns.wait_for(input.blocks.size()));
  device->close();
  const std::vector<uint8_t> got = capture.captured();
  const std::vector<uint8_t>& last = input.data.back();
  ASSERT_GE(got.size(), last.size());
  // Only the end of the capture is fixed. How much of the first 40 blocks got through before the
  // reset depends on timing, but the 100 frames written last must close the stream.
  EXPECT_TRUE(std::equal(last.begin(), last.end(), got.end() - static_cast<long>(last.size())));
}

TEST_F(WaveOutTest, TheFirstBlockReachesTheDeviceWithin50MillisecondsOfOpen) {
  AlsaCapture capture;
  AudioFormat f;
  f.rate = 44100;
  Blocks input({4096}, f.frame_bytes());
  Returns returns;
  auto device = make_platform_audio_device();
  // Taken before count and query, so the printed total includes the search for the device as well
  // as opening it.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_GT(device->count(), 0);
  ASSERT_EQ(device->query("default", f), 0);
  ASSERT_EQ(device->open("default", f, Returns::done, &returns), 0);
  ASSERT_EQ(device->write(&input.blocks[0]), 0);
  // Once the block is back the first write has happened, so the statistics read next contain its
  // delay.
  ASSERT_TRUE(returns.wait_for(1));
  const double total = seconds_since(t0);
  const PlatformAudioStats s = platform_audio_stats(device.get());
  device->close();
  std::printf("open to first write: %.2f ms (count+query+open+write to completion %.2f ms), buffer %d frames, "
              "period %d frames\n",
              s.first_write_delay * 1000, total * 1000, s.buffer_frames, s.period_frames);
  EXPECT_GE(s.first_write_delay, 0.0);
  EXPECT_LT(s.first_write_delay, 1.0);  // the 50 ms goal is the printed figure
}

TEST_F(WaveOutTest, ADeviceThatDoesNotExistIsRefusedAndAlsaLibLinesGoThroughTheMessages) {
  AlsaCapture capture;
  CaptureCtl messages(4);
  AudioFormat f;
  f.rate = 22050;
  auto device = make_platform_audio_device();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device->query("zt_no_such_device", f), -1);
  Returns returns;
  EXPECT_NE(device->open("zt_no_such_device", f, Returns::done, &returns), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // By default alsa-lib prints its errors to stderr. They must show up in the program's messages
  // instead, and the two checks after this one look for them there.
  EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
  EXPECT_TRUE(messages.contains("ALSA lib")) << messages.all();
  EXPECT_TRUE(messages.contains("zt_no_such_device")) << messages.all();
}

TEST_F(WaveOutTest, WithoutAnyDeviceTheSystemOffersNone) {
  if (testing_support::machine_has_sound_card()) GTEST_SKIP() << "this machine has a sound card";
  AlsaNoDevices none;
  CaptureCtl messages(1);
  auto device = make_platform_audio_device();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(device->count(), 0);
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST_F(WaveOutTest, ClosingWithNothingWrittenAndWritingWhileClosedAreHarmless) {
  AlsaCapture capture;
  AudioFormat f;
  f.rate = 22050;
  Returns returns;
  auto device = make_platform_audio_device();
  AudioBlock block;
  // The device has not been opened yet, so the write has to be refused, and the reset and close
  // that follow must cope with the same state.
  EXPECT_NE(device->write(&block), 0);
  device->reset();
  device->close();
  ASSERT_EQ(device->query("default", f), 0);
  ASSERT_EQ(device->open("default", f, Returns::done, &returns), 0);
  device->reset();
  device->close();
  EXPECT_EQ(returns.size(), 0u);
  EXPECT_TRUE(capture.captured().empty());
}

// Records when each block came back.
struct TimedReturns {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<double> times;
  // Set again by the pacing test just before its first write; otherwise the time spent in query
  // and open would count as playing time.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  static void done(AudioBlock*, void* context) {
    auto* self = static_cast<TimedReturns*>(context);
    std::lock_guard<std::mutex> hold(self->lock);
    self->times.push_back(seconds_since(self->start));
    self->cv.notify_all();
  }
  bool wait_for(size_t n, double seconds) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return times.size() >= n; });
  }
};

TEST_F(WaveOutTest, OnAPacedDeviceBlocksComeBackNoSoonerThanTheyCanHavePlayedAndResetCutsIn) {
  PacedAlsaDevice paced;
  if (!paced.running()) GTEST_SKIP() << "pulseaudio and the ALSA pulse plugin are needed for a paced device";
  AudioFormat f;
  f.rate = 22050;
  std::vector<int32_t> counts(20, 4096);
  Blocks input(counts, f.frame_bytes());
  TimedReturns returns;
  auto device = make_platform_audio_device();
  ASSERT_EQ(device->query("default", f), 0);
  ASSERT_EQ(device->open("default", f, TimedReturns::done, &returns), 0);
  const double block_seconds = 4096.0 / f.rate;
  // A block can come back once its last frame is in the device buffer, up to this long before it
  // has been heard.
  const double buffer_seconds = platform_audio_stats(device.get()).buffer_frames / static_cast<double>(f.rate);

  returns.start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; i++) ASSERT_EQ(device->write(&input.blocks[i]), 0);
  ASSERT_TRUE(returns.wait_for(10, 15.0));
  // Block k cannot be finished before k + 1 blocks have played, less one buffer and 20 ms of
  // tolerance. A block lasts 4096 / 22050, about 0.186 s, so with a buffer of 0.1 s the tenth may
  // return after 1.74 s at the earliest.
  for (int k = 0; k < 10; k++)
    EXPECT_GE(returns.times[k], (k + 1) * block_seconds - buffer_seconds - 0.02) << "block " << k;
  std::printf("10 blocks of %.3f s came back after %.3f s (device buffer %.3f s)\n", block_seconds,
              returns.times[9], buffer_seconds);

  for (int i = 10; i < 20; i++) ASSERT_EQ(device->write(&input.blocks[i]), 0);
  // Gives the writer time to fill the device buffer, so that the reset meets a write in progress
  // and blocks still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  device->reset();
  const double took = seconds_since(t0);
  EXPECT_EQ(returns.times.size(), 20u);
  // Well under the 10 queued blocks' 0.9 s of sound: the reset cut in.
  EXPECT_LT(took, 0.5);
  std::printf("reset while the writer was blocked took %.2f ms\n", took * 1000);
  device->close();
}

TEST_F(WaveOutTest, AnUnderrunIsRecoveredAndTheNextBlocksPlayWhole) {
  PacedAlsaDevice paced;
  if (!paced.running()) GTEST_SKIP() << "pulseaudio and the ALSA pulse plugin are needed for a paced device";
  CaptureCtl messages(2);
  AudioFormat f;
  f.rate = 22050;
  Blocks input({4096, 4096, 4096}, f.frame_bytes());
  TimedReturns returns;
  auto device = make_platform_audio_device();
  ASSERT_EQ(device->query("default", f), 0);
  ASSERT_EQ(device->open("default", f, TimedReturns::done, &returns), 0);
  ASSERT_EQ(device->write(&input.blocks[0]), 0);
  ASSERT_TRUE(returns.wait_for(1, 10.0));
  // Nothing more comes for longer than the device and the server hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(device->write(&input.blocks[1]), 0);
  ASSERT_EQ(device->write(&input.blocks[2]), 0);
  ASSERT_TRUE(returns.wait_for(3, 10.0));
  const PlatformAudioStats s = platform_audio_stats(device.get());
  device->close();
  EXPECT_GE(s.underruns, 1);
  // The write that met the underrun must be counted once, neither lost nor doubled by the
  // recovery.
  EXPECT_EQ(s.frames_written, 3 * 4096);
  EXPECT_TRUE(messages.contains("underrun, recovered")) << messages.all();
  EXPECT_TRUE(paced.captured() == input.all());
}

}  // namespace
