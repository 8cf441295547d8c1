// Sun audio writer, output mode 'u': a big-endian ".snd" header whose
// annotation is the output file name, then µ-law, A-law, 8-bit signed or
// 16-bit signed big-endian data.
#pragma once

#include <cstdint>
#include <vector>

#include "core/drivers.h"

constexpr int kAuFixedHeaderSize = 24;

ZT_PER_ENGINE extern PlayMode au_play_mode;

// The encoding the writer keeps when it opens: signed, no byte swapping (the
// data is big-endian anyway); µ-law and A-law are 8-bit.
int32_t au_open_encoding(int32_t encoding);

// The header with its annotation, for an encoding already fixed.
std::vector<uint8_t> build_au_header(int32_t encoding, int32_t rate, uint32_t data_size, const char* annotation);
