// What a song needs of the instrument banks. Compilation notes which slots
// the song sounds (and the module reader its own samples) in the song's
// record; nothing reaches the banks until the song is installed there for
// playing, so a song read into a record of its own leaves them as they are.
// The GS/XG instrument maps are applied while bank selects are read.
#pragma once

#include <cstdint>
#include <vector>

struct InstrumentBanks;  // instruments/instrum.h (not included: Qt code includes this through song_record.h)

// A bank counts as defined when the configuration created it.
bool tone_bank_defined(int bank);
bool drum_set_defined(int set);
// Applies map (-1 = none) to bank and program in place.
void map_marked_instrument(int map, int* bank, int* program);

// A slot the song sounds, with the index in the compiled list of the first
// note that sounds it, so that a player can load each instrument shortly
// before it is needed rather than all of them before the song.
struct MarkedUse {
  int32_t event;  // index into the compiled event list
  uint8_t is_drum;
  uint8_t bank;
  uint8_t number;
};

// One sample of a tracker module for its special-patch slot. Positions are
// 20.12 frames; pcm holds length >> 12 frames plus one zero guard frame.
struct ModuleSample {
  int slot;      // its special-patch slot, 1..255
  char* label;   // guarded_malloc'ed or null; owned
  int16_t* pcm;  // guarded_malloc'ed; owned
  int32_t length, loop_from, loop_to;
  uint8_t flags;  // 0x04 (looping) or 0
  int32_t rate;
  int32_t pitch_freq;  // milli-Hertz
};

// Kept in the song's record (SongRecord::instruments) from its reading to
// its installation.
// thread: the song thread.
struct SongInstruments {
  SongInstruments() = default;
  // It owns its module samples' data.
  SongInstruments(const SongInstruments&) = delete;
  SongInstruments& operator=(const SongInstruments&) = delete;
  // Every slot the song sounds, once, in the order the song first sounds them.
  std::vector<MarkedUse> uses;
  // Slots already in uses: [is_drum][bank], one bit per slot.
  static constexpr int kBanks = 128;
  uint64_t recorded[2][kBanks][2] = {};
  int32_t marking_event = 0;
  // A module's samples, until installation moves them into the banks.
  std::vector<ModuleSample> module_samples;
};

// A compilation starts: the slots recorded so far are forgotten (a module's
// samples stay: its reader ran first).
void begin_marked_uses(SongInstruments& needs);
// The marks that follow come from the note at this index of the output list.
void set_marking_event(SongInstruments& needs, int32_t index);
// The song sounds this slot; numbers out of range or undefined banks are
// ignored.
void mark_tone_slot(SongInstruments& needs, int bank, int program);
void mark_drum_slot(SongInstruments& needs, int set, int note);
// Takes over the sample (its label and pcm), replacing one in the same slot;
// a slot out of range frees it.
void add_module_sample(SongInstruments& needs, const ModuleSample& sample);
// Frees the module samples and forgets the slots: a new song, or the
// record's release.
void release_song_instruments(SongInstruments& needs);

// The song is about to play from the banks: every slot it sounds is marked
// for loading (and counts as used by the current song, for -U and -M), and
// its module samples move into the special-patch slots, replacing what those
// held. The slots stay in needs.uses for the loading step.
void install_song_instruments(SongInstruments& needs, InstrumentBanks& b);

// True when a slot the song sounds, or the bank-0 slot a failed one falls
// back to, holds or names something other than a SoundFont instrument: the
// song may sound GF1 patches.
bool song_may_sound_patches(const SongInstruments& needs, const InstrumentBanks& b);
// Loads the use's slot when it still holds the mark, exactly as
// load_marked_instruments does for it (its messages; a bank-n slot that
// finds no instrument marks bank 0's, which then loads here too). With
// progress, commands are polled first as there, and false is returned with a
// code that ends loading in *progress. *loaded tells whether anything loaded.
bool load_marked_use(InstrumentBanks& b, const MarkedUse& use, int* progress, bool* loaded);
