// Renders every song of the shared corpus with its GF1 patch set and checks
// the sound by measurement: length, headroom, and sound wherever notes start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "player/config_file.h"
#include "player/play_driver.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;

namespace {

constexpr int32_t kRate = 44100;

// Numbers of the .pat files of one folder, NNN_Name.pat.
std::vector<std::pair<int, std::string>> patches(const fs::path& dir) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".pat") {
      const std::string n = e.path().stem().string();
      out.push_back({std::stoi(n.substr(0, 3)), n});
    }
  std::sort(out.begin(), out.end());
  return out;
}

// nearest: every program and drum note gets the patch of the nearest number,
// so that every note of every song has something to sound with; otherwise
// each patch serves only its own number, as the patch set is laid out.
std::string patch_config(const fs::path& pat, bool nearest) {
  std::string text = "dir " + pat.string() + "\n";
  for (const char* set : {"Tone_000", "Drum_000"}) {
    const auto list = patches(pat / set);
    if (list.empty()) continue;
    text += std::string(set) == "Tone_000" ? "bank 0\n" : "drumset 0\n";
    if (!nearest) {
      for (const auto& p : list) text += std::to_string(p.first) + " " + set + "/" + p.second + "\n";
      continue;
    }
    for (int n = 0; n < 128; n++) {
      auto best = list.front();
      for (const auto& p : list)
        if (std::abs(p.first - n) < std::abs(best.first - n)) best = p;
      text += std::to_string(n) + " " + set + "/" + best.second + "\n";
    }
  }
  return text;
}

struct SongResult {
  std::string name;
  int code;
  int32_t song_samples;
  int32_t last_note;
  int missing;  // note starts with no sound in their window or the next
  int64_t frames;
  int64_t peak;
  int64_t limited;  // frames the limiter reduced
};

// Renders every corpus song with one of the two patch configurations.
// Empty when the corpus is not available (the caller skips).
// soundfont: render with the corpus's SoundFont bank instead of the patches.
std::vector<SongResult> render_corpus(bool nearest, std::string* skip, bool soundfont = false) {
  std::vector<SongResult> results;
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr || *corpus == '\0') {
    *skip = "ZANTHORP_CORPUS is not set";
    return results;
  }
  const fs::path root(corpus);
  const fs::path bank = root / "sf2" / "TimGM6mb.sf2";
  if (!soundfont && !fs::is_directory(root / "pat")) {
    *skip = "no pat folder in " + root.string();
    return results;
  }
  if (soundfont && !fs::is_regular_file(bank)) {
    *skip = "no " + bank.string();
    return results;
  }

  CaptureCtl messages{0};
  reset_settings();
  init_player();
  release_instrument_banks(instrument_banks);
  ensure_bank(instrument_banks, 0, 0);
  ensure_bank(instrument_banks, 1, 0);
  drumchannels = default_drumchannels = 1u << 9;
  drumchannel_mask = default_drumchannel_mask = 0;
  CapturePlayMode out{kRate};
  out.keep_values = false;
  const fs::path cfg = fs::temp_directory_path() / (nearest ? "zanthorp_render_near.cfg" : "zanthorp_render.cfg");
  if (soundfont) {
    url_register_builtin_kinds();
    sf_configure(instrument_banks, bank.string().c_str(), -1, -1, -1, -1);
    sf_open_all(instrument_banks);
  } else {
    std::ofstream(cfg) << patch_config(root / "pat", nearest);
    EXPECT_EQ(read_config_file(cfg.string().c_str(), 0), 0) << messages.all();
  }

  std::vector<fs::path> songs;
  for (const char* dir : {"midi", "kar"})
    if (fs::is_directory(root / dir))
      for (const auto& e : fs::recursive_directory_iterator(root / dir))
        if (e.is_regular_file()) songs.push_back(e.path());
  std::sort(songs.begin(), songs.end());

  for (const fs::path& song : songs) {
    InputFile* file = open_song_file(engine_song, song.string().c_str(), 1, 2);
    if (file == nullptr) continue;
    MidiEventList* list = read_song(engine_song, file, song.string().c_str());
    close_input_file(file);
    if (list == nullptr) continue;  // not a song the readers accept
    install_song_instruments(engine_song.instruments, instrument_banks);
    load_marked_instruments(instrument_banks, nullptr);
    out.peak_value = 0;
    out.total_frames = 0;
    out.sound_in_window.clear();
    resume_position = 0;
    reset_all_channels(synth_engine, 0);
    SongResult r{song.filename().string(), play_events(synth_engine, list, list->samples), list->samples, 0, 0, 0, 0,
                 0};
    r.limited = synth_engine.limiter.limited_frames;
    for (int32_t i = 0; i < list->count; i++) {
      const MidiEvent& ev = list->events[i];
      if (ev.type != ME_NOTEON) continue;
      r.last_note = std::max(r.last_note, ev.time);
      // Attack and chorus delays may move the first sound into the next window.
      if (!out.sound_near(ev.time) && !out.sound_near(ev.time + out.window_frames)) r.missing++;
    }
    r.frames = out.total_frames;
    r.peak = out.peak_value;
    results.push_back(r);
    free_event_list(list);
    pool_release(&song_pool);
    clear_drum_note_params(synth_engine);
    release_special_patches(instrument_banks, -1);
  }
  release_instrument_banks(instrument_banks);
  if (soundfont) sf_close_all(instrument_banks);
  fs::remove(cfg);
  return results;
}

