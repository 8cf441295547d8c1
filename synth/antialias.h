// The anti-aliasing low-pass the instrument loaders run once over samples
// recorded above the output rate (-a), installed as their antialias_hook.
// thread: the loading thread (the song thread).
#pragma once

#include <cstdint>

// Filters count signed 16-bit frames in place with a 20-tap windowed-sinc
// low-pass at output_rate / 2; nothing when output_rate >= sample_rate.
void antialias_sample(int16_t* data, int32_t count, int32_t sample_rate, int32_t output_rate);
// The 20 filter coefficients for a cutoff of fc (output rate / sample rate).
void antialias_coefficients(double fc, double out[20]);
