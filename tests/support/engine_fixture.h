// Whole-engine fixtures: an output mode that keeps the 32-bit frames the play
// loop hands it, songs built as event lists in code, and instruments made of
// in-memory samples put straight into the tone banks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/drivers.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "tests/support/synth_signal.h"

namespace testing_support {

// Installs itself as the current output mode for its lifetime. Keeps every
// value of every block (interleaved when stereo), before any conversion.
class CapturePlayMode {
 public:
  explicit CapturePlayMode(int32_t rate = 44100, bool mono = false);
  ~CapturePlayMode();
  PlayMode mode{};
  std::vector<int32_t> values;     // everything output_data received (when keep_values)
  bool keep_values = true;
  // Kept always: the largest magnitude, and per window of window_frames
  // whether any value in it was not 0.
  int64_t peak_value = 0;
  int32_t window_frames = 4410;
  std::vector<bool> sound_in_window;
  int64_t total_frames = 0;
  std::vector<int32_t> block_sizes;  // frames per output_data call
  int purges = 0;
  int drains = 0;
  int drain_result = 0;            // what drain returns
  bool reports_position = false;   // current_samples: frames since purge, else -1
  int32_t frames_since_purge = 0;
  int32_t position_lag = 0;        // frames written but not yet heard
  int channels() const { return (mode.encoding & ENC_MONO) ? 1 : 2; }
  int32_t frames() const { return static_cast<int32_t>(values.size()) / channels(); }
  bool sound_near(int64_t frame) const;  // sound in the window of frame
  // One side of the captured signal (0 left, 1 right; mono: the signal).
  std::vector<int32_t> side(int which) const;
  // Index of the first frame whose value on either side is not 0, -1 if none.
  int32_t first_sound() const;

 private:
  PlayMode* previous_;
};

// A song as an event list: the ME_NONE head, the events sorted by time, and
// ME_EOT at the end time.
class SongBuilder {
 public:
  SongBuilder& add(int32_t time, uint8_t type, uint8_t channel = 0, uint8_t a = 0, uint8_t b = 0);
  SongBuilder& note(int32_t on, int32_t off, uint8_t channel, uint8_t note, uint8_t velocity = 127);
  // Builds the list ending at end_time (at least the last event's time).
  MidiEventList* build(int32_t end_time);
  ~SongBuilder();

 private:
  std::vector<MidiEvent> events_;
  std::vector<MidiEvent> built_;
  MidiEventList list_{};
};

// Instruments of in-memory samples placed into tone bank 0 or drum set 0.
// Starts from fresh settings, instruments, voices and channels; puts
// everything back on destruction.
class EngineEnvironment {
 public:
  EngineEnvironment();
  ~EngineEnvironment();
  // A one-sample instrument in program `program` of tone bank 0; the sample
  // is returned for the test to shape (loop, envelope, ...).
  OwnedSample& tone(int program);
  OwnedSample& drum(int note);
  // Puts the samples of tone/drum into their slots again (after shaping).
  void install();

 private:
  struct Slot {
    int is_drum;
    int number;
    std::unique_ptr<OwnedSample> sample;
    Instrument instrument{};
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

// A looping constant sample, no envelope: a steady level to measure.
void make_steady(OwnedSample& s, int16_t value = 10000, int32_t rate = 44100);
// A looping sine at frequency(69) when played at note 69, no envelope.
void make_looping_sine(OwnedSample& s, int32_t rate = 44100);
// Gives a sample a simple envelope: attack to full in `attack` control
// periods, hold there, release to 0 in `release` periods.
void give_envelope(OwnedSample& s, int attack, int release);

}  // namespace testing_support
