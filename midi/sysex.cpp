#include "midi/sysex.h"

#include <cstring>
#include <initializer_list>
#include <string>

#include "core/settings.h"
#include "ctl/control_mode.h"
#include "midi/event_collector.h"
#include "midi/song_info.h"
#include "midi/song_record.h"

namespace {

constexpr uint8_t kRoland = 0x41;
constexpr uint8_t kYamaha = 0x43;
constexpr uint8_t kUniversalNonRealTime = 0x7E;
constexpr uint8_t kUniversalRealTime = 0x7F;

constexpr int kVoiceReserveBytes = 18;
constexpr int kChorusSlots = 8;

uint8_t channel_byte(int channel) { return static_cast<uint8_t>(channel & 0xFF); }

// The GS part number in the middle address byte: part 0 is the rhythm part
// on MIDI channel 10, parts 1..9 channels 1..9, parts 10..15 channels 11..16.
int gs_part_channel(const EventCollector& collector, int part) {
  const int ch = part == 0 ? 9 : (part <= 9 ? part - 1 : part);
  return ch + 16 * collector.port;
}

// Songs that set a voice reserve and all eight chorus parameters this way
// carry their lyrics as plain text events.
void chorus_text_check(EventCollector& collector) {
  if (collector.chorus_text) return;
  if (collector.voice_reserve[17] == 0) return;
  for (int i = 0; i < kChorusSlots; i++)
    if (collector.chorus_params[i][2] == 0) return;
  cmsg(CMSG_INFO, VERB_DEBUG, "Chorus text start");
  collector.chorus_text = true;
}

void master_volume_event(MidiEvent* event, uint32_t v) {
  event->type = ME_MASTER_VOLUME;
  event->a = static_cast<uint8_t>(v & 0xFF);
  event->b = static_cast<uint8_t>((v >> 8) & 0xFF);
}

int gs_data_set(EventCollector& collector, const uint8_t* d, int32_t length, MidiEvent* event) {
  const int hi = d[4], mid = d[5], lo = d[6];
  const uint8_t first = d[7];
  const int part = mid & 0x0F;
  const bool part_block = hi == 0x40 && (mid & 0xF0) == 0x10;
  const int32_t address = hi << 16 | mid << 8 | lo;

  if (part_block && lo == 0x15) {
    event->type = ME_DRUMPART;
    event->channel = channel_byte(gs_part_channel(collector, part));
    event->a = first;
    return 1;
  }
  if (part_block && lo == 0x16) {
    event->type = ME_KEYSHIFT;
    event->channel = channel_byte(gs_part_channel(collector, part));
    event->a = first;
    return 1;
  }
  if (address == 0x400004) {
    const uint32_t v = first >= 127 ? 65535u : static_cast<uint32_t>(first * 65535 / 127);
    master_volume_event(event, v > 65535u ? 65535u : v);
    return 1;
  }
  if (part_block && lo == 0x1C) {
    event->type = ME_RANDOM_PAN;
    event->channel = channel_byte(gs_part_channel(collector, part));
    return 1;
  }
  if (hi == 0x40 && mid == 0x01 && lo >= 0x30 && lo <= 0x3F) {
    if (lo >= 0x38) std::memcpy(collector.chorus_params[lo - 0x38], d + 7, 3);
    chorus_text_check(collector);
    return 0;
  }
  if (address == 0x400110) {
    if (length >= 7 + kVoiceReserveBytes) std::memcpy(collector.voice_reserve, d + 7, kVoiceReserveBytes);
    chorus_text_check(collector);
    return 0;
  }
  if (address == 0x40007F || address == 0x00007F) {
    event->type = ME_RESET;
    event->a = SYSTEM_MODE_GS;
    return 1;
  }
  // Parameters without an effect here: the part's receive channel and
  // scale tuning, the effect blocks 40 20 00..40 2F 5A, and the rest.
  return 0;
}

int gs_display_text(EventCollector& collector, const uint8_t* d, int32_t length, MidiEvent* event) {
  // From byte 7 up to the checksum, the second-to-last byte.
  std::string text(reinterpret_cast<const char*>(d + 7), static_cast<size_t>(length - 2 - 7));
  // make_text_event reads up to a NUL, like any text.
  return make_text_event(collector, event, ME_INSERT_TEXT, text.c_str(), true) != nullptr ? 1 : 0;
}

int universal(const EventCollector& collector, const uint8_t* d, int32_t length, MidiEvent* event) {
  const int device = d[1], sub_id = d[2];
  if (sub_id == 4 && d[3] == 1) {
    // Both data bytes are needed; a message cut short after the LSB says nothing.
    if (length < 6) return 0;
    const uint32_t v = (((d[5] & 0x7Fu) * 128 + (d[4] & 0x7Fu)) * 4 + 3) & 0xFFFFu;
    if (device == 0x7F) {
      master_volume_event(event, v);
    } else {
      event->type = ME_MAINVOLUME;
      event->channel = channel_byte(device + 16 * collector.port);
      event->a = static_cast<uint8_t>(v >> 8);
    }
    return 1;
  }
  if (sub_id == 9) {
    const bool enable = d[3] != 0;
    if (enable)
      cmsg(CMSG_INFO, VERB_DEBUG, "SysEx: GM System Enable");
    else
      cmsg(CMSG_INFO, VERB_DEBUG, "SysEx: GM System Disable");
    event->type = ME_RESET;
    event->a = enable ? SYSTEM_MODE_GM : SYSTEM_MODE_NONE;
    return 1;
  }
  return 0;
}

bool starts_with(const uint8_t* d, int32_t length, std::initializer_list<uint8_t> head) {
  if (length < static_cast<int32_t>(head.size())) return false;
  int i = 0;
  for (uint8_t b : head)
    if (d[i++] != b) return false;
  return true;
}

}  // namespace

