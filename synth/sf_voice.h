// SoundFont voices as the SoundFont 2.04 standard models them: every zone
// that holds the key and velocity sounds; each voice has its volume
// envelope in centibels, modulation envelope, modulation and vibrato LFOs,
// the resonant low-pass filter, the zone's modulators (the standard's
// defaults and the file's), pan added to the channel's and exclusive
// classes. GF1 patch voices never come here: voice.cpp, mix.cpp and the
// resampler keep playing them as before.
// thread: the song thread only.
#pragma once

#include <cstdint>

struct SynthEngine;  // synth/synth_engine.h
struct Sample;
struct MidiEvent;
struct OutputFormat;
struct Voice;

// Output samples over which a cut SoundFont voice (exclusive class, steal,
// all sounds off) fades out: a few milliseconds, so a cut never clicks.
constexpr double kSfCutSeconds = 0.004;

// True when the sample belongs to a SoundFont zone.
bool sf_is_zone_sample(const Sample* s);
// The zone's key and velocity ranges hold the note.
bool sf_zone_matches(const Sample* s, int key, int velocity);
// After the engine's common start of the voice (sample, channel, note set).
void sf_voice_start(SynthEngine& eng, Voice& vp, const MidiEvent& ev);
// Note-off (or pedal release): both envelopes enter their release stage.
void sf_voice_release(Voice& vp);
// A note-on's new voices (count of them in started) cut the voices of their
// exclusive classes on their channel.
void sf_exclusive_cut(SynthEngine& eng, const int* started, int count);
// The chorus send (0..1) the voice starts with: a chorus copy is made only
// when it is above 0.
double sf_voice_chorus_send(const Voice& vp);
// Voice dup was copied from src for the chorus (-E c): detuned by level as a
// patch voice's copy is, panned away from it and delayed; it sounds at the
// chorus send's level.
void sf_chorus_copy(SynthEngine& eng, const Voice& src, Voice& dup, int level);
// Adds count frames of the voice to buf (interleaved when the format is
// stereo); ends the voice (idle, reported) when it is over.
void sf_mix_voice(SynthEngine& eng, int32_t* buf, Voice& vp, int32_t count, const OutputFormat& format);
// Mixes this block's filtered SoundFont voices into buf several at a time
// (one per vector lane; the sums are those of mixing them one by one), ahead
// of the voice loop, whose sf_mix_voice calls then pass over them. For a
// block whose voices all mix into buf.
void sf_mix_lanes(SynthEngine& eng, int32_t* buf, int32_t count, const OutputFormat& format);
// Whether sf_mix_lanes does so (tests and benchmarks clear it to compare).
ZT_PER_ENGINE extern bool sf_mix_in_lanes;
// Whether a voice keeps its modulators' sums from one mix call to the next
// while none of their sources moves (tests clear it to compare).
ZT_PER_ENGINE extern bool sf_keep_modulator_sums;
