// Aliasing of each resampling mode: the worst alias of a band-limited
// sawtooth played an octave up and the worst image of a 5 kHz sine played at
// other pitches, in dBc, with the goals (default <= -50 dBc, best <= -80 dBc).
#include <cstdio>
#include <initializer_list>

#include "core/settings.h"
#include "tests/support/alias_measure.h"

int main() {
  reset_settings();
  const int default_mode = opt_interpolation;
  const char* const names[3] = {"linear", "cubic", "sinc"};
  std::printf("%-8s %22s %22s\n", "mode", "sawtooth octave up", "5 kHz sine images");
  double best = 0.0, at_default = 0.0;
  for (int mode : {INTERP_LINEAR, INTERP_CUBIC, INTERP_SINC}) {
    const testing_support::AliasFigures f = testing_support::measure_aliasing(mode);
    std::printf("%-8s %18.1f dBc %18.1f dBc%s\n", names[mode], f.sawtooth_dbc, f.sine_dbc,
                mode == default_mode ? "  (default)" : "");
    const double worst = f.sawtooth_dbc > f.sine_dbc ? f.sawtooth_dbc : f.sine_dbc;
    if (worst < best) best = worst;
    if (mode == default_mode) at_default = worst;
  }
  std::printf("default %.1f dBc (goal <= -50), best %.1f dBc (goal <= -80)\n", at_default, best);
  return at_default <= -50.0 && best <= -80.0 ? 0 : 1;
}
