// Output mode d: its waits and position estimate against a fake clock and a
// fake device, its bytes against the real ALSA library playing into a file.
#include "output/audio_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "ctl/control_mode.h"
#include "output/convert.h"
#include "platform/wave_out.h"
#include "tests/support/alsa_capture.h"
#include "tests/support/capture_ctl.h"

namespace {

using testing_support::AlsaCapture;
using testing_support::AlsaNoDevices;
using testing_support::CaptureCtl;
using testing_support::PacedAlsaDevice;

// FakeDevice measures block lengths against this constant, not the rate it was opened with, so
// tests on the fake must open the mode at this rate for the timing to hold.
constexpr int32_t kRate = 22050;
// The length of one full block, about 0.18576 s. The dividend is written as a double because
// integer division would give 0.
constexpr double kBlockSeconds = 4096.0 / kRate;

// The clock holds a pointer to the device and the device one to the clock, so one of them has to
// be declared ahead. For the same reason idle is defined below both classes, where play_until is
// known.
class FakeDevice;

// Time moves only when the mode waits: each idle is one tick, and the fake
// device plays by that time.
class FakeClock final : public AudioClock {
 public:
  double t = 0.0;
  // One wait can overshoot the moment a block ends by up to this much, which is why upper time
  // bounds in the tests allow for ticks.
  double tick = 0.001;
  int idles = 0;
  FakeDevice* device = nullptr;

  double now() override { return t; }
  // The condition variable is left unused: nothing here blocks, so an idle returns after one tick
  // whether or not a block came back, and the caller has to check its condition again.
  void idle(std::unique_lock<std::mutex>& lock, std::condition_variable&) override;
};

// Plays each block for its length in clock time, one after the other, and
// hands it back when done.
class FakeDevice final : public AudioDevice {
 public:
  int devices = 1;
  // The result fields are handed to the mode as they stand. Zero means success, and a test sets
  // another value before the call it wants to fail.
  int query_result = 0;
  int open_result = 0;
  int write_result = 0;
  AudioFormat opened;
  std::string opened_name;
  // Blocks belong to the mode. The fake keeps pointers only, from a successful write until the
  // done callback has been called for that block.
  std::deque<AudioBlock*> queue;
  // Holds copies of blocks that played to their end. Blocks handed back by reset are counted in
  // returned but do not appear here.
  std::vector<std::vector<uint8_t>> played;
  int returned = 0;
  int resets = 0;
  int closes = 0;
  // Clock time at which the block at the head of the queue began to play. It has no meaning while
  // the queue is empty, and the next write sets it.
  double head_started = 0.0;
  FakeClock* clock = nullptr;

  int count() override { return devices; }
  int query(const char*, const AudioFormat&) override { return query_result; }
  // A refused open stores neither format nor callback, so a test can still see what the last
  // successful open was given.
  int open(const char* name, const AudioFormat& f, DoneFn d, void* c) override {
    if (open_result != 0) return open_result;
    opened = f;
    opened_name = name;
    done = d;
    context = c;
    return 0;
  }
  int write(AudioBlock* b) override {
    // A refused block is never queued, so done is not called for it and the mode has to take it
    // off its own count.
    if (write_result != 0) return write_result;
    // Only a block that finds the queue empty starts now. One written behind others starts when
    // its predecessor ends, which play_until works out.
    if (queue.empty()) head_started = clock->t;
    queue.push_back(b);
    return 0;
  }
  // Every block goes back through done before reset returns, on the caller's thread and without
  // moving the clock. That lets a test tell a purge from a wait.
  void reset() override {
    resets++;
    while (!queue.empty()) give_back();
  }
  void close() override { closes++; }

  // Hands back each block whose end lies at or before now. With two 4096-frame blocks started at 0
  // and now at 0.4, the first ends at 0.18576 and the second at 0.37152, so one call returns both.
  // The 1e-9 absorbs rounding from the summed ticks.
  void play_until(double now) {
    while (!queue.empty() && now - head_started >= static_cast<double>(queue.front()->frames) / kRate - 1e-9) {
      // The start moves on by the block's exact length instead of jumping to now. Otherwise the
      // overshoot of each tick would add up from block to block.
      head_started += static_cast<double>(queue.front()->frames) / kRate;
      // The bytes are copied before give_back, because after done the block is the mode's again
      // and may be refilled.
      played.emplace_back(queue.front()->data, queue.front()->data + queue.front()->bytes);
      give_back();
    }
  }

