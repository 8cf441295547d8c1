#include "player/play_driver.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "midi/instrument_marks.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "platform/wave_out.h"
#include "player/rcp_convert.h"
#include "streams/archive_list.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "streams/url_decode.h"
#include "synth/antialias.h"
#include "synth/playmidi.h"
#include "synth/resample.h"
#include "synth/reverb.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "textconv/japanese_text.h"
#include "wrd/wrd_reader.h"

namespace {

// Loading a song's instruments as it plays. Before the first audio only the
// instruments of the first blocks load; the rest load in the order the song
// first sounds them, from the play loop's idle hook, each before the block
// that may sound it. Beyond that, a look-ahead window loads instruments
// early, spending on it at most a share of the audio rendered meanwhile, so
// that playing to the sound card keeps its buffer filled.
constexpr int32_t kFirstStretch = 2 * kMixFrames;
constexpr double kLookAheadSeconds = 2.0;
constexpr double kLoadShare = 0.25;    // of the audio rendered
constexpr double kMaxCreditMs = 50.0;  // loading time saved up at most

struct SongLoading {
  const MidiEventList* list = nullptr;
  const std::vector<MarkedUse>* uses = nullptr;  // the playing song's record's
  size_t next = 0;  // the first use not yet looked at
  int32_t last_position = 0;
  double credit_ms = 0;
};
ZT_PER_ENGINE SongLoading song_loading;

using LoadClock = std::chrono::steady_clock;

int32_t due_time(const MarkedUse& u) { return song_loading.list->events[u.event].time; }

// The idle hook while a song loads as it plays.
void load_ahead() {
  SongLoading& s = song_loading;
  if (s.list == nullptr || s.uses == nullptr || s.next >= s.uses->size()) return;
  const std::vector<MarkedUse>& uses = *s.uses;
  const int32_t position = synth_engine.render_position;
  const int32_t rate = output_format().rate;
  const int32_t step = position - s.last_position;
  if (step > 0 && step <= kMixFrames)
    s.credit_ms = std::min(kMaxCreditMs, s.credit_ms + step * 1000.0 / rate * kLoadShare);
  s.last_position = position;
  // Whatever the budget: the next piece renders at most kMixFrames, and the
  // notes at its end follow before the hook runs again.
  const int64_t needed = int64_t{position} + kMixFrames;
  const int64_t ahead = int64_t{position} + static_cast<int64_t>(rate * kLookAheadSeconds);
  while (s.next < uses.size()) {
    const int32_t t = due_time(uses[s.next]);
    if (t > ahead || (t > needed && s.credit_ms <= 0)) break;
    const auto t0 = LoadClock::now();
    bool loaded = false;
    load_marked_use(instrument_banks, uses[s.next], nullptr, &loaded);
    s.next++;
    if (loaded) s.credit_ms -= std::chrono::duration<double, std::milli>(LoadClock::now() - t0).count();
  }
}

// Loads the instruments of the song's first blocks before it plays, polling
// as load_marked_instruments does; *code gets a command that ended loading.
void load_first_stretch(const MidiEventList* list, const std::vector<MarkedUse>& uses, int* code) {
  song_loading = SongLoading{list, &uses, 0, resume_position, 0};
  const int64_t until = int64_t{resume_position} + kFirstStretch;
  while (song_loading.next < uses.size() && due_time(uses[song_loading.next]) < until) {
    bool loaded = false;
    if (!load_marked_use(instrument_banks, uses[song_loading.next], code, &loaded)) return;
    song_loading.next++;
  }
}

// Loading as the song plays gives the same sound as loading everything
// first, except that the resample cache is chosen from a pass over the whole
// song with its instruments: songs that may sound patches (the only samples
// it copies) load everything first while it is on.
bool loads_while_playing(const SongInstruments& needs) {
  // ZANTHORP_LOAD_AHEAD=0: everything first, as a reference for tests.
  const char* env = std::getenv("ZANTHORP_LOAD_AHEAD");
  if (env != nullptr && std::strcmp(env, "0") == 0) return false;
  if (allocate_cache_size <= 0) return true;
  return instrument_banks.default_instrument == nullptr && !song_may_sound_patches(needs, instrument_banks);
}

}  // namespace

void init_player() {
  wrd_script_reader = read_wrd_script;
  recomposer_converter = recomposer_convert;
  const uint32_t one = 1;
  if (*reinterpret_cast<const unsigned char*>(&one) != 1) {
    std::fputs("Byte order is miss configured.\n", stderr);
    std::exit(1);
  }

  quietchannels = 0;
  drumchannels = 0;
  for (int i = 0; default_drum_channel_list[i] > 0; i++) add_channel(drumchannels, default_drum_channel_list[i] - 1);
  for (int ch = 16; ch < 32; ch++)
    if (channel_in_set(drumchannels, ch - 16)) add_channel(drumchannels, ch);

  if (program_name == nullptr) program_name = "Zanthorp";
  url_register_builtin_kinds();
  install_text_converter();
  archive_list_install();
  // Mail software rewrites "<" in uuencoded lines; repair it for the whole run.
  uudecode_repair_markup = 1;
  trace_reset(synth_engine);
  install_platform_audio();
  random_int(-1);
  clear_special_patches(instrument_banks);
  // Fixed-note samples are resampled to the output rate as the loaders read them.
  instrument_banks.preresample_hook = preresample_sample;
  // -a: samples recorded above the output rate are low-passed as they load.
  instrument_banks.antialias_hook = antialias_sample;
  // Loading polls through the engine, so a pause or volume step during it is kept.
  instrument_banks.instrument_poll_hook = [] { return poll_command(synth_engine); };
  for (int& p : default_program) p = 0;
}

