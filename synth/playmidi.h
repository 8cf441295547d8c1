// The play loop: walks one song's event list, renders up to each event,
// applies it, hands full 4096-frame blocks to the output mode and services
// the control interface's commands between blocks. Also the seek machinery,
// the end-of-song tail and the trace queue that holds display events until
// they are heard.
// thread: the song thread only.
#pragma once

#include <cstdint>

#include "synth/channel.h"

struct SynthEngine;  // synth/synth_engine.h
struct MidiEvent;
struct MidiEventList;

constexpr int32_t kMixFrames = 4096;

// Engine state of the current song.
ZT_PER_ENGINE extern int32_t render_position;  // samples rendered so far
ZT_PER_ENGINE extern int32_t song_length;
ZT_PER_ENGINE extern int32_t song_master_volume;  // 0..65535
ZT_PER_ENGINE extern double master_gain;          // song_master_volume / 65535 * amplification / 100 * kBaseLevel
// The level of -A 100: FluidSynth's default level with its effects off
// (median over the corpus, bench/level_bench.sh, with SoundFont voices on
// the standard's attenuation curves), so that songs leave headroom before
// the limiter.
constexpr double kBaseLevel = 0.67;
ZT_PER_ENGINE extern bool paused;
ZT_PER_ENGINE extern bool lookahead_enabled;
ZT_PER_ENGINE extern int32_t tempo_display;       // microseconds per quarter note, for the interfaces
ZT_PER_ENGINE extern int32_t tempo_display_time;

// Plays one song from resume_position; a control code.
int play_events(SynthEngine& eng, MidiEventList* list, int32_t samples);
// Renders up to the event's time and applies it.
int dispatch_event(SynthEngine& eng, const MidiEvent* ev);
// Renders count samples, flushing full blocks; 0 flushes the partial block.
int advance_output(SynthEngine& eng, int32_t count);
void render_samples(SynthEngine& eng, int32_t count);
int finish_song(SynthEngine& eng);
int service_commands(SynthEngine& eng);
// The lighter poll used outside rendering.
int poll_command();
// Rebuilds the channel state at position without sound.
void seek_to(SynthEngine& eng, int32_t position);
int32_t heard_position();
void update_master_gain();
// Changes amplification by a signed step (clamped 0..800) and tells the interface.
void change_amplification(SynthEngine& eng, int step);

// Trace queue: display events released when the listener hears their time.
// kind: 0, 2, 4 f(arg1); 1 f(arg1, arg2); 3 f(arg1, arg2, arg3);
// 5 f(low 16 bits of arg1); 6 f(). Kind 2 is a voice-state entry.
// Entries are stamped with the render position, or run at once when the
// output cannot tell what has been heard or trace_immediate is set. The
// function is stored as TraceFunction and called back with the type its kind
// names; the typed overloads do the cast.
using TraceFunction = void (*)();
void trace_add(int kind, TraceFunction function, int arg1, int arg2, int arg3);
void trace_add(int kind, void (*function)(int), int arg1);
void trace_add(int kind, void (*function)(int, int), int arg1, int arg2);
void trace_add(int kind, void (*function)(int, int, int), int arg1, int arg2, int arg3);
void trace_add(int kind, void (*function)());
int trace_service();
void trace_flush();
void trace_reset();
// Called before each piece renders and after each seek (the player loads
// instruments through it); trace_reset clears it.
void set_idle_hook(void (*hook)());
ZT_PER_ENGINE extern bool trace_immediate;

