// Resampling: every voice reads its 16-bit sample at its own pitch through
// 20.12 fixed-point linear interpolation, following forward or ping-pong loops,
// stepping vibrato and portamento at their own rates. Also the load-time cubic
// pre-resampling of fixed-note samples, and the resample cache: copies of the
// (sample, note) pairs a song uses most, built by a silent pass before it plays
// so that unbent voices copy instead of interpolating.
// thread: the song thread only (preresample_sample: the loading thread, which
// is the same one).
#pragma once

#include <cstdint>

#include "core/memory.h"
#include "synth/channel.h"

struct SynthEngine;  // synth/synth_engine.h
struct MidiEventList;
struct Sample;
struct Voice;

// Samples resample_voice delivers at most per call.
constexpr int32_t kResampleBufferSize = 4096;

// Where resample_voice interpolates into: its result points here until the
// next call with the same record.
struct ResampleScratch {
  int16_t resample_buffer[kResampleBufferSize] = {};
};
// Next *count samples of the voice; *count may come back smaller when the
// voice ended in this block (it is then idle).
const int16_t* resample_voice(SynthEngine& eng, ResampleScratch& scratch, Voice& vp, int32_t* count);

// The mixer's fused path for a voice at constant levels: interpolates count
// outputs straight into buf (interleaved when stereo) at the voice's mix
// levels. Returns the outputs mixed (fewer when the voice ended), or -1 when
// the voice needs resample_voice (vibrato, portamento, plain copies).
int32_t resample_mix_voice(SynthEngine& eng, Voice& vp, int32_t* buf, int32_t count, bool stereo);
// A voice the fused paths can play: a pitch that stands still over the call
// and no exact-frame copy of cached data (those go through the buffer).
bool resample_can_mix(const Voice& vp);
// A voice resample_ramp_run's loop can play period by period with the sums of one
// whole-block call (vibrato included; not portamento, exact cached copies or
// a ping-pong voice before its loop).
bool resample_can_ramp(const Voice& vp);
// A voice playing its cached copy at one frame per output (the copy's frames
// are the outputs).
bool resample_plays_copy(Voice& vp);
// Up to *count outputs of such a voice straight from the copy, as one
// stretch (no loop wrap inside; *count comes back smaller there, or when a
// one-shot copy ended: the voice is then idle).
const int16_t* resample_copy_run(SynthEngine& eng, Voice& vp, int32_t* count);
// A control period's level line: levels l, r at its start, moving by dl, dr
// per output, of which `done` outputs were made before this call.
struct RampLevels {
  float l, r, dl, dr;
  int32_t done;
  // The voice stood on whole frames at one frame per output when its block
  // began: the buffered path plays the frames themselves for the whole
  // block then (even past a loop end at a fraction), and so must every
  // period of it.
  bool exact;
};
bool resample_exact_frames(const Voice& vp);
// The loop that interpolates and mixes outputs of the voice into buf
// (interleaved when stereo) along a level line, in one pass, for the whole
// block (its mode, vibrato, interpolation, width and pan stand still within
// it): run(vp, buf, count, line) takes count <= kResampleBufferSize and
// returns the outputs made, fewer only when the voice ended (it is then
// idle, and the caller's to report: report_voice).
using RampRun = int32_t (*)(Voice&, int32_t*, int32_t, const RampLevels&) noexcept;
RampRun resample_ramp_run(Voice& vp, bool stereo);

// Resamples a non-looping fixed-note sample to the output rate once, with
// cubic interpolation; the sample then plays by straight copies (rate 0).
// Installed as the instrument loaders' preresample_hook.
void preresample_sample(Sample* sp);

// A resample cache entry: one (sample, note) pair and its copy at the output rate.
struct CacheEntry {
  int32_t note;
  const Sample* sample;
  int32_t usage;      // output samples the pair sounded in the silent pass
  double cost_ratio;  // copy length / usage
  Sample* resampled;  // null until built
  CacheEntry* next;
  int32_t order;  // creation order in the silent pass: ties never depend on addresses
};

constexpr int kResampleCacheBuckets = 251;

// One resample cache: the area its copies live in (allocated on first use,
// kept until cache_free), the entries and the silent pass's running uses.
// Not copied: two records never share an area.
struct ResampleCache {
  ResampleCache() = default;
  ResampleCache(const ResampleCache&) = delete;
  ResampleCache& operator=(const ResampleCache&) = delete;

  int16_t* area = nullptr;
  int32_t capacity = 0;  // samples
  int32_t fill = 0;
  CacheEntry* buckets[kResampleCacheBuckets] = {};
  int32_t entries = 0;
  MemBlockPool pool;
  // The silent pass: what each (channel, note) currently counts for.
  struct Use {
    int32_t start;
    CacheEntry* entry;
  } use[kChannelCount][128] = {};
};
// The cache's copy of (sample, note), or null.
CacheEntry* cache_lookup(const ResampleCache& cache, const Sample* sample, int note);
// Allocates the cache area on first use and empties it.
void cache_init(ResampleCache& cache);
// The silent pass over a song's events that fills the cache.
void cache_prescan(SynthEngine& eng, ResampleCache& cache, const MidiEventList* list);
// Frees the cache area (tests, shutdown).
void cache_free(ResampleCache& cache);
// Samples of the cache area in use (for tests and statistics).
int32_t cache_fill_count(const ResampleCache& cache);

// The chosen interpolation is cubic or the windowed sinc (not linear).
bool interpolation_is_cubic_or_better();
// The cubic kernel's four weights (they sum to 1 << 14) for the frames
// i - 1 .. i + 2 at a position's fraction given in 32 bits, so that SoundFont
// voices interpolate with the same kernel as patch voices.
const int16_t* cubic_weights_at(uint32_t fraction);
// The whole table of them: 1024 rows of four, row = fraction >> 22 (inner
// loops index it themselves instead of calling the function per output).
const int16_t* cubic_weight_table();
