// Tracker modules (4 to 32 channels, 31 samples): the score becomes ordinary
// events on one synthesis channel per module channel, each sample a special
// patch that the channel selects with ME_SET_PATCH. Pitch is a note plus a
// pitch-wheel offset under a 60-semitone bend range; volume is expression.
// thread: the song thread, inside read_song.
#pragma once

#include <cstdint>

struct InputFile;
struct SongRecord;

constexpr int kModuleTypeMod = 701;

// kModuleTypeMod when the name says module ("x.mod", "x.mod.gz", or an
// archive member / file called "mod.x" or "MOD.x"), else 0.
int get_module_type(const char* name);

// Reads a module of `type` from file (rewindable, at its start) into song's
// collector, which the caller has reset, and its current song info. 0
// success; 1 not such a module (the caller reads the stream as a MIDI file);
// 2 the song cannot be played.
int load_module(SongRecord& song, InputFile* file, int type);
int load_mod(SongRecord& song, InputFile* file);

// Note and rise in 1/256 semitone for an Amiga period; note -1 outside 56..1712.
struct NoteFromPeriod {
  int note;
  int fraction;
};
NoteFromPeriod period_to_note(int period);

