// The SoundFont instrument builder: the configured SoundFont list, each
// file's tables read at start-up, the index of (bank, preset, key) sample
// recipes made from them when a song first asks for a preset, and the
// instruments built from those recipes, reading (or mapping) the sample
// data of the file only then.
//
// Order: fonts of order 0 answer before patch files, fonts of order 1 after
// them (the lookup calls soundfont_instrument_hook, which sf_open_all points
// at sf_find_instrument).
// Sample data goes through the process-wide sample store: the mapping of a
// file and the copies made from it are shared with every other engine that
// opens the same file with the same options and output rate.
// thread: configuration and sf_open_all on the core thread at start-up;
// sf_find_instrument on the song thread; each on the thread of the engine
// whose record it is given.
#pragma once

#include <cstdint>
#include <string>

struct Instrument;
struct InstrumentBanks;

// The "soundfont" directive: adds or updates the entry of file_name. Each
// argument that is not negative replaces the entry's value (cutoff and
// resonance are on/off flags, amp a percentage). The entry becomes current.
void sf_configure(InstrumentBanks& b, const char* file_name, int order, int cutoff, int resonance, int amp);
// As sf_configure, for a SoundFont held in memory (fuzzing, tests); the data
// stays the caller's and must outlive the entry.
void sf_configure_memory(InstrumentBanks& b, const char* name, const void* data, long size, int order, int cutoff,
                         int resonance, int amp);
// "soundfont ... remove": forgets the entry's file, index and lists.
void sf_remove(InstrumentBanks& b, const char* file_name);
// "font exclude": 0, or 1 when no SoundFont is current. preset, key -1 = any.
[[nodiscard]] int sf_exclude(InstrumentBanks& b, int bank, int preset, int key);
// "font order": 0, or 1 when no SoundFont is current.
[[nodiscard]] int sf_set_order(InstrumentBanks& b, int order, int bank, int preset, int key);
// Opens every configured entry not open yet (reads its tables, maps a
// plain file), and installs the lookup hook. A file that fails is reported
// and dropped; the others stay.
void sf_open_all(InstrumentBanks& b);
// The first instrument an entry of that order builds, or null. key is -1
// for tone banks; drum sets ask bank 128, preset = drum set, key = note.
Instrument* sf_find_instrument(InstrumentBanks& b, int order, int bank, int preset, int key);

// Entries that are open and indexed, and a one-line description of them for
// start-up messages ("name (file)" joined by ", ").
int sf_open_count(const InstrumentBanks& b);
std::string sf_describe(const InstrumentBanks& b);
// The record's sf_table_bytes_read and sf_sample_bytes_read count the bytes
// taken from SoundFont files (tables at start-up, sample data since), its
// sf_sample_stats how sample data reached the instruments. A copy another
// engine made (the sample store) counts as a copy and reads nothing.
// Fonts opened from now on are mapped (on, the default) or always read.
// Unset, the environment decides: ZANTHORP_SF_MAP=0 turns mapping off.
void sf_set_mapping(InstrumentBanks& b, bool on);

// Closes every SoundFont and forgets the entries (at program end, and in
// the record's teardown); the counts start again from 0.
void sf_close_all(InstrumentBanks& b);

// Load-time low-pass over 16-bit frames (cutoff in Hz, resonance as the
// directive's generator gives it).
void sf_lowpass(int16_t* data, int32_t frames, int32_t sample_rate, int32_t cutoff_hz, double resonance);
