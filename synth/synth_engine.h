// The synthesizer's own state in one record: the voice table, the channels,
// the pressure the channels cannot hold, the play loop (position, cursor,
// gain, the mix buffer, the end-of-song watch) and the trace queue. The
// engine's functions take it by reference as their first argument; the
// engine's one instance is synth_engine, which the programs, the library's
// sessions, the tests and the fuzz targets pass.
// thread: the song thread only (the library: each session's own thread).
#pragma once

#include <cstdint>

#include "synth/channel.h"
#include "synth/voice.h"

struct SynthEngine {
  // ---- voices (voice.cpp) ----
  Voice voice[kVoiceSlots]{};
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
  Channel channel[kChannelCount]{};
  // One flag for all channels: RPN null locks data entry until an RPN reset.
  bool data_entry_locked = false;
  // Pressure the voices cannot keep in the channel record.
  uint8_t pressure_of_channel[kChannelCount]{};
  uint8_t pressure_of_key[kChannelCount][128]{};

  // The effects' records (reverb, presence, limiter, resample cache) join
  // this record here.
};

ZT_PER_ENGINE extern SynthEngine synth_engine;

// A voice's slot in the table (what the interface and the traces name it by).
inline int voice_index(const SynthEngine& eng, const Voice& vp) { return static_cast<int>(&vp - eng.voice); }
