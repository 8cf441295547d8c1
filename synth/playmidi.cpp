/*
 * Plays a song's event list. play_events walks the events; dispatch_event first renders sound up
 * to an event's time, then applies the event. Sound gathers in eng.mix_buffer through
 * advance_output and render_samples, and send_block passes it to the output device; after a full
 * block, commands from the control interface are served. Display calls are queued with the render
 * position they belong to, and trace_service makes them once the device has played that far. A
 * seek resets the channels, replays the list silently up to the new position and sets
 * cursor_moved, so that the loop goes on from there.
 */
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

namespace {

// A WRD event held in the trace queue reaches the tracer once it is heard.
void apply_wrd_event(int code, int value) {
  if (wrdt != nullptr && wrdt->apply) wrdt->apply(wrdt, code, value);
}

// Converts frames to mix buffer values: offsets and clears in mix_buffer are frame counts times
// this.
int channels_per_frame() { return output_is_mono() ? 1 : 2; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- trace queue ----

void trace_call(const TraceEntry* e) {
  // Entries that come due while the control interface is closed are dropped here, not kept for
  // later.
  if (!ctl->opened) return;
  if (e->function == nullptr) return;
  // kind tells which signature the stored pointer had before it was cast to TraceFunction. It has
  // to match the function queued, because a call through another type is undefined. Kinds 0, 2 and
  // 4 make the same call; kind 2 differs in trace_service, where it can force a refresh. Kind 5
  // passes the low 16 bits of its argument.
  switch (e->kind) {
    case 0: case 2: case 4: reinterpret_cast<void (*)(int)>(e->function)(e->arg1); break;
    case 1: reinterpret_cast<void (*)(int, int)>(e->function)(e->arg1, e->arg2); break;
    case 3: reinterpret_cast<void (*)(int, int, int)>(e->function)(e->arg1, e->arg2, e->arg3); break;
    case 5: reinterpret_cast<void (*)(int)>(e->function)(e->arg1 & 0xFFFF); break;
    case 6: e->function(); break;
    default: break;
  }
}

// Entries come from a pool that is released as a whole, so a used one goes onto the free list,
// which trace_push tries before it allocates.
void trace_recycle(SynthEngine& eng, TraceEntry* e) {
  e->next = eng.trace.free_entries;
  eng.trace.free_entries = e;
}

// Stamps the entry with the current render position and appends it, or calls it at once when the
// device cannot report what has been heard. Entries are appended as rendering moves forward and
// seek_to flushes before it moves back, so the head is the earliest one due.
void trace_push(SynthEngine& eng, TraceEntry entry) {
  // The device is asked once and the answer kept until trace_reset sets it back to undecided.
  if (eng.trace.position_known == TraceQueue::Known::undecided) {
    const bool can = play_mode != nullptr && play_mode->current_samples != nullptr &&
                     play_mode->current_samples(play_mode) >= 0;
    eng.trace.position_known = can ? TraceQueue::Known::yes : TraceQueue::Known::no;
  }
  // -1 marks an entry without a usable time; the test below then calls it directly.
  entry.due = eng.trace.position_known == TraceQueue::Known::yes ? eng.render_position : -1;
  entry.next = nullptr;
  if (eng.trace.immediate || entry.due < 0) {
    trace_call(&entry);
    return;
  }
  TraceEntry* e = eng.trace.free_entries;
  if (e != nullptr)
    eng.trace.free_entries = e->next;
  else
    e = static_cast<TraceEntry*>(pool_alloc(&eng.trace.pool, sizeof(TraceEntry)));
  *e = entry;
  if (eng.trace.tail != nullptr)
    eng.trace.tail->next = e;
  else
    eng.trace.head = e;
  eng.trace.tail = e;
}

void refresh() {
  if (ctl->refresh) ctl->refresh(ctl);
}

void tell_current_time(SynthEngine& eng) {
  if (ctl->current_time) ctl->current_time(ctl, eng.render_position);
}

// ---- output ----

void send_block(SynthEngine& eng, int32_t frames) {
  cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "output data (%d)", (int)frames);
  // Presence works on stereo pairs, so mono skips it. It runs before the limiter, which therefore
  // also sees what presence adds to the peaks.
  if (!output_is_mono()) presence_apply(eng.presence, eng.mix_buffer, frames);
  limit_mix(eng.limiter, eng.mix_buffer, frames, channels_per_frame());
  if (play_mode == nullptr || play_mode->output_data == nullptr) return;
  // With nothing left waiting for its time, the block goes out whole; otherwise it is cut into
  // pieces so that the queue is looked at between them.
  if (eng.trace.head == nullptr || trace_service(eng) == 0) {
    play_mode->output_data(play_mode, eng.mix_buffer, frames);
    return;
  }
  // Queued display events are released at a finer grain than whole blocks.
  if (eng.output_piece == 0) {
    // Aims at pieces of about 1/32 second: the first power of two from 256 up that reaches it,
    // capped at kMixFrames. At 44100 Hz want is 1378, so 256 doubles to 2048 if kMixFrames allows.
    // The result is kept in eng.output_piece for later blocks.
    const int32_t want = output_rate_hz() / 32;
    eng.output_piece = 256;
    while (eng.output_piece < want && eng.output_piece < kMixFrames) eng.output_piece <<= 1;
    if (eng.output_piece > kMixFrames) eng.output_piece = kMixFrames;
  }
  const int cpf = channels_per_frame();
  bool servicing = true;
  for (int32_t off = 0; off < frames; off += eng.output_piece) {
    const int32_t n = frames - off < eng.output_piece ? frames - off : eng.output_piece;
    play_mode->output_data(play_mode, eng.mix_buffer + off * cpf, n);
    // Once the queue has run empty the remaining pieces are written without asking again.
    if (servicing) servicing = trace_service(eng) != 0;
  }
}

void output_busy() {
  if (play_mode != nullptr && play_mode->output_busy) play_mode->output_busy(play_mode);
}

void purge_output() {
  if (play_mode != nullptr && play_mode->purge) play_mode->purge(play_mode);
}

// highest_voice is one past the last slot that may sound. render_samples lowers it over idle slots
// at the end, so it reaches 0 when all voices are idle; idle slots below a sounding one still
// count.
bool any_voice_active(SynthEngine& eng) { return eng.highest_voice > 0; }

void note_tail_peak(SynthEngine& eng, const int32_t* at, int32_t values) {
  // Taken in 64 bits because the magnitude of INT32_MIN does not fit an int32_t.
  for (int32_t i = 0; i < values; i++) eng.tail_peak = std::max<int64_t>(eng.tail_peak, std::llabs(at[i]));
}

// Adds step to the global amplification percentage and keeps it within 0..800. At 70, a step of
// -100 fails the test (100 < 70) and gives 0 instead of -30.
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
  for (int32_t i = eng.next_event; i < eng.event_count; i++) {
    const MidiEvent& ev = eng.event_list[i];
    // The end event is never passed, even when position lies beyond it: the render position
    // becomes the end's own time and the end is dispatched next.
    if (ev.type == ME_EOT) {
      eng.render_position = ev.time;
      eng.next_event = i;
      return;
    }
    // The first event at or after position is left unapplied for play_events to dispatch, so a
    // note exactly at the target still sounds.
    if (ev.time >= position) {
      eng.next_event = i;
      eng.render_position = position;
      return;
    }
    switch (ev.type) {
      // Events that start, stop or shape single notes are skipped, since no voice is sounding
      // during a replay.
      case ME_NOTEON: case ME_NOTEOFF: case ME_KEYPRESSURE: case ME_CHANNEL_PRESSURE:
      case ME_ALL_SOUNDS_OFF: case ME_ALL_NOTES_OFF: case ME_NOTE_STEP:
        break;
      case ME_TEMPO:
        // The tempo is split over three bytes: a high, b middle, channel low. With a = 7, b = 161
        // and channel = 32 it is 458752 + 41216 + 32 = 500000.
        eng.tempo_display = ev.channel + 256 * ev.b + 65536 * ev.a;
        eng.tempo_display_time = ev.time;
        break;
      case ME_MASTER_VOLUME:
        eng.song_master_volume = ev.a + 256 * ev.b;
        update_master_gain(eng);
        break;
      case ME_WRD:
        // render_position does not move until the replay ends, so these entries carry a time no
        // later than the target and come due as soon as playback resumes there.
        if (wrdt != nullptr && wrdt->apply) trace_add(eng, 1, apply_wrd_event, ev.channel, ev.a + 256 * ev.b);
        break;
      default:
        if (is_text_event(ev.type)) break;
        if (is_channel_event(ev.type) || ev.type == ME_RESET || ev.type == ME_PATCH_OFFS) apply_channel_event(eng, ev);
        break;
    }
  }
  // Reached when the list has no end event before position; the last event is then the one to
  // dispatch.
  eng.next_event = eng.event_count > 0 ? eng.event_count - 1 : 0;
  eng.render_position = position;
}

