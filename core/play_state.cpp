#include "core/play_state.h"

const char* program_name = nullptr;
bool from_stdin = false;
int32_t resume_position = 0;
bool first_song_played = false;
MemBlockPool song_pool;

const int default_drum_channel_list[] = {10, 0};
