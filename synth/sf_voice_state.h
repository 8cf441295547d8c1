// The part of a voice that only SoundFont voices use (kept inside Voice so
// that moving a voice to another slot moves it too).
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "instruments/sf_zone.h"
#include "synth/filter.h"

struct SfEnvelope {
  int32_t stage;      // SF_ENV_*
  int32_t left;       // output samples left in a timed stage
  double value;       // volume: attenuation in cB (attack: linear level); modulation: 0..1
  double step;        // change per output sample in the current stage
  double sustain;     // volume: cB; modulation: 0..1
  double hold_samples, decay_step, release_step, attack_samples;
};

struct SfLfo {
  int32_t delay;   // output samples before it starts
  double phase;    // 0..1
  double step;     // cycles per output sample
  double value;    // -1..1, triangle starting upwards from 0
};

struct SfVoiceState {
  const SfZone* zone;  // null: not a SoundFont voice
  uint8_t key, velocity, pitch_key, mode;
  uint8_t exclusive, filter_on, fading, released;
  uint8_t lane_mixed;  // this block's outputs are mixed already (with other voices, in lanes)
  double position;     // frames into the sample
  double root_cents;   // pitch of the key against the sample's own, before modulation
  double amp;          // linear level the last run ended at (0..1 before pan)
  double pan_l, pan_r; // the last run's pan gains
  int32_t fade_left;   // output samples left of a cut's fade
  int32_t fade_total;
  // What the last run worked out, kept while its inputs stay the same.
  double last_cents, last_step;
  double last_cutoff, last_q;
  double last_cb, last_amp;
  int32_t last_vol_stage;  // -1: none yet
  double last_vol_value, last_vol_level;
  // Effects: the zone's reverb and chorus sends (0..1) as the last mix call
  // worked them out; a chorus copy's detune, pan shift (the zone's pan
  // units) and its level (the chorus send) are set when it is made.
  float reverb_send, chorus_send;
  uint8_t chorus_copy;
  double copy_cents, copy_pan;
  // Vibrato from the channel's NRPNs: cents added to the vibrato LFO's depth.
  double nrpn_vib_cents;
  SfEnvelope vol, mod;
  SfLfo mod_lfo, vib_lfo;
  LowpassState filter;
  // The modulators' sums as the last mix call worked them out and the raw
  // values their sources read then: kept while no source moves.
  const SfZone* mod_zone;  // null: none kept
  int32_t mod_raw[2 * kSfZoneModulators];
  double mod_add[kSfGenCount];
};
