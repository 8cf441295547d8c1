/*
 * Lets a test run the engine's song reader on bytes in memory and look at the result. A
 * SongEnvironment puts the engine's global state (settings, song record, play mode, load marks)
 * into a known condition and must be alive while read_song_bytes fills engine_song and the banks.
 * The marks can then be read back through tone_marks and drum_marks, and the events through
 * music_events.
 */
#include "tests/support/song_fixture.h"

#include <cstdlib>

#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/instrument_marks.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace testing_support {

namespace {

// Collects (bank, slot) pairs; banks that do not exist are skipped.
std::set<std::pair<int, int>> marks_of(ToneBank* const* banks) {
  std::set<std::pair<int, int>> out;
  for (int b = 0; b < kBankCount; b++)
    if (banks[b] != nullptr)
      for (int n = 0; n < kSlotCount; n++)
        if (is_load_mark(banks[b]->slots[n].loaded_instrument)) out.insert({b, n});
  return out;
}

}  // namespace

// previous_mode_ is taken in the initializer list, before the body points play_mode at mode_.
SongEnvironment::SongEnvironment(int rate) : mode_(null_play_mode), previous_mode_(play_mode) {
  reset_settings();
  release_song_record(engine_song);
  mode_.sample_rate = rate;
  url_register_builtin_kinds();
  play_mode = &mode_;
  settle_output_format();  // as opening the output does
  clear_load_marks(instrument_banks);
}

SongEnvironment::~SongEnvironment() {
  clear_load_marks(instrument_banks);
  // Only banks this object created are freed, and their pointers are nulled so that later walks
  // over the table skip them.
  for (auto [is_drum, number] : created_) {
    ToneBank*& bank = (is_drum ? instrument_banks.drumset : instrument_banks.tonebank)[number];
    std::free(bank);
    bank = nullptr;
  }
  // mode_ dies with this object, so the global must let go of it here. Nested environments
  // therefore have to end in reverse order.
  play_mode = previous_mode_;
  release_song_record(engine_song);
  reset_settings();
  settle_output_format();
}

void SongEnvironment::define_tone_bank(int bank) {
  // A bank that already exists is not entered in created_, so the destructor leaves it in place.
  if (bank > 0 && bank < kBankCount && instrument_banks.tonebank[bank] == nullptr) {
    ensure_bank(instrument_banks, 0, bank);
    created_.insert({0, bank});
  }
}

void SongEnvironment::define_drum_set(int set) {
  if (set > 0 && set < kBankCount && instrument_banks.drumset[set] == nullptr) {
    ensure_bank(instrument_banks, 1, set);
    created_.insert({1, set});
  }
}

std::set<std::pair<int, int>> SongEnvironment::tone_marks() const { return marks_of(instrument_banks.tonebank); }

std::set<std::pair<int, int>> SongEnvironment::drum_marks() const { return marks_of(instrument_banks.drumset); }

MidiEventList* read_song_bytes(const std::vector<uint8_t>& bytes, const std::string& name) {
  last_opened_name[0] = '\0';
  InputFile* f = open_input_memory(bytes.data(), static_cast<long>(bytes.size()), 2);
  if (f == nullptr) return nullptr;
  MidiEventList* list = read_song(engine_song, f, name.c_str());
  // The stream is closed whether or not reading succeeded; a failed read returns null and installs
  // nothing.
  close_input_file(f);
  // As the player does before it plays the song.
  if (list != nullptr) install_song_instruments(engine_song.instruments, instrument_banks);
  return list;
}

std::vector<MidiEvent> music_events(const MidiEventList* list) {
  std::vector<MidiEvent> out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->count; i++) {
    const MidiEvent& e = list->events[i];
    if (e.type != ME_NONE && e.type != ME_LAST && e.type != ME_NOTE_STEP && e.type != ME_EOT) out.push_back(e);
  }
  return out;
}

}  // namespace testing_support
