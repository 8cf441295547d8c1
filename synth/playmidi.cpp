#include "synth/playmidi.h"

#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "midi/event_collector.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "synth/mix.h"
#include "synth/presence.h"
#include "synth/reverb.h"
#include "synth/sf_voice.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

ZT_PER_ENGINE int32_t render_position = 0;
ZT_PER_ENGINE int32_t song_length = 0;
ZT_PER_ENGINE int32_t song_master_volume = 65535;
ZT_PER_ENGINE double master_gain = 0.7;
ZT_PER_ENGINE bool paused = false;
ZT_PER_ENGINE bool lookahead_enabled = false;
ZT_PER_ENGINE int32_t tempo_display = 500000;
ZT_PER_ENGINE int32_t tempo_display_time = 0;
ZT_PER_ENGINE bool trace_immediate = false;

namespace {

// A WRD event held in the trace queue reaches the tracer once it is heard.
void apply_wrd_event(int code, int value) {
  if (wrdt != nullptr && wrdt->apply) wrdt->apply(wrdt, code, value);
}

// The mix buffer: 4096 frames, interleaved left/right for stereo output.
ZT_PER_ENGINE int32_t mix_buffer[kMixFrames * 2];
ZT_PER_ENGINE int32_t buffered_frames = 0;

ZT_PER_ENGINE MidiEvent* event_list = nullptr;
ZT_PER_ENGINE int32_t event_count = 0;
ZT_PER_ENGINE const MidiEvent* event_cursor = nullptr;
// Index of the next event play_events dispatches; a seek moves it.
ZT_PER_ENGINE int32_t next_event = 0;
ZT_PER_ENGINE bool cursor_moved = false;
ZT_PER_ENGINE int play_events_calls = 0;

int channels_per_frame() { return output_is_mono() ? 1 : 2; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- trace queue ----

struct TraceEntry {
  int32_t due;
  int32_t kind;
  TraceFunction function;
  int arg1, arg2, arg3;
  TraceEntry* next;
};

ZT_PER_ENGINE MemBlockPool trace_pool;
ZT_PER_ENGINE TraceEntry* trace_head = nullptr;
ZT_PER_ENGINE TraceEntry* trace_tail = nullptr;
ZT_PER_ENGINE TraceEntry* trace_free = nullptr;
ZT_PER_ENGINE int32_t trace_offset = 0;
ZT_PER_ENGINE void (*idle_hook)() = nullptr;
enum class Known { undecided, yes, no };
ZT_PER_ENGINE Known position_known = Known::undecided;

void trace_call(const TraceEntry* e) {
  if (!ctl->opened) return;
  if (e->function == nullptr) return;
  switch (e->kind) {
    case 0: case 2: case 4: reinterpret_cast<void (*)(int)>(e->function)(e->arg1); break;
    case 1: reinterpret_cast<void (*)(int, int)>(e->function)(e->arg1, e->arg2); break;
    case 3: reinterpret_cast<void (*)(int, int, int)>(e->function)(e->arg1, e->arg2, e->arg3); break;
    case 5: reinterpret_cast<void (*)(int)>(e->function)(e->arg1 & 0xFFFF); break;
    case 6: e->function(); break;
    default: break;
  }
}

void trace_recycle(TraceEntry* e) {
  e->next = trace_free;
  trace_free = e;
}

void trace_push(TraceEntry entry) {
  if (position_known == Known::undecided) {
    const bool can = play_mode != nullptr && play_mode->current_samples != nullptr &&
                     play_mode->current_samples(play_mode) >= 0;
    position_known = can ? Known::yes : Known::no;
  }
  entry.due = position_known == Known::yes ? render_position : -1;
  entry.next = nullptr;
  if (trace_immediate || entry.due < 0) {
    trace_call(&entry);
    return;
  }
  TraceEntry* e = trace_free;
  if (e != nullptr)
    trace_free = e->next;
  else
    e = static_cast<TraceEntry*>(pool_alloc(&trace_pool, sizeof(TraceEntry)));
  *e = entry;
  if (trace_tail != nullptr)
    trace_tail->next = e;
  else
    trace_head = e;
  trace_tail = e;
}

void refresh() {
  if (ctl->refresh) ctl->refresh(ctl);
}

void tell_current_time() {
  if (ctl->current_time) ctl->current_time(ctl, render_position);
}

// ---- output ----

void send_block(int32_t frames) {
  cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "output data (%d)", (int)frames);
  if (!output_is_mono()) presence_apply(mix_buffer, frames);
  limit_mix(mix_buffer, frames, channels_per_frame());
  if (play_mode == nullptr || play_mode->output_data == nullptr) return;
  if (trace_head == nullptr || trace_service() == 0) {
    play_mode->output_data(play_mode, mix_buffer, frames);
    return;
  }
  // Queued display events are released at a finer grain than whole blocks.
  ZT_PER_ENGINE static int32_t piece = 0;
  if (piece == 0) {
    const int32_t want = output_rate_hz() / 32;
    piece = 256;
    while (piece < want && piece < kMixFrames) piece <<= 1;
    if (piece > kMixFrames) piece = kMixFrames;
  }
  const int cpf = channels_per_frame();
  bool servicing = true;
  for (int32_t off = 0; off < frames; off += piece) {
    const int32_t n = frames - off < piece ? frames - off : piece;
    play_mode->output_data(play_mode, mix_buffer + off * cpf, n);
    if (servicing) servicing = trace_service() != 0;
  }
}

void output_busy() {
  if (play_mode != nullptr && play_mode->output_busy) play_mode->output_busy(play_mode);
}

void purge_output() {
  if (play_mode != nullptr && play_mode->purge) play_mode->purge(play_mode);
}

bool any_voice_active(SynthEngine& eng) { return eng.highest_voice > 0; }

// While the song's end rings out: the largest magnitude rendered since the
// last look, so the tail stops once the effects have gone quiet.
ZT_PER_ENGINE bool watch_tail = false;
ZT_PER_ENGINE int64_t tail_peak = 0;

void note_tail_peak(const int32_t* at, int32_t values) {
  for (int32_t i = 0; i < values; i++) tail_peak = std::max<int64_t>(tail_peak, std::llabs(at[i]));
}

int32_t apply_amplification_step(int step) {
  if (step > 0 || -step < amplification)
    amplification += step;
  else
    amplification = 0;
  if (amplification > 800) amplification = 800;
  return amplification;
}

// Replays events below position into the channel state without sound.
void silent_replay(SynthEngine& eng, int32_t position) {
  for (int32_t i = next_event; i < event_count; i++) {
    const MidiEvent& ev = event_list[i];
    if (ev.type == ME_EOT) {
      render_position = ev.time;
      next_event = i;
      return;
    }
    if (ev.time >= position) {
      next_event = i;
      render_position = position;
      return;
    }
    switch (ev.type) {
      case ME_NOTEON: case ME_NOTEOFF: case ME_KEYPRESSURE: case ME_CHANNEL_PRESSURE:
      case ME_ALL_SOUNDS_OFF: case ME_ALL_NOTES_OFF: case ME_NOTE_STEP:
        break;
      case ME_TEMPO:
        tempo_display = ev.channel + 256 * ev.b + 65536 * ev.a;
        tempo_display_time = ev.time;
        break;
      case ME_MASTER_VOLUME:
        song_master_volume = ev.a + 256 * ev.b;
        update_master_gain();
        break;
      case ME_WRD:
        if (wrdt != nullptr && wrdt->apply) trace_add(1, apply_wrd_event, ev.channel, ev.a + 256 * ev.b);
        break;
      default:
        if (is_text_event(ev.type)) break;
        if (is_channel_event(ev.type) || ev.type == ME_RESET || ev.type == ME_PATCH_OFFS) apply_channel_event(eng, ev);
        break;
    }
  }
  next_event = event_count > 0 ? event_count - 1 : 0;
  render_position = position;
}

void text_event(const MidiEvent& ev) {
  const int index = ev.a + 256 * ev.b;
  if (ctl->text_event) {
    ctl->text_event(ctl, index);
  } else if (ctl->trace_playing) {
    const char* text = event_text(engine_song.collector, index);
    if (text != nullptr && text[0] != '\0') cmsg(CMSG_TEXT, VERB_VERBOSE, "%s", text + 1);
  }
}

}  // namespace

