#include "api/engine_session.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "zanthorp/zanthorp.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/event_collector.h"
#include "midi/instrument_marks.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "output/convert.h"
#include "player/config_file.h"
#include "player/play_driver.h"
#include "player/sf_setup.h"
#include "player/startup.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/resample.h"
#include "synth/reverb.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "wrd/wrd_tracers.h"

namespace {

// This engine thread's handle, its output mode and its interface.
thread_local EngineHooks hooks{};
thread_local MidiEventList* song = nullptr;
thread_local std::vector<char> song_bytes;  // a song from memory, kept while loaded
thread_local long memory_songs = 0;
// The portamento time's two bytes (controllers 5 and 37) of each channel.
thread_local uint8_t direct_portamento[2][kChannelCount] = {};

// The output mode and the interface reach the handle through their context.
EngineHooks& hooks_of(void* context) { return *static_cast<EngineHooks*>(context); }

int mode_open(PlayMode*) { return 0; }
void mode_close(PlayMode*) {}
int mode_output_data(PlayMode* self, int32_t* buf, int32_t frames) {
  hooks_of(self->context).take_block(buf, frames);
  return 0;
}
void mode_purge(PlayMode*) {}

thread_local PlayMode library_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, -1, {0, 0, 0, 0}, "library output", 'L', "", mode_open,
    mode_close, mode_output_data, nullptr, mode_purge, nullptr, nullptr, &hooks,
};

int ctl_open(ControlMode* self, int, int) {
  self->opened = 1;
  return 0;
}
void ctl_close(ControlMode* self) { self->opened = 0; }
int ctl_read_command(ControlMode* self, int32_t* value) { return hooks_of(self->context).read_command(value); }
int ctl_message(ControlMode* self, int kind, int level, const char* format, ...) {
  if (!message_passes(self->verbosity, kind, level)) return 0;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const EngineHooks& h = hooks_of(self->context);
  if (h.say != nullptr) h.say(kind, text);
  return 0;
}

thread_local ControlMode library_ctl = {
    "library", 'L', 0, 0, 0, ctl_open, nullptr, ctl_close, ctl_read_command, ctl_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, &hooks,
};

// The steps of the player's play_song before and after its play loop, split
// so that the song can be played, sought and played again while loaded.
long prepare_song(InputFile* file, const char* name) {
  from_stdin = false;
  seed_song_random();
  if (!first_song_played) {
    first_song_played = true;
    clear_drum_note_params(synth_engine);
    if (allocate_cache_size > 0) cache_init(synth_engine.resample_cache);
  }
  pool_release(&song_pool);
  reset_all_channels(synth_engine);
  cmsg(CMSG_INFO, VERB_VERBOSE, "MIDI file: %s", name);
  song = read_song(engine_song, file, name);
  close_input_file(file);
  if (song == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: not a song that can be read", name);
    return -1;
  }
  install_song_instruments(engine_song.instruments, instrument_banks);
  const int kind = current_song_kind(engine_song);
  const bool module_song = kind >= 700 && kind <= 799;
  int code = CMD_NONE;
  if (!opt_realtime_playing && !module_song) {
    load_marked_instruments(instrument_banks, &code);
    if (is_stop_code(code)) clear_load_marks(instrument_banks);
  }
  if (!opt_realtime_playing && allocate_cache_size > 0 && !module_song) cache_prescan(synth_engine, synth_engine.resample_cache, song);
  return song->samples;
}

// A song has its instruments loaded before it plays; a direct note loads its
// own the first time it sounds.
void load_for_note(const MidiEvent& ev) {
  if (ev.channel >= kChannelCount) return;
  const Channel& cp = synth_engine.channel[ev.channel];
  const int drum = is_drum_channel(ev.channel) ? 1 : 0;
  if (!drum && cp.special_patch != 0) return;
  if (!drum && cp.program_number < 0) return;
  int bank = cp.bank;
  int number = drum ? ev.a : cp.program_number;
  map_instrument(instrument_banks, cp.map_id, &bank, &number);
  if (number < 0 || number >= kSlotCount || bank < 0 || bank >= kBankCount) return;
  ToneBank* tb = ensure_bank(instrument_banks, drum, bank);
  if (tb != nullptr && tb->slots[number].loaded_instrument == nullptr)
    mark_slot_for_loading(instrument_banks, &tb->slots[number]);
}

}  // namespace

