#include "midi/sysex.h"

#include "core/settings.h"
#include "midi/song_info.h"

// Only the manufacturer is noted so far; the messages themselves make no events yet.
int interpret_sysex(const uint8_t* data, int32_t length, MidiEvent* event) {
  (void)event;
  if (length > 0 && current_song_info != nullptr && manufacturer_id_unset(current_song_info->manufacturer_id))
    current_song_info->manufacturer_id = data[0];
  return 0;
}

void set_system_mode(int mode) {
  if (mode >= SYSTEM_MODE_GM && mode <= SYSTEM_MODE_XG) {
    midi_system_mode = mode;
    return;
  }
  const int id = current_song_info != nullptr ? current_song_info->manufacturer_id : 0;
  midi_system_mode = id == 0x41 ? SYSTEM_MODE_GS : id == 0x43 ? SYSTEM_MODE_XG : id == 0x7E ? SYSTEM_MODE_GM
                                                                                         : SYSTEM_MODE_NONE;
}

int set_drum_channel(int channel, bool on) {
  if (channel < 0 || channel >= kMaxChannels || channel_in_set(drumchannel_mask, channel)) return 0;
  if (on)
    add_channel(drumchannels, channel);
  else
    remove_channel(drumchannels, channel);
  return 1;
}
