// One timed event and the compiled event list of a song.
#pragma once

#include <cstdint>

// time: ticks while a song is collected, output samples once compiled.
struct MidiEvent {
  int32_t time;
  uint8_t type;
  uint8_t channel;
  uint8_t a;
  uint8_t b;
};
static_assert(sizeof(MidiEvent) == 8, "events are packed in arrays of many thousands");

enum : uint8_t {
  ME_NONE = 0,
  ME_NOTEOFF = 1,
  ME_NOTEON = 2,
  ME_KEYPRESSURE = 3,
  ME_PROGRAM = 4,
  ME_CHANNEL_PRESSURE = 5,
  ME_PITCHWHEEL = 6,
  ME_TONE_BANK_MSB = 7,
  ME_TONE_BANK_LSB = 8,
  ME_MODULATION_WHEEL = 9,
  ME_MAINVOLUME = 10,
  ME_PAN = 11,
  ME_EXPRESSION = 12,
  ME_SUSTAIN = 13,
  ME_PORTAMENTO_TIME = 14,
  ME_PORTAMENTO = 15,
  ME_DATA_ENTRY_MSB = 16,
  ME_REVERB_EFFECT = 17,
  ME_CHORUS_EFFECT = 18,
  ME_RPN_INC = 19,
  ME_RPN_DEC = 20,
  ME_NRPN_LSB = 21,
  ME_NRPN_MSB = 22,
  ME_RPN_LSB = 23,
  ME_RPN_MSB = 24,
  ME_ALL_SOUNDS_OFF = 25,
  ME_RESET_CONTROLLERS = 26,
  ME_ALL_NOTES_OFF = 27,
  ME_MONO = 28,
  ME_POLY = 29,
  ME_RANDOM_PAN = 30,
  ME_SET_PATCH = 31,
  ME_DRUMPART = 32,
  ME_KEYSHIFT = 33,
  ME_TEMPO = 34,
  ME_CHORUS_TEXT = 35,
  ME_LYRIC = 36,
  ME_MARKER = 37,
  ME_INSERT_TEXT = 38,
  ME_TEXT = 39,
  ME_KARAOKE_LYRIC = 40,
  ME_MASTER_VOLUME = 41,
  ME_RESET = 42,
  ME_NOTE_STEP = 43,
  ME_PATCH_OFFS = 44,
  ME_WRD = 45,
  // Any other controller: a = value, b = controller number (SoundFont
  // modulators read them; nothing else does).
  ME_CONTROL_CHANGE = 46,
  ME_LAST = 254,
  ME_EOT = 255,
};

// Only channel events are muted and folded onto the 32 synthesis channels.
constexpr bool is_channel_event(int type) {
  return (type >= ME_NOTEOFF && type <= ME_KEYSHIFT) || type == ME_CONTROL_CHANGE;
}
constexpr bool is_text_event(int type) { return type >= ME_CHORUS_TEXT && type <= ME_KARAOKE_LYRIC; }

// The printed name of an event type ("ME_NOTEON"), null for values without one.
const char* event_type_name(int type);

// A compiled song: events[0] is ME_NONE at 0, events[count - 1] is ME_EOT at
// samples. Owned by the caller of read_song.
struct MidiEventList {
  MidiEvent* events;
  int32_t count;
  int32_t samples;
};

void free_event_list(MidiEventList* list);
