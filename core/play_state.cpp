/*
 * Defines the play driver's shared state; the built-in drum list names only channel 10.
 */
#include "core/play_state.h"

ZT_PER_ENGINE const char* program_name = nullptr;
ZT_PER_ENGINE bool from_stdin = false;
ZT_PER_ENGINE int32_t resume_position = 0;
ZT_PER_ENGINE bool first_song_played = false;
ZT_PER_ENGINE MemBlockPool song_pool;

const int default_drum_channel_list[] = {10, 0};