// ---- trace queue interface ----

void trace_add(int kind, TraceFunction function, int arg1, int arg2, int arg3) {
  TraceEntry e{};
  e.kind = kind;
  e.function = function;
  e.arg1 = arg1;
  e.arg2 = arg2;
  e.arg3 = arg3;
  trace_push(e);
}

void trace_add(int kind, void (*function)(int), int arg1) {
  trace_add(kind, reinterpret_cast<TraceFunction>(function), arg1, 0, 0);
}

void trace_add(int kind, void (*function)(int, int), int arg1, int arg2) {
  trace_add(kind, reinterpret_cast<TraceFunction>(function), arg1, arg2, 0);
}

void trace_add(int kind, void (*function)(int, int, int), int arg1, int arg2, int arg3) {
  trace_add(kind, reinterpret_cast<TraceFunction>(function), arg1, arg2, arg3);
}

void trace_add(int kind, void (*function)()) { trace_add(kind, function, 0, 0, 0); }

int trace_service() {
  if (idle_hook != nullptr) idle_hook();
  if (trace_head == nullptr) return 0;
  int32_t now = heard_position();
  if (now == -1) now = INT32_MAX;
  bool first = true;
  int32_t reference = 0;
  bool unrefreshed = false;
  while (trace_head != nullptr && trace_head->due <= now && now > 0) {
    TraceEntry* e = trace_head;
    trace_head = e->next;
    if (trace_head == nullptr) trace_tail = nullptr;
    if (first) {
      reference = e->due;
      first = false;
    }
    trace_call(e);
    unrefreshed = true;
    if (e->kind == 2 && e->due != reference) {
      refresh();
      reference = e->due;
      unrefreshed = false;
    }
    trace_recycle(e);
  }
  if (unrefreshed) refresh();
  if (trace_head != nullptr) return 1;
  trace_tail = nullptr;
  return 0;
}