 private:
  // The block leaves the queue before done is called, so the callback finds a queue that no longer
  // holds it.
  void give_back() {
    AudioBlock* b = queue.front();
    queue.pop_front();
    returned++;
    done(b, context);
  }
  DoneFn done = nullptr;
  void* context = nullptr;
};

void FakeClock::idle(std::unique_lock<std::mutex>& lock, std::condition_variable&) {
  idles++;
  // The mode's lock is released while blocks come back, as a real condition wait would do. done
  // runs on this same thread, so a callback that takes that mutex would otherwise deadlock.
  lock.unlock();
  t += tick;
  // The ALSA fixture leaves device null. There an idle only moves the time, and the real device
  // returns its blocks by itself.
  if (device != nullptr) device->play_until(t);
  lock.lock();
}

// The mode record is process-wide: every test here puts it back as it was.
struct ModeRestore {
  // Copied when the object is constructed, so it must come into being before a test changes any
  // field. In both fixtures it is the first member, hence built first and destroyed last, after
  // TearDown.
  PlayMode saved = audio_device_play_mode;
  ~ModeRestore() {
    audio_device_play_mode = saved;
    // The name is not saved but set back to its fixed default, the value the first test expects to
    // find.
    std::strcpy(audio_device_name, "default");
  }
};

class AudioDeviceModeTest : public ::testing::Test {
 protected:
  ModeRestore restore;
  void SetUp() override {
    reset_settings();
    pm.sample_rate = kRate;
    pm.encoding = ENC_16BIT | ENC_SIGNED;
    pm.fragments = 16;
    clock.device = &device;
    device.clock = &clock;
    set_audio_device(&device);
    set_audio_clock(&clock);
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may leave the mode open with blocks queued. Purging
    // first returns them at once, so that close has nothing to wait for.
    if (pm.handle != -1) {
      pm.purge(&pm);
      pm.close(&pm);
    }
    // The mode refers to the fakes by pointer, and they die with the fixture, so both pointers are
    // cleared here.
    set_audio_device(nullptr);
    set_audio_clock(nullptr);
  }

  int send_block(int32_t frames = 4096) {
    // The buffer has room for two channels whatever the encoding, so it is large enough for mono
    // too. It is gone when send_block returns, so these tests rely on output_data not needing it
    // afterwards.
    std::vector<int32_t> buf(static_cast<size_t>(frames) * 2, 1 << 20);
    return pm.output_data(&pm, buf.data(), frames);
  }

