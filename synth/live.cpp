#include "synth/live.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/presence.h"
#include "synth/reverb.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

LiveEngine live_engine;

namespace {

// The render thread's own CPU time: the load is the engine's work, not the
// time the scheduler gave to others in between (which a loaded machine or a
// thread without real-time priority adds to the wall clock).
int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One piece of the block: the voices, the reverb, the held-note timeouts,
// as the file player renders (stereo only: live output is always stereo).
void render_piece(SynthEngine& eng, int32_t* at, int32_t count, int32_t rate) {
  std::memset(at, 0, sizeof(int32_t) * static_cast<size_t>(count) * 2);
  const bool reverb = opt_reverb_control || do_reverb_flag;
  int32_t* targets[kChannelCount];
  const bool own_buffers = reverb && reverb_prepare_channel_buffers(eng, count, targets);
  uint32_t sounded = 0;
  const OutputFormat& format = output_format();
  for (int v = 0; v < eng.highest_voice; v++) {
    Voice& vp = eng.voice[v];
    if (vp.state == V_IDLE) continue;
    const int ch = vp.channel & (kChannelCount - 1);
    mix_voice(eng, own_buffers && targets[ch] != nullptr ? targets[ch] : at, vp, count, format);
    sounded |= 1u << ch;
    if (vp.hold_deadline > 0 && vp.hold_deadline < eng.render_position && vp.state == V_HELD)
      release_voice(eng, vp);
  }
  while (eng.highest_voice > 0 && eng.voice[eng.highest_voice - 1].state == V_IDLE) eng.highest_voice--;
  if (reverb) reverb_finish_render(eng, at, count, sounded, eng.render_position, rate);
  eng.render_position += count;
}

int sounding_voices(SynthEngine& eng) {
  int n = 0;
  for (int v = 0; v < eng.highest_voice; v++)
    if (eng.voice[v].state != V_IDLE && eng.voice[v].state != V_FADING) n++;
  return n;
}

// How much a voice would be missed: releasing and held ones first, then the
// quietest.
double keep_score(const Voice& vp) {
  const double level = static_cast<double>(vp.left_mix) + vp.right_mix;
  if (vp.state == V_RELEASING) return level;
  if (vp.state == V_HELD) return 1e7 + level;
  return 1e8 + level;
}

// The renders take too long: cut a quarter of the sounding voices (they
// fade over 5 ms) so the next periods have room, rather than miss one.
void steal_early(SynthEngine& eng, LiveEngine& live) {
  int n = sounding_voices(eng);
  int cut = n / 4;
  if (cut < 1 && n > 0) cut = 1;
  for (; cut > 0; cut--) {
    int best = -1;
    for (int v = 0; v < eng.highest_voice && v < kMaxVoices; v++) {
      const Voice& vp = eng.voice[v];
      if (vp.state == V_IDLE || vp.state == V_FADING) continue;
      if (best < 0 || keep_score(vp) < keep_score(eng.voice[best])) best = v;
    }
    if (best < 0) break;
    cut_voice(eng, eng.voice[best]);
    live.stats.early_steals.fetch_add(1, std::memory_order_relaxed);
  }
}

void apply_requests(SynthEngine& eng, LiveEngine& live) {
  if (live.panic_requested.exchange(false, std::memory_order_acq_rel)) {
    for (int ch = 0; ch < kChannelCount; ch++) {
      eng.channel[ch].sustain_value = 0;
      all_sounds_off(eng, ch);
    }
    cut_all_voices(eng);
  }
  if (live.notes_off_requested.exchange(false, std::memory_order_acq_rel)) {
    for (int ch = 0; ch < kChannelCount; ch++) {
      live_apply(eng, MidiEvent{0, ME_SUSTAIN, static_cast<uint8_t>(ch), 0, 0});
      all_notes_off(eng, ch);
    }
  }
}

}  // namespace

int live_prepare(SynthEngine& eng, LiveEngine& live, int32_t rate) {
  live.rate = rate;
  live.frames_rendered = 0;
  engine_song.current_song_info = find_song_info(engine_song, "(live)", true);
  set_system_mode(engine_song, 0);
  // Every program a keyboard may ask for, loaded now: the render thread
  // never loads.
  int failures = 0;
  for (int is_drum = 0; is_drum < 2; is_drum++) {
    ToneBank** banks = is_drum ? instrument_banks.drumset : instrument_banks.tonebank;
    for (int b = 0; b < kBankCount; b++) {
      if (banks[b] == nullptr) continue;
      for (int p = 0; p < kSlotCount; p++) {
        ToneBankElement& slot = banks[b]->slots[p];
        if (is_load_mark(slot.loaded_instrument)) slot.loaded_instrument = nullptr;
        if (slot.loaded_instrument != nullptr) continue;
        if (slot.patch_name == nullptr && (instrument_banks.soundfont_instrument_hook == nullptr || b != 0)) continue;
        slot.loaded_instrument = load_slot(instrument_banks, is_drum, b, p);
        if (slot.loaded_instrument == nullptr && slot.patch_name != nullptr) failures++;
      }
    }
  }
  clear_load_marks(instrument_banks);
  reset_all_channels(eng, 0);
  reverb_reset(eng.reverb, rate);
  limiter_reset(eng.limiter);
  eng.render_position = 0;
  // One silent block makes the buffers the effects and voices create on
  // first use, off the render thread.
  // A note with a reverb send of its own takes the per-channel buffers and
  // the interpolation tables; the float path's block is touched too.
  const int64_t keep = live.frames_rendered;
  live_apply(eng, MidiEvent{0, ME_REVERB_EFFECT, 0, 40, 0});
  live_apply(eng, MidiEvent{0, ME_NOTEON, 0, 60, 1});
  int32_t* warm = live.float_block;  // any block will do; the float path overwrites it
  live_render(eng, live, warm, 256);
  float warm_left[kLiveMaxFrames], warm_right[kLiveMaxFrames];
  live_render_float(eng, live, warm_left, warm_right, kLiveMaxFrames);
  live.panic_requested.store(true);
  live_render(eng, live, warm, 256);
  reset_all_channels(eng, 0);
  reverb_reset(eng.reverb, rate);
  limiter_reset(eng.limiter);
  eng.render_position = 0;
  live.frames_rendered = keep;
  live.stats.voices.store(0);
  live.stats.peak_load_permille.store(0);
  live.stats.periods.store(0);
  live.stats.render_ns.store(0);
  live.stats.rendered_frames.store(0);
  return failures;
}