void trace_flush() {
  while (trace_head != nullptr) {
    TraceEntry* e = trace_head;
    trace_head = e->next;
    trace_call(e);
  }
  trace_tail = nullptr;
  trace_free = nullptr;
  pool_release(&trace_pool);
  refresh();
}

void trace_reset() {
  // The output mode may differ from the one asked before.
  position_known = Known::undecided;
  trace_immediate = false;
  trace_offset = 0;
  idle_hook = nullptr;
  trace_head = trace_tail = trace_free = nullptr;
  pool_release(&trace_pool);
}

void set_idle_hook(void (*hook)()) { idle_hook = hook; }

int32_t heard_position() {
  if (play_mode == nullptr || play_mode->current_samples == nullptr) return -1;
  const int32_t s = play_mode->current_samples(play_mode);
  if (s < 0) return -1;
  return s + trace_offset;
}

// ---- gain ----

void update_master_gain() {
  master_gain = (song_master_volume / 65535.0) * (amplification / 100.0) * kBaseLevel;
}

void change_amplification(SynthEngine& eng, int step) {
  apply_amplification_step(step);
  update_master_gain();
  recompute_all_amplitude(eng, V_PLAYING | V_HELD | V_RELEASING | V_FADING);
  if (ctl->master_volume) ctl->master_volume(ctl, amplification);
}

// ---- rendering ----

