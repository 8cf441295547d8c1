// The C API. Each synthesizer owns an engine thread: the engine's state
// belongs to the thread that runs it, so every call is handed to that thread
// as a task and the caller waits for it. Rendering is pulled: the engine
// thread runs the ordinary play loop over the song, and the output mode this
// file installs parks it inside output_data once the caller's request is
// covered, until the next request (or a seek, a new song, the end) arrives.
#include "zanthorp/zanthorp.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/engine_session.h"
#include "instruments/sample_store.h"

namespace {

constexpr int kDefaultRate = 44100;

thread_local std::string creation_error;

struct Task {
  std::function<int()> run;
  bool needs_idle = false;  // must run outside the play loop (changes the song)
  bool done = false;
  int result = ZANTHORP_OK;
};

}  // namespace

struct zanthorp_synth {
  std::thread engine;
  std::mutex lock;
  std::condition_variable wake;  // both directions: tasks and data to the engine, results to the caller
  std::deque<Task*> tasks;
  bool quit = false;

  // The song as the caller sees it.
  bool song_loaded = false;
  bool song_ended = false;
  bool playing = false;       // the engine thread is inside the play loop
  bool stop_song = false;     // leave the play loop (a task needs it idle)
  int32_t start_at = 0;       // where the next play loop starts
  long length = -1;
  long position = 0;
  int rate = kDefaultRate;

  // Rendered, limited mix values (stereo, 2^28 full scale) not yet taken.
  std::vector<int32_t> fifo;
  long want = 0;  // frames the caller waits for

  std::string error;          // the caller's copy of the last failure
  std::string engine_error;   // the last error message the engine said
  zanthorp_message_fn message = nullptr;
  void* message_user = nullptr;
  int verbosity = 0;

  long buffered_frames() const { return static_cast<long>(fifo.size() / 2); }
  bool can_produce() const { return want > buffered_frames() && !(song_loaded && song_ended); }

  // On the engine thread: runs tasks until the caller needs more sound, or
  // the play loop must be left. Called with the lock not held.
  void serve() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      if (!tasks.empty()) {
        Task* t = tasks.front();
        if (t->needs_idle && playing) {
          stop_song = true;
          return;
        }
        tasks.pop_front();
        held.unlock();
        int r;
        try {
          r = t->run();
        } catch (const std::bad_alloc&) {
          r = ZANTHORP_ERR_MEMORY;
        }
        held.lock();
        t->result = r;
        t->done = true;
        wake.notify_all();
        continue;
      }
      if (quit) {
        stop_song = playing;
        return;
      }
      if (playing && stop_song) return;
      if (can_produce()) return;
      wake.wait(held);
    }
  }

  // On a caller's thread: hands a task over and waits for its result.
  int call(std::function<int()> run, bool needs_idle) {
    Task t;
    t.run = std::move(run);
    t.needs_idle = needs_idle;
    std::unique_lock<std::mutex> held(lock);
    error.clear();
    tasks.push_back(&t);
    wake.notify_all();
    wake.wait(held, [&] { return t.done; });
    if (t.result != ZANTHORP_OK) error = engine_error.empty() ? "failed" : engine_error;
    return t.result;
  }

  void say(int kind, const char* text) {
    if (kind == ZANTHORP_MSG_ERROR || kind == ZANTHORP_MSG_FATAL) {
      std::lock_guard<std::mutex> held(lock);
      engine_error = text;
    }
    if (message != nullptr) message(message_user, kind, text);
  }
};

