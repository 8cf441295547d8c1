// SoundFont modulators at play time: a source's value after its curve,
// polarity and direction, and the sum a zone's modulators add to each
// generator for one voice.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "instruments/sf_zone.h"

struct SynthEngine;  // synth/synth_engine.h

// What the sources of one voice read.
struct SfModInputs {
  int channel;
  uint8_t velocity, key;
  uint8_t poly_pressure, channel_pressure;
};

// The value of a source operator (the standard's 16-bit layout): unipolar
// sources give 0..1, bipolar -1..1; "no controller" gives 1. Controllers
// never sent read 0.
double sf_mod_source(SynthEngine& eng, uint16_t source, const SfModInputs& in);
// The curve of a source type (0 linear, 1 concave, 2 convex, 3 switch) at
// x in 0..1.
double sf_mod_curve(int type, double x);
// Adds every modulator's output of the zone to add[destination] (cents,
// centibels or the units of the destination).
void sf_apply_modulators(SynthEngine& eng, const SfZone& zone, const SfModInputs& in, double add[kSfGenCount]);
// Whether every source of the zone's modulators reads the raw value raw[]
// holds (two a modulator: source, amount source); stores the values read.
// While they are all the same, sf_apply_modulators adds the same sums.
bool sf_mod_sources_same(SynthEngine& eng, const SfZone& zone, const SfModInputs& in,
                         int32_t raw[2 * kSfZoneModulators]);

// The controller values the channel state holds, 0..127 (pan 64 when the
// channel has none).
int sf_channel_controller(SynthEngine& eng, int channel, int number);
// Pressure the voices cannot keep in the channel record: channel pressure
// and the last polyphonic pressure of each key.
void sf_note_channel_pressure(SynthEngine& eng, int channel, int value);
void sf_note_key_pressure(SynthEngine& eng, int channel, int key, int value);
uint8_t sf_channel_pressure(SynthEngine& eng, int channel);
uint8_t sf_key_pressure(SynthEngine& eng, int channel, int key);
void sf_reset_pressure(SynthEngine& eng);
