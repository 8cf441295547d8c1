#include "synth/modulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/settings.h"
#include "synth/channel.h"
#include "synth/synth_engine.h"

namespace {

enum : int {
  kSrcNone = 0,
  kSrcVelocity = 2,
  kSrcKey = 3,
  kSrcPolyPressure = 10,
  kSrcChannelPressure = 13,
  kSrcPitchWheel = 14,
  kSrcBendRange = 16,
};

// A source's raw value as the channel or voice holds it (controllers,
// velocity, key and pressure 0..127, the wheel 0..16383), or -1 when the
// source is unknown; raw_source scales it. Equal raw values give equal
// source values, which lets a voice keep its sums while none moves.
// Inline: the check every mix call makes reads it twice a modulator.
[[gnu::always_inline]] inline int32_t raw_source_value(SynthEngine& eng, uint16_t source, const SfModInputs& in) {
  const int index = source & 0x7F;
  if (source & 0x80) {
    // Bank select, data entry, RPN/NRPN numbers and the like are not sources.
    if (index == 0 || index == 6 || index == 32 || index == 38 || (index >= 98 && index <= 101) ||
        index >= 120)
      return -1;
    return sf_channel_controller(eng, in.channel, index);
  }
  switch (index) {
    case kSrcNone: return 1;
    case kSrcVelocity: return in.velocity;
    case kSrcKey: return in.key;
    case kSrcPolyPressure: return in.poly_pressure;
    case kSrcChannelPressure: return in.channel_pressure;
    case kSrcPitchWheel: return eng.channel[in.channel].bend;
    case kSrcBendRange: return eng.channel[in.channel].param_values[PARAM_BEND_RANGE];
    default: return -1;
  }
}

// Raw source value in 0..1 before the curve, or -1 when the source is
// unknown (the modulator then adds nothing).
double raw_source(SynthEngine& eng, uint16_t source, const SfModInputs& in) {
  const int32_t v = raw_source_value(eng, source, in);
  if (v < 0) return -1.0;
  if (!(source & 0x80)) {
    const int index = source & 0x7F;
    if (index == kSrcNone) return 1.0;
    if (index == kSrcPitchWheel) return v / 16383.0;
  }
  return v / 127.0;
}

}  // namespace

double sf_mod_curve(int type, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  switch (type) {
    case 1: {  // concave: the standard's 20/96 log of the squared distance
      const double d = 1.0 - x;
      const double c = -(40.0 / 96.0) * std::log10(d);
      return c > 1.0 ? 1.0 : c;
    }
    case 2: {  // convex: the concave curve turned round
      const double c = -(40.0 / 96.0) * std::log10(x);
      return c > 1.0 ? 0.0 : 1.0 - c;
    }
    case 3: return x >= 0.5 ? 1.0 : 0.0;
    default: return x;
  }
}

double sf_mod_source(SynthEngine& eng, uint16_t source, const SfModInputs& in) {
  double x = raw_source(eng, source, in);
  if (x < 0.0) return 0.0;
  if ((source & 0xFF) == 0) return 1.0;  // no controller
  const int type = (source >> 10) & 0x3F;
  if (type > 3) return 0.0;
  if (source & 0x100) x = 1.0 - x;
  if (source & 0x200) {
    // Bipolar: the curve on each half, mirrored about the centre.
    if (type == 0) return 2.0 * x - 1.0;
    if (type == 3) return x >= 0.5 ? 1.0 : -1.0;
    return x >= 0.5 ? sf_mod_curve(type, 2.0 * x - 1.0) : -sf_mod_curve(type, 1.0 - 2.0 * x);
  }
  return sf_mod_curve(type, x);
}

void sf_apply_modulators(SynthEngine& eng, const SfZone& zone, const SfModInputs& in, double add[kSfGenCount]) {
  for (int i = 0; i < zone.mod_count; i++) {
    const SfModulator& m = zone.mods[i];
    if (m.dest >= kSfGenCount || m.amount == 0) continue;
    const double a = sf_mod_source(eng, m.source, in);
    if (a == 0.0) continue;
    const double b = sf_mod_source(eng, m.amount_source, in);
    double v = a * b * m.amount;
    if (m.transform == 2) v = std::fabs(v);
    add[m.dest] += v;
  }
}

bool sf_mod_sources_same(SynthEngine& eng, const SfZone& zone, const SfModInputs& in,
                         int32_t raw[2 * kSfZoneModulators]) {
  bool same = true;
  const int n = std::min<int>(zone.mod_count, kSfZoneModulators);
  for (int i = 0; i < n; i++) {
    const SfModulator& m = zone.mods[i];
    const int32_t a = raw_source_value(eng, m.source, in);
    const int32_t b = raw_source_value(eng, m.amount_source, in);
    same &= raw[2 * i] == a && raw[2 * i + 1] == b;
    raw[2 * i] = a;
    raw[2 * i + 1] = b;
  }
  return same;
}

int sf_channel_controller(SynthEngine& eng, int ch, int number) {
  const Channel& cp = eng.channel[ch & (kChannelCount - 1)];
  switch (number) {
    case 7: return cp.main_volume;
    case 10: return cp.pan_position < 0 ? 64 : cp.pan_position;
    case 11: return cp.expression_level;
    case 64: return cp.sustain_value ? 127 : 0;
    case 65: return cp.portamento_switch ? 127 : 0;
    // A fixed chorus level (-E c<n>) stands for the songs' controller 93.
    case 93: return opt_chorus_control > 1 ? cp.chorus_level : cp.controllers[93];
    default: return cp.controllers[number & 127];
  }
}

void sf_note_channel_pressure(SynthEngine& eng, int ch, int value) {
  eng.pressure_of_channel[ch & (kChannelCount - 1)] = value & 127;
}
void sf_note_key_pressure(SynthEngine& eng, int ch, int key, int value) {
  eng.pressure_of_key[ch & (kChannelCount - 1)][key & 127] = value & 127;
}
uint8_t sf_channel_pressure(SynthEngine& eng, int ch) { return eng.pressure_of_channel[ch & (kChannelCount - 1)]; }
uint8_t sf_key_pressure(SynthEngine& eng, int ch, int key) {
  return eng.pressure_of_key[ch & (kChannelCount - 1)][key & 127];
}
void sf_reset_pressure(SynthEngine& eng) {
  std::memset(eng.pressure_of_channel, 0, sizeof eng.pressure_of_channel);
  std::memset(eng.pressure_of_key, 0, sizeof eng.pressure_of_key);
}
