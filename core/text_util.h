// Small helpers: random integers, file-name suffixes, and the wrappers that
// bring song texts into the output text code before display.
#pragma once

#include <cstddef>

// n >= 0: a value in 0..n-1 (0 for n = 0). n = -1 seeds from the clock, any
// other negative n seeds with -n; both return n.
int random_int(int n);
// Every song starts the random source (GS random pans) from the same seed, so
// a song renders the same in every run, whatever was played before it.
void seed_song_random();

// 1 when name ends in ext (case-blind) and is longer than it, or with
// allow_gz when it ends in ext + ".gz".
int has_extension(const char* name, const char* ext, int allow_gz);

// Brings src into output_code (null: the -t setting) in dst of size bytes.
void convert_text(const char* src, char* dst, size_t size, const char* input_code, const char* output_code);
void convert_to_output_code(const char* src, char* dst, size_t n, const char* input_code, const char* output_code);
// Copies up to n bytes, replacing bytes outside 0x20..0x7E by '.'; in place when dst is null.
void ascii_filter(char* src, char* dst, size_t n);

// The Japanese text converter, installed by textconv/ when it is linked in.
// Until then a conversion copies the text.
using TextCodeConverter = void (*)(const char* src, char* dst, size_t n, const char* input_code,
                                   const char* output_code);
ZT_PER_ENGINE extern TextCodeConverter japanese_text_converter;

// Forget the cached output text code (tests change -t between cases).
void reset_output_text_code_cache();
