// The mixer: adds one voice's resampled output, scaled by its integer mix
// levels, into a 32-bit accumulation buffer (interleaved left/right when the
// output is stereo). The inner loop is chosen once per call from a table by
// output channels and pan mode; envelope and tremolo advance once per control
// period while it mixes.
// thread: the song thread only.
#pragma once

#include <cstdint>
#include <vector>

struct OutputFormat;
struct SynthEngine;  // synth/synth_engine.h
struct Voice;

// Adds count frames of the voice at the start of buf (interleaved when the
// format is stereo; the control period is the format's).
void mix_voice(SynthEngine& eng, int32_t* buf, Voice& vp, int32_t count, const OutputFormat& format);
int control_update(SynthEngine& eng, Voice& vp);  // 1 when the voice ended

// Outputs a cut or stolen voice fades over before it goes idle: 5 ms at the
// output rate, so the fade sounds the same at every rate.
int32_t fade_samples();
// Starts the fade of the voice (state V_FADING) from the level it has now.
void start_fade(Voice& vp);

// The control period in output samples: the settled output format's (the
// control_ratio setting, or the output rate / 1000, within 1..255).
int32_t effective_control_ratio();

// Level lines over several control periods where the envelope falls slowly
// (true, the default): the envelope still steps every period, but the mix
// levels are recomputed only where a line through the span stays within a
// small fraction of a dB of the envelope's curve (see ramp_periods in
// mix.cpp); rising envelopes, tremolo and fast falls keep one period per
// line. False gives a line per control period everywhere. ZANTHORP_SHORT_RAMPS
// in the environment clears it at start-up.
ZT_PER_ENGINE extern bool mix_long_ramps;

// Interpolate into a buffer and mix it in a second pass, as the engine did
// before it mixed in one pass (false). The sums are the same either way: the
// tests and the benchmarks compare the two.
ZT_PER_ENGINE extern bool mix_two_pass;

// The inner loops' instruction set, chosen once at start-up: copies of them
// built for AVX2 run where the processor has it (x86-64 with GCC or clang;
// elsewhere the portable loops). The arithmetic is the same, so the sums are
// too; tests and benchmarks may clear it to compare.
ZT_PER_ENGINE extern bool mix_avx2;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZT_MIX_AVX2 1
// A copy of a loop with everything it calls built in, for AVX2 (no FMA: a
// fused multiply-add would round differently from the portable loop).
#define ZT_AVX2_COPY __attribute__((target("avx2"), flatten))
#else
#define ZT_MIX_AVX2 0
#endif

// The limiter on the finished mix before it is converted: values stay within
// kLimitLevel (just under the level that maps to full scale). It looks ahead
// within each block, so its gain is already down when a peak arrives (a peak
// in the first millisecond of a block can only be met at once), and recovers
// over about 80 ms. At the default level ordinary songs never reach it.
constexpr int32_t kLimitLevel = static_cast<int32_t>((1 << 28) * 0.944);  // -0.5 dBFS
// One limiter's state: the gain it has reached, each frame's need of the
// block in hand, and what it has reduced.
struct Limiter {
  float limiter_gain = 1.0f;
  std::vector<float> limiter_need;
  // Frames the limiter has reduced since the last reset (tests, statistics).
  int64_t limited_frames = 0;
};
void limit_mix(Limiter& limiter, int32_t* buf, int32_t frames, int channels_per_frame);
// Back to no reduction (a new song, a seek).
void limiter_reset(Limiter& limiter);
