/*
 * Connects the player to the window: song events become fields of panel_data, messages go to
 * console_sink, and commands come from the command queue. Some operations in the table at the end
 * write panel_data directly, while notes, controller changes and texts pass a due_ function and
 * its arguments to trace_add. Writers take panel_lock themselves, and as it is not recursive, no
 * function that takes it may be called with it held. gui_reset brings all 32 channels back in line
 * with the synthesizer.
 */
#include "gui/shell/gui_ctl.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/player_shell.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

PanelData panel_data;
std::mutex panel_lock;
std::function<void(const char*)> console_sink = [](const char* text) { std::fputs(text, stderr); };
std::function<const char*(int)> song_text_lookup;
int gui_progbase = 0;

namespace {

using Lock = std::lock_guard<std::mutex>;

int32_t to_centiseconds(int32_t samples) {
  // One centisecond is rate / 100 samples: at 44100 that is 441, so 88200 samples give 200. The
  // lower bound of 1 prevents a division by zero for rates under 100.
  return samples / std::max(1, output_format().rate / 100);
}

void update_voice_fields() {
  int in_use = 0;
  int scanned = synth_engine.highest_voice;
  for (int i = 0; i < scanned && i < kMaxVoices; i++)
    if (synth_engine.voice[i].state != V_IDLE) in_use++;
  // The count above runs without the lock, which is held just long enough to store the results.
  Lock g(panel_lock);
  panel_data.voices_in_use = in_use;
  panel_data.voice_limit = ::voices;
  panel_data.voices_scanned = scanned;
}

// Caller holds the lock.
void note_meter(int ch, int note, int velocity) {
  PanelChannel& c = panel_data.channel[ch];
  if (velocity != 0) {
    // Only a note louder than the one shown takes over the meter. The divisor is 127 * 127, so
    // velocity 100 with volume 127 and expression 127 gives 100, and with volume 64 gives 50.
    if (c.last_velocity < velocity) {
      c.last_velocity = (int16_t)velocity;
      c.last_note = (int16_t)note;
      c.meter = (int16_t)(velocity * c.volume * c.expression / 16129);
      c.note_state = 2;
    }
  } else {
    if (note == c.last_note) c.note_state = 1;
    // With the velocity back at 0, the next note takes the meter however soft it is.
    c.last_velocity = 0;
  }
}

// Recomputes the meter from the channel's last note and velocity after a
// volume or expression change (the velocity test must not block it).
void refresh_meter(int ch) {
  PanelChannel& c = panel_data.channel[ch];
  if (c.last_velocity > 0) c.meter = (int16_t)(c.last_velocity * c.volume * c.expression / 16129);
}

// The range test protects the 32-entry channel array from other channel numbers.
bool channel_event_shown(int ch) { return ch >= 0 && ch < 32 && gui_control_mode.trace_playing; }

void due_note(int packed) {
  // Undoes the packing of gui_note: state in the lowest byte, then channel, note and velocity. The
  // masks also remove the sign bits that a right shift of a negative number brings in.
  int state = packed & 0xff, ch = (packed >> 8) & 0xff, note = (packed >> 16) & 0xff,
      velocity = (packed >> 24) & 0xff;
  if (!channel_event_shown(ch)) return;
  // Notes of 128 and up share bit 127, which keeps the index inside the four words. Note 60 is bit
  // 28 of word 1.
  int index = note & 0x80 ? 127 : note;
  Lock g(panel_lock);
  uint32_t& word = panel_data.channel[ch].notes[index / 32];
  uint32_t bit = 1u << (index % 32);
  if (state == V_PLAYING)
    word |= bit;
  else if (state == V_IDLE || state == V_HELD || state == V_RELEASING || state == V_FADING)
    word &= ~bit;
  note_meter(ch, note, state == V_PLAYING ? velocity : 0);
}

void due_program(int ch, int value) {
  if (!channel_event_shown(ch)) return;
  // A nonzero special_patch is shown as it is, without gui_progbase. It is read when this function
  // runs, not when the event was recorded.
  int shown = synth_engine.channel[ch].special_patch ? synth_engine.channel[ch].special_patch : value + gui_progbase;
  Lock g(panel_lock);
  panel_data.channel[ch].program = (uint8_t)shown;
  panel_data.channel[ch].change_flags |= 2;
}

void due_volume(int ch, int value) {
  if (!channel_event_shown(ch)) return;
  Lock g(panel_lock);
  panel_data.channel[ch].volume = (uint8_t)value;
  refresh_meter(ch);
}

void due_expression(int ch, int value) {
  if (!channel_event_shown(ch)) return;
  Lock g(panel_lock);
  panel_data.channel[ch].expression = (uint8_t)value;
  refresh_meter(ch);
}

void due_panning(int ch, int value) {
  if (!channel_event_shown(ch)) return;
  Lock g(panel_lock);
  panel_data.channel[ch].panning = (uint8_t)value;
  panel_data.channel[ch].change_flags |= 4;
}

void due_sustain(int ch, int value) {
  if (!channel_event_shown(ch)) return;
  Lock g(panel_lock);
  panel_data.channel[ch].sustain = (uint8_t)value;
  panel_data.channel[ch].change_flags |= 8;
}

void due_pitch_bend(int, int) {}

void due_text(int index) {
  // No lookup, no text for the index or an empty text prints nothing. The test for an empty text
  // also keeps text + 1 within the string.
  if (!song_text_lookup) return;
  const char* text = song_text_lookup(index);
  if (text != nullptr && text[0] != '\0') cmsg(CMSG_TEXT, VERB_VERBOSE, "%s", text + 1);
}

TraceFunction as_trace(void (*f)(int)) { return reinterpret_cast<TraceFunction>(f); }
TraceFunction as_trace(void (*f)(int, int)) { return reinterpret_cast<TraceFunction>(f); }

int gui_open(ControlMode* self, int, int) {
  clear_commands();
  reset_panel_data(PanelReset::full);
  {
    // Until a song sets its own, the panel shows the volume the next song gets.
    Lock g(panel_lock);
    // This has to follow the full reset, which sets the volume to 0.
    panel_data.master_volume = amplification;
  }
  self->opened = 1;
  return 0;
}

void gui_close(ControlMode* self) {
  clear_commands();
  self->opened = 0;
}

int gui_read_command(ControlMode*, int32_t* value) {
  // While the shell is stopping, each read gives CMD_STOP, leaving the queue and *value untouched.
  if (shell_stopping.load()) return CMD_STOP;
  return pop_command(value);
}

int gui_message(ControlMode* self, int kind, int level, const char* format, ...) {
  if (!message_passes(self->verbosity, kind, level)) return 0;
  char text[10240];
  va_list ap;
  va_start(ap, format);
  // The limit is one byte short of the buffer, which leaves room for the newline added below.
  // Longer messages are cut at 10238 characters.
  std::vsnprintf(text, sizeof text - 1, format, ap);
  va_end(ap);
  std::strcat(text, "\n");
  if (console_sink) console_sink(text);
  return 0;
}

void gui_refresh(ControlMode*) {}

void gui_file_name(ControlMode*, const char* name) {
  Lock g(panel_lock);
  std::strncpy(panel_data.file_name, name, 260);
  panel_data.file_name[260] = '\0';
}

void gui_total_time(ControlMode*, int32_t samples) {
  {
    Lock g(panel_lock);
    panel_data.total_time = split_centiseconds(to_centiseconds(samples));
    panel_data.current_time = PanelTime{};
  }
  // Called after the block has released the lock, because update_voice_fields takes it again.
  update_voice_fields();
}

void gui_current_time(ControlMode*, int32_t samples) {
  // The clock shows what is heard: the device's position (from the last
  // jump on) when it knows it, not what has been rendered ahead of it.
  const int32_t heard = heard_position(synth_engine);
  // A negative position means unknown, and the rendered count is then shown. With 88200 samples
  // rendered and 44100 heard at a rate of 44100, the clock shows one second.
  if (heard >= 0 && heard < samples) samples = heard;
  {
    Lock g(panel_lock);
    panel_data.current_time = split_centiseconds(to_centiseconds(samples));
  }
  update_voice_fields();
}

void gui_note(ControlMode*, int v) {
  const Voice& vo = synth_engine.voice[v];
  int packed = vo.state | vo.channel << 8 | vo.note << 16 | vo.velocity << 24;
  trace_add(synth_engine, 2, as_trace(due_note), packed, 0, 0);
}

void gui_master_volume(ControlMode*, int percent) {
  Lock g(panel_lock);
  panel_data.master_volume = percent;
}

void gui_program(ControlMode*, int ch, int value) { trace_add(synth_engine, 1, as_trace(due_program), ch, value, 0); }
void gui_volume(ControlMode*, int ch, int value) { trace_add(synth_engine, 1, as_trace(due_volume), ch, value, 0); }
void gui_expression(ControlMode*, int ch, int value) {
  trace_add(synth_engine, 1, as_trace(due_expression), ch, value, 0);
}
void gui_panning(ControlMode*, int ch, int value) { trace_add(synth_engine, 1, as_trace(due_panning), ch, value, 0); }
void gui_sustain(ControlMode*, int ch, int value) { trace_add(synth_engine, 1, as_trace(due_sustain), ch, value, 0); }
void gui_pitch_bend(ControlMode*, int ch, int value) {
  trace_add(synth_engine, 1, as_trace(due_pitch_bend), ch, value, 0);
}
void gui_text_event(ControlMode*, int index) { trace_add(synth_engine, 5, as_trace(due_text), index, 0, 0); }

void gui_reset(ControlMode* self) {
  clear_commands();
  if (!self->trace_playing) return;
  if (play_mode != nullptr && play_mode->purge) play_mode->purge(play_mode);
  trace_flush(synth_engine);
  // Claims the busy mark, giving the lock up between tries so that its holder can clear it. The
  // mark spans the whole rewrite below, which cannot run under one lock because the due_ functions
  // lock for themselves.
  for (;;) {
    {
      Lock g(panel_lock);
      if (!panel_data.busy) {
        panel_data.busy = 1;
        break;
      }
    }
    std::this_thread::yield();
  }
  for (int ch = 0; ch < 32; ch++) {
    const Channel& c = synth_engine.channel[ch];
    // Drum channels show their bank in place of a program number.
    due_program(ch, channel_in_set(drumchannels, ch) ? c.bank : c.program_number);
    due_volume(ch, c.main_volume);
    due_expression(ch, c.expression_level);
    due_panning(ch, c.pan_position);
    due_sustain(ch, c.sustain_value);
    due_pitch_bend(ch, c.bend == 8192 && c.modulation_depth > 0 ? -1 : c.bend);
    // Taken after the due_ calls and released at the end of each pass, so the next pass can lock
    // again.
    Lock g(panel_lock);
    note_meter(ch, panel_data.channel[ch].last_note, 0);
  }
  Lock g(panel_lock);
  panel_data.busy = 0;
}

}  // namespace