// With an instrument behind every program and drum note, every note start is
// heard, and every song renders its length (or ends early once only
// controllers remain) plus a tail of at most 1 s + 3 s + 5 ms + 1 s.
TEST(CorpusRender, EverySongSoundsWhereItsNotesStartAndEndsWithItsTail) {
  std::string skip;
  const std::vector<SongResult> results = render_corpus(true, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_GT(results.size(), 10u);
  for (const SongResult& r : results) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.code, CMD_SONG_END);
    EXPECT_EQ(r.missing, 0);
    EXPECT_GE(r.frames, r.last_note + kRate);
    EXPECT_LE(r.frames, int64_t{r.song_samples} + 5 * kRate + kRate / 200 + 4096);
  }
}

// With the patch set as it is laid out, the default amplification leaves
// every song below full scale (2^28 in the mix buffer).
TEST(CorpusRender, EverySongStaysBelowFullScaleWithThePatchSet) {
  std::string skip;
  const std::vector<SongResult> results = render_corpus(false, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  int64_t loudest = 0;
  for (const SongResult& r : results) {
    SCOPED_TRACE(r.name);
    EXPECT_LT(r.peak, int64_t{1} << 28);
    loudest = std::max(loudest, r.peak);
  }
  EXPECT_GT(loudest, 0);
}

}  // namespace

namespace {

// At the default settings and with a General MIDI SoundFont no corpus song
// clips: the level leaves headroom, and the limiter keeps what is left below
// full scale; on this ordinary material it hardly ever has to act.
TEST(CorpusRender, EverySongRendersWithTheSoundFontWithoutAClippedSample) {
  std::string skip;
  const std::vector<SongResult> results = render_corpus(false, &skip, true);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_GT(results.size(), 10u);
  int64_t limited = 0, frames = 0;
  for (const SongResult& r : results) {
    SCOPED_TRACE(r.name);
    EXPECT_LE(r.peak, kLimitLevel);
    limited += r.limited;
    frames += r.frames;
    std::printf("%-44s peak %6.1f dBFS, limited %lld frames\n", r.name.c_str(),
                20 * std::log10(std::max<double>(1, r.peak) / 268435456.0), static_cast<long long>(r.limited));
  }
  EXPECT_LT(static_cast<double>(limited), frames * 1e-4);
}

}  // namespace