  PlayMode& pm = audio_device_play_mode;
  FakeClock clock;
  FakeDevice device;
  // Plays both sides of the control interface: it collects the messages the mode reports and
  // supplies, from commands, what drain polls.
  CaptureCtl messages{1};
};

TEST_F(AudioDeviceModeTest, IsLetterDWithSixteenFragmentsAndNamesTheSystemDevice) {
  EXPECT_EQ(pm.id_character, 'd');
  EXPECT_EQ(pm.fragments, 16);
  EXPECT_STREQ(pm.id_name, "ALSA audio driver");
  EXPECT_EQ(pm.handle, -1);
  EXPECT_STREQ(audio_device_name, "default");
}

TEST_F(AudioDeviceModeTest, WithThreeFragmentsTheFourthBlockWaitsUntilOneHasPlayed) {
  pm.fragments = 3;
  ASSERT_EQ(pm.open(&pm), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(send_block(), 0);
  // Every idle adds a tick, so a clock still at exactly 0 proves that no wait took place.
  EXPECT_EQ(clock.t, 0.0) << "three blocks fit without waiting";
  EXPECT_EQ(audio_device_outstanding(), 3);

  ASSERT_EQ(send_block(), 0);
  EXPECT_EQ(device.returned, 1) << "the fourth went out as soon as the first came back";
  // The wait ends at the first tick past 0.18576 s, which is about 0.186 s after 186 idles. The
  // bounds accept that and anything below roughly 0.18776 s.
  EXPECT_GE(clock.t, kBlockSeconds - 1e-9);
  EXPECT_LT(clock.t, kBlockSeconds + 2 * clock.tick);
  EXPECT_EQ(audio_device_outstanding(), 3);
}

// With a limit of 0 taken literally, the first block could never go out. The limit in effect is
// one: the first block passes without waiting and the second waits for it.
TEST_F(AudioDeviceModeTest, FragmentsZeroStillLetsOneBlockPlayAtATime) {
  pm.fragments = 0;
  ASSERT_EQ(pm.open(&pm), 0);
  ASSERT_EQ(send_block(), 0);
  EXPECT_EQ(clock.t, 0.0);
  ASSERT_EQ(send_block(), 0);
  EXPECT_EQ(device.returned, 1);
  EXPECT_EQ(audio_device_outstanding(), 1);
}

TEST_F(AudioDeviceModeTest, PurgeReturnsAtOnceWithEverythingBackAndTheCountersAtZero) {
  ASSERT_EQ(pm.open(&pm), 0);
  // Ten blocks stay below the sixteen fragments, so none of these calls waits and the clock is
  // still at 0.
  for (int i = 0; i < 10; i++) ASSERT_EQ(send_block(), 0);
  // Setting the time directly bypasses play_until. The device still holds all ten blocks, while
  // the estimate, which follows the clock, stands near 0.3 * 22050 = 6615 frames.
  clock.t = 0.3;
  EXPECT_GT(pm.current_samples(&pm), 0);
  const int idles = clock.idles;
  pm.purge(&pm);
  EXPECT_EQ(clock.idles, idles) << "purge did not wait";
  EXPECT_EQ(device.resets, 1);
  EXPECT_EQ(audio_device_outstanding(), 0);
  EXPECT_EQ(pm.current_samples(&pm), 0);
  clock.t = 5.0;
  EXPECT_EQ(pm.current_samples(&pm), 0) << "nothing queued, nothing played";
}

// The device is reset only when it holds blocks, so a purge right after open must not reach it.
TEST_F(AudioDeviceModeTest, PurgeWithNothingQueuedLeavesTheDeviceAlone) {
  ASSERT_EQ(pm.open(&pm), 0);
  pm.purge(&pm);
  EXPECT_EQ(device.resets, 0);
}

TEST_F(AudioDeviceModeTest, CurrentSamplesGrowsWithTheClockButNeverPassesWhatWasQueued) {
  ASSERT_EQ(pm.open(&pm), 0);
  pm.purge(&pm);
  EXPECT_EQ(pm.current_samples(&pm), 0);
  ASSERT_EQ(send_block(), 0);
  ASSERT_EQ(send_block(), 0);  // 8192 frames queued at time 0

  struct Case {
    double t;
    int32_t expected;
  };
  // Frames are elapsed time times 22050, rounded down and capped at what was queued: 0.37 s gives
  // 8158.5, hence 8158, and 0.5 s gives 11025, hence 8192.
  const Case cases[] = {{0.0, 0}, {0.1, 2205}, {0.2, 4410}, {0.37, 8158}, {0.5, 8192}, {10.0, 8192}};
  int32_t last = 0;
  for (const Case& c : cases) {
    clock.t = c.t;
    const int32_t now = pm.current_samples(&pm);
    EXPECT_EQ(now, c.expected) << "at " << c.t << " s";
    EXPECT_GE(now, last);
    EXPECT_LE(now, 8192);
    last = now;
  }

  // Once everything has been heard, new blocks are timed from when they come.
  clock.t = 20.0;
  ASSERT_EQ(send_block(1000), 0);
  clock.t = 20.03125;
  // The idle stretch before 20 s adds nothing. Since the new block came, 0.03125 s have passed,
  // which makes 689.06 frames on top of the 8192 already heard.
  EXPECT_EQ(pm.current_samples(&pm), 8192 + 689);
  clock.t = 21.0;
  // A full second would be 22050 frames, but only 1000 were added, so the count stops at 8192 +
  // 1000.
  EXPECT_EQ(pm.current_samples(&pm), 9192);
}

TEST_F(AudioDeviceModeTest, DrainOnADeviceThatPlayedNothingReturnsZeroAtOnce) {
  ASSERT_EQ(pm.open(&pm), 0);
  // The command is bait: drain with nothing queued must return before it polls, and so leave the
  // stop where it is.
  messages.commands.push_back({CMD_STOP, 0});
  EXPECT_EQ(pm.drain(&pm), 0);
  EXPECT_EQ(clock.idles, 0);
  EXPECT_EQ(messages.commands.size(), 1u) << "no command was polled";
}

TEST_F(AudioDeviceModeTest, DrainWaitsUntilTheClockAndTheDeviceHavePlayedEverything) {
  ASSERT_EQ(pm.open(&pm), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(send_block(), 0);
  EXPECT_EQ(pm.drain(&pm), 0);
  // Three blocks last about 0.557 s. Drain has to wait for both the estimate and the returned
  // blocks, since either could lag behind the other.
  EXPECT_GE(clock.t, 3 * kBlockSeconds - 1e-9);
  EXPECT_EQ(device.returned, 3);
  EXPECT_EQ(audio_device_outstanding(), 0);
  EXPECT_EQ(pm.current_samples(&pm), 0) << "drain starts the count again";
}

TEST_F(AudioDeviceModeTest, AStopDuringDrainPurgesTheDeviceAndIsReturned) {
  const int codes[] = {CMD_STOP, CMD_NEXT, CMD_PREVIOUS};
  for (int code : codes) {
    SCOPED_TRACE(code);
    ASSERT_EQ(pm.open(&pm), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(send_block(), 0);
    // An empty answer comes first, so the test also shows that drain keeps polling after a poll
    // that brought nothing.
    messages.commands.push_back({CMD_NONE, 0});
    messages.commands.push_back({code, 0});
    // The clock is not set back between the passes, so the wait is measured from here and not from
    // 0.
    const double before = clock.t;
    EXPECT_EQ(pm.drain(&pm), code);
    EXPECT_LT(clock.t - before, kBlockSeconds) << "the stop ended the wait";
    EXPECT_GE(device.resets, 1);
    EXPECT_EQ(audio_device_outstanding(), 0);
    EXPECT_EQ(pm.current_samples(&pm), 0);
    pm.close(&pm);
    device.resets = 0;
  }
}

TEST_F(AudioDeviceModeTest, CloseWaitsForTheBlocksAndClosesTheDeviceOnce) {
  ASSERT_EQ(pm.open(&pm), 0);
  ASSERT_EQ(send_block(), 0);
  pm.close(&pm);
  EXPECT_EQ(device.returned, 1);
  EXPECT_EQ(device.closes, 1);
  EXPECT_EQ(pm.handle, -1);
  // After the first close the handle is -1, and a second close must stop at that and not reach the
  // device.
  pm.close(&pm);
  EXPECT_EQ(device.closes, 1);
}

struct OpenFailure {
  const char* what;
  int devices;
  int query_result;
  int open_result;
  const char* message;
};

// The sign of the query result picks the message: 1 means the device is there but refuses the
// format, -1 that it cannot be reached. Each failure gives exactly one error and leaves the handle
// at -1.
TEST_F(AudioDeviceModeTest, OpenFailuresReportTheirReasonAndReturnMinusOne) {
  const OpenFailure cases[] = {
      {"no device", 0, 0, 0, "No audio devices present!"},
      {"format refused", 1, 1, 0, "Format not supported!"},
      {"device not there", 1, -1, 0, "Can't open audio device"},
      {"open refused", 1, 0, -1, "Can't open audio device"},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.what);
    messages.messages.clear();
    device.devices = c.devices;
    device.query_result = c.query_result;
    device.open_result = c.open_result;
    EXPECT_EQ(pm.open(&pm), -1);
    EXPECT_EQ(pm.handle, -1);
    ASSERT_EQ(messages.messages.size(), 1u) << messages.all();
    EXPECT_EQ(messages.messages[0].kind, CMSG_ERROR);
    EXPECT_EQ(messages.messages[0].text, c.message);
  }
  // Having no device object at all is reported just like a device that counts zero cards.
  set_audio_device(nullptr);
  messages.messages.clear();
  EXPECT_EQ(pm.open(&pm), -1);
  EXPECT_TRUE(messages.contains("No audio devices present!"));
}

TEST_F(AudioDeviceModeTest, ADeviceNamedExplicitlyIsTriedEvenWithNoCardListed) {
  // The count stays 0 for both opens below, so each succeeds only because a device was named,
  // first by output_name and then by audio_device_name.
  device.devices = 0;
  pm.output_name = "null";
  ASSERT_EQ(pm.open(&pm), 0) << messages.all();
  EXPECT_EQ(device.opened_name, "null");
  EXPECT_FALSE(messages.contains("No audio devices present!")) << messages.all();
  pm.close(&pm);
  pm.output_name = nullptr;
  std::strcpy(audio_device_name, "hw:7,0");
  ASSERT_EQ(pm.open(&pm), 0) << "a device named in the settings counts as named too";
  EXPECT_EQ(device.opened_name, "hw:7,0");
  pm.close(&pm);
}

struct EncodingCase {
  int32_t requested;
  int32_t opened;
  int channels;
  int bits;
};

// Open rewrites pm.encoding to what will really be sent: 16-bit is always signed and loses the
// byte swap, and without the 16-bit flag the result is unsigned 8-bit, with signed, u-law and
// A-law dropped. Mono is kept in either case.
TEST_F(AudioDeviceModeTest, OpenKeepsOnlyWhatTheDevicePlays) {
  const EncodingCase cases[] = {
      {ENC_16BIT, ENC_16BIT | ENC_SIGNED, 2, 16},
      {ENC_16BIT | ENC_SIGNED | ENC_BYTESWAP, ENC_16BIT | ENC_SIGNED, 2, 16},
      {ENC_SIGNED | ENC_MONO, ENC_MONO, 1, 8},
      {ENC_ULAW | ENC_SIGNED | ENC_MONO, ENC_MONO, 1, 8},
      {ENC_ALAW, 0, 2, 8},
  };
  for (const EncodingCase& c : cases) {
    // Set anew for each case, because the previous open has replaced the flags.
    pm.encoding = c.requested;
    ASSERT_EQ(pm.open(&pm), 0);
    EXPECT_EQ(pm.encoding, c.opened) << c.requested;
    EXPECT_EQ(device.opened.channels, c.channels);
    EXPECT_EQ(device.opened.bits, c.bits);
    EXPECT_EQ(device.opened.rate, kRate);
    EXPECT_EQ(device.opened_name, "default");
    pm.close(&pm);
  }
}

TEST_F(AudioDeviceModeTest, BlocksBeforeOpenAreRefusedAndPurgeAndDrainAreHarmless) {
  EXPECT_EQ(send_block(), -1);
  pm.purge(&pm);
  EXPECT_EQ(pm.drain(&pm), 0);
  pm.close(&pm);
  // A sum of zero shows that none of the four calls got as far as the device.
  EXPECT_EQ(device.returned + device.resets + device.closes, 0);
}

TEST_F(AudioDeviceModeTest, AFailedWriteLosesThatBlockOnly) {
  ASSERT_EQ(pm.open(&pm), 0);
  // The device's own error number has to appear unchanged in the message, and the refused block
  // must not stay counted as outstanding, or it would hold a fragment that nothing gives back.
  device.write_result = -5;
  EXPECT_NE(send_block(), 0);
  EXPECT_TRUE(messages.contains("waveOutWrite: -5")) << messages.all();
  EXPECT_EQ(audio_device_outstanding(), 0);
  device.write_result = 0;
  EXPECT_EQ(send_block(), 0);
  EXPECT_EQ(audio_device_outstanding(), 1);
}

// ---- Through the real ALSA library ---------------------------------------

class AudioDeviceAlsaTest : public ::testing::Test {
 protected:
  ModeRestore restore;
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs. It then finds the handle
    // at -1 and only clears the pointers.
    if (!platform_audio_available()) GTEST_SKIP() << "built without ALSA";
    reset_settings();
    set_audio_clock(&clock);
  }
  void TearDown() override {
    if (pm.handle != -1) pm.close(&pm);
    // Has to follow the close, which still needs the device, and come before the fixture's alsa_
    // is destroyed.
    set_audio_device(nullptr);
    set_audio_clock(nullptr);
  }
  // The device outlives the test body, so TearDown can still close the mode.
  AudioDevice* use_alsa() {
    alsa_ = make_platform_audio_device();
    // The mode gets a bare pointer and ownership stays with alsa_.
    set_audio_device(alsa_.get());
    return alsa_.get();
  }
  PlayMode& pm = audio_device_play_mode;
  FakeClock clock;  // drain's wait for the estimate runs without real waiting

 private:
  std::unique_ptr<AudioDevice> alsa_;
};

// A signal where every frame differs from its neighbours over the song, in
// full-scale 32-bit mix units, with a few values beyond full scale.
std::vector<int32_t> rendered(int32_t frames, int channels, int32_t start) {
  std::vector<int32_t> v(static_cast<size_t>(frames) * channels);
  for (int32_t i = 0; i < frames; i++)
    for (int c = 0; c < channels; c++) {
      const int32_t n = start + i;
      // The remainder lies in 0 to 65535, so s runs from -2^28 to just below 2^28. Frame 1 of
      // channel 0 gives (7919 - 32768) * 8192 = -203563008. The product must fit in 32 bits, so
      // frame numbers have to stay below about 271000; the largest here is under 41000.
      int32_t s = ((n * 7919 + c * 104729) % 65536 - 32768) * (1 << 13);
      // Twice the normal span, positive on the first channel and negative on the second, so that
      // stereo exercises clipping at both ends.
      if (n % 1000 == 999) s = c == 0 ? (1 << 29) : -(1 << 29);
      v[static_cast<size_t>(i) * channels + c] = s;
    }
  return v;
}

struct AlsaFormatCase {
  int32_t encoding;
  int channels;
  int bytes_per_value;
};

// Runs the mode's own conversion on a copy of each block to build the expected bytes, then
// compares them with what ALSA wrote to the file.
TEST_F(AudioDeviceAlsaTest, TheCapturedSamplesEqualTheRenderedOnesBitForBitInOrder) {
  const AlsaFormatCase cases[] = {
      {ENC_16BIT | ENC_SIGNED, 2, 2},
      {ENC_16BIT | ENC_SIGNED | ENC_MONO, 1, 2},
      {0, 2, 1},
      {ENC_MONO, 1, 1},
  };
  AlsaCapture capture;
  AudioDevice* device = use_alsa();
  CaptureCtl messages(1);
  for (const AlsaFormatCase& c : cases) {
    SCOPED_TRACE(c.encoding);
    // Each format gets a capture of its own, so captured() holds just the bytes of this pass.
    capture.next_capture();
    pm.encoding = c.encoding;
    pm.sample_rate = kRate;
    pm.fragments = 3;
    ASSERT_EQ(pm.open(&pm), 0) << messages.all();

    // Full blocks, the pieces the play loop sends while display events wait,
    // and the last partial block.
    const int32_t sizes[] = {4096, 4096, 1024, 1024, 1024, 1024, 4096, 4096, 4096, 4096, 777};
    std::vector<uint8_t> want;
    // Counts frames across blocks, so the signal runs on from one to the next and a lost, repeated
    // or swapped block shows up as a difference.
    int32_t at = 0;
    for (int32_t frames : sizes) {
      std::vector<int32_t> buf = rendered(frames, c.channels, at);
      // The conversion works in place. The mode must get the untouched mix values, so the expected
      // bytes are made from a copy.
      std::vector<int32_t> copy = buf;
      const int32_t bytes = convert_output_block(copy.data(), frames, pm.encoding);
      ASSERT_EQ(bytes, frames * c.channels * c.bytes_per_value);
      const auto* p = reinterpret_cast<const uint8_t*>(copy.data());
      want.insert(want.end(), p, p + bytes);
      ASSERT_EQ(pm.output_data(&pm, buf.data(), frames), 0);
      at += frames;
    }
    EXPECT_EQ(pm.drain(&pm), 0);
    pm.close(&pm);
    // Read only after close, when the last partial block has been written as well.
    const std::vector<uint8_t> got = capture.captured();
    ASSERT_EQ(got.size(), want.size());
    // Looking for the first differing byte gives a short failure text, where comparing the vectors
    // directly could print long dumps.
    size_t first_difference = 0;
    while (first_difference < got.size() && got[first_difference] == want[first_difference]) first_difference++;
    EXPECT_EQ(first_difference, got.size()) << "captured bytes differ from byte " << first_difference;
    EXPECT_EQ(platform_audio_stats(device).underruns, 0);
  }
}

TEST_F(AudioDeviceAlsaTest, TheFirstBlockReachesTheDeviceSoonAfterOpen) {
  AlsaCapture capture;
  AudioDevice* device = use_alsa();
  CaptureCtl messages(1);
  pm.sample_rate = 44100;
  pm.encoding = ENC_16BIT | ENC_SIGNED;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(pm.open(&pm), 0) << messages.all();
  const double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<int32_t> buf = rendered(4096, 2, 0);
  ASSERT_EQ(pm.output_data(&pm, buf.data(), 4096), 0);
  // The delay is negative until the first write has happened, so this polls for it, with at most
  // 500 sleeps of 1 ms.
  for (int i = 0; i < 500 && platform_audio_stats(device).first_write_delay < 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double first = open_seconds + platform_audio_stats(device).first_write_delay;
  std::printf("open %.2f ms, open to first write at most %.2f ms\n", open_seconds * 1000, first * 1000);
  // Still negative here means that no write happened during the whole poll.
  EXPECT_GE(platform_audio_stats(device).first_write_delay, 0.0);
  EXPECT_LT(first, 1.0);  // the 50 ms goal is the printed figure; this catches a stall
  EXPECT_EQ(pm.drain(&pm), 0);
}

TEST_F(AudioDeviceAlsaTest, OpeningADeviceThatDoesNotExistReportsCantOpenAudioDevice) {
  AlsaCapture capture;
  use_alsa();
  CaptureCtl messages(1);
  std::strcpy(audio_device_name, "zt_no_such_device");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pm.open(&pm), -1);
  // A missing device has to fail promptly and not hang the program.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_TRUE(messages.contains("Can't open audio device")) << messages.all();
  EXPECT_TRUE(messages.contains("zt_no_such_device")) << messages.all();
  EXPECT_EQ(pm.handle, -1);
}

TEST_F(AudioDeviceAlsaTest, TheOutputNameNamesTheDevice) {
  AlsaCapture capture;
  use_alsa();
  CaptureCtl messages(1);
  std::strcpy(audio_device_name, "default");
  pm.output_name = "zt_other_missing_device";
  EXPECT_EQ(pm.open(&pm), -1);
  EXPECT_TRUE(messages.contains("zt_other_missing_device")) << messages.all();
  // Back to null, so the second open uses audio_device_name again. It shows that the first failure
  // came from the name and left the mode usable.
  pm.output_name = nullptr;
  capture.next_capture();
  ASSERT_EQ(pm.open(&pm), 0) << messages.all();
  pm.close(&pm);
}

TEST_F(AudioDeviceAlsaTest, WithNoDeviceAtAllOpenSaysNoAudioDevicesPresent) {
  // A real card would be counted as a device, and the expected message would not appear.
  if (testing_support::machine_has_sound_card()) GTEST_SKIP() << "this machine has a sound card";
  AlsaNoDevices none;
  use_alsa();
  CaptureCtl messages(1);
  EXPECT_EQ(pm.open(&pm), -1);
  EXPECT_TRUE(messages.contains("No audio devices present!")) << messages.all();
}

TEST_F(AudioDeviceAlsaTest, PurgeDuringPlayReturnsAtOnceAndTheNextSongPlaysCleanly) {
  AlsaCapture capture;
  use_alsa();
  CaptureCtl messages(1);
  pm.sample_rate = kRate;
  pm.encoding = ENC_16BIT | ENC_SIGNED;
  ASSERT_EQ(pm.open(&pm), 0);
  // Eight blocks are about 1.49 s of sound, far more than the 0.05 s allowed for the purge, so
  // playing them out in real time could not pass.
  for (int i = 0; i < 8; i++) {
    std::vector<int32_t> buf = rendered(4096, 2, i * 4096);
    ASSERT_EQ(pm.output_data(&pm, buf.data(), 4096), 0);
  }
  const auto t0 = std::chrono::steady_clock::now();
  pm.purge(&pm);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.05);
  EXPECT_EQ(audio_device_outstanding(), 0);
  EXPECT_EQ(pm.current_samples(&pm), 0);
  EXPECT_EQ(pm.drain(&pm), 0);
  pm.close(&pm);
}

TEST(AudioDevicePacedTest, RenderingRunsAheadOfAPacedDeviceByAtMostTheFragments) {
  if (!platform_audio_available()) GTEST_SKIP() << "built without ALSA";
  PacedAlsaDevice paced;
  if (!paced.running()) GTEST_SKIP() << "pulseaudio and the ALSA pulse plugin are needed for a paced device";
  reset_settings();
  // Declared before restore and close_at_end, so it is destroyed after them and the mode is closed
  // while its device still exists.
  auto device = make_platform_audio_device();
  set_audio_device(device.get());
  // No fake clock here: the paced device plays in real time, and the bounds below are measured
  // with steady_clock.
  set_audio_clock(nullptr);
  CaptureCtl messages(1);
  ModeRestore restore;
  PlayMode& pm = audio_device_play_mode;
  // Closed before the device goes, whichever way the test ends.
  struct CloseAtEnd {
    PlayMode& pm;
    ~CloseAtEnd() {
      if (pm.handle != -1) {
        // After a failed ASSERT blocks may still be queued. The purge gives them back, so the
        // close need not sit through them.
        pm.purge(&pm);
        pm.close(&pm);
      }
      set_audio_device(nullptr);
    }
  } close_at_end{pm};
  pm.sample_rate = kRate;
  pm.encoding = ENC_16BIT | ENC_SIGNED;
  pm.fragments = 3;
  const auto opening = std::chrono::steady_clock::now();
  ASSERT_EQ(pm.open(&pm), 0) << messages.all();
  const double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
  const double buffer_seconds = platform_audio_stats(device.get()).buffer_frames / static_cast<double>(kRate);

  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  int32_t last = 0;
  // With three fragments, blocks 1 to 3 go out freely, and their lower bound is zero or negative.
  // Block 10 needs block 7 back, so it cannot go out before about 1.30 s, less the device buffer
  // and 20 ms of slack.
  for (int k = 1; k <= 10; k++) {
    std::vector<int32_t> buf = rendered(4096, 2, (k - 1) * 4096);
    ASSERT_EQ(pm.output_data(&pm, buf.data(), 4096), 0);
    if (k == 1) {
      // The first write may happen a moment after output_data returns.
      for (int i = 0; i < 500 && platform_audio_stats(device.get()).first_write_delay < 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const double first = open_seconds + platform_audio_stats(device.get()).first_write_delay;
      std::printf("paced device: open %.2f ms, open to first write at most %.2f ms\n", open_seconds * 1000,
                  first * 1000);
      // The 50 ms goal is a figure to read, not a bound to test: a loaded
      // machine stretches it. A first write that takes a second is a fault.
      EXPECT_LT(first, 1.0);
    }
    // Block k goes out once block k - 3 is back, which cannot be before the
    // device has played all but its buffer of the blocks before.
    EXPECT_GE(since(), (k - 3) * kBlockSeconds - buffer_seconds - 0.02) << "block " << k;
    const int32_t heard = pm.current_samples(&pm);
    EXPECT_GE(heard, last);
    EXPECT_LE(heard, k * 4096);
    // The time is read after the estimate and so can only be later. The estimate may therefore not
    // run ahead of real time by more than one frame of rounding.
    EXPECT_LE(heard, static_cast<int32_t>(since() * kRate) + 1);
    last = heard;
  }
  EXPECT_EQ(pm.drain(&pm), 0);
  // Drain waits for the sound itself and not just for the buffer to accept it, so no buffer
  // allowance is made: ten blocks take about 1.858 s.
  EXPECT_GE(since(), 10 * kBlockSeconds - 0.02);
  EXPECT_EQ(audio_device_outstanding(), 0);
  std::printf("10 blocks of %.3f s queued and drained in %.3f s\n", kBlockSeconds, since());
}

}  // namespace
