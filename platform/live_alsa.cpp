// ALSA: the sequencer client the live synthesizer listens on, and playback
// at a small period for it.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <vector>

#include "platform/live_io.h"

namespace {

// Owns the sequencer handle and the decoder, and turns incoming events into MIDI bytes for the
// callbacks, which run on the thread that called run.
class SeqClient : public SeqLiveClient {
 public:
  SeqClient(snd_seq_t* seq, int port, snd_midi_event_t* decoder, const SeqLiveCallbacks& callbacks)
      : seq_(seq), port_(port), decoder_(decoder), callbacks_(callbacks) {}
  ~SeqClient() override {
    snd_midi_event_free(decoder_);
    snd_seq_close(seq_);
  }
  int client_id() override { return snd_seq_client_id(seq_); }
  int port_id() override { return port_; }

  // Returns only once stop is set. The 50 ms poll timeout bounds how long an idle client takes to
  // notice it.
  void run(const std::atomic<bool>& stop) override {
    const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(n > 0 ? n : 1);
    snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    uint8_t bytes[256];
    while (!stop.load()) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (;;) {
        snd_seq_event_t* ev = nullptr;
        const int r = snd_seq_event_input(seq_, &ev);
        // The sequencer was opened non-blocking, so an empty queue gives a negative result here
        // and the loop goes back to poll.
        if (r < 0 || ev == nullptr) break;
        // Sent when a connection to the port is removed. It carries no MIDI bytes, so it is
        // reported separately.
        if (ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) {
          if (callbacks_.disconnected) callbacks_.disconnected(callbacks_.context);
          continue;
        }
        if (ev->type == SND_SEQ_EVENT_SYSEX) {
          // Long messages come whole; the byte parser takes any length.
          const auto* data = static_cast<const uint8_t*>(ev->data.ext.ptr);
          if (callbacks_.midi && data != nullptr) callbacks_.midi(callbacks_.context, data, ev->data.ext.len);
          continue;
        }
        const long got = snd_midi_event_decode(decoder_, bytes, sizeof bytes, ev);
        // Events that have no MIDI form give no bytes and are passed over.
        if (got > 0 && callbacks_.midi) callbacks_.midi(callbacks_.context, bytes, static_cast<size_t>(got));
        // Looks only at events already in the library's input buffer; if more wait in the kernel,
        // the next poll returns at once.
        if (snd_seq_event_input_pending(seq_, 0) <= 0) break;
      }
    }
  }

 private:
  snd_seq_t* seq_;
  int port_;
  snd_midi_event_t* decoder_;
  SeqLiveCallbacks callbacks_;
};

// Owns a playback handle opened in blocking mode, so write waits for room in the device's buffer
// and thereby paces its caller.
class Pcm : public LivePcm {
 public:
  Pcm(snd_pcm_t* pcm, int32_t rate, int32_t period, int32_t buffer) : pcm_(pcm), rate_(rate), period_(period), buffer_(buffer) {}
  ~Pcm() override {
    // Waits until the queued sound has been played; closing without it would cut off the end.
    snd_pcm_drain(pcm_);
    snd_pcm_close(pcm_);
  }
  int32_t sample_rate() override { return rate_; }
  int32_t period_frames() override { return period_; }
  int32_t buffer_frames() override { return buffer_; }
  // Returns true once all frames are accepted, however many calls that takes, and false when the
  // device cannot be recovered.
  bool write(const int16_t* data, int32_t frames) override {
    while (frames > 0) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
      if (n < 0) {
        // -EPIPE is an underrun: the device ran out of data before this call.
        if (n == -EPIPE) xruns_++;
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return false;
        // Nothing was taken by the failed call, so the same frames are tried again.
        continue;
      }
      // n counts frames, and a stereo frame is two samples: 64 frames move data on by 128.
      data += n * 2;
      frames -= static_cast<int32_t>(n);
    }
    return true;
  }
  uint32_t xruns() override { return xruns_; }

 private:
  snd_pcm_t* pcm_;
  int32_t rate_, period_, buffer_;
  uint32_t xruns_ = 0;
};

// Replaces the ALSA library's error printing with silence; failures reach the caller through the
// error string instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool seq_live_available() { return true; }

std::unique_ptr<SeqLiveClient> open_seq_live_client(const char* name, const SeqLiveCallbacks& callbacks,
                                                    std::string* error) {
  snd_lib_error_set_handler(quiet);
  snd_seq_t* seq = nullptr;
  // Non-blocking input is what lets run empty the queue and then return to checking stop.
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
    *error = "could not open the ALSA sequencer";
    return nullptr;
  }
  snd_seq_set_client_name(seq, name);
  // The two capabilities let other clients send to this port and subscribe to it.
  const int port = snd_seq_create_simple_port(
      seq, name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTHESIZER | SND_SEQ_PORT_TYPE_APPLICATION);
  snd_midi_event_t* decoder = nullptr;
  // The decoder is made only if the port was, so on either failure the sequencer is the only thing
  // to close.
  if (port < 0 || snd_midi_event_new(256, &decoder) < 0) {
    snd_seq_close(seq);
    *error = "could not make the sequencer port";
    return nullptr;
  }
  snd_midi_event_no_status(decoder, 1);  // every event with its status byte
  return std::make_unique<SeqClient>(seq, port, decoder, callbacks);
}

std::unique_ptr<LivePcm> open_live_pcm(const char* device, int32_t rate, int32_t period, int32_t periods,
                                       std::string* error) {
  snd_lib_error_set_handler(quiet);
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
    *error = std::string("could not open the audio device ") + device;
    return nullptr;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  unsigned r = static_cast<unsigned>(rate);
  snd_pcm_uframes_t p = static_cast<snd_pcm_uframes_t>(period);
  // The buffer is asked for in frames: a period of 64 with 4 periods makes 256, about 5.3 ms at
  // 48000 Hz.
  snd_pcm_uframes_t b = static_cast<snd_pcm_uframes_t>(period) * static_cast<snd_pcm_uframes_t>(periods);
  int dir = 0;
  // The format, channel count and access must be met exactly, while the rate, period and buffer
  // calls settle for the nearest value and store it in r, p and b.
  if (snd_pcm_hw_params_any(pcm, hw) < 0 || snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 || snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0 ||
      snd_pcm_hw_params_set_rate_near(pcm, hw, &r, &dir) < 0 ||
      snd_pcm_hw_params_set_period_size_near(pcm, hw, &p, &dir) < 0 ||
      snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &b) < 0 || snd_pcm_hw_params(pcm, hw) < 0) {
    snd_pcm_close(pcm);
    *error = std::string("the audio device ") + device + " cannot play 16-bit stereo at this rate and period";
    return nullptr;
  }
  // The device may have settled on other sizes than those asked for, so the Pcm reports what was
  // granted, and callers should size their blocks from it.
  snd_pcm_hw_params_get_period_size(hw, &p, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &b);
  return std::make_unique<Pcm>(pcm, static_cast<int32_t>(r), static_cast<int32_t>(p), static_cast<int32_t>(b));
}