void text_event(const MidiEvent& ev) {
  const int index = ev.a + 256 * ev.b;
  if (ctl->text_event) {
    ctl->text_event(ctl, index);
  } else if (ctl->trace_playing) {
    const char* text = event_text(engine_song.collector, index);
    // The first character is not part of the printed text; the test for an empty string keeps text
    // + 1 inside it.
    if (text != nullptr && text[0] != '\0') cmsg(CMSG_TEXT, VERB_VERBOSE, "%s", text + 1);
  }
}

}  // namespace

// ---- trace queue interface ----

void trace_add(SynthEngine& eng, int kind, TraceFunction function, int arg1, int arg2, int arg3) {
  TraceEntry e{};
  e.kind = kind;
  e.function = function;
  e.arg1 = arg1;
  e.arg2 = arg2;
  e.arg3 = arg3;
  trace_push(eng, e);
}

void trace_add(SynthEngine& eng, int kind, void (*function)(int), int arg1) {
  trace_add(eng, kind, reinterpret_cast<TraceFunction>(function), arg1, 0, 0);
}

void trace_add(SynthEngine& eng, int kind, void (*function)(int, int), int arg1, int arg2) {
  trace_add(eng, kind, reinterpret_cast<TraceFunction>(function), arg1, arg2, 0);
}

