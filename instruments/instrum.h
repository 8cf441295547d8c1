// The instrument data the loaders fill and the engine plays, and the record
// of one engine's instruments (InstrumentBanks): the 128 tone banks and 128
// drum sets that say which instrument serves which program or drum note, the
// special-patch slots of module songs, the ten instrument maps, the default
// instrument, the instrument cache and the SoundFont list. Sample data is
// not the record's: it sits in the process-wide store (sample_store.h),
// shared read-only by every engine that loads the same.
//
// Who calls what:
//  - the configuration reader fills banks, slots, maps and progbase once, on
//    the core thread, before any song plays (ensure_bank, set_map_entry,
//    parse_alt_groups);
//  - a song installed to play marks the slots it sounds with
//    mark_slot_for_loading (midi/instrument_marks.h);
//  - play_song runs load_marked_instruments, clear_load_marks,
//    release_special_patches and release_instruments;
//  - the engine calls map_instrument and get_instrument at note-on.
// thread: everything here runs on the thread that reads and plays songs.
#pragma once

#include <cstdint>

struct SfZone;  // instruments/sf_zone.h

// Sample.flags (the patch file's "modes" byte uses the same bits).
enum : uint8_t {
  SAMPLE_16BIT = 0x01,     // the file held 16-bit data (pcm is always 16-bit)
  SAMPLE_UNSIGNED = 0x02,  // the file held unsigned data
  SAMPLE_LOOP = 0x04,
  SAMPLE_PINGPONG = 0x08,  // bidirectional loop
  SAMPLE_REVERSE = 0x10,
  SAMPLE_SUSTAIN = 0x20,   // the envelope holds at its sustain stage while held
  SAMPLE_ENVELOPE = 0x40,  // the envelope is applied
};

// Sample.owns_pcm: pcm belongs to someone else (a mapped file, a resample
// cache, another sample of the instrument); it is freed with this sample; it
// is a SoundFont copy shared between the engine's instruments, given back
// through the record's shared_pcm_release_hook; it is a buffer of the
// sample store, holding one reference there.
enum : uint8_t { kPcmBorrowed = 0, kPcmOwned = 1, kPcmShared = 2, kPcmStored = 3 };

// Positions, lengths and loop points are sample frames in 20.12 fixed point.
constexpr int kFracBits = 12;
constexpr int32_t kFracOne = 1 << kFracBits;
// Envelope targets hold a 0..255 level shifted left by this much.
constexpr int kEnvLevelShift = 22;

// One PCM waveform with everything needed to play it. After loading, pcm is
// signed 16-bit, forward (reversed data turned round), and carries one zero
// guard frame after length >> 12 frames for the interpolator.
struct Sample {
  int32_t loop_from, loop_to;  // 20.12 frames
  int32_t length;              // 20.12 frames
  int32_t rate;                // recording rate in Hz; 0 = already at the output rate
  int32_t key_low_freq, key_high_freq;  // milli-Hertz range this sample is chosen for
  int32_t pitch_freq;                   // milli-Hertz the recording sounds at its own rate
  uint8_t pan;         // 0 left .. 127 right, 64 centre
  uint8_t fixed_note;  // 0 = play at the note's pitch, else always this MIDI note
  int32_t env_rate[6];   // per-stage envelope increment per control period (same units as env_level)
  int32_t env_level[6];  // per-stage target, 0..255 << 22
  double gain;           // linear gain factor
  int16_t* pcm;          // (length >> 12) frames + 1 guard frame
  int32_t trem_sweep_step, trem_phase_step, vib_sweep_step, vib_ratio;
  uint8_t trem_depth, vib_depth;
  uint8_t flags;     // SAMPLE_*
  uint8_t owns_pcm;  // kPcm*: who frees pcm
  uint8_t vel_low, vel_high;
  // SoundFont samples: the zone the synth's SoundFont voice model plays
  // (owned by the instrument, freed with its sample list); null for every
  // other sample, which then plays as a GF1 patch sample.
  const SfZone* sf_zone;
};

