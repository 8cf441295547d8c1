// Output mode d: plays the rendered blocks on the system's audio device.
//
// The mode talks to the device through AudioDevice, a small stand-in for a
// waveform API: blocks queued in order play without gaps, each block is handed
// back through a completion function once the device is done with it, and a
// reset hands back everything still queued. platform/ installs the system's
// implementation at start-up; tests install their own, and their own clock.
//
// thread: every PlayMode operation runs on the song thread; the completion
// function may run on any thread and only touches the outstanding count under
// the audio lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/drivers.h"

// What the device is asked to play: 16-bit signed native-endian or 8-bit
// unsigned samples, channels interleaved.
struct AudioFormat {
  int32_t rate = 0;
  int channels = 2;
  int bits = 16;

  int frame_bytes() const { return channels * bits / 8; }
};

// One queued buffer. The device owns it from a successful write until it calls
// the completion function with it.
struct AudioBlock {
  uint8_t* data = nullptr;
  int32_t bytes = 0;
  int32_t frames = 0;
};

class AudioDevice {
 public:
  // thread: whichever thread the device reports on, once per written block.
  using DoneFn = void (*)(AudioBlock* block, void* context);

  virtual ~AudioDevice() = default;
  // How many output devices the system offers; 0 when it has none.
  virtual int count() = 0;
  // 0 when the named device can play the format, 1 when it cannot, -1 when the
  // device could not be opened to ask.
  virtual int query(const char* name, const AudioFormat& format) = 0;
  // 0 on success; done is called once for each block written from now on.
  virtual int open(const char* name, const AudioFormat& format, DoneFn done, void* context) = 0;
  // Queues a block behind the others; 0 on success (then the device owns it).
  virtual int write(AudioBlock* block) = 0;
  // Stops at once and hands back every queued block through done.
  virtual void reset() = 0;
  // Lets what the device still holds play out, then closes it. Every written
  // block has been handed back before this is called.
  virtual void close() = 0;
};

// The time source of the played-position estimate and of every wait, so tests
// can run the waits without waiting.
class AudioClock {
 public:
  virtual ~AudioClock() = default;
  // Seconds since some fixed moment; never goes back.
  virtual double now() = 0;
  // Waits a little while the caller polls: at most until cv is notified or a
  // few milliseconds have passed. lock is held on entry and on return.
  virtual void idle(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) = 0;
};

// The mode's record. The device, its clock, the outstanding count and the
// position estimate stay with this file, not in the record: there is one
// audio device, shared by every engine of a process under the audio lock.
extern PlayMode audio_device_play_mode;

// Installs the device and clock the mode uses (null puts back "no device" and
// the wall clock). Only while the mode is closed.
void set_audio_device(AudioDevice* device);
void set_audio_clock(AudioClock* clock);
AudioDevice* current_audio_device();

// Blocks handed to the device and not yet returned.
int audio_device_outstanding();
