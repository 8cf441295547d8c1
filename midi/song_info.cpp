/*
 * Keeps one record per file name in a song's linked list: a lookup compares names in turn and,
 * when asked to create, puts a new record at the head. Both functions hold the recursive mutex
 * while they touch the list, so a thread that already has it may call them.
 */
#include "midi/song_info.h"
#include "midi/song_record.h"

#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/settings.h"

std::recursive_mutex song_info_mutex;

SongInfo* find_song_info(SongRecord& song, const char* name, bool create) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
  for (SongInfo* p = song.song_infos; p != nullptr; p = p->next)
    if (std::strcmp(p->file_name, name) == 0) return p;
  if (!create) return nullptr;
  auto* info = static_cast<SongInfo*>(guarded_malloc(sizeof(SongInfo)));
  // Zeroed text pointers can go to free later even when no text was ever stored.
  std::memset(info, 0, sizeof *info);
  info->file_name = guarded_strdup(name);
  info->header_size = -1;
  info->format = -1;
  info->track_count = -1;
  info->divisions = -1;
  info->drum_channels = default_drumchannels;
  info->fixed_drum_mask = default_drumchannel_mask;
  info->total_samples = -1;
  info->highest_channel = -1;
  info->next = song.song_infos;
  song.song_infos = info;
  return info;
}

void release_song_infos(SongRecord& song) {
  std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
  while (song.song_infos != nullptr) {
    // The link must be read before its node is freed.
    SongInfo* next = song.song_infos->next;
    std::free(song.song_infos->file_name);
    std::free(song.song_infos->sequence_name);
    std::free(song.song_infos->karaoke_name);
    std::free(song.song_infos->first_text_line);
    std::free(song.song_infos);
    song.song_infos = next;
  }
  // It may point into the list just freed.
  song.current_song_info = nullptr;
}