enum : int {
  INSTRUMENT_PATCH = 0,      // built from a GF1 patch file (lives in the cache)
  INSTRUMENT_SOUNDFONT = 1,  // built from a SoundFont
  INSTRUMENT_SPECIAL = 2,    // a special patch of a module song
};

struct Instrument {
  int kind;
  int sample_count;
  Sample* sample_list;  // sample_count records, owned by the instrument
};

// A slot through which a module song plays one of its own samples. Derives
// from Instrument so that a special patch can be played like one.
struct SpecialPatch : Instrument {
  char* label;       // may be null
  int start_offset;  // where playing starts (ME_PATCH_OFFS), 0 after ME_SET_PATCH
};
constexpr int kSpecialPatchSlots = 256;

// Slot option values of loop_handling, env_handling, tail_handling.
enum : uint8_t {
  HANDLING_KEEP = 0,
  HANDLING_STRIP = 1,
  HANDLING_DEFAULT = 255,
};
constexpr uint8_t kNoFixedNote = 255;
constexpr uint8_t kNoPan = 255;
constexpr int16_t kNoAmp = -1;

// One program of a tone bank or one note of a drum set.
struct ToneBankElement {
  char* patch_name;  // null = slot not defined (malloc'ed)
  char* comment;     // shown to the user (malloc'ed)
  Instrument* loaded_instrument;  // null, an Instrument, or kInstrumentToLoad
  uint8_t fixed_note;  // "note" option, 255 = none
  uint8_t pan;         // "pan" option, 255 = none
  uint8_t loop_handling, env_handling, tail_handling;  // HANDLING_*
  uint8_t timeout;     // seconds after which a held note is released, 0 = none
  int16_t amp;         // "amp" percent, -1 = automatic level
  uint32_t last_song;  // instrument_song_stamp of the last song that used the slot
};

// The to-be-loaded mark of loaded_instrument: all bits set.
inline Instrument* const kInstrumentToLoad = reinterpret_cast<Instrument*>(~uintptr_t{0});
inline bool is_load_mark(const Instrument* p) { return p == kInstrumentToLoad; }

// A set of drum notes that cut each other off (altassign): note n is bit
// n % 32 of notes[n / 32].
struct AltGroup {
  uint32_t notes[4];
  AltGroup* next;
};
inline bool alt_group_has(const AltGroup* g, int note) {
  return note >= 0 && note < 128 && ((g->notes[note >> 5] >> (note & 31)) & 1u);
}

constexpr int kBankCount = 128;
constexpr int kSlotCount = 128;

struct ToneBank {
  ToneBankElement slots[kSlotCount];
  AltGroup* alt_groups;  // drum sets only
};

// The ten instrument maps, numbered as the configuration's "map" names.
enum : int {
  SC55_TONE_MAP = 0,      // "sc55"
  SC55_DRUM_MAP = 1,      // "sc55drum"
  SC88_TONE_MAP = 2,      // "sc88"
  SC88_DRUM_MAP = 3,      // "sc88drum"
  SC88PRO_TONE_MAP = 4,   // "sc88pro"
  SC88PRO_DRUM_MAP = 5,   // "sc88prodrum"
  XG_NORMAL_MAP = 6,      // "xg"
  XG_SFX64_MAP = 7,       // "xgsfx64"
  XG_SFX126_MAP = 8,      // "xgsfx126"
  XG_DRUM_MAP = 9,        // "xgdrum"
  kInstrumentMapCount = 10,
};

struct MapEntry {
  int32_t bank;
  int32_t program;
};
// For each source bank, null or a zero-filled table of 128 entries.
struct InstrumentMap {
  MapEntry* table[kBankCount];
};

// How SoundFont sample data reached the instruments: played in place from
// the mapped file, copied (read, decoded or filtered; copied_bytes is what
// the live copies hold), and samples served by a copy another sample made
// first.
struct SfSampleStats {
  uint64_t mapped_samples = 0, mapped_bytes = 0;
  uint64_t copies = 0, copied_bytes = 0;
  uint64_t shared_uses = 0;
};

struct PatchCacheEntry;  // instrum.cpp
struct SoundFontList;    // sf_builder.cpp: the configured SoundFonts

