// The synthesizer's own state in one record: the voice table, the channels,
// the pressure the channels cannot hold, the play loop (position, cursor,
// gain, the mix buffer, the end-of-song watch), the trace queue, the
// limiter, the reverb and presence effects and the resampler's buffer and
// cache. The engine's functions take it by reference as their first
// argument; the engine's one instance is synth_engine, which the programs,
// the library's sessions, the tests and the fuzz targets pass.
// thread: the song thread only (the library: each session's own thread).
#pragma once

#include <cstdint>

#include "core/memory.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/presence.h"
#include "synth/resample.h"
#include "synth/reverb.h"
#include "synth/voice.h"

struct MidiEvent;

// Display events waiting until the listener hears their time.
struct TraceEntry {
  int32_t due;
  int32_t kind;
  TraceFunction function;
  int arg1, arg2, arg3;
  TraceEntry* next;
};

struct TraceQueue {
  MemBlockPool pool;
  TraceEntry* head = nullptr;
  TraceEntry* tail = nullptr;
  TraceEntry* free_entries = nullptr;  // recycled entries
  int32_t offset = 0;                  // added to the output's count (a seek's target)
  void (*idle_hook)() = nullptr;
  // Whether the output can tell what has been heard; asked on the first entry.
  enum class Known { undecided, yes, no };
  Known position_known = Known::undecided;
  bool immediate = false;  // run entries at once (the interface asks)
};

// The tables and the mix buffer start on cache lines, as they did as
// globals: the mixer's vector stores then never straddle two lines.
struct SynthEngine {
  // ---- voices (voice.cpp) ----
  alignas(64) Voice voice[kVoiceSlots]{};
  int32_t highest_voice = 0;  // one more than the highest non-idle slot
  int32_t cut_notes = 0;
  int32_t lost_notes = 0;
  // Set by the resample cache's silent pass: no voice reports reach the interface.
  bool prescan_silent = false;
  int transpose = 0;         // added to the pitch note of melodic notes (semitones)
  double tempo_ratio = 1.0;  // scales the held-note timeouts of the configuration
  // Overlapping-note counters per channel and note; both wrap at 256.
  uint8_t note_on_count[kChannelCount][128]{};
  uint8_t note_off_count[kChannelCount][128]{};

  // ---- channels (channel.cpp, modulator.cpp) ----
  alignas(64) Channel channel[kChannelCount]{};
  // One flag for all channels: RPN null locks data entry until an RPN reset.
  bool data_entry_locked = false;
  // Pressure the voices cannot keep in the channel record.
  uint8_t pressure_of_channel[kChannelCount]{};
  uint8_t pressure_of_key[kChannelCount][128]{};

  // ---- the play loop (playmidi.cpp) ----
  int32_t render_position = 0;  // samples rendered so far
  int32_t song_length = 0;
  int32_t song_master_volume = 65535;  // 0..65535
  double master_gain = 0.7;  // song_master_volume / 65535 * amplification / 100 * kBaseLevel
  bool paused = false;
  bool lookahead_enabled = false;
  int32_t tempo_display = 500000;  // microseconds per quarter note, for the interfaces
  int32_t tempo_display_time = 0;
  // The mix buffer: 4096 frames, interleaved left/right for stereo output.
  alignas(64) int32_t mix_buffer[kMixFrames * 2]{};
  int32_t buffered_frames = 0;
  MidiEvent* event_list = nullptr;
  int32_t event_count = 0;
  const MidiEvent* event_cursor = nullptr;
  // Index of the next event play_events dispatches; a seek moves it.
  int32_t next_event = 0;
  bool cursor_moved = false;
  int play_events_calls = 0;
  // Frames per output call while display events wait (0 until the first).
  int32_t output_piece = 0;
  // While the song's end rings out: the largest magnitude rendered since the
  // last look, so the tail stops once the effects have gone quiet.
  bool watch_tail = false;
  int64_t tail_peak = 0;
  TraceQueue trace;

  // ---- the mixer (mix.cpp, sf_voice.cpp) ----
  int64_t mixed_voice_samples = 0;  // voice outputs mixed (statistics and benchmarks)
  Limiter limiter;

  // ---- the effects and the resampler's own state ----
  Reverb reverb;
  Presence presence;
  ResampleScratch resample_scratch;  // where resample_voice interpolates into
  ResampleCache resample_cache;
};

// constinit here too: the library's thread-local instance is then reached
// without a call that checks for its initialisation.
ZT_PER_ENGINE extern constinit SynthEngine synth_engine;

// A voice's slot in the table (what the interface and the traces name it by).
inline int voice_index(const SynthEngine& eng, const Voice& vp) { return static_cast<int>(&vp - eng.voice); }
