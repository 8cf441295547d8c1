// The output-mode list. Placeholder until the output issue: only the null mode.
#pragma once

#include "core/drivers.h"

// Null-terminated, first entry the default.
extern PlayMode* play_mode_list[];
PlayMode* find_play_mode(char letter);

// Discards all sound; used by tests and the "n" letter.
extern PlayMode null_play_mode;
