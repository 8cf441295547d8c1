// Command-line options: the scanner, the handler shared with the
// configuration file's "opt" lines, the sub-letter languages of -E, -w, -O,
// -i and -W, and the help text.
// thread: the core thread, during start-up and configuration reading.
#pragma once

#include <string>

#include "core/settings.h"

// Letters followed by ':' take an argument.
inline constexpr const char* kOptionString = "A:aB:b:C:c:D:d:eE:Ffg:hI:i:jL:M:n:O:o:P:p:Q:R:rS:s:t:UW:w:x:";
inline constexpr const char* kProgramVersion = "0.1.0";

// Scanner state. option_index is the next argument to examine (starts at 1);
// option_position is the place inside a cluster of letters being scanned, 0
// when none is; option_argument is the current letter's argument or null;
// option_error_flag makes the scanner report a bad option itself.
ZT_PER_ENGINE extern int option_index;
ZT_PER_ENGINE extern int option_position;
ZT_PER_ENGINE extern const char* option_argument;
ZT_PER_ENGINE extern int option_error_flag;
// Back to the start of an argument list.
void reset_option_scanner();

// The next option letter, -1 when the options end, or '?' for a bad option.
int next_option(int argc, char* const* argv, const char* option_string);

// Applies one option: 0 on success; non-zero after the option's message (1,
// -1 for -I, the number of bad sub-letters for -E and -w).
int apply_option(int letter, const char* argument);

// How -h ends the process; tests and the fuzzer replace it. When it returns,
// apply_option returns 0.
ZT_PER_ENGINE extern void (*option_exit_hook)(int status);

// The name given with -o ("-" for standard output), empty when none was
// given. Only the command-line program uses it.
ZT_PER_ENGINE extern std::string option_output_name;
// How many -c options were handled (the command-line program reads its
// default configuration only when none was).
ZT_PER_ENGINE extern int config_files_given;

void print_usage();

// The -O, -i and -W lookups: 0, or 1 after a message.
int select_output_mode(const char* text);
int select_interface(const char* text);
int select_wrd_tracer(const char* text);

// Stores value in *out when it lies in low..high; else reports
// "<what> must be between <low> and <high>" and returns 1.
int check_range(int* out, long value, long low, long high, const char* what);
// n = 0 empties the set, 1..32 adds channel n, -1..-32 removes channel -n;
// anything else is reported and gives -1.
int change_channel_set(ChannelSet* set, long n, const char* what);

// The C library's atol without its undefined overflow: leading blanks, a
// sign, digits; 0 when none; saturates at the long range.
long parse_long(const char* text);
// A decimal fraction read without regard to the locale (0 when none).
double parse_decimal(const char* text);
