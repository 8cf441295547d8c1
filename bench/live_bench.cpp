// The live render callback's cost per 128-frame period at 48 kHz, as a
// fraction of the period (2.67 ms), in the render thread's CPU time: with
// 64, 128 and 256 voices of a General MIDI SoundFont sounding (sustained
// organ, string and pad notes over 16 channels), and a corpus song streamed
// as events at their frames. Prints the worst period, the 99.9th percentile
// and the mean of each, side by side in one run.
//
//   live_bench [bank.sf2 [song.mid]]
//   (default: the Debian GM SoundFont, $ZANTHORP_CORPUS/midi/tempo/avgvst_LettingGo.mid)
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "player/play_driver.h"
#include "streams/input_file.h"
#include "synth/live.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kPeriod = 128;
// About 2,666,667 ns. Starting from the double 1e9 keeps the whole expression in floating point,
// so 128 / 48000 isn't cut to zero.
constexpr double kPeriodNs = 1e9 * kPeriod / kRate;

// Drops everything but errors and fatal errors, whatever the verbosity argument says, so engine
// messages don't mix with the table on standard output.
int quiet_message(ControlMode*, int kind, int, const char* format, ...) {
  if (kind != CMSG_ERROR && kind != CMSG_FATAL) return 0;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  return 0;
}

// worst, p999 and mean are fractions of a period (1.0 is the whole 2.67 ms); print turns them into
// percent. The two counters are numbers of periods.
struct Figures {
  double worst = 0, p999 = 0, mean = 0;
  int over_half = 0, over_full = 0;
  size_t periods = 0;
};

// Takes the times by value because it sorts them. An empty list gives all zeros, which keeps
// ns.back() and the divisions below valid.
Figures figures(std::vector<int64_t> ns) {
  Figures f;
  if (ns.empty()) return f;
  std::sort(ns.begin(), ns.end());
  double sum = 0;
  for (int64_t v : ns) {
    sum += double(v);
    // A period above the full length is counted here as well, so over_half includes over_full.
    f.over_half += double(v) > kPeriodNs / 2;
    f.over_full += double(v) > kPeriodNs;
  }
  f.periods = ns.size();
  f.worst = double(ns.back()) / kPeriodNs;
  // With the 3750 periods of a voices case the index is 3750 * 999 / 1000 = 3746, the fourth
  // largest time.
  f.p999 = double(ns[std::min(ns.size() - 1, ns.size() * 999 / 1000)]) / kPeriodNs;
  f.mean = sum / double(ns.size()) / kPeriodNs;
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-34s worst %5.1f %%  99.9th %5.1f %%  mean %5.1f %%  (>50 %%: %d, >100 %%: %d of %zu periods)\n", what,
              100 * f.worst, 100 * f.p999, 100 * f.mean, f.over_half, f.over_full, f.periods);
}

// Two values per frame. Every render overwrites it and nothing here reads the sound.
std::vector<int32_t> block(kPeriod * 2);

// Sustained voices: organ, strings and pads, spread over keys and channels,
// until at least n voices sound; then 10 s of periods.
Figures voices_case(int n) {
  live_prepare(synth_engine, live_engine, kRate);
  live_engine.steal_above_permille = 1 << 30;  // measure, do not cut
  static const uint8_t kPrograms[16] = {16, 17, 19, 48, 49, 50, 51, 52, 88, 89, 90, 91, 92, 94, 95, 20};
  // Channel 9 is General MIDI's drum channel, so it gets no program; the table is indexed by
  // channel.
  for (int ch = 0; ch < 16; ch++)
    if (ch != 9) live_apply(synth_engine, MidiEvent{0, ME_PROGRAM, static_cast<uint8_t>(ch), kPrograms[ch], 0});
  int k = 0;
  // Stops after 960 notes even if n voices never sound; the shortfall is then reported below.
  while (live_engine.stats.voices.load() < n && k < 16 * 60) {
    // Notes meant for channel 9 go to 15, which so gets two of every sixteen.
    const int ch = k % 16 == 9 ? 15 : k % 16;
    // 7 and 60 share no factor, so the key visits all of 36 to 95 before repeating: 36, 43, 50 and
    // so on, with k = 9 giving 39. No note-off is sent.
    live_apply(synth_engine,
               MidiEvent{0, ME_NOTEON, static_cast<uint8_t>(ch), static_cast<uint8_t>(36 + (k * 7) % 60), 90});
    k++;
    live_render(synth_engine, live_engine, block.data(), kPeriod);
  }
  // One second (375 periods) left out of the figures, so the burst of note starts doesn't count.
  for (int i = 0; i < kRate / kPeriod; i++) live_render(synth_engine, live_engine, block.data(), kPeriod);
  std::vector<int64_t> ns;
  int fewest = 1 << 30;
  for (int i = 0; i < 10 * kRate / kPeriod; i++) {
    live_render(synth_engine, live_engine, block.data(), kPeriod);
    // Must be read before the next render, as it tells only of the last one.
    ns.push_back(live_last_render_ns(live_engine));
    fewest = std::min(fewest, static_cast<int>(live_engine.stats.voices.load()));
  }
  if (fewest < n) std::printf("  (only %d voices held at times)\n", fewest);
  return figures(ns);
}

