// The system's audio output behind output mode d (output/audio_device.h).
//
// On Linux this is ALSA: a writer thread of ours takes the queued blocks in
// order and hands each to the device with blocking writes, so consecutive
// blocks play without a gap; once a block is in the device it goes back
// through the completion function. Underruns are recovered and the next block
// plays on. reset drops what the device holds and hands back every queued
// block before it returns. alsa-lib's own diagnostics go through cmsg.
//
// Built without ALSA, the device reports that the system has no audio device.
#pragma once

#include <cstdint>
#include <memory>

#include "output/audio_device.h"

// Makes the system device the one output mode d plays on, and routes the
// audio library's diagnostics through the control interface.
// thread: the core thread, at start-up.
void install_platform_audio();

// A device of its own (tests open one directly).
std::unique_ptr<AudioDevice> make_platform_audio_device();

// False when the program was built without an audio library.
bool platform_audio_available();

// Figures of a device made by make_platform_audio_device or installed above.
struct PlatformAudioStats {
  int64_t frames_written = 0;     // frames the device took since open
  int underruns = 0;              // underruns recovered since open
  double first_write_delay = -1;  // seconds from open to the first frames handed over; -1 before
  int buffer_frames = 0;          // the device's buffer and its slice of writing
  int period_frames = 0;
};
PlatformAudioStats platform_audio_stats(AudioDevice* device);

// Reports held back from the writer thread, where the control interface may
// not be called; the device passes them on from the song thread.
// thread: the song thread.
void flush_platform_messages();
