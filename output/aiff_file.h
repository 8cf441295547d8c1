// AIFF writer, output mode 'a': a 54-byte big-endian FORM/COMM/SSND header
// with the rate as an 80-bit extended number (sizes patched at close), then
// 16-bit or 8-bit signed big-endian data.
#pragma once

#include <cstdint>

#include "core/drivers.h"

constexpr int kAiffHeaderSize = 54;

ZT_PER_ENGINE extern PlayMode aiff_play_mode;

// The encoding the writer keeps when it opens: linear and signed, no byte
// swapping (the data is big-endian anyway).
int32_t aiff_open_encoding(int32_t encoding);

// The header for an encoding already fixed; data_bytes of kSizeUnknown
// (sound_file.h) writes the placeholders.
void build_aiff_header(int32_t encoding, int32_t rate, uint32_t data_bytes, uint8_t out[kAiffHeaderSize]);