namespace {

thread_local zanthorp_synth* engine_self = nullptr;

// ---- the engine thread's side of the output mode and control interface ----

void take_block(const int32_t* values, int32_t frames) {
  zanthorp_synth* s = engine_self;
  {
    std::lock_guard<std::mutex> held(s->lock);
    // A seek or a stop is pending: this sound belongs to the old position.
    if (s->stop_song || s->quit) return;
    s->fifo.insert(s->fifo.end(), values, values + static_cast<size_t>(frames) * 2);
    // The caller wakes once its request is covered, not at every block.
    if (s->buffered_frames() >= s->want) s->wake.notify_all();
  }
  s->serve();
}

int read_command(int32_t* value) {
  zanthorp_synth* s = engine_self;
  std::lock_guard<std::mutex> held(s->lock);
  (void)value;
  return s->stop_song || s->quit ? EngineCommandStop : EngineCommandNone;
}

void say(int kind, const char* text) { engine_self->say(kind, text); }

// The engine thread's top level: tasks, and sound while the caller wants it.
void engine_main(zanthorp_synth* s) {
  engine_self = s;
  for (;;) {
    s->serve();
    std::unique_lock<std::mutex> held(s->lock);
    if (s->quit) break;
    if (!s->can_produce()) continue;
    if (s->song_loaded) {
      const int32_t from = s->start_at;
      s->playing = true;
      held.unlock();
      const bool ended = engine_play_song(from);
      held.lock();
      s->playing = false;
      if (s->stop_song) {
        s->stop_song = false;
      } else if (ended) {
        s->song_ended = true;
      }
      s->wake.notify_all();
    } else {
      const long frames = s->want - s->buffered_frames();
      held.unlock();
      engine_render_direct(static_cast<int32_t>(std::min<long>(frames, 1 << 20)));
    }
  }
  engine_shutdown();
  engine_self = nullptr;
}

int create(zanthorp_synth** out, const char* path, bool soundfont, const zanthorp_settings* settings) {
  creation_error.clear();
  if (out == nullptr || path == nullptr) {
    creation_error = "no handle or instrument path given";
    return ZANTHORP_ERR_ARGUMENT;
  }
  *out = nullptr;
  zanthorp_settings chosen{};
  if (settings != nullptr) chosen = *settings;
  if (chosen.rate == 0) chosen.rate = kDefaultRate;
  if (chosen.rate < 4000 || chosen.rate > 192000) {
    creation_error = "output rate out of range (4000..192000)";
    return ZANTHORP_ERR_ARGUMENT;
  }
  zanthorp_synth* s = new (std::nothrow) zanthorp_synth;
  if (s == nullptr) return ZANTHORP_ERR_MEMORY;
  s->rate = chosen.rate;
  s->message = chosen.message;
  s->message_user = chosen.message_user;
  s->verbosity = chosen.verbosity;
  try {
    s->engine = std::thread(engine_main, s);
  } catch (...) {
    delete s;
    creation_error = "the engine thread could not start";
    return ZANTHORP_ERR_ENGINE;
  }
  EngineHooks hooks{take_block, read_command, say};
  const std::string where = path;
  const int verbosity = chosen.verbosity;
  const int rate = chosen.rate;
  const int r = s->call([=] { return engine_start(hooks, where, soundfont, rate, verbosity); }, true);
  if (r != ZANTHORP_OK) {
    creation_error = s->error;
    zanthorp_destroy(s);
    return r;
  }
  *out = s;
  return ZANTHORP_OK;
}

int load(zanthorp_synth* s, std::vector<char> bytes, std::string name, bool from_memory) {
  const int r = s->call(
      [s, bytes = std::move(bytes), name = std::move(name), from_memory] {
        engine_unload_song();
        {
          std::lock_guard<std::mutex> held(s->lock);
          s->song_loaded = false;
          s->fifo.clear();
          s->position = 0;
          s->start_at = 0;
          s->length = -1;
        }
        const long length = from_memory ? engine_load_memory(bytes, name) : engine_load_file(name);
        if (length < 0) return ZANTHORP_ERR_SONG;
        std::lock_guard<std::mutex> held(s->lock);
        s->song_loaded = true;
        s->song_ended = false;
        s->length = length;
        return ZANTHORP_OK;
      },
      true);
  return r;
}

template <typename Sample, typename Convert>
long render(zanthorp_synth* s, Sample* out, long frames, Convert convert) {
  if (s == nullptr || out == nullptr || frames < 0) return ZANTHORP_ERR_ARGUMENT;
  std::unique_lock<std::mutex> held(s->lock);
  s->error.clear();
  s->want = frames;
  s->wake.notify_all();
  s->wake.wait(held, [&] { return s->buffered_frames() >= frames || (s->song_loaded && s->song_ended && !s->playing); });
  const long n = std::min(frames, s->buffered_frames());
  const int32_t* from = s->fifo.data();
  for (long i = 0; i < n * 2; i++) out[i] = convert(from[i]);
  s->fifo.erase(s->fifo.begin(), s->fifo.begin() + n * 2);
  s->want = 0;
  s->position += n;
  return n;
}

int checked_channel(int channel) { return channel >= 0 && channel < 32; }
int checked_7bit(int value) { return value >= 0 && value < 128; }

int send(zanthorp_synth* s, EngineEvent ev) {
  if (s == nullptr) return ZANTHORP_ERR_ARGUMENT;
  return s->call([ev] { return engine_apply(ev) ? ZANTHORP_OK : ZANTHORP_ERR_ARGUMENT; }, false);
}

}  // namespace

