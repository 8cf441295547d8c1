// The system's audio output over ALSA (libasound2).
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctl/control_mode.h"
#include "platform/wave_out.h"

namespace {

// Device buffer: long enough to ride out a busy moment of the writer thread,
// short enough that a reset is heard at once. The writer hands over one
// period at a time so a reset never waits longer than that.
constexpr unsigned kLatencyMicroseconds = 100000;

// ---- Messages from threads that may not call the control interface --------

thread_local bool on_writer_thread = false;

struct HeldMessage {
  int kind;
  int level;
  std::string text;
};
std::mutex held_lock;
std::vector<HeldMessage> held;
constexpr size_t kMaxHeld = 32;

void report(int kind, int level, const std::string& text) {
  if (!on_writer_thread) {
    cmsg(kind, level, "%s", text.c_str());
    return;
  }
  std::lock_guard<std::mutex> hold(held_lock);
  if (held.size() < kMaxHeld) held.push_back({kind, level, text});
}

std::string printf_text(const char* format, va_list args) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, args);
  return buf;
}

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = printf_text(format, args);
  va_end(args);
  return s;
}

// alsa-lib's diagnostics ("cannot find card", "Unknown PCM", ...) would go
// to standard error past the control interface; they are kept for the
// curious at a higher verbosity.
void alsa_lib_message(const char* file, int line, const char* function, int err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = printf_text(format, args);
  va_end(args);
  std::string where = format_text("ALSA lib %s:%d:(%s) ", file ? file : "?", line, function ? function : "?");
  if (err != 0) text += format_text(": %s", snd_strerror(err));
  report(CMSG_INFO, VERB_NOISY, where + text);
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(alsa_lib_message); });
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

snd_pcm_format_t pcm_format(const AudioFormat& f) {
  // The 16-bit conversion writes little-endian samples whatever the host.
  return f.bits == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8;
}

class AlsaWaveOut final : public AudioDevice {
 public:
  AlsaWaveOut() { install_error_handler(); }
  ~AlsaWaveOut() override {
    if (pcm_ != nullptr) {
      reset();
      close();
    }
    drop_probe();
  }

