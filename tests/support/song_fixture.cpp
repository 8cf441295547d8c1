#include "tests/support/song_fixture.h"

#include "core/settings.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "output/output.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace testing_support {

namespace {
SongEnvironment* current = nullptr;
}

SongEnvironment::SongEnvironment(int rate) : mode_(null_play_mode), previous_mode_(play_mode) {
  reset_settings();
  clear_song_infos_for_tests();
  mode_.sample_rate = rate;
  url_register_builtin_kinds();
  play_mode = &mode_;
  marker_ = InstrumentMarker{
      [](int bank) { return current->defined_tone_banks.count(bank) > 0; },
      [](int set) { return current->defined_drum_sets.count(set) > 0; },
      [](int bank, int program) { current->tone_marks.insert({bank, program}); },
      [](int set, int note) { current->drum_marks.insert({set, note}); },
  };
  previous_marker_ = instrument_marker;
  instrument_marker = &marker_;
  current = this;
}

SongEnvironment::~SongEnvironment() {
  instrument_marker = previous_marker_;
  play_mode = previous_mode_;
  current = nullptr;
  clear_song_infos_for_tests();
  reset_settings();
}

MidiEventList* read_song_bytes(const std::vector<uint8_t>& bytes, const std::string& name) {
  last_opened_name[0] = '\0';
  InputFile* f = open_input_memory(bytes.data(), static_cast<long>(bytes.size()), 2);
  if (f == nullptr) return nullptr;
  MidiEventList* list = read_song(f, name.c_str());
  close_input_file(f);
  return list;
}

std::vector<MidiEvent> music_events(const MidiEventList* list) {
  std::vector<MidiEvent> out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->count; i++) {
    const MidiEvent& e = list->events[i];
    if (e.type != ME_NONE && e.type != ME_NOTE_STEP && e.type != ME_EOT) out.push_back(e);
  }
  return out;
}

}  // namespace testing_support
