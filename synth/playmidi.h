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

// The level of -A 100: FluidSynth's default level with its effects off
// (median over the corpus, bench/level_bench.sh, with SoundFont voices on
// the standard's attenuation curves), so that songs leave headroom before
// the limiter.
constexpr double kBaseLevel = 0.67;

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
int poll_command(SynthEngine& eng);
// Rebuilds the channel state at position without sound.
void seek_to(SynthEngine& eng, int32_t position);
int32_t heard_position(SynthEngine& eng);
void update_master_gain(SynthEngine& eng);
// Changes amplification by a signed step (clamped 0..800) and tells the interface.
void change_amplification(SynthEngine& eng, int step);

// Trace queue: display events released when the listener hears their time.
// kind: 0, 2, 4 f(arg1); 1 f(arg1, arg2); 3 f(arg1, arg2, arg3);
// 5 f(low 16 bits of arg1); 6 f(). Kind 2 is a voice-state entry.
// Entries are stamped with the render position, or run at once when the
// output cannot tell what has been heard or the queue is told to
// (TraceQueue::immediate). The function is stored as TraceFunction and called
// back with the type its kind names; the typed overloads do the cast.
using TraceFunction = void (*)();
void trace_add(SynthEngine& eng, int kind, TraceFunction function, int arg1, int arg2, int arg3);
void trace_add(SynthEngine& eng, int kind, void (*function)(int), int arg1);
void trace_add(SynthEngine& eng, int kind, void (*function)(int, int), int arg1, int arg2);
void trace_add(SynthEngine& eng, int kind, void (*function)(int, int, int), int arg1, int arg2, int arg3);
void trace_add(SynthEngine& eng, int kind, void (*function)());
int trace_service(SynthEngine& eng);
void trace_flush(SynthEngine& eng);
void trace_reset(SynthEngine& eng);
// Called before each piece renders and after each seek (the player loads
// instruments through it); trace_reset clears it.
void set_idle_hook(SynthEngine& eng, void (*hook)());

