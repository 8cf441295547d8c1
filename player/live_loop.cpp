#include "player/live_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "midi/midi_byte_parser.h"
#include "midi/song_record.h"
#include "platform/live_io.h"
#include "player/play_driver.h"
#include "synth/live.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stop_render{false};
std::atomic<bool> input_ended{false};
std::atomic<bool> input_finished{false};
std::atomic<bool> render_finished{false};
std::atomic<bool> output_failed{false};
bool stamp_by_clock = false;
Clock::time_point started;

int64_t frame_now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  return ns * live_engine.rate / 1000000000;
}

// On the device: when the render thread began its last block and that
// block's stream frame. An event that arrives t after it sounds t into the
// block after it, so arrivals keep their spacing (latency one block more
// than the device's buffer) and the device's clock may drift from ours.
std::atomic<int64_t> block_started_ns{-1};
std::atomic<int64_t> block_frame{0};
int32_t device_period = 0;

int64_t ns_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
}

int64_t device_frame_now() {
  const int64_t at = block_started_ns.load(std::memory_order_acquire);
  if (at < 0) return kLiveNow;
  const int64_t since = std::max<int64_t>(0, ns_now() - at) * live_engine.rate / 1000000000;
  return block_frame.load(std::memory_order_relaxed) + device_period + std::min<int64_t>(since, device_period - 1);
}

// ---- inputs ----

void queue_event(const MidiEvent& ev, void*) {
  const LiveEvent e{stamp_by_clock ? frame_now() : device_frame_now(), ev};
  if (!live_engine.queue.push(e)) live_engine.stats.dropped_events.fetch_add(1, std::memory_order_relaxed);
}

// A disconnected sender lets its held notes go, after what it sent before.
void queue_all_notes_off() {
  for (int ch = 0; ch < 32; ch++) {
    const auto c = static_cast<uint8_t>(ch);
    queue_event(MidiEvent{0, ME_SUSTAIN, c, 0, 0}, nullptr);
    queue_event(MidiEvent{0, ME_ALL_NOTES_OFF, c, 0, 0}, nullptr);
  }
}

// Raw bytes: the parser runs here, on the input thread.
void read_raw(std::string name) {
  int fd = name == "-" ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);  // a FIFO waits for its writer
  if (fd < 0) {
    input_ended = true;
    input_finished = true;
    return;
  }
  MidiByteParser parser(engine_song);
  uint8_t buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (!stop_render.load()) {
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    parser.feed(buf, static_cast<size_t>(n), queue_event, nullptr);
  }
  if (fd != STDIN_FILENO) ::close(fd);
  // The end of the bytes is a disconnected cable.
  queue_all_notes_off();
  input_ended = true;
  input_finished = true;
}

void seq_bytes(void*, const uint8_t* bytes, size_t size) {
  static MidiByteParser parser(engine_song);  // the sequencer's one input thread
  parser.feed(bytes, size, queue_event, nullptr);
}
void seq_disconnected(void*) { queue_all_notes_off(); }

// ---- JACK: the process callback renders ----

struct JackGlue {
  static constexpr size_t kMaxEvents = 2048;
  LiveOffsetEvent events[kMaxEvents];
  size_t count = 0;
  uint32_t frame = 0;
  MidiByteParser parser{engine_song};
};
JackGlue jack_glue;

