// What a SoundFont voice needs of its zone beyond the sample: every
// generator after the preset's values were added to the instrument's, and
// the modulators that act on it (the standard's defaults, overridden and
// added to by the instrument's and the preset's own). The builder fills one
// per sample of a SoundFont instrument; the synth's SoundFont voice plays it.
// thread: built and read on the song thread.
#pragma once

#include <cstdint>

constexpr int kSfGenCount = 61;
// The pitch destination of the default pitch-wheel modulator: not a real
// generator, its value is cents added to the voice's pitch.
constexpr int kSfInitialPitch = 59;
constexpr int kSfZoneModulators = 40;

// One modulator as the file stores it: sources and transform as the
// standard's bit fields, amount in the destination's units.
struct SfModulator {
  uint16_t source;
  uint16_t dest;
  int16_t amount;
  uint16_t amount_source;
  uint16_t transform;
};

struct SfZone {
  int16_t gen[kSfGenCount];  // the zone's values, standard units (preset values added)
  uint8_t low_key, high_key, low_vel, high_vel;
  uint8_t sample_root_key;   // from the sample header
  int8_t sample_correction;  // cents, from the sample header
  uint8_t filter_allowed;    // 0: the font's directive turned the filter off
  uint8_t resonance_allowed;
  int16_t mod_count;
  double amp_factor;         // the font's "amp" directive as a factor
  // mod_count modulators (at most kSfZoneModulators), held by the font: one
  // list for every zone that has the same, so that the many zones of a
  // large bank stay small. Valid while the font is configured.
  const SfModulator* mods;
};