int interpret_sysex(SongRecord& song, const uint8_t* data, int32_t length, MidiEvent* event) {
  if (data == nullptr || length <= 0 || event == nullptr) return 0;
  *event = MidiEvent{0, ME_NONE, 0, 0, 0};
  SongInfo* info = song.current_song_info;
  if (info != nullptr && manufacturer_id_unset(info->manufacturer_id)) info->manufacturer_id = data[0];
  EventCollector& collector = song.collector;

  // GS messages for device 0x10, and for every device (0x7F): GS reset and
  // part settings of songs written for any GS module use the broadcast ID.
  const bool gs_device = length >= 2 && (data[1] == 0x10 || data[1] == 0x7F);
  if (length >= 10 && gs_device && starts_with(data + 2, length - 2, {0x42, 0x12}) && data[0] == kRoland)
    return gs_data_set(collector, data, length, event);
  if (length >= 10 && gs_device && starts_with(data + 2, length - 2, {0x45, 0x12, 0x10, 0x00, 0x00}) &&
      data[0] == kRoland)
    return gs_display_text(collector, data, length, event);
  if (length >= 8 && starts_with(data, length, {kYamaha, 0x10, 0x4C, 0x00, 0x00, 0x7E})) {
    event->type = ME_RESET;
    event->a = SYSTEM_MODE_XG;
    return 1;
  }
  if (length >= 5 && (data[0] == kUniversalNonRealTime || data[0] == kUniversalRealTime))
    return universal(collector, data, length, event);
  return 0;
}

void set_system_mode(SongRecord& song, int mode) {
  if (mode >= SYSTEM_MODE_GM && mode <= SYSTEM_MODE_XG) {
    song.midi_system_mode = mode;
    return;
  }
  const int id = song.current_song_info != nullptr ? song.current_song_info->manufacturer_id : 0;
  song.midi_system_mode = id == kRoland ? SYSTEM_MODE_GS : id == kYamaha ? SYSTEM_MODE_XG
                          : id == kUniversalNonRealTime ? SYSTEM_MODE_GM : SYSTEM_MODE_NONE;
}

int default_map(const SongRecord& song, int channel) {
  if (song.midi_system_mode != SYSTEM_MODE_XG) return -1;
  // Map numbers as the configuration names them: 9 "xgdrum", 6 "xg".
  return channel >= 0 && channel < kMaxChannels && channel_in_set(song.drum_channels, channel) ? 9 : 6;
}

int set_drum_channel(SongRecord& song, int channel, bool on) {
  if (channel < 0 || channel >= kMaxChannels || channel_in_set(song.drum_channel_mask, channel)) return 0;
  if (on)
    add_channel(song.drum_channels, channel);
  else
    remove_channel(song.drum_channels, channel);
  return 1;
}