void jack_sink(const MidiEvent& ev, void* context) {
  auto* g = static_cast<JackGlue*>(context);
  if (g->count < JackGlue::kMaxEvents)
    g->events[g->count++] = LiveOffsetEvent{static_cast<int32_t>(g->frame), ev};
  else
    live_engine.stats.dropped_events.fetch_add(1, std::memory_order_relaxed);
}
void jack_midi(void* context, uint32_t frame, const uint8_t* bytes, size_t size) {
  auto* g = static_cast<JackGlue*>(context);
  g->frame = frame;
  g->parser.feed(bytes, size, jack_sink, g);
}
void jack_render(void* context, uint32_t frames, float* left, float* right) {
  auto* g = static_cast<JackGlue*>(context);
  size_t first = 0;
  for (uint32_t done = 0; done < frames;) {
    const int32_t n = static_cast<int32_t>(std::min<uint32_t>(frames - done, kLiveMaxFrames));
    size_t last = first;
    while (last < g->count && g->events[last].offset < static_cast<int32_t>(done) + n) {
      g->events[last].offset -= static_cast<int32_t>(done);
      last++;
    }
    live_render_float(synth_engine, live_engine, left + done, right + done, n, g->events + first, last - first);
    first = last;
    done += static_cast<uint32_t>(n);
  }
  g->count = 0;
}
void jack_disconnected(void*) { live_all_notes_off(live_engine); }

// ---- the render thread for the device and for files ----

int16_t to16(int32_t v) {
  v >>= 13;  // 1 << 28 is full scale
  return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}

// After a raw input's end: rendered on until nothing sounds and a second of
// silence has let the effects ring out (at most 10 s).
struct Tail {
  int32_t silent_frames = 0;
  int32_t frames = 0;
  bool over(const int32_t* block, int32_t n, int32_t rate) {
    if (!input_ended.load() || live_engine.queue.front() != nullptr) return false;
    frames += n;
    bool silent = live_engine.stats.voices.load() == 0;
    for (int32_t i = 0; silent && i < n * 2; i++) silent = std::abs(block[i]) < 32;
    silent_frames = silent ? silent_frames + n : 0;
    return silent_frames >= rate || frames >= rate * 10;
  }
};

void render_to_device(LivePcm* pcm, int32_t period) {
  std::vector<int32_t> block(static_cast<size_t>(period) * 2);
  std::vector<int16_t> out(static_cast<size_t>(period) * 2);
  Tail tail;
  device_period = period;
  while (!stop_render.load()) {
    block_frame.store(live_engine.frames_rendered, std::memory_order_relaxed);
    block_started_ns.store(ns_now(), std::memory_order_release);
    live_render(synth_engine, live_engine, block.data(), period);
    for (size_t i = 0; i < block.size(); i++) out[i] = to16(block[i]);
    if (!pcm->write(out.data(), period)) {
      output_failed = true;
      break;
    }
    live_engine.stats.xruns.store(pcm->xruns(), std::memory_order_relaxed);
    if (tail.over(block.data(), period, live_engine.rate)) break;
  }
  render_finished = true;
}

// A file takes blocks at the pace of the clock, so that the events' arrival
// times become their places in the file; a block rendered more than one
// period late counts as an xrun (a device would have run dry).
void render_to_file(int32_t period) {
  std::vector<int32_t> block(static_cast<size_t>(period) * 2);
  Tail tail;
  for (int64_t k = 0; !stop_render.load(); k++) {
    const auto due = started + std::chrono::nanoseconds((k + 1) * period * int64_t{1000000000} / live_engine.rate);
    const auto now = Clock::now();
    if (now < due)
      std::this_thread::sleep_until(due);
    else if (now - due > std::chrono::nanoseconds(period * int64_t{1000000000} / live_engine.rate))
      live_engine.stats.xruns.fetch_add(1, std::memory_order_relaxed);
    live_render(synth_engine, live_engine, block.data(), period);
    const bool over = tail.over(block.data(), period, live_engine.rate);
    std::vector<int32_t> copy = block;  // the mode converts in place
    if (play_mode->output_data(play_mode, copy.data(), period) < 0) {
      output_failed = true;
      break;
    }
    if (over) break;
  }
  render_finished = true;
}

bool is_file_output() { return play_mode != nullptr && play_mode->id_character != 'd'; }

void report_prepared(int failures) {
  if (failures > 0) cmsg(CMSG_WARNING, VERB_NORMAL, "%d instruments could not be loaded", failures);
}

