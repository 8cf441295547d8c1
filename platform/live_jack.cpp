// JACK: one client, a MIDI input port and two audio output ports; the engine
// renders inside the process callback, MIDI events reach it at their frames.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>

#include "platform/live_io.h"

namespace {

// Owns the JACK client handle from construction until stop() closes it. The expected order is
// make_ports, start, connect_playback, stop. JACK's threads reach the object through the pointer
// registered with the callbacks, so it must stay at one address and outlive them.
class JackClient : public JackLiveClient {
 public:
  JackClient(jack_client_t* client, const JackLiveCallbacks& callbacks) : client_(client), callbacks_(callbacks) {}
  ~JackClient() override { stop(); }

  // Registers ports and callbacks while the client is still inactive, since JACK takes callbacks
  // only then. On false the caller just drops the object: its destructor closes the client, and
  // the ports go with it.
  bool make_ports(std::string* error) {
    midi_in_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    left_ = jack_port_register(client_, "out_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
    right_ = jack_port_register(client_, "out_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
    if (midi_in_ == nullptr || left_ == nullptr || right_ == nullptr) {
      *error = "could not register the JACK ports";
      return false;
    }
    jack_set_process_callback(client_, process, this);
    jack_set_xrun_callback(client_, on_xrun, this);
    jack_set_port_connect_callback(client_, on_connect, this);
    jack_on_shutdown(client_, on_shutdown, this);
    return true;
  }

  std::string client_name() override { return jack_get_client_name(client_); }
  int32_t sample_rate() override { return static_cast<int32_t>(jack_get_sample_rate(client_)); }
  int32_t period_frames() override { return static_cast<int32_t>(jack_get_buffer_size(client_)); }

  bool start(std::string* error) override {
    if (jack_activate(client_) != 0) {
      *error = "could not activate the JACK client";
      return false;
    }
    // Tells stop() that there is something to deactivate.
    active_ = true;
    return true;
  }

  // Call this after start, because JACK connects only the ports of an active client. Seen from
  // JACK, a playback port is a physical port that takes input.
  void connect_playback() override {
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (ports == nullptr) return;
    if (ports[0] != nullptr) {
      jack_connect(client_, jack_port_name(left_), ports[0]);
      // With a single playback port both channels are connected to it.
      jack_connect(client_, jack_port_name(right_), ports[1] != nullptr ? ports[1] : ports[0]);
    }
    jack_free(ports);
  }

  // May run twice, once by hand and once from the destructor; the second call finds client_ null.
  // After a server shutdown there is nobody to deactivate with, but the handle must still be
  // closed.
  void stop() override {
    if (client_ == nullptr) return;
    if (active_ && !shut_down_.load()) jack_deactivate(client_);
    active_ = false;
    jack_client_close(client_);
    client_ = nullptr;
  }

  uint32_t xruns() override { return xruns_.load(); }
  bool shut_down() override { return shut_down_.load(); }

 private:
  // The period's MIDI goes out before render, so notes due in this period are known when its audio
  // is made. Buffers are fetched again on each call because JACK does not keep them valid across
  // periods.
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackClient*>(arg);
    void* midi = jack_port_get_buffer(self->midi_in_, frames);
    const jack_nframes_t count = jack_midi_get_event_count(midi);
    for (jack_nframes_t i = 0; i < count; i++) {
      jack_midi_event_t ev;
      if (jack_midi_event_get(&ev, midi, i) != 0) continue;
      if (self->callbacks_.midi) self->callbacks_.midi(self->callbacks_.context, ev.time, ev.buffer, ev.size);
    }
    auto* left = static_cast<float*>(jack_port_get_buffer(self->left_, frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(self->right_, frames));
    if (self->callbacks_.render) self->callbacks_.render(self->callbacks_.context, frames, left, right);
    return 0;
  }
  static int on_xrun(void* arg) {
    static_cast<JackClient*>(arg)->xruns_.fetch_add(1);
    return 0;
  }
  // The input's connections are counted here rather than asked of the
  // server: asked from this notification, the server may still count the
  // connection that is going, and the held notes would never be let go.
  static void on_connect(jack_port_id_t a, jack_port_id_t b, int connected, void* arg) {
    auto* self = static_cast<JackClient*>(arg);
    if (self->client_ == nullptr) return;
    const jack_port_t* pa = jack_port_by_id(self->client_, a);
    const jack_port_t* pb = jack_port_by_id(self->client_, b);
    // Connections between other clients' ports are reported here too and must not touch the count.
    if (pa != self->midi_in_ && pb != self->midi_in_) return;
    if (connected) {
      self->midi_connections_++;
      return;
    }
    // With two senders connected, the first to leave takes the count from 2 to 1 and nothing is
    // called; the second takes it to 0 and disconnected runs.
    if (self->midi_connections_ > 0) self->midi_connections_--;
    if (self->midi_connections_ == 0 && self->callbacks_.disconnected)
      self->callbacks_.disconnected(self->callbacks_.context);
  }
  static void on_shutdown(void* arg) { static_cast<JackClient*>(arg)->shut_down_.store(true); }

  jack_client_t* client_;
  JackLiveCallbacks callbacks_;
  jack_port_t* midi_in_ = nullptr;
  jack_port_t* left_ = nullptr;
  jack_port_t* right_ = nullptr;
  bool active_ = false;
  int midi_connections_ = 0;  // notification thread only
  // These two are atomic because JACK's threads write them while the owner's thread reads them.
  std::atomic<uint32_t> xruns_{0};
  std::atomic<bool> shut_down_{false};
};

// libjack's own messages would go to standard error from its threads.
void quiet(const char*) {}

}  // namespace

bool jack_live_available() { return true; }

std::unique_ptr<JackLiveClient> open_jack_live_client(const char* name, const JackLiveCallbacks& callbacks,
                                                      std::string* error) {
  // Set before the open so that messages about the open itself are silenced too; the setting holds
  // for the whole process.
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
  if (client == nullptr) {
    *error = "no JACK server is running";
    return nullptr;
  }
  // From here the object owns the handle, so the early return below closes it. The callback struct
  // is copied, but its context must outlive the client.
  auto c = std::make_unique<JackClient>(client, callbacks);
  if (!c->make_ports(error)) return nullptr;
  return c;
}
