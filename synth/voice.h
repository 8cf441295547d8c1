// The voice record: one Voice per sounding sample, in the engine's table
// (SynthEngine::voice, 256 slots scanned up to highest_voice), and what
// voice.cpp does with it: allocation, note on/off,
// sustain, pitch and amplitude. Envelopes, tremolo, vibrato and portamento
// (envelope.h), resampling and the resample cache (resample.h) and the mixer
// (mix.h) declare their own names and include this one, never the reverse.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "synth/channel.h"
#include "synth/sf_voice_state.h"

struct SynthEngine;  // synth/synth_engine.h
struct Sample;      // instruments/
struct CacheEntry;  // resample cache entry (resample.cpp)
struct MidiEvent;   // midi/

constexpr int kMaxVoices = 256;
// Slots above the polyphony limit hold only the fading sound of stolen and
// cut notes, so a steal fades out even when every one of the 256 is taken.
constexpr int kFadeSlots = 64;
constexpr int kVoiceSlots = kMaxVoices + kFadeSlots;

// Voice states are bit flags so that sets can be tested with masks.
enum : uint8_t {
  V_IDLE = 1,
  V_PLAYING = 2,
  V_HELD = 4,
  V_RELEASING = 8,
  V_FADING = 16,
};

// Pan modes of a voice.
enum : int32_t {
  PAN_STEREO = 0,  // left_mix and right_mix
  PAN_LEFT = 1,    // left only, at left_mix
  PAN_RIGHT = 2,   // right only, at left_mix
  PAN_CENTRE = 3,  // both sides at left_mix
};

struct Voice {
  uint8_t state;
  uint8_t channel;   // 0..31
  uint8_t note;      // note identity (key shift applied on melodic channels)
  uint8_t velocity;
  int32_t overlap_index;
  const Sample* sample;
  int32_t base_frequency;  // milli-Hertz, before bend and vibrato
  int32_t frequency;       // milli-Hertz, current
  int32_t position;        // 20.12 read position in the sample
  int32_t increment;       // 20.12 step per output sample; < 0 backwards in a ping-pong loop
  int32_t env_volume, env_target, env_increment;
  int32_t trem_sweep_step, trem_sweep_position, trem_phase, trem_phase_step;
  int32_t vib_sweep_step, vib_sweep_position;
  float left_mix, right_mix;  // levels, 4096 = unity; no upper bound
  float left_ramp, right_ramp;  // level change per output until the next control update
  double left_amp, right_amp;   // before envelope and tremolo
  double trem_volume;
  int32_t vib_increments[32];
  int32_t vib_delay;
  int32_t vib_phase;        // 0..63
  int32_t note_vib_ratio;   // the sample's vibrato ratio at note start
  int32_t vib_ratio;        // 0 = no vibrato
  int32_t vib_depth;
  int32_t vib_counter;
  int32_t env_stage;        // 0..6, the next stage to enter
  int32_t control_counter;  // samples until the next control update; fading: samples of fade left
  int32_t control_period;   // output samples the current level line spans (a whole number of control periods)
  int32_t panning;          // 0..127
  int32_t pan_mode;         // PAN_*
  int32_t modulation;
  int32_t porta_ratio, porta_counter, porta_step, porta_offset;  // offset in 1/256 semitone
  int32_t start_delay;      // output samples of silence before the voice starts
  int32_t hold_deadline;    // render position to release a held voice; <= 0 none
  CacheEntry* cache_entry;  // resample-cache copy this voice plays, or null
  SfVoiceState sf;          // SoundFont voices only (synth/sf_voice.h)
};

// Tables: note frequencies in milli-Hertz, pitch factors in 1/256 and whole
// semitones.
extern const int32_t freq_table[128];
extern double bend_fine[256];
extern double bend_coarse[128];
// Frequency factor of a pitch offset in 1/8192 semitone.
double pitch_factor(int32_t x);

// Output facts the engine reads often: the settled output format's.
int32_t output_rate_hz();
bool output_is_mono();

// Tells the control interface about a voice's new state (not during the silent pass).
void report_voice(SynthEngine& eng, const Voice& vp);

// Note handling (voice.cpp), called by the dispatcher and the channels.
void note_on(SynthEngine& eng, const MidiEvent& ev);
void note_off(SynthEngine& eng, const MidiEvent& ev);
void key_pressure(SynthEngine& eng, const MidiEvent& ev);
void channel_pressure(SynthEngine& eng, const MidiEvent& ev);
void all_notes_off(SynthEngine& eng, int ch);
void all_sounds_off(SynthEngine& eng, int ch);
void sustain_released(SynthEngine& eng, int ch);
void release_voice(SynthEngine& eng, Voice& vp);
void cut_voice(SynthEngine& eng, Voice& vp);
void cut_all_voices(SynthEngine& eng);
void reset_voices(SynthEngine& eng);
void recompute_pitch(SynthEngine& eng, Voice& vp);
void recompute_amplitude(SynthEngine& eng, Voice& vp);
// Channel-wide refreshes.
void recompute_channel_pitch(SynthEngine& eng, int ch);       // every non-idle voice
void recompute_channel_amplitude(SynthEngine& eng, int ch);   // playing or held voices
void recompute_channel_pan(SynthEngine& eng, int ch);         // playing or held voices take the channel pan
void recompute_all_amplitude(SynthEngine& eng, int state_mask);
// For the silent pass: the voices a note-on would start, and starting one.
// Returns the count written to out (at most kMaxVoices).
int find_note_voices(SynthEngine& eng, const MidiEvent& ev, int* out);
void start_voice(SynthEngine& eng, const MidiEvent& ev, Voice& vp, int overlap_index, int remaining);
// Note identity of an event on its channel.
int note_identity(SynthEngine& eng, const MidiEvent& ev);
