// Envelopes, tremolo, vibrato and portamento: the slow-moving parts of a voice.
// The volume envelope and tremolo advance once per control period from the
// mixer; vibrato and portamento are stepped by the resampler at their own
// rates.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "synth/voice.h"

struct SynthEngine;  // synth/synth_engine.h

// Tables: volume factors of the 128 levels (-6 octaves .. 1), a quarter
// and a bit of sine over 1024 steps, and the semitone ratios of 128 notes
// around 64.
extern double vol_table[128];
extern double sine_table[257];
extern double rate128[128];
int envelope_enter_next(SynthEngine& eng, Voice& vp);  // 1 when the voice ended
int envelope_step(SynthEngine& eng, Voice& vp);       // 1 when the voice ended
void tremolo_step(Voice& vp);
int update_mix_levels(SynthEngine& eng, Voice& vp);   // 1 when the voice ended
// The mixer may draw one level line over several control periods
// (mix_long_ramps), keeping the envelope where it will be at the line's
// end; this puts the envelope back where a line per period would have it
// now and cuts the line at the present period's end. Called before anything
// outside the mixer reads or sets the envelope or the levels.
void settle_level_line(Voice& vp);
int32_t vibrato_increment(Voice& vp, int backwards);
int32_t portamento_step(SynthEngine& eng, Voice& vp); // the new porta_ratio
void portamento_parameters(SynthEngine& eng, int ch);
void portamento_off(SynthEngine& eng, int ch);
void portamento_time_changed(SynthEngine& eng, int ch);
void modulation_wheel_changed(SynthEngine& eng, int ch, int value);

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
int compute_mix_levels(SynthEngine& eng, Voice& vp, bool end_when_silent);
// A held or releasing voice at levels l and r cannot be heard (-96 dB of
// full scale).
bool level_inaudible(const Voice& vp, float l, float r);
