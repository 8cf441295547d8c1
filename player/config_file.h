// The configuration-file language: tone banks, drum sets, slots and their
// patch options, instrument maps, SoundFonts, search directories, nested
// sources and option lines.
// thread: the core thread, during start-up (also through -c and "opt").
#pragma once

#include <string>
#include <vector>

// 0 when the whole file was read without error, 1 when it could not be
// opened or had errors, 2 when a source loop was found (passed up through
// every level). With is_text set, name is the configuration text itself.
int read_config_file(const char* name, int is_text);

// Reads with the built-in default configuration: used when no configuration
// file exists at all.
int read_builtin_config();

// Deeper nesting than this is taken for a source loop.
constexpr int kMaxConfigNesting = 50;
// A file is abandoned at this many errors.
constexpr int kMaxConfigErrors = 10;

// What the "soundfont" and "font" lines asked for, in order, kept until the
// SoundFont layer takes them over at start-up.
struct SoundFontRecord {
  enum Kind { kAdd, kRemove, kExclude, kOrder } kind;
  std::string file;                // kAdd, kRemove
  int order = -1;                  // kAdd: -1 when not given; kOrder: the order
  int cutoff = -1, resonance = -1, amp = -1;  // kAdd: -1 when not given
  int bank = -1, preset = -1, key = -1;       // kExclude, kOrder: -1 = any
};
ZT_PER_ENGINE extern std::vector<SoundFontRecord> soundfont_records;
// Test support: forgets the records.
void clear_soundfont_records();
