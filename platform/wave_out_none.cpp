// Built without an audio library: the system offers no audio device, so
// output mode d reports "No audio devices present!" and plays nothing.
#include "platform/wave_out.h"

namespace {

class NoWaveOut final : public AudioDevice {
 public:
  int count() override { return 0; }
  int query(const char*, const AudioFormat&) override { return -1; }
  int open(const char*, const AudioFormat&, DoneFn, void*) override { return -1; }
  int write(AudioBlock*) override { return -1; }
  void reset() override {}
  void close() override {}
};

}  // namespace

void install_platform_audio() {
  static NoWaveOut device;
  set_audio_device(&device);
}

std::unique_ptr<AudioDevice> make_platform_audio_device() { return std::make_unique<NoWaveOut>(); }

bool platform_audio_available() { return false; }

PlatformAudioStats platform_audio_stats(AudioDevice*) { return {}; }

void flush_platform_messages() {}
