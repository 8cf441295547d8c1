// The windowed player's control interface (letter w): messages to the console
// window, commands from the command queue, and every display event recorded
// in PanelData, from which the panel, canvas and scroll bars draw.
// thread: the interface's operations run on the song thread; readers of
// PanelData (GUI and core threads) hold panel_lock while they read.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "ctl/control_mode.h"

struct PanelChannel {
  uint8_t note_state;      // 0 none yet, 1 released, 2 sounding
  int16_t last_note;
  int16_t last_velocity;
  int16_t meter;           // 0..127
  uint8_t change_flags;    // 2 program, 4 panning, 8 sustain
  uint8_t program, volume, expression, panning, sustain;
  uint32_t notes[4];       // sounding-note mask, note n is bit n % 32 of word n / 32
};

struct PanelTime {
  int32_t centiseconds, hours, minutes, seconds, cs;
};

struct PanelData {
  PanelChannel channel[32];
  PanelTime total_time;
  PanelTime current_time;
  int32_t voices_in_use, voice_limit, voices_scanned;
  int32_t master_volume;
  char file_name[261];
  int32_t busy;
};

extern PanelData panel_data;
extern std::mutex panel_lock;
extern ControlMode gui_control_mode;

enum class PanelReset { full, song_start, idle };
void reset_panel_data(PanelReset strength);

// Where console text goes (the console window); standard error by default.
extern std::function<void(const char*)> console_sink;
// Text of a song text index, null when there is none (the song's text table).
extern std::function<const char*(int)> song_text_lookup;
// The configuration's progbase, added to shown program numbers.
extern int gui_progbase;

// Splits centiseconds into the panel's time fields.
PanelTime split_centiseconds(int32_t t);