// The control thread's wait: the interface's commands and the figures on
// its line, until a stop code or done() says so.
template <class Done>
void control_loop(Done done) {
  int tick = 0;
  while (!done()) {
    int32_t value = 0;
    const int code = ctl->read_command ? ctl->read_command(ctl, &value) : CMD_NONE;
    if (is_stop_code(code)) break;
    if (++tick % 5 == 0 && ctl->current_time) ctl->current_time(ctl, static_cast<int32_t>(live_engine.frames_rendered));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void report_exit() {
  const LiveStats& s = live_engine.stats;
  cmsg(CMSG_INFO, VERB_NORMAL, "Live: %.2f s rendered", live_engine.rate > 0 ? double(live_engine.frames_rendered) / live_engine.rate : 0.0);
  cmsg(CMSG_INFO, VERB_NORMAL,
       "Live: %u xruns, %u overloaded periods, %u voices cut early, %u events dropped, peak load %d%% of a period "
       "at %.3f s, mean load %.1f%%",
       s.xruns.load(), s.overloads.load(), s.early_steals.load(), s.dropped_events.load(),
       (int)(s.peak_load_permille.load() / 10),
       live_engine.rate > 0 ? double(s.peak_frame.load()) / live_engine.rate : 0.0,
       s.rendered_frames.load() > 0 && live_engine.rate > 0
           ? 100.0 * double(s.render_ns.load()) / (1e9 * double(s.rendered_frames.load()) / live_engine.rate)
           : 0.0);
}

int run_jack() {
  JackLiveCallbacks cb;
  cb.context = &jack_glue;
  cb.midi = jack_midi;
  cb.render = jack_render;
  cb.disconnected = jack_disconnected;
  std::string error;
  // A server that is starting, or busy on a loaded machine, may not answer
  // the first knock: a few more over three seconds before giving up.
  std::unique_ptr<JackLiveClient> client = open_jack_live_client("Zanthorp", cb, &error);
  for (int attempt = 1; !client && attempt < 10; attempt++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client = open_jack_live_client("Zanthorp", cb, &error);
  }
  if (!client) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Live: %s", error.c_str());
    return 1;
  }
  play_mode->sample_rate = client->sample_rate();
  output_format_opened();
  report_prepared(live_prepare(synth_engine, live_engine, output_format().rate));
  if (!client->start(&error)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Live: %s", error.c_str());
    return 1;
  }
  if (std::getenv("ZANTHORP_JACK_NO_CONNECT") == nullptr) client->connect_playback();
  cmsg(CMSG_INFO, VERB_NORMAL, "Live: JACK client %s, %d Hz, %d frames a period; MIDI in %s:midi_in",
       client->client_name().c_str(), (int)client->sample_rate(), (int)client->period_frames(),
       client->client_name().c_str());
  control_loop([&] {
    live_engine.stats.xruns.store(client->xruns(), std::memory_order_relaxed);
    return client->shut_down();
  });
  live_engine.stats.xruns.store(client->xruns());
  client->stop();
  report_exit();
  return 0;
}

}  // namespace

int take_live_long_option(int argc, char** argv, int& index, LiveRequest& request, bool apply) {
  const char* arg = argv[index];
  if (std::strcmp(arg, "--live") == 0 || std::strncmp(arg, "--live=", 7) == 0) {
    if (apply) request.wanted = true;
    if (arg[6] == '=') {
      if (apply) request.source = arg + 7;
      index++;
      return 1;
    }
    // A following word that is not an option is the source; "-" is standard input.
    if (index + 1 < argc && (std::strcmp(argv[index + 1], "-") == 0 || argv[index + 1][0] != '-')) {
      if (apply) request.source = argv[index + 1];
      index += 2;
      return 1;
    }
    index++;
    return 1;
  }
  for (const char* option : {"--live-period", "--live-periods"}) {
    const size_t len = std::strlen(option);
    if (std::strncmp(arg, option, len) != 0 || (arg[len] != '\0' && arg[len] != '=')) continue;
    const char* value = arg[len] == '=' ? arg + len + 1 : (index + 1 < argc ? argv[index + 1] : nullptr);
    char* end = nullptr;
    const long n = value != nullptr ? std::strtol(value, &end, 10) : 0;
    const bool periods = option[12] == 's';
    const long lo = periods ? 2 : 16, hi = periods ? 16 : 4096;
    if (value == nullptr || *value == '\0' || *end != '\0' || n < lo || n > hi) {
      if (apply) cmsg(CMSG_ERROR, VERB_NORMAL, "%s must be a number from %ld to %ld", option, lo, hi);
      return -1;
    }
    if (apply) (periods ? request.periods : request.period) = static_cast<int32_t>(n);
    index += arg[len] == '=' ? 1 : 2;
    return 1;
  }
  return 0;
}

