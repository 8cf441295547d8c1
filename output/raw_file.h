// Raw sample writer, output mode 'r': the converted data and nothing else.
#pragma once

#include <cstdint>

#include "core/drivers.h"

ZT_PER_ENGINE extern PlayMode raw_play_mode;

// The encoding the writer keeps when it opens: µ-law and A-law are 8-bit;
// 8-bit data has no byte order to swap.
int32_t raw_open_encoding(int32_t encoding);
