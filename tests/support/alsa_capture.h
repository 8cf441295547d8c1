// Private ALSA configurations for tests on machines without a sound card.
// They replace the system configuration through ALSA_CONFIG_PATH, so they
// must be in place before the test's first ALSA call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The default device plays into a file, unpaced: every frame written comes
// back in captured(), byte for byte, once the device has been closed.
class AlsaCapture {
 public:
  AlsaCapture();
  ~AlsaCapture();
  // Points the next opened device at a fresh capture file.
  void next_capture();
  std::vector<uint8_t> captured() const;
  const std::string& capture_path() const { return capture_; }

 private:
  std::string dir_;
  std::string capture_;
  int count_ = 0;
};

// A configuration that defines no device at all.
class AlsaNoDevices {
 public:
  AlsaNoDevices();
  ~AlsaNoDevices();

 private:
  std::string dir_;
};

// A private sound server with a silent sink, for a device that really plays
// in time (writes block); what it played is captured as above. Needs
// pulseaudio and the ALSA pulse plugin; running() is false when they are
// missing or the server did not start.
class PacedAlsaDevice {
 public:
  PacedAlsaDevice();
  ~PacedAlsaDevice();
  bool running() const { return pid_ > 0; }
  std::vector<uint8_t> captured() const;

 private:
  std::string dir_;
  std::string capture_;
  int pid_ = -1;
};

// True when the machine has a sound card (then "no device" cannot be staged).
bool machine_has_sound_card();

}  // namespace testing_support
