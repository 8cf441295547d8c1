/*
 * Empties a song record part by part; release_song_infos also clears the current-record pointer,
 * leaving none dangling.
 */
#include "midi/song_record.h"

ZT_PER_ENGINE SongRecord engine_song;

void release_song_record(SongRecord& song) {
  collector_release(song.collector);
  free_song_texts(song.collector);
  release_song_infos(song);
  release_song_instruments(song.instruments);
  song.midi_system_mode = SYSTEM_MODE_NONE;
  song.drum_channels = song.drum_channel_mask = 0;
}
