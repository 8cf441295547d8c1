// System Exclusive messages handed over by the song readers, and the
// sound-module mode, instrument maps and drum-channel switches they control.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "midi/midi_event.h"

// data: the message without its leading 0xF0 (usually ending with 0xF7),
// length its byte count. 1 when it became *event (time 0, tick still to be
// set by the caller), else 0. Uses the collector's current port and
// chorus-text state.
int interpret_sysex(const uint8_t* data, int32_t length, MidiEvent* event);
// mode 1..3 sets the system mode; anything else derives it from the current
// song's manufacturer ID.
void set_system_mode(int mode);
// The channel's instrument map when no bank select chose one: the XG drum or
// normal map in XG mode, -1 otherwise.
int default_map(int channel);
// 1 when changed, 0 when the channel's drum status is fixed.
int set_drum_channel(int channel, bool on);