  int count() override {
    flush_platform_messages();
    int cards = 0;
    for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) cards++;
    if (cards > 0) return cards;
    // No sound card: a sound server or a private configuration may still
    // offer the default device.
    if (open_probe("default", VERB_NOISY) == 0) return 1;
    return 0;
  }

  int query(const char* name, const AudioFormat& format) override {
    flush_platform_messages();
    if (open_probe(name) != 0) return -1;
    snd_pcm_hw_params_t* params;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_any(probe_, params) < 0) return 1;
    if (snd_pcm_hw_params_set_access(probe_, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return 1;
    if (snd_pcm_hw_params_set_format(probe_, params, pcm_format(format)) < 0) return 1;
    if (snd_pcm_hw_params_set_channels(probe_, params, static_cast<unsigned>(format.channels)) < 0) return 1;
    snd_pcm_hw_params_set_rate_resample(probe_, params, 1);
    if (snd_pcm_hw_params_test_rate(probe_, params, static_cast<unsigned>(format.rate), 0) < 0) return 1;
    return 0;
  }

  int open(const char* name, const AudioFormat& format, DoneFn done, void* context) override {
    flush_platform_messages();
    if (pcm_ != nullptr) return -1;
    open_time_ = seconds_now();
    snd_pcm_t* pcm = nullptr;
    if (probe_ != nullptr && probe_name_ == name) {
      pcm = probe_;
      probe_ = nullptr;
    } else {
      drop_probe();
      const int err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
      if (err < 0) {
        report(CMSG_INFO, VERB_NORMAL, format_text("%s: %s", name, snd_strerror(err)));
        return -1;
      }
    }
    int err = snd_pcm_nonblock(pcm, 0);
    if (err >= 0)
      err = snd_pcm_set_params(pcm, pcm_format(format), SND_PCM_ACCESS_RW_INTERLEAVED,
                               static_cast<unsigned>(format.channels), static_cast<unsigned>(format.rate), 1,
                               kLatencyMicroseconds);
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (err >= 0) err = snd_pcm_get_params(pcm, &buffer, &period);
    if (err >= 0) err = start_early(pcm, period);
    if (err < 0) {
      report(CMSG_INFO, VERB_NORMAL, format_text("%s: %s", name, snd_strerror(err)));
      snd_pcm_close(pcm);
      return -1;
    }

    pcm_ = pcm;
    frame_bytes_ = format.frame_bytes();
    rate_ = format.rate;
    buffer_frames_ = static_cast<int>(buffer);
    period_frames_ = period > 0 ? static_cast<int>(period) : 1024;
    done_ = done;
    context_ = context;
    frames_written_ = 0;
    underruns_ = 0;
    first_write_delay_ = -1;
    stopping_ = false;
    writer_ = std::thread([this] { write_loop(); });
    return 0;
  }

  int write(AudioBlock* block) override {
    flush_platform_messages();
    if (pcm_ == nullptr) return -EBADFD;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      queue_.push_back(block);
    }
    queue_cv_.notify_all();
    return 0;
  }

  void reset() override {
    flush_platform_messages();
    if (pcm_ == nullptr) return;
    std::deque<AudioBlock*> taken;
    {
      // The new generation and the emptied queue go together, so the writer
      // either holds a block of the old generation or finds nothing.
      std::lock_guard<std::mutex> hold(queue_lock_);
      generation_++;
      taken.swap(queue_);
    }
    {
      std::lock_guard<std::mutex> hold(pcm_lock_);
      snd_pcm_drop(pcm_);
      snd_pcm_prepare(pcm_);
    }
    {
      std::unique_lock<std::mutex> lock(queue_lock_);
      queue_cv_.wait(lock, [this] { return current_ == nullptr; });
    }
    for (AudioBlock* b : taken) done_(b, context_);
  }

  void close() override {
    flush_platform_messages();
    if (pcm_ == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    writer_.join();
    std::deque<AudioBlock*> left;
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      left.swap(queue_);
    }
    for (AudioBlock* b : left) done_(b, context_);
    play_out();
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    flush_platform_messages();
  }

  PlatformAudioStats stats() const {
    PlatformAudioStats s;
    s.frames_written = frames_written_.load();
    s.underruns = underruns_.load();
    s.first_write_delay = first_write_delay_.load();
    s.buffer_frames = buffer_frames_;
    s.period_frames = period_frames_;
    return s;
  }

 private:
  // Playback starts as soon as one period is in, not when the buffer is full:
  // a single short block must be heard too.
  static int start_early(snd_pcm_t* pcm, snd_pcm_uframes_t period) {
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    int err = snd_pcm_sw_params_current(pcm, sw);
    if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period > 0 ? period : 1);
    if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
    return err;
  }

  int open_probe(const char* name, int level = VERB_NORMAL) {
    if (probe_ != nullptr && probe_name_ == name) return 0;
    drop_probe();
    const int err = snd_pcm_open(&probe_, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
      probe_ = nullptr;
      report(CMSG_INFO, level, format_text("%s: %s", name, snd_strerror(err)));
      return err;
    }
    probe_name_ = name;
    return 0;
  }

  void drop_probe() {
    if (probe_ != nullptr) snd_pcm_close(probe_);
    probe_ = nullptr;
    probe_name_.clear();
  }

  void write_loop() {
    on_writer_thread = true;
    for (;;) {
      AudioBlock* block;
      uint64_t gen;
      {
        std::unique_lock<std::mutex> lock(queue_lock_);
        queue_cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;
        block = queue_.front();
        queue_.pop_front();
        current_ = block;
        gen = generation_;
      }
      write_block(block, gen);
      done_(block, context_);
      {
        std::lock_guard<std::mutex> hold(queue_lock_);
        current_ = nullptr;
      }
      queue_cv_.notify_all();
    }
  }

  void write_block(const AudioBlock* block, uint64_t gen) {
    int32_t offset = 0;
    int failures = 0;
    while (offset < block->frames) {
      std::lock_guard<std::mutex> hold(pcm_lock_);
      if (generation_.load() != gen) return;  // reset: the rest is not played
      const int32_t n = std::min<int32_t>(block->frames - offset, period_frames_);
      const snd_pcm_sframes_t r =
          snd_pcm_writei(pcm_, block->data + static_cast<size_t>(offset) * frame_bytes_, static_cast<snd_pcm_uframes_t>(n));
      if (first_write_delay_.load() < 0) first_write_delay_ = seconds_now() - open_time_;
      if (r >= 0) {
        offset += static_cast<int32_t>(r);
        frames_written_ += r;
        failures = 0;
        continue;
      }
      const int err = static_cast<int>(r);
      if (err == -EPIPE) underruns_++;
      if (err == -EAGAIN) {
        snd_pcm_wait(pcm_, 10);
        continue;
      }
      if (snd_pcm_recover(pcm_, err, 1) < 0 || ++failures > 3) {
        // The device is gone or broken: this block is lost, the next may fare better.
        report(CMSG_INFO, VERB_NORMAL, format_text("audio device: %s", snd_strerror(err)));
        return;
      }
      if (err == -EPIPE)
        report(CMSG_INFO, VERB_NOISY, "audio device: underrun, recovered");
    }
  }

  // Lets the device play what it holds, but never waits longer than that
  // should take: a stalled device must not hold up the program.
  void play_out() {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
    snd_pcm_nonblock(pcm_, 1);
    const double deadline = seconds_now() + 0.5 + static_cast<double>(delay) / std::max(1, rate_);
    // Without blocking, drain answers -EAGAIN until the device has played out.
    while (snd_pcm_drain(pcm_) == -EAGAIN && seconds_now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    snd_pcm_drop(pcm_);
  }

  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_t* probe_ = nullptr;
  std::string probe_name_;
  int frame_bytes_ = 4;
  int rate_ = 44100;
  int buffer_frames_ = 0;
  int period_frames_ = 1024;
  DoneFn done_ = nullptr;
  void* context_ = nullptr;
  double open_time_ = 0;

  std::thread writer_;
  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<AudioBlock*> queue_;
  AudioBlock* current_ = nullptr;
  bool stopping_ = false;
  std::atomic<uint64_t> generation_{0};
  // Held across each write of one period, and by reset while it drops.
  std::mutex pcm_lock_;

  std::atomic<int64_t> frames_written_{0};
  std::atomic<int> underruns_{0};
  std::atomic<double> first_write_delay_{-1};
};

}  // namespace

void install_platform_audio() {
  install_error_handler();
  static AlsaWaveOut device;
  set_audio_device(&device);
}

std::unique_ptr<AudioDevice> make_platform_audio_device() { return std::make_unique<AlsaWaveOut>(); }

bool platform_audio_available() { return true; }

PlatformAudioStats platform_audio_stats(AudioDevice* device) {
  auto* alsa = dynamic_cast<AlsaWaveOut*>(device);
  return alsa != nullptr ? alsa->stats() : PlatformAudioStats{};
}

void flush_platform_messages() {
  std::vector<HeldMessage> out;
  {
    std::lock_guard<std::mutex> hold(held_lock);
    out.swap(held);
  }
  for (const HeldMessage& m : out) cmsg(m.kind, m.level, "%s", m.text.c_str());
}
