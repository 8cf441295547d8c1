#include "output/audio_device.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "ctl/control_mode.h"
#include "output/convert.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"

namespace {

class WallClock final : public AudioClock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  void idle(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override {
    // A completion wakes us early; otherwise a short nap keeps the polling
    // loops of drain from spinning a whole core.
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

WallClock wall_clock;
ZT_PER_ENGINE AudioDevice* device = nullptr;  // which device this engine plays on
AudioClock* clock_source = &wall_clock;

// The audio lock: guards the outstanding count, the only state the device's
// thread touches.
std::mutex audio_lock;
std::condition_variable block_returned;
int outstanding = 0;

// Player-thread state of the position estimate.
int32_t queued_frames = 0;
int32_t played_frames = 0;
double last_time = 0.0;
bool clock_started = false;
double clock_origin = 0.0;

AudioFormat format;

double elapsed() {
  const double t = clock_source->now();
  if (!clock_started) {
    clock_started = true;
    clock_origin = t;
  }
  return t - clock_origin;
}

void block_done(AudioBlock* block, void*) {
  std::lock_guard<std::mutex> hold(audio_lock);
  std::free(block->data);
  delete block;
  outstanding--;
  block_returned.notify_all();
}

// Waits, with the clock's idle, until fewer than limit blocks are out.
void wait_outstanding_below(int limit) {
  std::unique_lock<std::mutex> lock(audio_lock);
  while (outstanding >= limit) clock_source->idle(lock, block_returned);
}

void pause_a_little() {
  std::unique_lock<std::mutex> lock(audio_lock);
  clock_source->idle(lock, block_returned);
}

int32_t dev_current_samples(PlayMode* self);

int dev_open(PlayMode* self) {
  PlayMode& pm = *self;
  queued_frames = played_frames = 0;
  // A device named on the command line (or in the settings) is tried even
  // when no card is listed: ALSA's "null" and plug-in devices are no cards.
  const bool named = (pm.output_name != nullptr && pm.output_name[0] != '\0') ||
                     (audio_device_name[0] != '\0' && std::strcmp(audio_device_name, "default") != 0);
  if (device == nullptr || (device->count() <= 0 && !named)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "No audio devices present!");
    return -1;
  }

  // The device plays 16-bit signed or 8-bit unsigned linear samples only.
  pm.encoding &= ~(ENC_ULAW | ENC_ALAW | ENC_BYTESWAP);
  if (pm.encoding & ENC_16BIT)
    pm.encoding |= ENC_SIGNED;
  else
    pm.encoding &= ~ENC_SIGNED;

  format.rate = pm.sample_rate;
  format.channels = (pm.encoding & ENC_MONO) ? 1 : 2;
  format.bits = (pm.encoding & ENC_16BIT) ? 16 : 8;

  // -o (or the settings file's OutputName) names the device for this mode, as
  // it names the file for the others; else the audio_device_name setting.
  const char* name = pm.output_name != nullptr && pm.output_name[0] != '\0' ? pm.output_name
                     : audio_device_name[0] != '\0'                        ? audio_device_name
                                                                           : "default";
  const int supported = device->query(name, format);
  if (supported > 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Format not supported!");
    return -1;
  }
  if (supported < 0 || device->open(name, format, block_done, nullptr) != 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Can't open audio device");
    return -1;
  }

  {
    std::lock_guard<std::mutex> hold(audio_lock);
    outstanding = 0;
  }
  pm.handle = 0;
  return 0;
}

int dev_output_data(PlayMode* self, int32_t* buf, int32_t frames) {
  if (frames <= 0) return 0;
  if (self->handle == -1 || device == nullptr) return -1;
  const int32_t values = format.channels == 1 ? frames : 2 * frames;
  const int32_t bytes = format.bits == 16 ? values * 2 : values;

  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  if (data == nullptr) {
    cmsg(CMSG_INFO, VERB_NORMAL, "GlobalAlloc failed!");
    return -1;
  }
  convert_output_block(buf, frames, self->encoding);
  std::memcpy(data, buf, static_cast<size_t>(bytes));

  dev_current_samples(self);
  queued_frames += frames;

  // -B 0 would leave no room for any block and wait for ever: one block is
  // the least the device can play from.
  const int limit = self->fragments > 0 ? self->fragments : 1;
  wait_outstanding_below(limit);

  auto* block = new (std::nothrow) AudioBlock;
  if (block == nullptr) {
    cmsg(CMSG_INFO, VERB_NORMAL, "GlobalAlloc failed!");
    std::free(data);
    return -1;
  }
  block->data = data;
  block->bytes = bytes;
  block->frames = frames;

  // Counted before the write: the device may hand the block back before
  // write returns.
  {
    std::lock_guard<std::mutex> hold(audio_lock);
    outstanding++;
  }
  const int r = device->write(block);
  if (r != 0) {
    cmsg(CMSG_INFO, VERB_NORMAL, "waveOutWrite: %d", r);
    std::lock_guard<std::mutex> hold(audio_lock);
    outstanding--;
    std::free(data);
    delete block;
    return -1;
  }
  return 0;
}

int32_t dev_current_samples(PlayMode* self) {
  const double now = elapsed();
  if (queued_frames == 0) {
    last_time = now;
    return played_frames;
  }
  const double e = self->sample_rate * (now - last_time);
  if (queued_frames <= e) {
    played_frames += queued_frames;
    queued_frames = 0;
    last_time = now;
    return played_frames;
  }
  return e < 0 ? played_frames : played_frames + static_cast<int32_t>(e);
}

void dev_purge(PlayMode*) {
  if (queued_frames == 0 && played_frames == 0) return;
  if (device == nullptr) return;
  device->reset();
  wait_outstanding_below(1);
  queued_frames = played_frames = 0;
}

int dev_drain(PlayMode* self) {
  if (queued_frames == 0 && played_frames == 0) return 0;

  // Display events still waiting for their moment are let out as the sound
  // reaches them.
  for (;;) {
    const int code = poll_command(synth_engine);
    if (is_stop_code(code)) {
      dev_purge(self);
      return code;
    }
    if (trace_service(synth_engine) == 0) break;
    pause_a_little();
  }

  for (;;) {
    const int code = poll_command(synth_engine);
    if (is_stop_code(code)) {
      dev_purge(self);
      return code;
    }
    dev_current_samples(self);
    if (queued_frames == 0) break;
    pause_a_little();
  }

  wait_outstanding_below(1);
  played_frames = queued_frames = 0;
  return 0;
}

void dev_close(PlayMode* self) {
  PlayMode& pm = *self;
  if (pm.handle == -1) return;
  wait_outstanding_below(1);
  device->close();
  queued_frames = played_frames = 0;
  pm.handle = -1;
}

int dev_output_busy(PlayMode*) { return 0; }

}  // namespace

PlayMode audio_device_play_mode = {
    22050,
    ENC_16BIT | ENC_SIGNED,
    -1,
    16,
    {0, 0, 0, 0},
    "ALSA audio driver",
    'd',
    nullptr,
    dev_open,
    dev_close,
    dev_output_data,
    dev_drain,
    dev_purge,
    dev_current_samples,
    dev_output_busy,
};

void set_audio_device(AudioDevice* d) { device = d; }

void set_audio_clock(AudioClock* c) {
  clock_source = c != nullptr ? c : &wall_clock;
  clock_started = false;
  last_time = 0.0;
}

AudioDevice* current_audio_device() { return device; }

int audio_device_outstanding() {
  std::lock_guard<std::mutex> hold(audio_lock);
  return outstanding;
}