void release_engine() {
  release_instrument_banks(instrument_banks);  // the SoundFonts, banks and maps a configuration made too
  cache_free(synth_engine.resample_cache);
  reverb_release(synth_engine.reverb);
  release_song_record(engine_song);
  trace_reset(synth_engine);
  pool_release(&song_pool);
  release_engine_memory();
  release_search_path(search_path);
}

void finish_settings() {
  if (play_mode != nullptr)
    play_mode->sample_rate = output_rate != 0 ? output_rate : output_format_of(play_mode, 0).rate;
  default_drumchannels = drumchannels;
  default_drumchannel_mask = drumchannel_mask;
  if (buffer_fragments != -1 && play_mode != nullptr) play_mode->fragments = buffer_fragments;
}

int open_output() {
  if (play_mode == nullptr || play_mode->open(play_mode) < 0) return -1;
  output_format_opened();
  return 0;
}

void output_format_opened() {
  if (settle_output_format()) {
    // The output opens at a format other than the one the loaded instruments
    // were made for (rate, control ratio): they load again for this one. The
    // default instrument goes with the rest of the patch cache and comes back.
    const bool had_default = instrument_banks.default_instrument != nullptr;
    instrument_banks.default_instrument = nullptr;
    release_instruments(instrument_banks);
    if (had_default && (default_patch_name[0] == '\0' || load_default_instrument(instrument_banks, default_patch_name) != 0))
      for (int& p : default_program) p = 0;
  }
}

int play_song(const char* name) {
  from_stdin = std::strcmp(name, "-") == 0;

  int code = poll_command(synth_engine);
  if (is_stop_code(code)) return code;

  if (!first_song_played) {
    first_song_played = true;
    clear_drum_note_params(synth_engine);
    if (allocate_cache_size > 0) cache_init(synth_engine.resample_cache);
  }

  pool_release(&song_pool);
  reset_all_channels(synth_engine);
  seed_song_random();
  begin_song_instruments(instrument_banks);

  cmsg(CMSG_INFO, VERB_VERBOSE, "MIDI file: %s", name);

  InputFile* file = open_song_file(engine_song, name, 1, 2);
  if (file == nullptr) return -1;

  if (ctl->file_name) ctl->file_name(ctl, from_stdin ? "(stdin)" : name);

  MidiEventList* list = nullptr;
  code = poll_command(synth_engine);
  if (is_stop_code(code)) {
    close_input_file(file);
  } else {
    list = read_song(engine_song, file, name);
    close_input_file(file);
    if (list == nullptr) return -1;
    // The song marks what it uses: what it does not may go now (-U, -M).
    install_song_instruments(engine_song.instruments, instrument_banks);
    release_unused_instruments(instrument_banks);

    int32_t secs = list->samples / output_format().rate;
    cmsg(CMSG_INFO, VERB_NOISY, "%d supported events, %d samples, time %d:%02d", (int)list->count,
         (int)list->samples, (int)(secs / 60), (int)(secs % 60));
    if (ctl->total_time) ctl->total_time(ctl, list->samples);
    if (ctl->master_volume) ctl->master_volume(ctl, amplification);

    const int kind = current_song_kind(engine_song);
    const bool module_song = kind >= 700 && kind <= 799;
    code = CMD_NONE;
    const bool loading = !opt_realtime_playing && !module_song;
    const bool as_it_plays = loading && loads_while_playing(engine_song.instruments);
    if (as_it_plays)
      load_first_stretch(list, engine_song.instruments.uses, &code);
    else if (loading)
      load_marked_instruments(instrument_banks, &code);
    if (loading && is_stop_code(code)) clear_load_marks(instrument_banks);
    if (!is_stop_code(code)) {
      if (as_it_plays && allocate_cache_size > 0) {
        // Nothing of such a song goes into the cache: what the pass leaves.
        cache_init(synth_engine.resample_cache);
        reset_voices(synth_engine);
      } else if (loading && allocate_cache_size > 0) {
        cache_prescan(synth_engine, synth_engine.resample_cache, list);
      }
      if (as_it_plays) set_idle_hook(synth_engine, load_ahead);
      code = play_events(synth_engine, list, list->samples);
      if (as_it_plays) {
        set_idle_hook(synth_engine, nullptr);
        // A song that stopped early leaves marks nothing loaded.
        clear_load_marks(instrument_banks);
      }
      pool_release(&song_pool);
      clear_drum_note_params(synth_engine);
    }
    song_loading = SongLoading{};
  }

  if (wrdt != nullptr && wrdt->end) wrdt->end(wrdt);
  if (free_instruments_afterwards) {
    // The instruments themselves go before the next song, once it is known
    // which of them it uses again.
    int n = release_free_blocks();
    if (n > 0) cmsg(CMSG_INFO, VERB_VERBOSE, "%d memory blocks are free", n);
  }
  // Over the -M limit, the least recently used go now (not this song's).
  release_unused_instruments(instrument_banks);
  release_special_patches(instrument_banks, -1);
  free_event_list(list);
  resume_position = 0;
  return code;
}
