// Envelopes, tremolo, vibrato and portamento: the slow-moving parts of a voice.
// The volume envelope and tremolo advance once per control period from the
// mixer; vibrato and portamento are stepped by the resampler at their own
// rates. The entry points themselves are declared in synth/voice.h next to the
// Voice record they work on; this header adds the helpers tests and the rest of
// the engine share.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "synth/voice.h"

// Sine of a 10-bit phase (1024 steps per cycle) from the quarter-wave table.
double sin10(int32_t phase);

// The increment a voice's sample needs at its current frequency, before
// vibrato: sample rate * frequency / (pitch_freq * output rate), in 20.12.
double base_increment(const Voice& vp);

// True once a releasing voice's envelope has reached the end of its tail;
// the next control update ends the voice.
bool envelope_finished(const Voice& vp);

// update_mix_levels, which ends a held or releasing voice whose new levels
// are inaudible at once; with end_when_silent false the levels are set all
// the same and the caller ends the voice once they have been reached.
int compute_mix_levels(int v, bool end_when_silent);
// A held or releasing voice at levels l and r cannot be heard (-96 dB of
// full scale).
bool level_inaudible(const Voice& vp, float l, float r);