int engine_start(const EngineHooks& given, const std::string& path, bool soundfont, int rate, int verbosity) {
  hooks = given;
  // The settings' defaults are set before main for the main thread's engine;
  // this thread's engine starts from them too.
  reset_settings();
  library_ctl.verbosity = verbosity;
  ctl = &library_ctl;
  play_mode = &library_mode;
  wrdt = find_wrd_tracer('-');
  program_name = "zanthorp";

  StartupPlan plan;
  plan.kind = ProgramKind::kCommandLine;
  plan.default_rate = rate;
  if (soundfont) {
    plan.open_soundfonts = [path] {
      clear_soundfont_records();
      soundfont_records.push_back(SoundFontRecord{SoundFontRecord::kAdd, path});
      open_configured_soundfonts();
    };
  }
  std::string rate_text = std::to_string(rate);
  std::vector<std::string> args = {"zanthorp", "-s", rate_text};
  if (!soundfont) {
    args.push_back("-c");
    args.push_back(path);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const StartupResult start = start_player(plan, static_cast<int>(args.size()), argv.data());
  if (start.outcome != StartupResult::kReady) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: the configuration could not be read", path.c_str());
    return ZANTHORP_ERR_INSTRUMENTS;
  }
  if (soundfont && sf_open_count(instrument_banks) == 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: the SoundFont could not be opened", path.c_str());
    return ZANTHORP_ERR_INSTRUMENTS;
  }
  library_mode.handle = 0;
  // Ready for direct events before any song.
  seek_to(synth_engine, 0);
  return ZANTHORP_OK;
}

long engine_load_file(const std::string& name) {
  InputFile* file = open_song_file(engine_song, name.c_str(), 1, 2);
  if (file == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: the song could not be opened", name.c_str());
    return -1;
  }
  return prepare_song(file, name.c_str());
}

long engine_load_memory(const std::vector<char>& bytes, const std::string& name) {
  song_bytes = bytes;
  InputFile* file = open_input_memory(song_bytes.data(), static_cast<long>(song_bytes.size()), 2);
  if (file == nullptr) return -1;
  // The readers go by the name the stream was opened under (the kind of
  // module by its extension), and what they learn of a song is kept under
  // that name: each song from memory gets a name of its own.
  const std::string unique = "memory" + std::to_string(++memory_songs) + ":" + name;
  std::snprintf(last_opened_name, sizeof last_opened_name, "%s", unique.c_str());
  return prepare_song(file, unique.c_str());
}

void engine_unload_song() {
  if (song == nullptr) return;
  pool_release(&song_pool);
  clear_drum_note_params(synth_engine);
  if (wrdt != nullptr && wrdt->end) wrdt->end(wrdt);
  if (free_instruments_afterwards) {
    release_instruments(instrument_banks);
    release_free_blocks();
  }
  release_special_patches(instrument_banks, -1);
  free_event_list(song);
  song = nullptr;
  song_bytes.clear();
  resume_position = 0;
  seek_to(synth_engine, 0);
}

bool engine_play_song(int32_t from) {
  if (song == nullptr) return true;
  resume_position = from;
  const int code = play_events(synth_engine, song, song->samples);
  resume_position = 0;
  return code != CMD_STOP;
}

void engine_render_direct(int32_t frames) {
  if (frames <= 0) return;
  advance_output(synth_engine, frames);
  advance_output(synth_engine, 0);
}

bool engine_apply(const EngineEvent& e) {
  MidiEvent ev{synth_engine.render_position, ME_NONE, static_cast<uint8_t>(e.channel), static_cast<uint8_t>(e.a),
               static_cast<uint8_t>(e.b)};
  switch (e.kind) {
    case EngineEvent::kNoteOn:
      ev.type = e.b == 0 ? ME_NOTEOFF : ME_NOTEON;
      if (ev.type == ME_NOTEON) {
        load_for_note(ev);
        note_on(synth_engine, ev);
      } else {
        note_off(synth_engine, ev);
      }
      return true;
    case EngineEvent::kNoteOff:
      ev.type = ME_NOTEOFF;
      note_off(synth_engine, ev);
      return true;
    case EngineEvent::kProgram:
      ev.type = ME_PROGRAM;
      break;
    case EngineEvent::kPitchBend:
      ev.type = ME_PITCHWHEEL;
      ev.a = static_cast<uint8_t>(e.a & 0x7F);
      ev.b = static_cast<uint8_t>(e.a >> 7);
      break;
    case EngineEvent::kControl: {
      const int ch = ev.channel % kChannelCount;
      ev = controller_event(ev.time, ev.channel, e.a, e.b, direct_portamento[0][ch], direct_portamento[1][ch]);
      if (ev.type == ME_NONE) return true;  // controllers the engine does not follow
      break;
    }
    case EngineEvent::kSysEx:
      if (interpret_sysex(engine_song, e.bytes.data(), static_cast<int32_t>(e.bytes.size()), &ev) == 0) return true;
      ev.time = synth_engine.render_position;
      if (ev.type == ME_MASTER_VOLUME) {
        synth_engine.song_master_volume = ev.a + 256 * ev.b;
        update_master_gain(synth_engine);
        recompute_all_amplitude(synth_engine, V_PLAYING | V_HELD);
        return true;
      }
      break;
  }
  if (is_channel_event(ev.type) || ev.type == ME_RESET) apply_channel_event(synth_engine, ev);
  return true;
}

void engine_set_volume(int percent) { change_amplification(synth_engine, percent - amplification); }

// The engine's memory goes with its thread: what its state points at is
// given back here, as the programs leave it to the end of the process.
void engine_shutdown() {
  engine_unload_song();
  release_engine();
  if (ctl->close) ctl->close(ctl);
  hooks = EngineHooks{};
}

int16_t engine_sample_s16(int32_t value) { return sample_to_s16(value); }
