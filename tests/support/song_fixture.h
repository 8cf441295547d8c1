// Reading songs from bytes built in a test, with a known output rate and a
// recorder of the instrument slots compilation marks.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/drivers.h"
#include "midi/instrument_marks.h"
#include "midi/midi_event.h"

namespace testing_support {

// Fresh settings, an empty song-record list and a play mode at `rate` for
// its lifetime; records marked slots.
class SongEnvironment {
 public:
  explicit SongEnvironment(int rate = 44100);
  ~SongEnvironment();
  std::set<std::pair<int, int>> tone_marks;  // (bank, program)
  std::set<std::pair<int, int>> drum_marks;  // (set, note)
  std::set<int> defined_tone_banks{0};
  std::set<int> defined_drum_sets{0};

 private:
  PlayMode mode_;
  PlayMode* previous_mode_;
  InstrumentMarker marker_;
  const InstrumentMarker* previous_marker_;
};

// Reads and compiles bytes as the song `name` through a memory stream.
MidiEventList* read_song_bytes(const std::vector<uint8_t>& bytes, const std::string& name = "test.mid");

// The events of a list other than ME_NONE, ME_NOTE_STEP and ME_EOT.
std::vector<MidiEvent> music_events(const MidiEventList* list);

}  // namespace testing_support