constexpr int kPatchCacheBuckets = 128;

// One engine's instruments. The configuration reader fills banks, maps and
// progbase; songs mark slots and the loaders fill them; the engine looks
// instruments up at note-on. Start-up installs the hooks.
struct InstrumentBanks {
  // Null when a bank is not defined; tonebank[0] and drumset[0] always exist.
  ToneBank* tonebank[kBankCount];
  ToneBank* drumset[kBankCount];
  SpecialPatch* special_patch[kSpecialPatchSlots] = {};
  InstrumentMap instrument_map[kInstrumentMapCount] = {};
  // The default instrument (configuration "default" line, -P); may be null.
  Instrument* default_instrument = nullptr;
  // Subtracted from program, drum-set and SoundFont preset numbers as the
  // configuration reads them; added back in messages. Set by "progbase".
  int progbase = 0;
  // Counts songs: slots a song marks or plays carry its number, so that
  // instruments no song has used lately can be found (release_unused_instruments).
  uint32_t instrument_song_stamp = 1;
  // The patch cache, keyed by file name and the six loading parameters.
  PatchCacheEntry* cache_bucket[kPatchCacheBuckets] = {};
  // Patch files opened so far (tests check that the cache works).
  int patch_files_opened = 0;
  // The SoundFont builder's entries (null until the first is configured),
  // its byte counts and sample statistics.
  SoundFontList* soundfonts = nullptr;
  uint64_t sf_table_bytes_read = 0;
  uint64_t sf_sample_bytes_read = 0;
  SfSampleStats sf_sample_stats;

  // Hooks filled by higher layers (all may stay null).
  // Pending user command during loading; null means ctl->read_command.
  // The engine may point it at its own poll so queued commands are not lost.
  int (*instrument_poll_hook)() = nullptr;
  // SoundFont lookup by the SoundFont layer: order 0 is asked before patch
  // files, order 1 after. Drum slots ask bank 128, preset = drum set, key =
  // note; tone slots bank, program, key -1. Null answer: not found.
  Instrument* (*soundfont_instrument_hook)(InstrumentBanks& b, int order, int bank, int preset, int key) = nullptr;
  // Resamples a non-looping fixed-note sample to the output rate (engine).
  void (*preresample_hook)(Sample* sp) = nullptr;
  // Load-time anti-aliasing low-pass over 16-bit frames (effects).
  void (*antialias_hook)(int16_t* data, int32_t count, int32_t sample_rate, int32_t output_rate) = nullptr;
  // Gives back a kPcmShared buffer (the SoundFont layer's shared samples).
  void (*shared_pcm_release_hook)(InstrumentBanks& b, int16_t* pcm) = nullptr;

  // Bank 0 and drum set 0 exist from the start.
  ToneBank tone_bank_zero{};
  ToneBank drum_set_zero{};

  constexpr InstrumentBanks() : tonebank{&tone_bank_zero}, drumset{&drum_set_zero} {}
  InstrumentBanks(const InstrumentBanks&) = delete;
  InstrumentBanks& operator=(const InstrumentBanks&) = delete;
};

// The engine's one record during the move to records passed by reference:
// the engine's callers pass it to the functions below.
ZT_PER_ENGINE extern InstrumentBanks instrument_banks;

// The record's teardown: frees every instrument, cache entry, special
// patch, bank, map, alternate group and SoundFont entry, gives back its
// holds on shared sample data, and puts everything back as constructed
// (banks 0 empty, hooks null, progbase 0).
void release_instrument_banks(InstrumentBanks& b);

// Marks a slot for loading when it holds nothing (a song installed to play).
// The slot counts as used by the song being read.
inline void mark_slot_for_loading(const InstrumentBanks& b, ToneBankElement* slot) {
  slot->last_song = b.instrument_song_stamp;
  if (slot->loaded_instrument == nullptr) slot->loaded_instrument = kInstrumentToLoad;
}