void render_samples(SynthEngine& eng, int32_t count) {
  output_busy();
  trace_service();
  const int cpf = channels_per_frame();
  int32_t* at = mix_buffer + buffered_frames * cpf;
  std::memset(at, 0, sizeof(int32_t) * count * cpf);
  const bool stereo = cpf == 2;
  const bool reverb = stereo && (opt_reverb_control || do_reverb_flag);
  // Channels that send reverb on their own mix into their group's buffer.
  int32_t* targets[kChannelCount];
  const bool own_buffers = reverb && reverb_prepare_channel_buffers(count, targets);
  uint32_t sounded = 0;
  const OutputFormat& format = output_format();
  if (!reverb) sf_mix_lanes(eng, at, count, format);
  for (int v = 0; v < eng.highest_voice; v++) {
    Voice& vp = eng.voice[v];
    if (vp.state == V_IDLE) continue;
    const int ch = vp.channel & (kChannelCount - 1);
    if (opt_reverb_control && stereo && sf_is_zone_sample(vp.sample)) {
      // SoundFont voices send by their own amounts, whatever their channel's.
      int32_t* scratch = reverb_voice_scratch(count);
      mix_voice(eng, scratch, vp, count, format);
      reverb_voice_add(scratch, 2 * count, vp.sf.reverb_send);
    } else {
      mix_voice(eng, own_buffers && targets[ch] != nullptr ? targets[ch] : at, vp, count, format);
    }
    sounded |= 1u << ch;
    if (vp.hold_deadline > 0 && vp.hold_deadline < render_position && vp.state == V_HELD)
      release_voice(eng, vp);
  }
  while (eng.highest_voice > 0 && eng.voice[eng.highest_voice - 1].state == V_IDLE) eng.highest_voice--;
  if (reverb)
    reverb_finish_render(at, count, sounded, render_position, output_rate_hz());
  else if (!stereo && do_reverb_flag)
    reverb_run_mono(at, count);
  if (watch_tail) note_tail_peak(at, count * cpf);
  render_position += count;
}

int advance_output(SynthEngine& eng, int32_t count) {
  if (count == 0) {
    if (buffered_frames > 0) send_block(buffered_frames);
    buffered_frames = 0;
    return 0;
  }
  while (buffered_frames + count >= kMixFrames) {
    const int32_t n = kMixFrames - buffered_frames;
    render_samples(eng, n);
    count -= n;
    send_block(kMixFrames);
    buffered_frames = 0;
    if (event_cursor == nullptr || event_cursor->type != ME_EOT) tell_current_time();
    const int r = service_commands(eng);
    if (r != CMD_NONE) return r;
    if (!any_voice_active(eng) && lookahead_enabled && event_cursor != nullptr) {
      const MidiEvent* end = event_list + event_count;
      for (int k = 0; k < 32 && event_cursor + k < end; k++) {
        const int type = event_cursor[k].type;
        if (type == ME_NOTEON || type == ME_WRD || type == ME_LAST) break;
        if (type == ME_EOT) {
          if (k >= 1) cmsg(CMSG_INFO, VERB_VERBOSE, "%d MIDI events are ignored", k);
          return finish_song(eng);
        }
      }
    }
  }
  if (count > 0) {
    render_samples(eng, count);
    buffered_frames += count;
    output_busy();
    trace_service();
  }
  return 0;
}

