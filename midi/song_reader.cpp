#include "midi/song_reader.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "midi/event_collector.h"
#include "midi/mod_reader.h"
#include "midi/rcp_reader.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "streams/archive_list.h"
#include "streams/input_file.h"
#include "streams/mail_sniff.h"

ZT_PER_ENGINE WrdScriptReader wrd_script_reader = nullptr;
ZT_PER_ENGINE RecomposerConverter recomposer_converter = nullptr;

InputFile* open_song_file(SongRecord& song, const char* name, int decompress, int noise) {
  InputFile* file = open_input_file(name, decompress, noise);
  // The readers rewind (a module that turns out to be wrapped, a song kind
  // tried after another): a decompressed or archived song is read through a
  // cache that can go back.
  if (file != nullptr && file->url->seek == nullptr && file->url->kind != URL_CACHE)
    file->url = url_cache_open(file->url, 1);
  if (file != nullptr && opt_rcpcv_dll && recomposer_converter != nullptr &&
      recomposer_converter(song, file, name) < 0) {
    close_input_file(file);
    return nullptr;
  }
  return file;
}

int current_song_kind(const SongRecord& song) {
  return song.current_song_info != nullptr ? song.current_song_info->song_kind : 0;
}

namespace {

constexpr long kMacBinaryHeaderSize = 128;
constexpr size_t kMailSniffBytes = 4096;
ZT_PER_ENGINE int depth = 0;  // a song read from inside a mail file

int read_song_from_mail(SongRecord& song, InputFile* file, const char* name, SongInfo* info,
                        const uint8_t magic[4]);

// Recognises the file kind and runs its reader; 0 on success.
int read_song_data(SongRecord& song, InputFile* file, const char* name, SongInfo* info) {
  if (const int type = get_module_type(name); type != 0) {
    collector_reset(song.collector);
    const int r = load_module(song, file, type);
    if (r == 0) {
      // Every module channel plays its own samples, none is a drum part.
      info->format = 0;
      info->drum_channels = song.drum_channels = 0;
      return 0;
    }
    if (r != 1) return 1;
    url_rewind(file->url);
  }
  for (int attempt = 0;; attempt++) {
    uint8_t magic[4];
    errno = 0;
    if (input_read(magic, 1, 4, file) != 4) {
      if (errno != 0)
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", reader_file_name(), std::strerror(errno));
      else
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Not a MIDI file!", reader_file_name());
      return 1;
    }
    if (std::memcmp(magic, "MThd", 4) == 0) {
      collector_reset(song.collector);
      return read_smf(song, file);
    }
    if (std::memcmp(magic, "RCM-", 4) == 0 || std::memcmp(magic, "COME", 4) == 0) {
      collector_reset(song.collector);
      return read_recomposer(song, file, magic, name);
    }
    // Windows' RIFF MIDI files wrap a Standard MIDI file in a "data" chunk.
    if (attempt == 0 && std::memcmp(magic, "RIFF", 4) == 0) {
      if (skip_to_rmid_data(file)) continue;
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Not a MIDI file!", reader_file_name());
      return 1;
    }
    // A Macintosh file keeps its 128-byte MacBinary header in front.
    if (attempt == 0 && magic[0] == 0) {
      input_skip(file, kMacBinaryHeaderSize - 4);
      continue;
    }
    if (attempt == 0 && depth == 0) {
      const int r = read_song_from_mail(song, file, name, info, magic);
      if (r >= 0) return r;
    }
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Not a MIDI file!", reader_file_name());
    return 1;
  }
}

// Whether a member's first bytes start a song this reader knows.
bool member_is_song(const char* member) {
  if (get_module_type(member) != 0) return true;
  InputFile* f = open_input_file(member, 1, 0);
  if (f == nullptr) return false;
  uint8_t m[4] = {};
  const bool got = input_read(m, 1, 4, f) == 4;
  close_input_file(f);
  return got && (std::memcmp(m, "MThd", 4) == 0 || std::memcmp(m, "RIFF", 4) == 0 || m[0] == 0);
}

// A mail, uuencoded or BinHex file given by its plain name plays its first
// song member, as the "mail:" name of it would; -1 when the file is none.
int read_song_from_mail(SongRecord& song, InputFile* file, const char* name, SongInfo* info,
                        const uint8_t magic[4]) {
  if (name == nullptr || std::strcmp(name, "-") == 0 || std::strncmp(name, "mail:", 5) == 0 ||
      std::strncmp(name, "mime:", 5) == 0 || std::strchr(name, '#') != nullptr)
    return -1;
  std::vector<unsigned char> head(magic, magic + 4);
  head.resize(kMailSniffBytes);
  const long got = input_read(head.data() + 4, 1, static_cast<long>(head.size() - 4), file);
  head.resize(4 + static_cast<size_t>(got > 0 ? got : 0));
  if (!looks_like_mail_text(head.data(), head.size())) return -1;
  const std::string mail = std::string("mail:") + name;
  for (const std::string& member : archive_expand_name(mail.c_str())) {
    if (!member_is_song(member.c_str())) continue;
    InputFile* m = open_input_file(member.c_str(), 1, 0);
    if (m == nullptr) continue;
    cmsg(CMSG_INFO, VERB_VERBOSE, "%s: mail file; playing %s", reader_file_name(), member.c_str());
    depth++;
    const int r = read_song_data(song, m, member.c_str(), info);
    depth--;
    close_input_file(m);
    return r;
  }
  cmsg(CMSG_ERROR, VERB_NORMAL, "%s: No song in this mail file", reader_file_name());
  return 1;
}

}  // namespace

MidiEventList* read_song(SongRecord& song, InputFile* file, const char* name) {
  const char* file_name = last_opened_name[0] != '\0' ? last_opened_name : name;
  set_reader_file_name(file_name);
  SongInfo* info = find_song_info(song, file_name, true);
  song.current_song_info = info;
  // What an earlier song left uninstalled in the record goes.
  release_song_instruments(song.instruments);
  EventCollector& collector = song.collector;
  song.drum_channels = info->drum_channels;
  song.drum_channel_mask = info->fixed_drum_mask;

  for (int c = 16; c < 32; c++) {
    if (channel_in_set(song.drum_channel_mask, c)) continue;
    if (channel_in_set(song.drum_channels, c - 16))
      add_channel(song.drum_channels, c);
    else
      remove_channel(song.drum_channels, c);
  }
  info->drum_channels = song.drum_channels;

  if (opt_default_mid > 0 && manufacturer_id_unset(info->manufacturer_id))
    info->manufacturer_id = static_cast<uint8_t>(opt_default_mid);

  if (read_song_data(song, file, file_name, info) != 0) {
    collector_release(collector);
    free_song_texts(collector);
    return nullptr;
  }

  if (wrdt != nullptr && wrdt->id_character != '-' && wrd_script_reader != nullptr)
    collector.wrd_active = wrd_script_reader(song, name) == 0;

  if (song_text_count(collector) > 0 && !freeze_song_texts(collector)) free_song_texts(collector);

  insert_beat_steps(song);
  MidiEventList* list = compile_events(song, info->divisions);
  if (list == nullptr) {
    collector_release(collector);
    free_song_texts(collector);
    return nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
    info->total_samples = list->samples;
    if (info->first_text_line == nullptr) info->first_text_line = guarded_strdup("");
    info->read_done = 1;
  }
  return list;
}
