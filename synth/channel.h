// The 32 synthesis channels (two ports of 16 MIDI channels, kept in
// SynthEngine::channel) and the channel events the dispatcher routes to them.
// thread: the song thread only.
#pragma once

#include <cstdint>

struct SynthEngine;  // synth/synth_engine.h
struct AltGroup;  // alternate-assignment group list of a drum set (instruments/)
struct ReverbSend;  // per-channel reverb record (effects, later)

constexpr int kChannelCount = 32;
constexpr int kParamCount = 24;

// Per-note drum parameters, taken from the per-song pool.
struct DrumNoteParams {
  int32_t pan;  // -1 = none
  int32_t reserved[6];
};

// Indexes into Channel::param_values of the supported RPNs and NRPNs.
enum : int {
  PARAM_VIB_RATE = 0,
  PARAM_VIB_DEPTH = 1,
  PARAM_VIB_DELAY = 2,
  PARAM_DRUM_PAN = 15,
  PARAM_BEND_RANGE = 19,
  PARAM_FINE_TUNING = 20,
  PARAM_COARSE_TUNING = 21,
  PARAM_NULL = 22,
  PARAM_RESET = 23,
};

struct Channel {
  int8_t bank_msb, bank_lsb;  // -1 = none since the last reset
  int8_t bank;                // tone bank, or drum set on a drum channel
  int8_t program_number;      // -1 = the default instrument
  int8_t main_volume;         // 0..127
  int8_t expression_level;    // 0..127
  int8_t sustain_value;       // non-zero = pedal down
  int8_t pan_position;        // 0..127, -1 = each sample's own pan
  int8_t mono_mode;
  int8_t portamento_switch;
  int8_t modulation_depth;    // wheel value / 4
  int8_t chorus_level;        // 0 = no chorus duplicate
  uint8_t special_patch;      // module sample slot, 0 = none
  int8_t key_shift;           // semitones
  int32_t bend;               // 0..16383, 8192 = centre
  double bend_factor;         // cached pitch factor; 0 = recompute
  int32_t slide_ratio;        // portamento: output samples per step
  int32_t slide_step;         // portamento: 1/256 semitone per step
  int32_t slide_time;         // 14-bit portamento time
  int32_t last_note;          // note * 256, -1 = none
  DrumNoteParams* drum_notes[128];
  int32_t nrpn_vib_ratio, nrpn_vib_delay, nrpn_vib_depth;
  uint8_t param_values[kParamCount];
  uint8_t param_lsb, param_msb;
  uint8_t param_is_nrpn;
  ReverbSend* reverb_send;    // null = no reverb send
  int32_t map_id;             // instrument map, -1 = none
  const AltGroup* alt_groups; // drum channels only
  int32_t chorus_pan_counter; // spreads centred chorus duplicates, 0..63
  uint8_t controllers[128];   // last 7-bit value of each controller (SoundFont modulators read them)
};

bool is_drum_channel(int ch);

// Every channel back to its start state; cuts all voices with a short fade
// when fade is set, else makes them idle at once.
void reset_all_channels(SynthEngine& eng, int fade = 0);
void reset_controllers(SynthEngine& eng, int ch);
void report_controllers(SynthEngine& eng, int ch);
void program_change(SynthEngine& eng, int ch, int program);
int set_drum_state(int ch, int on);
void data_entry(SynthEngine& eng, int ch, int value);
void parameter_step(SynthEngine& eng, int ch, int up);
void apply_parameter(SynthEngine& eng, int ch, int index, int immediate);
// The parameter index of the channel's selected RPN/NRPN, -1 when unsupported.
int parameter_index(SynthEngine& eng, int ch);
// Clears the per-note drum parameter tables (the per-song pool is released).
void clear_drum_note_params(SynthEngine& eng);

struct MidiEvent;
// Applies one channel event (program, controllers, bend, RPN/NRPN, resets).
// silent: a seek replays it without sound (no voice refresh is needed, as
// all voices are idle, but the state change is the same).
void apply_channel_event(SynthEngine& eng, const MidiEvent& ev);