int finish_song(SynthEngine& eng) {
  lookahead_enabled = false;
  const int32_t rate = output_rate_hz();
  int result = CMD_NONE;
  auto stopped = [&](int r) {
    if (is_stop_code(r)) {
      result = r;
      return true;
    }
    return false;
  };
  bool stop = false;
  if (any_voice_active(eng)) {
    stop = stopped(advance_output(eng, rate));
    if (!stop) {
      for (int v = 0; v < eng.highest_voice; v++)
        if (eng.voice[v].state & (V_PLAYING | V_HELD)) release_voice(eng, eng.voice[v]);
      for (int i = 0; i < 32 && any_voice_active(eng) && !stop; i++) stop = stopped(advance_output(eng, rate * 3 / 32));
    }
    if (!stop) {
      for (int v = 0; v < eng.highest_voice; v++)
        if (eng.voice[v].state != V_IDLE && eng.voice[v].state != V_FADING) cut_voice(eng, eng.voice[v]);
      stop = stopped(advance_output(eng, fade_samples()));
      eng.highest_voice = 0;
    }
  }
  // The reverb and the presence delay ring out: pieces of a tenth of a second
  // until one is below what any output format can show (2^-23 of full scale)
  // and the delay has been flushed; at least the second of silence a song
  // always ended with, at most ten seconds.
  const int32_t piece = std::max(1, rate / 10);
  const int32_t flush = std::max(presence_delay_values() / 2 + 1, rate);
  watch_tail = true;
  for (int32_t done = 0; !stop && done < rate * 10; done += piece) {
    tail_peak = 0;
    stop = stopped(advance_output(eng, piece));
    if (tail_peak < 32 && (reverb_settled() || tail_peak == 0) && done + piece >= flush) break;
  }
  watch_tail = false;
  if (!stop) {
    reverb_reset(rate);
    for (Channel& cp : eng.channel) cp.reverb_send = nullptr;
  }
  if (!stop) {
    result = advance_output(eng, 0);
    if (ctl->trace_playing) {
      result = play_mode && play_mode->drain ? play_mode->drain(play_mode) : CMD_NONE;
    } else {
      trace_flush();
      while (play_mode && play_mode->output_busy && play_mode->output_busy(play_mode)) {
        sleep_ms(100);
        if (is_stop_code(poll_command())) break;
      }
    }
  }
  if (is_stop_code(result)) purge_output();
  cmsg(CMSG_INFO, VERB_VERBOSE, "Playing time: ~%d seconds", (int)(render_position / rate + 2));
  cmsg(CMSG_INFO, VERB_VERBOSE, "Notes cut: %d", (int)eng.cut_notes);
  cmsg(CMSG_INFO, VERB_VERBOSE, "Notes lost totally: %d", (int)eng.lost_notes);
  return is_stop_code(result) ? result : CMD_SONG_END;
}

int service_commands(SynthEngine& eng) {
  bool moved = false;
  for (;;) {
    int32_t value = 0;
    const int code = ctl->read_command ? ctl->read_command(ctl, &value) : CMD_NONE;
    if (code == CMD_NONE) {
      if (!paused) break;
      sleep_ms(300);
      continue;
    }
    switch (code) {
      case CMD_NEXT: case CMD_PREVIOUS: case CMD_STOP:
        purge_output();
        trace_flush();
        return code;
      case CMD_JUMP:
        purge_output();
        if (value >= song_length) return CMD_NEXT;
        seek_to(eng, value);
        return CMD_JUMP;
      case CMD_TOGGLE_PAUSE:
        if (paused) {
          paused = false;
          seek_to(eng, resume_position);
        } else {
          const int32_t heard = heard_position();
          resume_position = heard >= 0 ? heard : render_position;
          purge_output();
          paused = true;
        }
        moved = true;
        break;
      case CMD_CHANGE_VOLUME:
        change_amplification(eng, value);
        break;
      default:
        break;
    }
  }
  return moved ? CMD_JUMP : CMD_NONE;
}

int poll_command() {
  if (from_stdin) return CMD_NONE;
  int32_t value = 0;
  const int code = ctl->read_command ? ctl->read_command(ctl, &value) : CMD_NONE;
  if (code == CMD_TOGGLE_PAUSE) {
    paused = !paused;
    return CMD_NONE;
  }
  if (code == CMD_CHANGE_VOLUME) {
    apply_amplification_step(value);
    update_master_gain();
    if (ctl->master_volume) ctl->master_volume(ctl, amplification);
  }
  return code;
}

