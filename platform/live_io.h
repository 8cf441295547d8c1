// The system's live MIDI inputs and low-latency audio outputs, for the live
// synthesizer: a JACK client (MIDI in, two audio outs, rendering in the
// process callback), an ALSA sequencer client with a writable port, and an
// ALSA playback device at a small period. None of them knows the engine:
// they hand over raw MIDI bytes and ask for audio through callbacks.
// Built without JACK or ALSA, the matching open fails with a message saying so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// ---- JACK ----

struct JackLiveCallbacks {
  void* context = nullptr;
  // Process thread, real time: one MIDI event of this period at its frame.
  void (*midi)(void* context, uint32_t frame, const uint8_t* bytes, size_t size) = nullptr;
  // Process thread, real time, after the period's MIDI events: fill both outputs.
  void (*render)(void* context, uint32_t frames, float* left, float* right) = nullptr;
  // Any thread: the MIDI input lost its last connection.
  void (*disconnected)(void* context) = nullptr;
};

class JackLiveClient {
 public:
  virtual ~JackLiveClient() = default;
  // The ports are "midi_in", "out_left" and "out_right".
  virtual std::string client_name() = 0;
  virtual int32_t sample_rate() = 0;
  virtual int32_t period_frames() = 0;
  // Activates the client: the callbacks start.
  virtual bool start(std::string* error) = 0;
  // Connects our audio outputs to the system's playback ports (when there are any).
  virtual void connect_playback() = 0;
  // Deactivates and closes.
  virtual void stop() = 0;
  virtual uint32_t xruns() = 0;
  // The server went away or stopped calling us.
  virtual bool shut_down() = 0;
};

bool jack_live_available();
// Opens a client of the given name on the default server (JACK_DEFAULT_SERVER
// names another), never starting a server; null with *error set on failure.
std::unique_ptr<JackLiveClient> open_jack_live_client(const char* name, const JackLiveCallbacks& callbacks,
                                                      std::string* error);

// ---- ALSA sequencer ----

struct SeqLiveCallbacks {
  void* context = nullptr;
  // Input thread: the bytes of one event.
  void (*midi)(void* context, const uint8_t* bytes, size_t size) = nullptr;
  // Input thread: a sender unsubscribed from our port.
  void (*disconnected)(void* context) = nullptr;
};

class SeqLiveClient {
 public:
  virtual ~SeqLiveClient() = default;
  virtual int client_id() = 0;
  virtual int port_id() = 0;
  // Reads events until stop is set (it is looked at every 50 ms at most).
  virtual void run(const std::atomic<bool>& stop) = 0;
};

bool seq_live_available();
// A client and one writable port, both named name; null with *error set.
std::unique_ptr<SeqLiveClient> open_seq_live_client(const char* name, const SeqLiveCallbacks& callbacks,
                                                    std::string* error);

// ---- ALSA playback at a small period ----

class LivePcm {
 public:
  virtual ~LivePcm() = default;
  virtual int32_t sample_rate() = 0;
  virtual int32_t period_frames() = 0;
  virtual int32_t buffer_frames() = 0;
  // Blocks until the device takes frames of interleaved 16-bit stereo; an
  // underrun is recovered and counted. False when the device failed.
  virtual bool write(const int16_t* frames_data, int32_t frames) = 0;
  virtual uint32_t xruns() = 0;
};

// Opens the named device for 16-bit stereo at rate with periods of period
// frames (the device may round both); null with *error set.
std::unique_ptr<LivePcm> open_live_pcm(const char* device, int32_t rate, int32_t period, int32_t periods,
                                       std::string* error);
