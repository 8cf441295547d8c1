// The engine as one synthesizer handle drives it: start-up, songs, the pulled
// play loop, direct events. Every function here runs on the handle's engine
// thread and works on that thread's engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/control_mode.h"

constexpr int EngineCommandNone = CMD_NONE;
constexpr int EngineCommandStop = CMD_STOP;

// How the engine reaches the handle: limited stereo mix blocks, the
// commands polled between blocks, one formatted message line.
struct EngineHooks {
  void (*take_block)(const int32_t* values, int32_t frames);
  int (*read_command)(int32_t* value);
  void (*say)(int kind, const char* text);
};

struct EngineEvent {
  enum Kind { kNoteOn, kNoteOff, kControl, kProgram, kPitchBend, kSysEx } kind;
  int channel;
  int a;
  int b;
  std::vector<uint8_t> bytes;  // kSysEx: the message after F0
};

// 0 or a ZANTHORP_ERR_* code. path: a configuration file, or a SoundFont.
int engine_start(const EngineHooks& hooks, const std::string& path, bool soundfont, int rate, int verbosity);
// The song's length in output frames, or -1 when it could not be read.
long engine_load_file(const std::string& name);
long engine_load_memory(const std::vector<char>& bytes, const std::string& name);
void engine_unload_song();
// Plays the loaded song from a frame; false when a stop command left it.
bool engine_play_song(int32_t from);
// Renders frames frames of the direct events (no song).
void engine_render_direct(int32_t frames);
bool engine_apply(const EngineEvent& ev);
void engine_set_volume(int percent);
void engine_shutdown();
int16_t engine_sample_s16(int32_t value);