// Creates tone bank (is_drum 0) or drum set (is_drum 1) number 0..127 with all
// slots zero when it does not exist; returns it (null for a number out of range).
ToneBank* ensure_bank(InstrumentBanks& b, int is_drum, int number);
// Stores one map entry; numbers outside 0..127 or a bad map are ignored.
void set_map_entry(InstrumentBanks& b, int map, int from_bank, int from_program, int to_bank, int to_program);
// Applies map (-1 = none) to bank and program in place: 0 unchanged, 1 mapped
// by the bank's own table, 2 the bank has no table (mapped through bank 0's
// table when there is one).
int map_instrument(const InstrumentBanks& b, int map, int* bank, int* program);

// The engine's lookup at note-on: loads a marked slot on the spot and falls
// back to bank 0 (sharing the instrument with the requested slot).
Instrument* get_instrument(InstrumentBanks& b, int is_drum, int bank, int number);
// Loads one slot: SoundFonts of order 0, then the patch file, then order 1.
Instrument* load_slot(InstrumentBanks& b, int is_drum, int bank, int number);
// Loads one marked slot, with its messages. A slot of bank n != 0 with
// nothing mapped marks bank 0's slot of that number instead
// (failed_to_bank_0). When progress is given, commands are polled before a
// patch loads and a stop code (1, 2, 11, 13) ends loading (ended), left in
// *progress.
enum class MarkedLoad { not_marked, loaded, failed, failed_to_bank_0, ended };
MarkedLoad load_marked_slot(InstrumentBanks& b, int is_drum, int n, int i, int* progress);
// Loads every marked slot; returns the number that failed. When progress is
// given, commands are polled before each patch and a stop code (1, 2, 11, 13)
// interrupts loading and is left in *progress.
int load_marked_instruments(InstrumentBanks& b, int* progress);
// Turns every remaining to-be-loaded mark back into null.
void clear_load_marks(InstrumentBanks& b);
// Releases every loaded instrument except the default instrument.
void release_instruments(InstrumentBanks& b);
// A new song begins: its slots get a new stamp (before it is read).
void begin_song_instruments(InstrumentBanks& b);
// Between songs (after the new song marked its slots, and after it played):
// with -U, frees every instrument the song does not use; with a memory
// limit (-M), frees the least recently used instruments the song does not
// use until the sample data loaded fits. The default instrument stays.
void release_unused_instruments(InstrumentBanks& b);
// Instruments held by the slots and the patch cache (each counted once), and
// their sample bytes (each distinct buffer once, mapped or copied).
struct LoadedInstrumentStats {
  int instruments;
  uint64_t sample_bytes;
};
LoadedInstrumentStats loaded_instrument_stats(InstrumentBanks& b);
// Releases special-patch slot `slot`, or all of them when slot < 0.
void release_special_patches(InstrumentBanks& b, int slot);
// Empties every special-patch slot without freeing (start-up).
void clear_special_patches(InstrumentBanks& b);
// Releases slot `slot` (0..255) and gives it a fresh record: kind 2, one
// zeroed Sample, no label, start offset 0 (module readers fill it). The label
// and an owned pcm must come from guarded_malloc: release frees them.
SpecialPatch* alloc_special_patch(InstrumentBanks& b, int slot);
// Loads the default instrument; 0, or -1 when the patch cannot be loaded.
int load_default_instrument(InstrumentBanks& b, const char* name);

// The instrument cache of patch-file instruments, keyed by file name and the
// six loading parameters.
Instrument* cache_find(const InstrumentBanks& b, const char* name, int pan, int amp, int note, int loop_handling,
                       int env_handling, int tail_handling);
void cache_add(InstrumentBanks& b, Instrument* ip, const char* name, int pan, int amp, int note, int loop_handling,
               int env_handling, int tail_handling);

// Builds the alternate-assignment list of a drum set from the words of an
// "altassign" line and returns the new list head.
AltGroup* parse_alt_groups(AltGroup* list, int word_count, const char* const* words);
AltGroup* find_alt_group(AltGroup* list, int note);
void free_alt_groups(AltGroup* list);

// Frees an instrument, its samples' owned data and its sample array.
void free_instrument(InstrumentBanks& b, Instrument* ip);
