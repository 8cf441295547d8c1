// Aliasing of the resampler, measured on its output: the worst alias of a
// band-limited sawtooth played an octave up, and the worst image of a 5 kHz
// sine played at other pitches, each in dB below the wanted signal (dBc).
// Shared by the resampler's tests and the alias benchmark.
#pragma once

namespace testing_support {

struct AliasFigures {
  double sawtooth_dbc;  // worst component that is not a harmonic, against the fundamental
  double sine_dbc;      // worst component that is not the sine, against the sine
};

// Renders both signals through the engine's resampler with the given
// interpolation (INTERP_*) at 44.1 kHz output and measures them.
AliasFigures measure_aliasing(int interpolation);

}  // namespace testing_support