void trace_add(SynthEngine& eng, int kind, void (*function)(int, int, int), int arg1, int arg2, int arg3) {
  trace_add(eng, kind, reinterpret_cast<TraceFunction>(function), arg1, arg2, arg3);
}

void trace_add(SynthEngine& eng, int kind, void (*function)()) { trace_add(eng, kind, function, 0, 0, 0); }

// Makes the queued calls whose time has been heard, in order, and returns 1 while later ones still
// wait, 0 when the queue is empty. The idle hook runs on each call, even with an empty queue.
int trace_service(SynthEngine& eng) {
  if (eng.trace.idle_hook != nullptr) eng.trace.idle_hook();
  if (eng.trace.head == nullptr) return 0;
  int32_t now = heard_position(eng);
  // Without a known position nothing can be held back, so everything counts as due.
  if (now == -1) now = INT32_MAX;
  bool first = true;
  int32_t reference = 0;
  bool unrefreshed = false;
  // At position 0 nothing is released yet, not even entries due at 0.
  while (eng.trace.head != nullptr && eng.trace.head->due <= now && now > 0) {
    TraceEntry* e = eng.trace.head;
    eng.trace.head = e->next;
    if (eng.trace.head == nullptr) eng.trace.tail = nullptr;
    if (first) {
      reference = e->due;
      first = false;
    }
    trace_call(e);
    unrefreshed = true;
    // An entry of kind 2 with a time other than the reference refreshes the display at once, so
    // that a backlog shows its separate moments. What is called after the last such refresh gets
    // one refresh after the loop.
    if (e->kind == 2 && e->due != reference) {
      refresh();
      reference = e->due;
      unrefreshed = false;
    }
    trace_recycle(eng, e);
  }
  if (unrefreshed) refresh();
  if (eng.trace.head != nullptr) return 1;
  eng.trace.tail = nullptr;
  return 0;
}

