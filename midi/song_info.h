// What the program has learnt about each song file, kept in the song record
// for its whole life, and the sound-module conventions a song may set.
#pragma once

#include <cstdint>
#include <mutex>

enum : int {
  SONG_KIND_SMF = 101,
  SONG_KIND_MCP = 201,
  SONG_KIND_RCP = 202,
  SONG_KIND_R36 = 203,
  SONG_KIND_G18 = 204,
  SONG_KIND_G36 = 205,
  SONG_KIND_MOD = 701,
};
constexpr bool is_module_kind(int kind) { return kind >= 700 && kind <= 799; }

struct SongInfo {
  int read_done;
  char* file_name;
  char* sequence_name;    // may be null
  char* karaoke_name;     // may be null
  char* first_text_line;  // may be null; the empty text after reading
  uint8_t manufacturer_id;  // 0 or above 0x7D: unset
  int32_t header_size;      // -1 when unset (wider than 16 bits: headers may be long)
  int16_t format;           // -1 before the file is examined
  int16_t track_count;      // -1 before
  int32_t divisions;        // -1 before
  uint32_t drum_channels;
  uint32_t fixed_drum_mask;
  int32_t total_samples;    // -1 before
  int highest_channel;      // -1 before
  SongInfo* next;
  int song_kind;            // 0 until known
};

constexpr bool manufacturer_id_unset(uint8_t id) { return id == 0 || id > 0x7D; }

// Serialises the record list between the song thread and the playlist's title
// lookup; find_song_info takes it itself.
extern std::recursive_mutex song_info_mutex;

struct SongRecord;

// The record of file name in song's list, made when create is set.
// thread: any; the list is guarded by song_info_mutex.
SongInfo* find_song_info(SongRecord& song, const char* name, bool create);
// Frees every record of song's list; its current record goes too.
void release_song_infos(SongRecord& song);

// MidiSystemMode: how bank selects and resets are understood (a song
// record's midi_system_mode).
enum MidiSystemMode : int {
  SYSTEM_MODE_NONE = 0,
  SYSTEM_MODE_GM = 1,
  SYSTEM_MODE_GS = 2,
  SYSTEM_MODE_XG = 3,
};