Figures song_case(const std::string& song, int* most_voices) {
  InputFile* f = open_song_file(engine_song, song.c_str(), 1, 2);
  MidiEventList* list = f ? read_song(engine_song, f, song.c_str()) : nullptr;
  if (f) close_input_file(f);
  // An unreadable song gives zero figures and leaves *most_voices untouched, so the caller must
  // set it first.
  if (list == nullptr) return {};
  install_song_instruments(engine_song.instruments, instrument_banks);
  live_prepare(synth_engine, live_engine, kRate);
  live_engine.steal_above_permille = 1 << 30;
  std::vector<int64_t> ns;
  *most_voices = 0;
  // The inner loop alone advances i. Periods without events are still rendered and timed, and
  // measuring ends with the period that takes the last event.
  for (int32_t i = 0; i < list->count;) {
    const int64_t start = live_engine.frames_rendered;
    // Relies on events in time order. With start at 256, those before frame 384 are queued for
    // this period.
    for (; i < list->count && list->events[i].time < start + kPeriod; i++) {
      const MidiEvent& ev = list->events[i];
      // Other event types are skipped, not queued.
      if (is_channel_event(ev.type) || ev.type == ME_RESET || ev.type == ME_MASTER_VOLUME)
        live_engine.queue.push({ev.time, ev});
    }
    live_render(synth_engine, live_engine, block.data(), kPeriod);
    ns.push_back(live_last_render_ns(live_engine));
    *most_voices = std::max(*most_voices, static_cast<int>(live_engine.stats.voices.load()));
  }
  free_event_list(list);
  return figures(ns);
}

}  // namespace

int main(int argc, char** argv) {
  init_player();
  // Static, since ctl keeps its address.
  static ControlMode quiet = null_control_mode;
  quiet.message = quiet_message;
  ctl = &quiet;
  static PlayMode mode = null_play_mode;
  mode.sample_rate = kRate;
  mode.encoding = ENC_SIGNED | ENC_16BIT;
  play_mode = &mode;
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  const std::string bank = argc > 1 ? argv[1] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  const std::string song = argc > 2 ? argv[2]
                                    : (corpus != nullptr ? std::string(corpus) + "/midi/tempo/avgvst_LettingGo.mid" : "");
  if (!std::filesystem::exists(bank)) {
    std::printf("live_bench: no SoundFont at %s (apt-get install fluid-soundfont-gm, or name one)\n", bank.c_str());
    // A missing bank counts as a skipped benchmark, not a failure.
    return 0;
  }
  // Equal to the largest case below.
  voices = 256;
  ensure_bank(instrument_banks, 0, 0);
  ensure_bank(instrument_banks, 1, 0);
  sf_configure(instrument_banks, bank.c_str(), -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  std::printf("live render, %d-frame periods at %d Hz (%.2f ms), CPU time of the render thread, %s\n", kPeriod, kRate,
              kPeriodNs / 1e6, bank.c_str());
  for (int n : {64, 128, 256}) {
    char what[64];
    std::snprintf(what, sizeof what, "%d voices", n);
    print(what, voices_case(n));
  }
  if (!song.empty() && std::filesystem::exists(song)) {
    int most = 0;
    // Must run before the label is made, which shows the peak it stores in most.
    const Figures f = song_case(song, &most);
    char what[128];
    std::snprintf(what, sizeof what, "%s (up to %d voices)", std::filesystem::path(song).filename().c_str(), most);
    print(what, f);
  }
  return 0;
}
