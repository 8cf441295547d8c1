// Reading songs from bytes built in a test, with a known output rate and a
// recorder of the instrument slots compilation marks.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/drivers.h"
#include "midi/midi_event.h"

namespace testing_support {

// Fresh settings, an empty song-record list and a play mode at `rate` for
// its lifetime; banks it defines are removed again at its end.
class SongEnvironment {
 public:
  explicit SongEnvironment(int rate = 44100);
  ~SongEnvironment();
  // Creates an empty tone bank or drum set (bank 0 always exists).
  void define_tone_bank(int bank);
  void define_drum_set(int set);
  // The slots marked for loading in the engine's banks.
  std::set<std::pair<int, int>> tone_marks() const;  // (bank, program)
  std::set<std::pair<int, int>> drum_marks() const;  // (set, note)

 private:
  PlayMode mode_;
  PlayMode* previous_mode_;
  std::set<std::pair<int, int>> created_;  // (is_drum, number)
};

// Reads and compiles bytes as the song `name` through a memory stream into
// the engine's record, and installs what the song needs in the engine's
// banks (its slots marked, a module's samples) as the player does to play it.
MidiEventList* read_song_bytes(const std::vector<uint8_t>& bytes, const std::string& name = "test.mid");

// The events of a list other than ME_NONE, ME_LAST (track ends), ME_NOTE_STEP and ME_EOT.
std::vector<MidiEvent> music_events(const MidiEventList* list);

}  // namespace testing_support
