// System Exclusive messages handed over by the song readers, and the
// sound-module mode, instrument maps and drum-channel switches they control.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "midi/midi_event.h"

struct SongRecord;

// data: the message without its leading 0xF0 (usually ending with 0xF7),
// length its byte count. 1 when it became *event (time 0, tick still to be
// set by the caller), else 0. Uses song's collector (its current port,
// chorus-text state and texts) and notes the manufacturer in its song info.
int interpret_sysex(SongRecord& song, const uint8_t* data, int32_t length, MidiEvent* event);
// mode 1..3 sets song's system mode; anything else derives it from its
// current song info's manufacturer ID.
void set_system_mode(SongRecord& song, int mode);
// The channel's instrument map when no bank select chose one: the XG drum or
// normal map in song's XG mode, -1 otherwise.
int default_map(const SongRecord& song, int channel);
// Sets the channel's drum status in song's drum channels: 1 when changed, 0
// when the channel's drum status is fixed.
int set_drum_channel(SongRecord& song, int channel, bool on);
