// System Exclusive messages handed over by the song readers, and the
// sound-module mode and drum-channel switches they control.
#pragma once

#include <cstdint>

#include "midi/midi_event.h"

// data: the message without its leading 0xF0. 1 when it became *event (tick
// still to be set by the caller), else 0.
int interpret_sysex(const uint8_t* data, int32_t length, MidiEvent* event);
// mode 1..3 sets the system mode; anything else derives it from the current
// song's manufacturer ID.
void set_system_mode(int mode);
// 1 when changed, 0 when the channel's drum status is fixed.
int set_drum_channel(int channel, bool on);