void live_apply(SynthEngine& eng, const MidiEvent& ev) {
  switch (ev.type) {
    case ME_NOTEON: note_on(eng, ev); break;
    case ME_NOTEOFF: note_off(eng, ev); break;
    case ME_KEYPRESSURE: key_pressure(eng, ev); break;
    case ME_CHANNEL_PRESSURE: channel_pressure(eng, ev); break;
    case ME_MASTER_VOLUME:
      eng.song_master_volume = ev.a + 256 * ev.b;
      update_master_gain(eng);
      recompute_all_amplitude(eng, V_PLAYING | V_HELD);
      break;
    default:
      if (is_channel_event(ev.type) || ev.type == ME_RESET) apply_channel_event(eng, ev);
      break;
  }
}

void live_render(SynthEngine& eng, LiveEngine& live, int32_t* out, int32_t frames, const LiveOffsetEvent* extra,
                 size_t extra_count) {
  const int64_t started = now_ns();
  if (frames > kLiveMaxFrames) frames = kLiveMaxFrames;
  if (frames < 0) frames = 0;
  apply_requests(eng, live);
  const int64_t start = live.frames_rendered;
  const int64_t end = start + frames;
  LiveEventQueue& q = live.queue;
  int32_t done = 0;
  size_t next_extra = 0;
  for (;;) {
    // The earliest due event of either source within the block.
    int32_t due = frames;
    const LiveEvent* queued = q.front();
    int32_t queued_at = frames;
    if (queued != nullptr && queued->frame < end)
      queued_at = queued->frame <= start + done ? done : static_cast<int32_t>(queued->frame - start);
    int32_t extra_at = frames;
    if (next_extra < extra_count) extra_at = std::clamp(extra[next_extra].offset, done, frames - 1 < done ? done : frames - 1);
    due = std::min(queued_at, extra_at);
    if (due > done) {
      render_piece(eng, live.mix + done * 2, due - done, live.rate);
      done = due;
    }
    if (done >= frames && (queued_at >= frames && extra_at >= frames)) break;
    if (queued_at <= extra_at && queued_at < frames) {
      live_apply(eng, queued->event);
      q.pop();
    } else if (extra_at < frames) {
      live_apply(eng, extra[next_extra].event);
      next_extra++;
    } else {
      break;
    }
  }
  // Events offered beyond a zero-frame block still apply.
  for (; next_extra < extra_count; next_extra++) live_apply(eng, extra[next_extra].event);
  if (frames > 0) {
    presence_apply(eng.presence, live.mix, frames);
    limit_mix(eng.limiter, live.mix, frames, 2);
    std::memcpy(out, live.mix, sizeof(int32_t) * static_cast<size_t>(frames) * 2);
  }
  live.frames_rendered = end;

  const int64_t took = now_ns() - started;
  live.last_render_ns = took;
  LiveStats& s = live.stats;
  s.periods.fetch_add(1, std::memory_order_relaxed);
  s.render_ns.fetch_add(took, std::memory_order_relaxed);
  s.rendered_frames.fetch_add(frames, std::memory_order_relaxed);
  if (frames > 0 && live.rate > 0) {
    const int64_t period_ns = static_cast<int64_t>(frames) * 1000000000 / live.rate;
    const auto load = static_cast<int32_t>(took * 1000 / (period_ns > 0 ? period_ns : 1));
    s.load_permille.store(load, std::memory_order_relaxed);
    if (load > s.peak_load_permille.load(std::memory_order_relaxed)) {
      s.peak_load_permille.store(load, std::memory_order_relaxed);
      s.peak_frame.store(start, std::memory_order_relaxed);
    }
    if (load > 1000) s.overloads.fetch_add(1, std::memory_order_relaxed);
    live.high_renders = load > live.steal_above_permille ? live.high_renders + 1 : 0;
    if (live.high_renders >= 2 || (load > 1000 && live.high_renders >= 1)) steal_early(eng, live);
  }
  s.voices.store(sounding_voices(eng), std::memory_order_relaxed);
}

void live_render_float(SynthEngine& eng, LiveEngine& live, float* left, float* right, int32_t frames,
                       const LiveOffsetEvent* extra, size_t extra_count) {
  int32_t* block = live.float_block;
  if (frames > kLiveMaxFrames) frames = kLiveMaxFrames;
  live_render(eng, live, block, frames, extra, extra_count);
  constexpr float kScale = 1.0f / static_cast<float>(1 << 28);
  for (int32_t i = 0; i < frames; i++) {
    left[i] = static_cast<float>(block[2 * i]) * kScale;
    right[i] = static_cast<float>(block[2 * i + 1]) * kScale;
  }
}

int64_t live_last_render_ns(const LiveEngine& live) { return live.last_render_ns; }
