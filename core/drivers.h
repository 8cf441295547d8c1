// The driver records the core selects among, and the current selection of
// each. The lists themselves live with their drivers (output/, wrd/) and the
// interface list in ctl/.
#pragma once

#include <cstdint>

// Encoding flags of an output mode.
enum : int32_t {
  ENC_MONO = 1,
  ENC_SIGNED = 2,
  ENC_16BIT = 4,
  ENC_ULAW = 8,
  ENC_ALAW = 16,
  ENC_BYTESWAP = 32,
};

// An output mode: the audio device or a sound-file writer.
// Call order: open, then output_data for each block, drain at the end of a
// song (or purge to drop what is queued), close. handle is -1 while closed.
// Every operation is given the record it was reached through, so a mode
// works on its own fields and on the state its context points at (a file
// writer's open file, for one); two records of one kind, each with a context
// of its own, are two outputs.
// thread: the song thread.
struct PlayMode {
  int32_t sample_rate;
  int32_t encoding;
  int32_t handle;
  int32_t fragments;
  int32_t extra_param[4];
  const char* id_name;
  char id_character;
  const char* output_name;

  int (*open)(PlayMode* self);
  void (*close)(PlayMode* self);
  // Converts frames frames of the 32-bit buffer in place and writes them.
  int (*output_data)(PlayMode* self, int32_t* buf, int32_t frames);
  // Waits until all written sound has played; may return a stop code.
  int (*drain)(PlayMode* self);
  void (*purge)(PlayMode* self);
  // Frames played since the last purge, or -1 when the mode cannot tell.
  int32_t (*current_samples)(PlayMode* self);
  int (*output_busy)(PlayMode* self);

  // The mode's own state, null for modes that keep none in a record.
  void* context = nullptr;
};

// A WRD display driver; each operation is given the record it was reached
// through.
struct WrdTracer {
  const char* name;
  char id_character;
  int opened;
  int (*open)(WrdTracer* self, const char* options);
  void (*apply)(WrdTracer* self, int code, int value);
  void (*update)(WrdTracer* self);
  void (*end)(WrdTracer* self);
  void (*close)(WrdTracer* self);

  // The tracer's own state, null for tracers that keep none in a record.
  void* context = nullptr;
};

// Current selections; null until a program or init_player picks the default.
ZT_PER_ENGINE extern PlayMode* play_mode;
ZT_PER_ENGINE extern WrdTracer* wrdt;
