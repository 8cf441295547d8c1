// The song being read and played: what the readers collect, the records of
// the song files, the sound-module mode and drum channels the song sets, and
// what it needs of the instrument banks (the slots it sounds, a module's
// samples) until it is installed there for playing.
// The readers and compilation take it by reference, so a song can be read
// into a record of its own without disturbing the one the engine plays from.
// thread: the song thread; the record list is guarded by song_info_mutex.
#pragma once

#include "core/settings.h"
#include "midi/event_collector.h"
#include "midi/instrument_marks.h"
#include "midi/song_info.h"

struct SongRecord {
  EventCollector collector;
  // Every song file learnt about, newest first, kept for the record's life.
  SongInfo* song_infos = nullptr;
  // The record of the song being read or played; null before the first song.
  SongInfo* current_song_info = nullptr;
  int midi_system_mode = SYSTEM_MODE_NONE;
  // The drum channels while the song is read and compiled: from its song
  // info, then changed by its drum-part messages and bank selects, so that
  // the right drum sets are marked. Playing starts again from the song info.
  ChannelSet drum_channels = 0;
  ChannelSet drum_channel_mask = 0;  // channels whose drum status is fixed
  // The slots the song sounds and a module's samples, from its reading until
  // install_song_instruments hands them to the banks.
  SongInstruments instruments;
};

// The song the engine reads and plays.
ZT_PER_ENGINE extern SongRecord engine_song;

// Gives back everything the record holds (collected events, texts, song
// file records, the slots and module samples not yet installed) and leaves it as new (mode and drum channels cleared): the engine's teardown and a test's
// fresh start.
void release_song_record(SongRecord& song);
