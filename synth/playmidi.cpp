#include "synth/playmidi.h"

#include "ctl/control_mode.h"
#include "core/play_state.h"

int play_events(MidiEventList*, int32_t) { return CMD_SONG_END; }

int poll_command() {
  if (from_stdin) return CMD_NONE;
  int32_t value = 0;
  int code = ctl->read_command ? ctl->read_command(&value) : CMD_NONE;
  return is_stop_code(code) ? code : CMD_NONE;
}

void trace_reset() {}
void reset_all_channels() {}
void clear_drum_note_params() {}
void create_resample_cache(int) {}
void pre_resample(MidiEventList*) {}
