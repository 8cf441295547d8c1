// The output-mode list and the -O letter language.
//
// The list is null-terminated, in help order, the first entry the default.
// The mode letter picks an entry (find_play_mode); the letters after it change
// that mode's encoding (apply_output_format_letters). Each mode corrects its
// encoding again when it opens.
// thread: start-up and the song thread.
#pragma once

#include <cstdio>

#include "core/drivers.h"

ZT_PER_ENGINE extern PlayMode* play_mode_list[];
PlayMode* find_play_mode(char letter);

// Applies the format letters of an -O text (the characters after the mode
// letter) to mode's encoding, in order. An unknown letter is reported as
// "Unknown format modifier `%c'" and gives 1; the letters before it stay
// applied. Returns 0 otherwise.
int apply_output_format_letters(PlayMode* mode, const char* letters);

// The help lines: "Available output modes (-O option):" with one line per
// mode, and the "Output format options ..." block. No blank lines around.
void print_output_modes(std::FILE* out);
void print_output_format_letters(std::FILE* out);

// The extension a file of mode gets in one-file-per-song output (".wav",
// ".flac", ...); null for the device and the null mode.
const char* play_mode_extension(const PlayMode* mode);
// The file mode whose extension name ends with (case ignored), else null.
PlayMode* play_mode_for_file_name(const char* name);

// A second output of mode's kind: a copy of its record, closed, with state of
// its own (a file writer's file; the FLAC/Ogg coder settings as they stand),
// so it writes beside the original without sharing anything with it. Null
// for the audio device, of which a process has one. Free it, closed, with
// free_play_mode_copy.
PlayMode* copy_play_mode(const PlayMode* mode);
void free_play_mode_copy(PlayMode* copy);

// Discards all sound; used by tests and the "n" letter.
ZT_PER_ENGINE extern PlayMode null_play_mode;
