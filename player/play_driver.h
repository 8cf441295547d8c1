// Process initialisation and the per-song entry.
#pragma once

// thread: the core thread, once, before options are parsed.
void init_player();
// thread: the core thread, once, right after init_player.
void finish_settings();
// Plays one song; the output mode must be open. A control code, or -1 when
// the song could not be opened or read.
// thread: the song thread; at most one call runs at a time.
int play_song(const char* name);