PanelTime split_centiseconds(int32_t t) {
  // 372345 centiseconds split into 1 hour, 2 minutes, 3 seconds and 45 centiseconds.
  return PanelTime{t, t / 360000, (t % 360000) / 6000, (t % 6000) / 100, t % 100};
}

// Each strength clears the notes, meters, current time and voice counts. idle keeps the file name,
// song_start clears it, and full also zeroes the voice limit and master volume. The channels'
// program, volume, expression, panning and sustain stay, as does the total time.
void reset_panel_data(PanelReset strength) {
  Lock g(panel_lock);
  for (PanelChannel& c : panel_data.channel) {
    c.note_state = 0;
    c.last_note = 0;
    c.last_velocity = 0;
    c.meter = 0;
    c.change_flags = 0;
    std::memset(c.notes, 0, sizeof c.notes);
  }
  panel_data.current_time = PanelTime{};
  panel_data.voices_in_use = 0;
  panel_data.voices_scanned = 0;
  if (strength == PanelReset::full) {
    panel_data.voice_limit = 0;
    panel_data.master_volume = 0;
  }
  if (strength != PanelReset::idle) panel_data.file_name[0] = '\0';
}

// The values are matched to the fields by position, so their order must follow the declaration of
// ControlMode.
ControlMode gui_control_mode = {
    "Zanthorp GUI interface", 'w', 1, 1, 0,
    gui_open, nullptr, gui_close, gui_read_command, gui_message,
    gui_refresh, gui_reset, gui_file_name, gui_total_time, gui_current_time, gui_note, gui_master_volume,
    gui_program, gui_volume, gui_expression, gui_panning, gui_sustain, gui_pitch_bend, gui_text_event,
};
