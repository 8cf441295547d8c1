// Placeholder of the play loop: the engine issue replaces it.
#pragma once

#include <cstdint>

struct MidiEventList;

int play_events(MidiEventList* list, int32_t samples);
int poll_command();
void trace_reset();
void reset_all_channels();
void clear_drum_note_params();
void create_resample_cache(int bytes);
void pre_resample(MidiEventList* list);