// Makes all queued calls now, whatever their time, then gives the pool back. Entries are not
// recycled one by one, and the free list must be cleared too, because both point into that pool.
void trace_flush(SynthEngine& eng) {
  while (eng.trace.head != nullptr) {
    TraceEntry* e = eng.trace.head;
    eng.trace.head = e->next;
    trace_call(e);
  }
  eng.trace.tail = nullptr;
  eng.trace.free_entries = nullptr;
  pool_release(&eng.trace.pool);
  refresh();
}

// Unlike trace_flush this drops waiting entries without calling them. It also clears the idle
// hook, so a hook has to be set after it.
void trace_reset(SynthEngine& eng) {
  // The output mode may differ from the one asked before.
  eng.trace.position_known = TraceQueue::Known::undecided;
  eng.trace.immediate = false;
  eng.trace.offset = 0;
  eng.trace.idle_hook = nullptr;
  eng.trace.head = eng.trace.tail = eng.trace.free_entries = nullptr;
  pool_release(&eng.trace.pool);
}

void set_idle_hook(SynthEngine& eng, void (*hook)()) { eng.trace.idle_hook = hook; }

// The song position now being heard, or -1 if the device cannot tell. The offset is the position
// of the last seek: 1000 samples counted after a seek to 44100 give 45100.
int32_t heard_position(SynthEngine& eng) {
  if (play_mode == nullptr || play_mode->current_samples == nullptr) return -1;
  const int32_t s = play_mode->current_samples(play_mode);
  if (s < 0) return -1;
  return s + eng.trace.offset;
}

// ---- gain ----

void update_master_gain(SynthEngine& eng) {
  // Song volume 65535 is full scale and amplification is in percent, so full song volume at 70
  // gives 0.7 * kBaseLevel.
  eng.master_gain = (eng.song_master_volume / 65535.0) * (amplification / 100.0) * kBaseLevel;
}

void change_amplification(SynthEngine& eng, int step) {
  apply_amplification_step(step);
  update_master_gain(eng);
  // Sounding voices hold amplitudes worked out from the old gain, so released and fading ones are
  // recomputed as well, not just those playing or held.
  recompute_all_amplitude(eng, V_PLAYING | V_HELD | V_RELEASING | V_FADING);
  if (ctl->master_volume) ctl->master_volume(ctl, amplification);
}

// ---- rendering ----

void render_samples(SynthEngine& eng, int32_t count) {
  output_busy();
  trace_service(eng);
  const int cpf = channels_per_frame();
  // Appends after the frames already buffered. The caller must see that buffered_frames + count
  // stays within kMixFrames, as advance_output does.
  int32_t* at = eng.mix_buffer + eng.buffered_frames * cpf;
  // Voices and reverb add to the buffer, so the new stretch has to start from silence.
  std::memset(at, 0, sizeof(int32_t) * count * cpf);
  const bool stereo = cpf == 2;
  const bool reverb = stereo && (opt_reverb_control || do_reverb_flag);
  // Channels that send reverb on their own mix into their group's buffer.
  int32_t* targets[kChannelCount];
  const bool own_buffers = reverb && reverb_prepare_channel_buffers(eng, count, targets);
  uint32_t sounded = 0;
  const OutputFormat& format = output_format();
  if (!reverb) sf_mix_lanes(eng, at, count, format);
  for (int v = 0; v < eng.highest_voice; v++) {
    Voice& vp = eng.voice[v];
    if (vp.state == V_IDLE) continue;
    const int ch = vp.channel & (kChannelCount - 1);
    // The voice is mixed alone into a scratch buffer so that its own send amount can be applied.
    // This happens for stereo alone, hence 2 * count values.
    if (opt_reverb_control && stereo && sf_is_zone_sample(vp.sample)) {
      // SoundFont voices send by their own amounts, whatever their channel's.
      int32_t* scratch = reverb_voice_scratch(eng.reverb, count);
      mix_voice(eng, scratch, vp, count, format);
      reverb_voice_add(eng.reverb, scratch, 2 * count, vp.sf.reverb_send);
    } else {
      mix_voice(eng, own_buffers && targets[ch] != nullptr ? targets[ch] : at, vp, count, format);
    }
    // A bit for each channel that had a voice in this stretch; reverb_finish_render receives it.
    sounded |= 1u << ch;
    // The deadline is compared with the position at the start of this stretch, after the voice was
    // mixed, so the release is heard from the next stretch on.
    if (vp.hold_deadline > 0 && vp.hold_deadline < eng.render_position && vp.state == V_HELD)
      release_voice(eng, vp);
  }
  while (eng.highest_voice > 0 && eng.voice[eng.highest_voice - 1].state == V_IDLE) eng.highest_voice--;
  if (reverb)
    reverb_finish_render(eng, at, count, sounded, eng.render_position, output_rate_hz());
  else if (!stereo && do_reverb_flag)
    reverb_run_mono(eng.reverb, at, count);
  // Measured after the reverb has been added, so that finish_song sees its tail too, but before
  // send_block applies presence.
  if (eng.watch_tail) note_tail_peak(eng, at, count * cpf);
  eng.render_position += count;
}

