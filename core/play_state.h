// Process-wide state of the play driver that the engine also reads.
#pragma once

#include <cstdint>

#include "core/memory.h"

ZT_PER_ENGINE extern const char* program_name;   // "Zanthorp" until a program sets it
ZT_PER_ENGINE extern bool from_stdin;            // the current song comes from standard input
ZT_PER_ENGINE extern int32_t resume_position;    // output samples to start the song from; 0 = start
ZT_PER_ENGINE extern bool first_song_played;     // set by the first play_song
ZT_PER_ENGINE extern MemBlockPool song_pool;     // per-song pieces, released after each song

// Built-in 1-based drum channels, ended by a value <= 0.
extern const int default_drum_channel_list[];
