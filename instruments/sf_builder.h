// The SoundFont instrument builder: the configured SoundFont list, each
// file's tables read at start-up, the index of (bank, preset, key) sample
// recipes made from them when a song first asks for a preset, and the
// instruments built from those recipes, reading (or mapping) the sample
// data of the file only then.
//
// Order: fonts of order 0 answer before patch files, fonts of order 1 after
// them (the lookup calls soundfont_instrument_hook, which sf_open_all points
// at sf_find_instrument).
// thread: configuration and sf_open_all on the core thread at start-up;
// sf_find_instrument on the song thread.
#pragma once

#include <cstdint>
#include <string>

struct Instrument;

// The "soundfont" directive: adds or updates the entry of file_name. Each
// argument that is not negative replaces the entry's value (cutoff and
// resonance are on/off flags, amp a percentage). The entry becomes current.
void sf_configure(const char* file_name, int order, int cutoff, int resonance, int amp);
// As sf_configure, for a SoundFont held in memory (fuzzing, tests); the data
// stays the caller's and must outlive the entry.
void sf_configure_memory(const char* name, const void* data, long size, int order, int cutoff, int resonance,
                         int amp);
// "soundfont ... remove": forgets the entry's file, index and lists.
void sf_remove(const char* file_name);
// "font exclude": 0, or 1 when no SoundFont is current. preset, key -1 = any.
[[nodiscard]] int sf_exclude(int bank, int preset, int key);
// "font order": 0, or 1 when no SoundFont is current.
[[nodiscard]] int sf_set_order(int order, int bank, int preset, int key);
// Opens every configured entry not open yet (reads its tables, maps a
// plain file), and installs the lookup hook. A file that fails is reported
// and dropped; the others stay.
void sf_open_all();
// The first instrument an entry of that order builds, or null. key is -1
// for tone banks; drum sets ask bank 128, preset = drum set, key = note.
Instrument* sf_find_instrument(int order, int bank, int preset, int key);

// Entries that are open and indexed, and a one-line description of them for
// start-up messages ("name (file)" joined by ", ").
int sf_open_count();
std::string sf_describe();
// Bytes taken from SoundFont files: tables at start-up, sample data since.
ZT_PER_ENGINE extern uint64_t sf_table_bytes_read;
ZT_PER_ENGINE extern uint64_t sf_sample_bytes_read;
// How sample data reached the instruments: played in place from the mapped
// file, copied (read, decoded or filtered; copied_bytes is what the live
// copies hold), and samples served by a copy another sample made first.
struct SfSampleStats {
  uint64_t mapped_samples = 0, mapped_bytes = 0;
  uint64_t copies = 0, copied_bytes = 0;
  uint64_t shared_uses = 0;
};
ZT_PER_ENGINE extern SfSampleStats sf_sample_stats;
// Fonts opened from now on are mapped (on, the default) or always read.
// Unset, the environment decides: ZANTHORP_SF_MAP=0 turns mapping off.
void sf_set_mapping(bool on);

// Closes every SoundFont and forgets the entries (at program end).
void sf_close_all();
// Test support: the same.
void sf_reset_for_tests();

// Load-time low-pass over 16-bit frames (cutoff in Hz, resonance as the
// directive's generator gives it).
void sf_lowpass(int16_t* data, int32_t frames, int32_t sample_rate, int32_t cutoff_hz, double resonance);