// Renders count frames, sending a block each time the buffer fills, and leaves fewer than
// kMixFrames buffered. With 100 frames buffered and count equal to kMixFrames, it renders
// kMixFrames - 100, sends, then renders and keeps 100. A count of 0 sends what is buffered. A
// result other than CMD_NONE means the rest of count was not rendered.
int advance_output(SynthEngine& eng, int32_t count) {
  if (count == 0) {
    if (eng.buffered_frames > 0) send_block(eng, eng.buffered_frames);
    eng.buffered_frames = 0;
    return 0;
  }
  while (eng.buffered_frames + count >= kMixFrames) {
    const int32_t n = kMixFrames - eng.buffered_frames;
    render_samples(eng, n);
    count -= n;
    send_block(eng, kMixFrames);
    eng.buffered_frames = 0;
    if (eng.event_cursor == nullptr || eng.event_cursor->type != ME_EOT) tell_current_time(eng);
    const int r = service_commands(eng);
    if (r != CMD_NONE) return r;
    // With no voice sounding, looks ahead from the event being waited for. If an end event comes
    // within 32 entries and no note, WRD event or ME_LAST stands before it, the song is finished
    // now instead of waiting out the silence. With the end at k = 3, three events are skipped.
    if (!any_voice_active(eng) && eng.lookahead_enabled && eng.event_cursor != nullptr) {
      const MidiEvent* end = eng.event_list + eng.event_count;
      for (int k = 0; k < 32 && eng.event_cursor + k < end; k++) {
        const int type = eng.event_cursor[k].type;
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
    eng.buffered_frames += count;
    output_busy();
    trace_service(eng);
  }
  return 0;
}

// Lets the song die away, waits for the device and returns the stop code that interrupted it, or
// CMD_SONG_END. Voices get one second as they are, up to three more after release (32 steps of
// 3/32 second), then a short fade for those still left.
int finish_song(SynthEngine& eng) {
  // advance_output, called below, would otherwise find the end event again by looking ahead and
  // call this function from within itself.
  eng.lookahead_enabled = false;
  const int32_t rate = output_rate_hz();
  int result = CMD_NONE;
  // Keeps a stop code in result and ends the remaining stages; other results, such as a jump, do
  // not end them.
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
  // Presence delay lies outside the measured peak, so its length sets a minimum instead. It is
  // given in values, two a frame, hence the halving.
  const int32_t flush = std::max(presence_delay_values() / 2 + 1, rate);
  eng.watch_tail = true;
  for (int32_t done = 0; !stop && done < rate * 10; done += piece) {
    eng.tail_peak = 0;
    stop = stopped(advance_output(eng, piece));
    // At 44100 Hz a piece is 4410 frames, so with a flush of 44100 the loop can first end after
    // its tenth piece.
    if (eng.tail_peak < 32 && (reverb_settled(eng.reverb) || eng.tail_peak == 0) && done + piece >= flush) break;
  }
  eng.watch_tail = false;
  if (!stop) {
    reverb_reset(eng.reverb, rate);
    for (Channel& cp : eng.channel) cp.reverb_send = nullptr;
  }
  if (!stop) {
    // Sends the last partly filled block, which the loops above leave in the buffer.
    result = advance_output(eng, 0);
    if (ctl->trace_playing) {
      result = play_mode && play_mode->drain ? play_mode->drain(play_mode) : CMD_NONE;
    } else {
      trace_flush(eng);
      // Waits in steps of 100 ms while the device still plays, polling so that the listener can
      // break off.
      while (play_mode && play_mode->output_busy && play_mode->output_busy(play_mode)) {
        sleep_ms(100);
        if (is_stop_code(poll_command(eng))) break;
      }
    }
  }
  if (is_stop_code(result)) purge_output();
  cmsg(CMSG_INFO, VERB_VERBOSE, "Playing time: ~%d seconds", (int)(eng.render_position / rate + 2));
  cmsg(CMSG_INFO, VERB_VERBOSE, "Notes cut: %d", (int)eng.cut_notes);
  cmsg(CMSG_INFO, VERB_VERBOSE, "Notes lost totally: %d", (int)eng.lost_notes);
  return is_stop_code(result) ? result : CMD_SONG_END;
}

// Handles commands until none is left. While paused it stays here, asking again every 300 ms.
// CMD_JUMP as a result tells the caller that the position has changed and the event it was working
// on is stale.
int service_commands(SynthEngine& eng) {
  bool moved = false;
  for (;;) {
    int32_t value = 0;
    const int code = ctl->read_command ? ctl->read_command(ctl, &value) : CMD_NONE;
    if (code == CMD_NONE) {
      if (!eng.paused) break;
      sleep_ms(300);
      continue;
    }
    switch (code) {
      case CMD_NEXT: case CMD_PREVIOUS: case CMD_STOP:
        purge_output();
        trace_flush(eng);
        return code;
      case CMD_JUMP:
        purge_output();
        if (value >= eng.song_length) return CMD_NEXT;
        seek_to(eng, value);
        return CMD_JUMP;
      case CMD_TOGGLE_PAUSE:
        if (eng.paused) {
          eng.paused = false;
          seek_to(eng, resume_position);
        } else {
          // Rendering runs ahead of the sound, and the purge discards what was not yet heard.
          // Resuming from the heard position plays that part again; the render position serves
          // when the device cannot tell.
          const int32_t heard = heard_position(eng);
          resume_position = heard >= 0 ? heard : eng.render_position;
          purge_output();
          eng.paused = true;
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

// The light form of service_commands that finish_song uses while the device plays out: it neither
// seeks nor recomputes voices. A pause just flips the flag, and a volume change sets the gain for
// what is rendered later.
int poll_command(SynthEngine& eng) {
  if (from_stdin) return CMD_NONE;
  int32_t value = 0;
  const int code = ctl->read_command ? ctl->read_command(ctl, &value) : CMD_NONE;
  if (code == CMD_TOGGLE_PAUSE) {
    eng.paused = !eng.paused;
    return CMD_NONE;
  }
  if (code == CMD_CHANGE_VOLUME) {
    apply_amplification_step(value);
    update_master_gain(eng);
    if (ctl->master_volume) ctl->master_volume(ctl, amplification);
  }
  return code;
}

// Moves playback to a sample position. Channel state at that point depends on all events before
// it, so the channels are reset and the list is replayed from its first event, for forward jumps
// too.
void seek_to(SynthEngine& eng, int32_t position) {
  // Must come first: waiting entries carry times from before the jump.
  trace_flush(eng);
  eng.event_cursor = nullptr;
  if (position < eng.render_position) eng.render_position = 0;
  reverb_reset(eng.reverb, output_rate_hz());
  limiter_reset(eng.limiter);
  set_system_mode(engine_song, 0);
  reset_all_channels(eng, 0);
  eng.buffered_frames = 0;
  eng.next_event = 0;
  // Tells play_events to take next_event as it stands instead of stepping past the event it just
  // dispatched.
  eng.cursor_moved = true;
  eng.tempo_display = 500000;
  eng.tempo_display_time = 0;
  if (position > 0)
    silent_replay(eng, position);
  else
    eng.render_position = 0;
  reverb_mark_all_idle(eng.reverb);
  if (ctl->reset) ctl->reset(ctl);
  // From here on the device's sample count is read relative to the new position.
  eng.trace.offset = position;
  // Events at the new position may sound before anything renders.
  if (eng.trace.idle_hook != nullptr) eng.trace.idle_hook();
}

int dispatch_event(SynthEngine& eng, const MidiEvent* ev) {
  // Set before rendering, because advance_output looks ahead from this event.
  eng.event_cursor = ev;
  const int32_t t = ev->time;
  if (ctl->verbosity >= VERB_DEBUG_SILLY) {
    const char* name = event_type_name(ev->type);
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Midi Event %d: %s %d %d %d", (int)t, name ? name : "(null)", ev->channel,
         ev->a, ev->b);
  }
  // An event at or before the render position is applied at once, so events sharing a time follow
  // each other with no sound between them.
  if (t > eng.render_position) {
    const int r = advance_output(eng, t - eng.render_position);
    refresh();
    // A seek took place during rendering, so this event is dropped unapplied; 0 keeps the loop in
    // play_events going from the new next_event.
    if (r == CMD_JUMP) {
      tell_current_time(eng);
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
      eng.tempo_display = ev->channel + 256 * ev->b + 65536 * ev->a;
      eng.tempo_display_time = ev->time;
      break;
    case ME_MASTER_VOLUME:
      eng.song_master_volume = ev->a + 256 * ev->b;
      update_master_gain(eng);
      recompute_all_amplitude(eng, V_PLAYING | V_HELD);
      break;
    case ME_NOTE_STEP:
      if (ctl->id_character == 'N' && ctl->note) ctl->note(ctl, -1);
      if (wrdt != nullptr && wrdt->opened && wrdt->update) wrdt->update(wrdt);
      break;
    case ME_WRD:
      if (wrdt != nullptr && wrdt->apply) trace_add(eng, 1, apply_wrd_event, ev->channel, ev->a + 256 * ev->b);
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

// Plays the list from resume_position until a dispatch returns something other than 0, and returns
// that code. samples is the song's length, against which service_commands checks jumps.
int play_events(SynthEngine& eng, MidiEventList* list, int32_t samples) {
  if (play_mode != nullptr && play_mode->drain) {
    const int r = play_mode->drain(play_mode);
    if (is_stop_code(r)) return r;
  }
  eng.song_length = samples;
  eng.event_list = list ? list->events : nullptr;
  eng.event_count = list ? list->count : 0;
  eng.cut_notes = eng.lost_notes = 0;
  if (eng.event_list == nullptr || eng.event_count <= 0) return CMD_SONG_END;
  eng.render_position = 0;
  // The list and its count must be set by now, since the seek replays events from them.
  seek_to(eng, resume_position);
  eng.lookahead_enabled = true;

  int r = 0;
  for (;;) {
    // Cleared before each dispatch, so that afterwards it shows whether that dispatch made a seek.
    eng.cursor_moved = false;
    const int32_t i = eng.next_event;
    r = dispatch_event(eng, &eng.event_list[i]);
    if (r != 0) break;
    if (!eng.cursor_moved) {
      // A list always ends with ME_EOT, whose dispatch ends the loop; stay on
      // the last event should one ever be missing.
      if (i + 1 < eng.event_count) eng.next_event = i + 1;
      else return finish_song(eng);
    }
  }

  // Unused memory blocks are released on every fifth pass through here, not after each song.
  if (++eng.play_events_calls >= 5) {
    eng.play_events_calls = 0;
    const int n = release_free_blocks();
    if (n > 0) cmsg(CMSG_INFO, VERB_VERBOSE, "%d memory blocks are free", n);
  }
  return r;
}