extern "C" {

const char* zanthorp_version(void) { return ZANTHORP_VERSION_TEXT; }

int zanthorp_create_from_config(zanthorp_synth** out, const char* config_path, const zanthorp_settings* settings) {
  return create(out, config_path, false, settings);
}

int zanthorp_create_from_soundfont(zanthorp_synth** out, const char* soundfont_path,
                                   const zanthorp_settings* settings) {
  return create(out, soundfont_path, true, settings);
}

void zanthorp_destroy(zanthorp_synth* s) {
  if (s == nullptr) return;
  {
    std::lock_guard<std::mutex> held(s->lock);
    s->quit = true;
    s->wake.notify_all();
  }
  if (s->engine.joinable()) s->engine.join();
  delete s;
}

const char* zanthorp_last_error(const zanthorp_synth* s) {
  return s == nullptr ? creation_error.c_str() : s->error.c_str();
}

int zanthorp_load_file(zanthorp_synth* s, const char* path) {
  if (s == nullptr || path == nullptr) return ZANTHORP_ERR_ARGUMENT;
  return load(s, {}, path, false);
}

int zanthorp_load_memory(zanthorp_synth* s, const void* data, size_t size, const char* name) {
  if (s == nullptr || (data == nullptr && size > 0) || size > 0x7FFFFFFF) return ZANTHORP_ERR_ARGUMENT;
  const char* bytes = static_cast<const char*>(data);
  std::vector<char> copy;
  try {
    copy.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return ZANTHORP_ERR_MEMORY;
  }
  return load(s, std::move(copy), name != nullptr ? name : "(memory)", true);
}

int zanthorp_unload(zanthorp_synth* s) {
  if (s == nullptr) return ZANTHORP_ERR_ARGUMENT;
  return s->call(
      [s] {
        engine_unload_song();
        std::lock_guard<std::mutex> held(s->lock);
        s->song_loaded = false;
        s->song_ended = false;
        s->fifo.clear();
        s->position = 0;
        s->length = -1;
        return ZANTHORP_OK;
      },
      true);
}

long zanthorp_render_s16(zanthorp_synth* s, int16_t* out, long frames) {
  return render(s, out, frames, [](int32_t v) { return engine_sample_s16(v); });
}

long zanthorp_render_float(zanthorp_synth* s, float* out, long frames) {
  return render(s, out, frames, [](int32_t v) { return static_cast<float>(v) * (1.0f / 268435456.0f); });
}

int zanthorp_seek(zanthorp_synth* s, long frame) {
  if (s == nullptr || frame < 0) return ZANTHORP_ERR_ARGUMENT;
  std::lock_guard<std::mutex> held(s->lock);
  if (!s->song_loaded) {
    s->error = "no song loaded";
    return ZANTHORP_ERR_NO_SONG;
  }
  const int32_t target = static_cast<int32_t>(std::min<long>(frame, s->length));
  s->fifo.clear();
  s->position = target;
  // A running play loop is stopped and started again from the target, as a
  // render after a fresh load and a seek would: the same sound whether the
  // loop was in the song or already in its ring-out.
  if (s->playing) s->stop_song = true;
  s->start_at = target;
  s->song_ended = target >= s->length;
  s->wake.notify_all();
  return ZANTHORP_OK;
}

long zanthorp_song_length(zanthorp_synth* s) {
  if (s == nullptr) return ZANTHORP_ERR_ARGUMENT;
  std::lock_guard<std::mutex> held(s->lock);
  return s->song_loaded ? s->length : static_cast<long>(ZANTHORP_ERR_NO_SONG);
}

long zanthorp_position(zanthorp_synth* s) {
  if (s == nullptr) return ZANTHORP_ERR_ARGUMENT;
  std::lock_guard<std::mutex> held(s->lock);
  return s->position;
}

int zanthorp_rate(zanthorp_synth* s) { return s == nullptr ? static_cast<int>(ZANTHORP_ERR_ARGUMENT) : s->rate; }

int zanthorp_note_on(zanthorp_synth* s, int channel, int key, int velocity) {
  if (!checked_channel(channel) || !checked_7bit(key) || !checked_7bit(velocity)) return ZANTHORP_ERR_ARGUMENT;
  return send(s, {EngineEvent::kNoteOn, channel, key, velocity, {}});
}

int zanthorp_note_off(zanthorp_synth* s, int channel, int key) {
  if (!checked_channel(channel) || !checked_7bit(key)) return ZANTHORP_ERR_ARGUMENT;
  return send(s, {EngineEvent::kNoteOff, channel, key, 0, {}});
}

int zanthorp_control_change(zanthorp_synth* s, int channel, int controller, int value) {
  if (!checked_channel(channel) || !checked_7bit(controller) || !checked_7bit(value)) return ZANTHORP_ERR_ARGUMENT;
  return send(s, {EngineEvent::kControl, channel, controller, value, {}});
}

int zanthorp_program_change(zanthorp_synth* s, int channel, int program) {
  if (!checked_channel(channel) || !checked_7bit(program)) return ZANTHORP_ERR_ARGUMENT;
  return send(s, {EngineEvent::kProgram, channel, program, 0, {}});
}

int zanthorp_pitch_bend(zanthorp_synth* s, int channel, int value) {
  if (!checked_channel(channel) || value < 0 || value > 16383) return ZANTHORP_ERR_ARGUMENT;
  return send(s, {EngineEvent::kPitchBend, channel, value, 0, {}});
}

int zanthorp_sysex(zanthorp_synth* s, const uint8_t* data, size_t size) {
  if (data == nullptr || size < 2 || size > 4096 || data[0] != 0xF0) return ZANTHORP_ERR_ARGUMENT;
  EngineEvent ev{EngineEvent::kSysEx, 0, 0, 0, std::vector<uint8_t>(data + 1, data + size)};
  return send(s, std::move(ev));
}

int zanthorp_set_volume(zanthorp_synth* s, int percent) {
  if (s == nullptr || percent < 0 || percent > 800) return ZANTHORP_ERR_ARGUMENT;
  return s->call([percent] { engine_set_volume(percent); return ZANTHORP_OK; }, false);
}

void zanthorp_shared_samples(zanthorp_sample_memory* out) {
  if (out == nullptr) return;
  const SampleStoreStats st = sample_store_stats();
  out->copies = st.buffers;
  out->copy_bytes = st.buffer_bytes;
  out->mapped_files = st.mappings;
  out->mapped_bytes = st.mapped_bytes;
}

}  // extern "C"
