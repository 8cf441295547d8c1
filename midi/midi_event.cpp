/*
 * Turns event type values into printable names and frees compiled event lists.
 */
#include "midi/midi_event.h"

#include <cstdlib>

namespace {

// The type value is the index, so entries must follow the enum's order: type 2 reads the third
// entry, ME_NOTEON. A type inserted in the enum needs its name at the same position here.
constexpr const char* kNames[ME_CONTROL_CHANGE + 1] = {
    "ME_NONE",           "ME_NOTEOFF",         "ME_NOTEON",           "ME_KEYPRESSURE",
    "ME_PROGRAM",        "ME_CHANNEL_PRESSURE", "ME_PITCHWHEEL",      "ME_TONE_BANK_MSB",
    "ME_TONE_BANK_LSB",  "ME_MODULATION_WHEEL", "ME_MAINVOLUME",      "ME_PAN",
    "ME_EXPRESSION",     "ME_SUSTAIN",         "ME_PORTAMENTO_TIME",  "ME_PORTAMENTO",
    "ME_DATA_ENTRY_MSB", "ME_REVERB_EFFECT",   "ME_CHORUS_EFFECT",    "ME_RPN_INC",
    "ME_RPN_DEC",        "ME_NRPN_LSB",        "ME_NRPN_MSB",         "ME_RPN_LSB",
    "ME_RPN_MSB",        "ME_ALL_SOUNDS_OFF",  "ME_RESET_CONTROLLERS", "ME_ALL_NOTES_OFF",
    "ME_MONO",           "ME_POLY",            "ME_RANDOM_PAN",       "ME_SET_PATCH",
    "ME_DRUMPART",       "ME_KEYSHIFT",        "ME_TEMPO",            "ME_CHORUS_TEXT",
    "ME_LYRIC",          "ME_MARKER",          "ME_INSERT_TEXT",      "ME_TEXT",
    "ME_KARAOKE_LYRIC",  "ME_MASTER_VOLUME",   "ME_RESET",            "ME_NOTE_STEP",
    "ME_PATCH_OFFS",     "ME_WRD",             "ME_CONTROL_CHANGE",
};

}  // namespace

const char* event_type_name(int type) {
  if (type >= 0 && type <= ME_CONTROL_CHANGE) return kNames[type];
  // The last two types, 254 and 255, lie outside the table and are matched by value; 47 to 253
  // give null.
  if (type == ME_LAST) return "ME_LAST";
  if (type == ME_EOT) return "ME_EOT";
  return nullptr;
}

void free_event_list(MidiEventList* list) {
  if (list == nullptr) return;
  // The event array is a separate block reached through list, so it is freed first.
  std::free(list->events);
  std::free(list);
}
