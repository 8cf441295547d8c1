// Process initialisation and the per-song entry.
#pragma once

// thread: the core thread, once, before options are parsed.
void init_player();
// thread: the core thread, once, right after init_player.
void finish_settings();
// The engine's teardown: gives back everything its state points at (the
// instrument banks and sample references, the resample cache, the reverb,
// the song record, the trace queue, the song pool, the allocator's refusals,
// the search path). The library calls it when a synthesizer ends, the fuzz
// targets after each input.
// thread: the engine's own.
void release_engine();
// Opens the selected output mode and settles the output format for the
// songs played into it (instruments made for another format load again).
// 0, or -1 when the mode did not open.
// thread: the song thread.
int open_output();
// Settles the output format of the selected mode (for an output opened by other
// means, e.g. a live client whose server sets the rate); instruments loaded for
// another format load again.
void output_format_opened();
// Plays one song; the output mode must be open (open_output). A control code, or -1 when
// the song could not be opened or read.
// thread: the song thread; at most one call runs at a time.
int play_song(const char* name);
