// Song compilation and the engine agree on what sounds: with exactly the
// slots compilation marked holding instruments, every note of every corpus
// song with GS, XG or GM messages finds its instrument when the engine plays
// the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "synth/channel.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/smf_walker.h"
#include "tests/support/song_fixture.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;

namespace {

// True at the first system exclusive message whose first data byte is the Roland (0x41), Yamaha
// (0x43) or universal non-real-time (0x7E) ID; the data begins after the 0xF0 status. A file the
// walker can't parse gives false, so the corpus test passes over it.
bool has_module_sysex(const std::vector<uint8_t>& bytes) {
  testing_support::WalkedSong song;
  if (!testing_support::walk_smf(bytes, &song)) return false;
  for (const auto& e : song.events)
    if (e.status == 0xF0 && !e.data.empty() && (e.data[0] == 0x41 || e.data[0] == 0x43 || e.data[0] == 0x7E))
      return true;
  return false;
}

// Compiles the song, gives exactly the marked slots an instrument and walks
// the list through the channels: the number of notes that found none.
int silent_notes(const std::vector<uint8_t>& bytes, const std::string& name, int* note_count) {
  testing_support::CaptureCtl quiet(0);
  testing_support::EngineEnvironment engine;
  testing_support::SongEnvironment env;
  // All bank numbers exist before the song is read, so the marks follow from the song and not from
  // which banks happen to be there.
  for (int b = 0; b < kBankCount; b++) {
    env.define_tone_bank(b);
    env.define_drum_set(b);
  }
  MidiEventList* list = testing_support::read_song_bytes(bytes, name);
  // The callers expect 0, so -1 fails them without passing for a count; the note count stays as
  // the caller set it.
  if (list == nullptr) return -1;

  OwnedSample sound;
  testing_support::make_steady(sound);
  // One local instrument serves all marked slots, as only its presence matters. The banks hold its
  // address, so the slots must be emptied before this function returns.
  Instrument instrument{INSTRUMENT_PATCH, 1, &sound.s};
  const auto tone_marks = env.tone_marks(), drum_marks = env.drum_marks();
  for (auto [bank, program] : tone_marks) ensure_bank(instrument_banks, 0, bank)->slots[program].loaded_instrument = &instrument;
  for (auto [set, note] : drum_marks) ensure_bank(instrument_banks, 1, set)->slots[note].loaded_instrument = &instrument;

  // Reading the song and playing it share engine_song, so mode and channels go back to their start
  // before the list is walked.
  set_system_mode(engine_song, 0);
  reset_all_channels(synth_engine, 0);
  int notes = 0, silent = 0;
  for (int32_t i = 0; i < list->count; i++) {
    const MidiEvent& ev = list->events[i];
    if (ev.type == ME_NOTEON) {
      int found[kMaxVoices];
      notes++;
      if (find_note_voices(synth_engine, ev, found) == 0) silent++;
      // Voices are freed after each note, so no note competes with earlier ones for a voice.
      reset_voices(synth_engine);
    } else if (is_channel_event(ev.type) || ev.type == ME_RESET) {
      // Note-offs are left out: no voice is still sounding for them to end.
      if (ev.type != ME_NOTEOFF) apply_channel_event(synth_engine, ev);
    }
  }
  free_event_list(list);
  // The instrument is this test's own: take it out before the banks are freed.
  for (auto [bank, program] : tone_marks) instrument_banks.tonebank[bank]->slots[program].loaded_instrument = nullptr;
  for (auto [set, note] : drum_marks) instrument_banks.drumset[set]->slots[note].loaded_instrument = nullptr;
  engine_song.midi_system_mode = SYSTEM_MODE_NONE;
  *note_count = notes;
  return silent;
}

}  // namespace

TEST(CompiledBanks, AnXgDrumKitNamedByItsProgramChangeSoundsFromTheMarkedSet) {
  smfw::Song s;
  s.format = 0;
  auto& t = s.add_track();
  t.sysex(0, {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7});
  // Channel 3 is not the usual drum channel 9, so only bank 127 can make it one. Program 25 then
  // names the kit for note 40; bank 0 with program 4 turns the channel back to tones for note 60.
  t.control(0, 3, 0, 127).control(0, 3, 32, 0).program(0, 3, 25).note(0, 100, 3, 40, 100);
  t.control(200, 3, 0, 0).program(200, 3, 4).note(200, 100, 3, 60, 100);
  int notes = 0;
  EXPECT_EQ(silent_notes(s.bytes(), "xgkit.mid", &notes), 0);
  EXPECT_EQ(notes, 2);
}

TEST(CorpusBanks, EveryNoteFindsAnInstrumentAmongTheSlotsCompilationMarked) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || !fs::is_directory(root)) GTEST_SKIP() << "ZANTHORP_CORPUS is not set to the corpus directory";
  std::vector<fs::path> songs;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == ".mid") songs.push_back(entry.path());
  // Directory order is unspecified; sorting makes runs comparable.
  std::sort(songs.begin(), songs.end());
  int checked = 0;
  for (const fs::path& path : songs) {
    const std::vector<uint8_t> bytes = testing_support::read_file_bytes(path.string());
    if (!has_module_sysex(bytes)) continue;
    SCOPED_TRACE(path.filename().string());
    int notes = 0;
    EXPECT_EQ(silent_notes(bytes, path.filename().string(), &notes), 0) << "of " << notes << " notes";
    // A song without notes would have no silent ones either and prove nothing.
    EXPECT_GT(notes, 0);
    checked++;
  }
  // Fails when too few songs qualified, which the loop alone would let pass.
  EXPECT_GE(checked, 4);
}
