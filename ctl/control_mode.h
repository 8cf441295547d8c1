// The contract between the core and its user interface: every message, every
// display update and every user command passes through one ControlMode record.
//
// Call order: open once at start-up, run_playlist with the song names, then for
// each song file_name, total_time, master_volume, reset, current_time after each
// block and the channel/voice events; read_command is polled while reading and
// playing; close at shutdown (also from fatal_exit).
// Every operation is given the record it was reached through (as a Url's
// are), so an interface reads its own fields (verbosity, trace_playing) and
// the state its context points at.
// thread: every operation is called from the thread that reads and plays songs.
#pragma once

#include <cstdarg>
#include <cstdint>

// Message kinds.
enum : int {
  CMSG_INFO = 0,
  CMSG_WARNING = 1,
  CMSG_ERROR = 2,
  CMSG_FATAL = 3,
  CMSG_TEXT = 8,
};

// Verbosity levels.
enum : int {
  VERB_NORMAL = 0,
  VERB_VERBOSE = 1,
  VERB_NOISY = 2,
  VERB_DEBUG = 3,
  VERB_DEBUG_SILLY = 4,
};

// Control codes: commands from an interface and results of play_song share
// one integer space.
enum : int {
  CMD_NONE = 0,
  CMD_NEXT = 2,
  CMD_JUMP = 6,
  CMD_TOGGLE_PAUSE = 7,
  CMD_PREVIOUS = 11,
  CMD_CHANGE_VOLUME = 12,
  CMD_STOP = 13,
  CMD_SONG_END = 14,
};

// The stop set: codes that end the current song wherever they are polled.
constexpr bool is_stop_code(int code) {
  return code == CMD_NEXT || code == CMD_PREVIOUS || code == CMD_STOP;
}

struct ControlMode {
  const char* name;
  char id_character;
  int verbosity;
  int trace_playing;
  int opened;

  int (*open)(ControlMode* self, int using_stdin, int using_stdout);
  int (*run_playlist)(ControlMode* self, int count, char** names);
  void (*close)(ControlMode* self);
  int (*read_command)(ControlMode* self, int32_t* value);
  int (*message)(ControlMode* self, int kind, int level, const char* format, ...);

  // Display only: none of these may fail or change core state. Any may be null.
  void (*refresh)(ControlMode* self);
  void (*reset)(ControlMode* self);
  void (*file_name)(ControlMode* self, const char* name);
  void (*total_time)(ControlMode* self, int32_t samples);
  void (*current_time)(ControlMode* self, int32_t samples);
  void (*note)(ControlMode* self, int voice);
  void (*master_volume)(ControlMode* self, int percent);
  void (*program)(ControlMode* self, int channel, int value);
  void (*volume)(ControlMode* self, int channel, int value);
  void (*expression)(ControlMode* self, int channel, int value);
  void (*panning)(ControlMode* self, int channel, int value);
  void (*sustain)(ControlMode* self, int channel, int value);
  void (*pitch_bend)(ControlMode* self, int channel, int value);
  void (*text_event)(ControlMode* self, int index);

  // The interface's own state, null for interfaces that keep none in a record.
  void* context = nullptr;
};

// The verbosity test every interface applies: info, warning and text pass only
// when verbosity >= level; error and fatal always pass.
constexpr bool message_passes(int verbosity, int kind, int level) {
  if (kind == CMSG_ERROR || kind == CMSG_FATAL) return true;
  return verbosity >= level;
}

// The current interface. Never null once a program has started: it points at
// the null interface until a program selects its own.
ZT_PER_ENGINE extern ControlMode* ctl;

// The interface table: null-terminated, searched by id_character. Programs add
// their interfaces at start-up (the GUI and the command line have different ones).
constexpr int kMaxControlModes = 8;
ZT_PER_ENGINE extern ControlMode* ctl_list[kMaxControlModes + 1];
void add_control_mode(ControlMode* mode);
ControlMode* find_control_mode(char letter);

// A message through the current interface; safe to call at any time.
int cmsg(int kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vcmsg(int kind, int level, const char* format, va_list args);

// The null interface: takes every operation and shows nothing. Its message
// writes to standard error through the verbosity test, so early start-up
// problems are never lost.
ZT_PER_ENGINE extern ControlMode null_control_mode;
