// The engine played live: events applied as they arrive (or at a frame
// within the next block), and blocks of any size rendered into the caller's
// buffer on the caller's thread, for an audio callback or a device loop.
//
// Real-time rules of live_render and everything it calls: no allocation, no
// lock, no file access, no message printed. Whatever could need one happens
// in live_prepare before the first block: every program of the configured
// banks is loaded, the effects' buffers are made, one silent block warms the
// engine. Events come from one input thread through LiveEventQueue (single
// producer, single consumer, no locks); Panic and all-notes-off are flags
// that a signal handler may set.
// thread: live_prepare on the starting thread before any render; then the
// render thread alone calls into the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "midi/midi_event.h"
#include "synth/reverb.h"

struct SynthEngine;  // synth/synth_engine.h

// An event and the stream frame it is due at (kLiveNow: the next block's start).
struct LiveEvent {
  int64_t frame;
  MidiEvent event;
};
constexpr int64_t kLiveNow = -1;

// One producer thread pushes, the render thread pops; a ring of fixed size.
class LiveEventQueue {
 public:
  static constexpr uint32_t kCapacity = 8192;  // a power of two
  // False (and the event dropped) when the ring is full.
  bool push(const LiveEvent& event) {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
    slots_[tail & (kCapacity - 1)] = event;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  // The oldest event without taking it; null when empty.
  const LiveEvent* front() const {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    return &slots_[head & (kCapacity - 1)];
  }
  void pop() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  uint32_t size() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }

 private:
  alignas(64) std::atomic<uint32_t> head_{0};
  alignas(64) std::atomic<uint32_t> tail_{0};
  LiveEvent slots_[kCapacity];
};

// Figures the render thread keeps and the interface shows.
struct LiveStats {
  std::atomic<uint32_t> xruns{0};           // periods the audio side missed
  std::atomic<uint32_t> overloads{0};       // renders that took more CPU time than their period
  std::atomic<uint32_t> dropped_events{0};  // pushed into a full queue
  std::atomic<uint32_t> early_steals{0};    // voices cut to keep up
  std::atomic<int32_t> voices{0};           // sounding after the last render
  std::atomic<int32_t> load_permille{0};    // last render's CPU time over its period
  std::atomic<int32_t> peak_load_permille{0};
  std::atomic<int64_t> peak_frame{0};       // the stream frame of the peak's block
  std::atomic<uint64_t> periods{0};
  std::atomic<int64_t> render_ns{0};           // CPU time of all renders
  std::atomic<int64_t> rendered_frames{0};
};

// Frames of one live_render call at most.
constexpr int32_t kLiveMaxFrames = 4096;

// The live player's own record beside the synthesizer's: the queue and
// flags other threads reach, the figures, and the renderer's stream frame,
// load watch and blocks.
struct LiveEngine {
  LiveEventQueue queue;
  LiveStats stats;
  std::atomic<bool> panic_requested{false};      // all sound off at the next block
  std::atomic<bool> notes_off_requested{false};  // every channel's notes off at the next block
  int32_t rate = 0;
  int64_t frames_rendered = 0;  // the stream frame of the next block
  // Voices are cut before the next block after a render above this load (per
  // mille of the period) that followed another one above it, or after one
  // that took longer than its period: a single slow block after the thread
  // slept (its caches gone cold) costs no voices.
  int32_t steal_above_permille = 800;
  int32_t high_renders = 0;  // consecutive renders above steal_above_permille
  int64_t last_render_ns = 0;
  // The block being built, interleaved stereo; the effects want room for a
  // whole block of their own size.
  alignas(64) int32_t mix[kReverbBufferValues] = {};
  alignas(64) int32_t float_block[kLiveMaxFrames * 2] = {};  // live_render_float's integer block
};

// The programs' one live engine.
extern LiveEngine live_engine;

// Not real-time: loads every program of the defined tone banks and drum
// sets, resets the channels for a fresh start at rate, makes the buffers.
// Returns the number of instruments that could not be loaded.
int live_prepare(SynthEngine& eng, LiveEngine& live, int32_t rate);
// Real-time. Applies an event at once (the render thread only).
void live_apply(SynthEngine& eng, const MidiEvent& event);
// Real-time. Renders frames (<= kLiveMaxFrames) of the stream from
// live.frames_rendered, applying queued events due before its end at
// their frames (earlier ones at its start), and extra events given here at
// frame offsets within the block (sorted; may be null). The output is
// interleaved stereo at the engine's scale (1 << 28 is full scale), limited.
struct LiveOffsetEvent {
  int32_t offset;
  MidiEvent event;
};
void live_render(SynthEngine& eng, LiveEngine& live, int32_t* out, int32_t frames,
                 const LiveOffsetEvent* extra = nullptr, size_t extra_count = 0);
// The same into two float channels at unit full scale.
void live_render_float(SynthEngine& eng, LiveEngine& live, float* left, float* right, int32_t frames,
                       const LiveOffsetEvent* extra = nullptr, size_t extra_count = 0);
// Async-signal-safe requests, acted on at the next block.
inline void live_panic(LiveEngine& live) { live.panic_requested.store(true, std::memory_order_release); }
inline void live_all_notes_off(LiveEngine& live) {
  live.notes_off_requested.store(true, std::memory_order_release);
}
// CPU time of the last render in nanoseconds (benchmarks).
int64_t live_last_render_ns(const LiveEngine& live);
