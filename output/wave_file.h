// RIFF WAVE writer, output mode 'w': a 44-byte header (sizes patched at
// close), then 16-bit signed little-endian or 8-bit data.
#pragma once

#include <cstdint>

#include "core/drivers.h"

constexpr int kWaveHeaderSize = 44;

ZT_PER_ENGINE extern PlayMode wave_play_mode;

// The encoding the writer keeps when it opens: no byte swapping; µ-law and
// A-law are 8-bit; 16-bit is signed, 8-bit unsigned.
int32_t wave_open_encoding(int32_t encoding);

// The header for an encoding already fixed by wave_open_encoding.
void build_wave_header(int32_t encoding, int32_t rate, uint32_t riff_size, uint32_t data_size,
                       uint8_t out[kWaveHeaderSize]);
