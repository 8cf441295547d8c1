// The mixer: adds one voice's resampled output, scaled by its integer mix
// levels, into a 32-bit accumulation buffer (interleaved left/right when the
// output is stereo). The inner loop is chosen once per call from a table by
// output channels and pan mode; envelope and tremolo advance once per control
// period while it mixes. mix_voice and control_update are declared in
// synth/voice.h.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "synth/voice.h"

// Outputs a cut voice fades over before it goes idle.
constexpr int32_t kFadeSamples = 20;

// The control period in output samples: the control_ratio setting, or the
// output rate / 1000 (within 1..255) while that is 0.
int32_t effective_control_ratio();

// Voice outputs mixed since the process started (statistics and benchmarks).
extern int64_t mixed_voice_samples;