void seek_to(SynthEngine& eng, int32_t position) {
  trace_flush();
  event_cursor = nullptr;
  if (position < render_position) render_position = 0;
  reverb_reset(output_rate_hz());
  limiter_reset();
  set_system_mode(engine_song, 0);
  reset_all_channels(eng, 0);
  buffered_frames = 0;
  next_event = 0;
  cursor_moved = true;
  tempo_display = 500000;
  tempo_display_time = 0;
  if (position > 0)
    silent_replay(eng, position);
  else
    render_position = 0;
  reverb_mark_all_idle();
  if (ctl->reset) ctl->reset(ctl);
  trace_offset = position;
  // Events at the new position may sound before anything renders.
  if (idle_hook != nullptr) idle_hook();
}

int dispatch_event(SynthEngine& eng, const MidiEvent* ev) {
  event_cursor = ev;
  const int32_t t = ev->time;
  if (ctl->verbosity >= VERB_DEBUG_SILLY) {
    const char* name = event_type_name(ev->type);
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Midi Event %d: %s %d %d %d", (int)t, name ? name : "(null)", ev->channel,
         ev->a, ev->b);
  }
  if (t > render_position) {
    const int r = advance_output(eng, t - render_position);
    refresh();
    if (r == CMD_JUMP) {
      tell_current_time();
      return 0;
    }
    if (r != CMD_NONE) return r;
  }
  switch (ev->type) {
    case ME_NOTEON:
      note_on(eng, *ev);
      break;
    case ME_NOTEOFF:
      note_off(eng, *ev);
      break;
    case ME_KEYPRESSURE:
      key_pressure(eng, *ev);
      break;
    case ME_CHANNEL_PRESSURE:
      channel_pressure(eng, *ev);
      break;
    case ME_TEMPO:
      tempo_display = ev->channel + 256 * ev->b + 65536 * ev->a;
      tempo_display_time = ev->time;
      break;
    case ME_MASTER_VOLUME:
      song_master_volume = ev->a + 256 * ev->b;
      update_master_gain();
      recompute_all_amplitude(eng, V_PLAYING | V_HELD);
      break;
    case ME_NOTE_STEP:
      if (ctl->id_character == 'N' && ctl->note) ctl->note(ctl, -1);
      if (wrdt != nullptr && wrdt->opened && wrdt->update) wrdt->update(wrdt);
      break;
    case ME_WRD:
      if (wrdt != nullptr && wrdt->apply) trace_add(1, apply_wrd_event, ev->channel, ev->a + 256 * ev->b);
      break;
    case ME_EOT:
      return finish_song(eng);
    default:
      if (is_text_event(ev->type))
        text_event(*ev);
      else if (is_channel_event(ev->type) || ev->type == ME_RESET || ev->type == ME_PATCH_OFFS)
        apply_channel_event(eng, *ev);
      break;
  }
  return 0;
}

int play_events(SynthEngine& eng, MidiEventList* list, int32_t samples) {
  if (play_mode != nullptr && play_mode->drain) {
    const int r = play_mode->drain(play_mode);
    if (is_stop_code(r)) return r;
  }
  song_length = samples;
  event_list = list ? list->events : nullptr;
  event_count = list ? list->count : 0;
  eng.cut_notes = eng.lost_notes = 0;
  if (event_list == nullptr || event_count <= 0) return CMD_SONG_END;
  render_position = 0;
  seek_to(eng, resume_position);
  lookahead_enabled = true;

  int r = 0;
  for (;;) {
    cursor_moved = false;
    const int32_t i = next_event;
    r = dispatch_event(eng, &event_list[i]);
    if (r != 0) break;
    if (!cursor_moved) {
      // A list always ends with ME_EOT, whose dispatch ends the loop; stay on
      // the last event should one ever be missing.
      if (i + 1 < event_count) next_event = i + 1;
      else return finish_song(eng);
    }
  }

  if (++play_events_calls >= 5) {
    play_events_calls = 0;
    const int n = release_free_blocks();
    if (n > 0) cmsg(CMSG_INFO, VERB_VERBOSE, "%d memory blocks are free", n);
  }
  return r;
}