int run_live(const LiveRequest& request) {
  play_mode->encoding &= ~ENC_MONO;  // the live engine renders stereo
  std::string source = request.source;
  if (source.empty()) {
    std::string ignored;
    source = "alsa";
    if (jack_live_available()) {
      JackLiveCallbacks none;
      if (open_jack_live_client("Zanthorp-probe", none, &ignored)) source = "jack";
    }
  }
  if (source == "jack") return run_jack();

  // The sequencer or raw bytes: played on the device at a small period, or
  // into the output file.
  std::unique_ptr<LivePcm> pcm;
  const bool to_file = is_file_output();
  std::string error;
  if (!to_file) {
    // As output mode d: -o names the device, else the audio_device_name setting.
    const char* device = play_mode->output_name != nullptr && play_mode->output_name[0] != '\0' ? play_mode->output_name
                         : audio_device_name[0] != '\0'                                          ? audio_device_name
                                                                                                 : "default";
    pcm = open_live_pcm(device, play_mode->sample_rate, request.period, request.periods, &error);
    if (!pcm) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Live: %s", error.c_str());
      return 1;
    }
    play_mode->sample_rate = pcm->sample_rate();
  }
  std::unique_ptr<SeqLiveClient> seq;
  if (source == "alsa") {
    SeqLiveCallbacks cb;
    cb.midi = seq_bytes;
    cb.disconnected = seq_disconnected;
    seq = open_seq_live_client("Zanthorp", cb, &error);
    if (!seq) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Live: %s", error.c_str());
      return 1;
    }
  }
  if (to_file && play_mode->open(play_mode) < 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Couldn't open %s", play_mode->id_name);
    return 1;
  }
  output_format_opened();
  report_prepared(live_prepare(synth_engine, live_engine, output_format().rate));
  const int32_t period = pcm ? pcm->period_frames() : request.period;
  if (seq)
    cmsg(CMSG_INFO, VERB_NORMAL, "Live: sequencer port %d:%d (Zanthorp), %d Hz, %d frames a period",
         seq->client_id(), seq->port_id(), (int)live_engine.rate, (int)period);
  else
    cmsg(CMSG_INFO, VERB_NORMAL, "Live: raw MIDI from %s, %d Hz, %d frames a period%s",
         source == "-" ? "standard input" : source.c_str(), (int)live_engine.rate, (int)period,
         pcm ? (", " + std::to_string(pcm->buffer_frames()) + " in the device's buffer").c_str() : "");

  stamp_by_clock = to_file;
  started = Clock::now();
  std::thread render = pcm ? std::thread(render_to_device, pcm.get(), period) : std::thread(render_to_file, period);
  std::thread input = seq ? std::thread([&] {
    seq->run(stop_render);
    input_finished = true;
  })
                          : std::thread(read_raw, source);
  control_loop([] { return render_finished.load(); });
  stop_render = true;
  render.join();
  // A FIFO nobody opened keeps its reader waiting in open: leave it.
  for (int i = 0; i < 20 && !input_finished.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (input_finished.load())
    input.join();
  else
    input.detach();
  if (to_file) play_mode->close(play_mode);
  pcm.reset();
  report_exit();
  if (output_failed.load()) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Live: the audio output failed; stopped");
    return 1;
  }
  return 0;
}
