#include "synth/envelope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "synth/mix.h"
#include "synth/synth_engine.h"

double vol_table[128];
double sine_table[257];
double rate128[128];

namespace {

// The tables are plain arrays that other files read directly, so they are
// filled before main by this file's own initialiser.
struct TableInit {
  TableInit() {
    for (int i = 0; i < 128; ++i) vol_table[i] = std::pow(2.0, 6.0 * (i - 127) / 127.0);
    for (int i = 0; i < 257; ++i) sine_table[i] = std::sin(2.0 * M_PI * i / 1024.0);
    for (int n = 0; n < 128; ++n)
      rate128[n] = std::round(std::pow(2.0, (n - 64) / 12.0) * 10000.0) / 10000.0;
  }
};
const TableInit table_init;

constexpr int32_t kSweepFull = 65536;

bool has_envelope(const Voice& vp) { return (vp.sample->flags & SAMPLE_ENVELOPE) != 0; }

// Below envelope level 0 (1/64 of full, where the stages end) the release
// carries on along the same curve down to 2^-16 (-96 dB) instead of
// stopping: levels below 0 continue the table's slope of 6/127 octaves per
// 1 << 23.
constexpr double kStepsPerOctave = 127.0 * 8388608.0 / 6.0;
constexpr int32_t kEnvTailFloor = -static_cast<int32_t>(10.0 * kStepsPerOctave);
// The tail lasts at most this long, however slow the release was.
constexpr double kLongestTailSeconds = 1.0;

// A mix level (4096 = unity, sample full scale then 2^27 of the 2^28 that map
// to full scale at the output) below which a releasing voice is inaudible:
// -96 dB of full scale.
constexpr float kSilentLevel = 8192.0f / 65536.0f;

double envelope_gain(int32_t env) {
  if (env >= 0) return vol_table[std::min(env >> 23, 127)];
  return vol_table[0] * std::exp2(env / kStepsPerOctave);
}

// After the last release stage: the tail towards kEnvTailFloor at the last
// stage's rate, or faster when that would take longer than the longest tail.
bool enter_tail(Voice& vp) {
  if (vp.env_volume <= kEnvTailFloor) return false;
  const double updates = kLongestTailSeconds * output_rate_hz() / effective_control_ratio();
  const auto quickest = static_cast<int32_t>(-static_cast<double>(kEnvTailFloor) / std::max(1.0, updates)) + 1;
  const int32_t last = vp.env_increment == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                                                                                 : std::abs(vp.env_increment);
  vp.env_target = kEnvTailFloor;
  vp.env_increment = -std::max(last, quickest);
  return true;
}

}  // namespace

double sin10(int32_t phase) {
  const int32_t q = (phase >> 8) & 3;
  const int32_t i = phase & 255;
  switch (q) {
    case 0: return sine_table[i];
    case 1: return sine_table[256 - i];
    case 2: return -sine_table[i];
    default: return -sine_table[256 - i];
  }
}

double base_increment(const Voice& vp) {
  const Sample& s = *vp.sample;
  if (s.pitch_freq <= 0) return 0.0;
  return static_cast<double>(s.rate) * vp.frequency /
         (static_cast<double>(s.pitch_freq) * output_rate_hz()) * 4096.0;
}

void settle_level_line(Voice& vp) {
  const int32_t ratio = effective_control_ratio();
  if (vp.control_period <= ratio || vp.control_counter <= 0 || vp.state == V_FADING) return;
  // Outputs made on the line so far, and the steps a line per period would
  // have taken by now (one at the line's start, one at each period's end
  // passed; a period just ended takes its step at the next update).
  const int32_t made = vp.control_period - vp.control_counter;
  const int32_t steps = 1 + (made > 0 ? (made - 1) / ratio : 0);
  vp.env_volume -= (vp.control_period / ratio - steps) * vp.env_increment;
  // The rest of the present period on the same line, then updates per period.
  const int32_t counter = vp.control_counter % ratio;
  const auto shift = static_cast<float>(made - (ratio - counter));
  vp.left_mix += vp.left_ramp * shift;
  vp.right_mix += vp.right_ramp * shift;
  vp.control_counter = counter;
  vp.control_period = ratio;
}

int envelope_enter_next(SynthEngine& eng, Voice& vp) {
  settle_level_line(vp);
  for (;;) {
    if (vp.env_stage == 6 && has_envelope(vp)) {
      vp.env_stage = 7;
      if (enter_tail(vp)) return 0;
    }
    if (vp.env_stage == 7 && has_envelope(vp)) {
      // At the floor: one more control period for the level to get there,
      // then the voice ends (envelope_finished).
      vp.env_stage = 8;
      vp.env_increment = 0;
      return 0;
    }
    if (vp.env_stage > 5) {
      const bool was_fading = vp.state == V_FADING;
      vp.state = V_IDLE;
      if (!was_fading) report_voice(eng, vp);
      return 1;
    }
    if (vp.env_stage > 2 && has_envelope(vp) && (vp.state & (V_PLAYING | V_HELD))) {
      // The sustain level holds while the key or the pedal is down.
      vp.env_increment = 0;
      return 0;
    }
    const int s = vp.env_stage++;
    const int32_t target = vp.sample->env_level[s];
    // Release stages never rise; a stage already at its target is passed at once.
    if (target == vp.env_volume || (s > 2 && target > vp.env_volume)) continue;
    vp.env_target = target;
    vp.env_increment = target < vp.env_volume ? -vp.sample->env_rate[s] : vp.sample->env_rate[s];
    return 0;
  }
}

bool envelope_finished(const Voice& vp) { return vp.env_stage == 8 && vp.sample != nullptr && has_envelope(vp); }

int envelope_step(SynthEngine& eng, Voice& vp) {
  // Summed wide: a large rate near the top of the range must not wrap.
  const int64_t next = static_cast<int64_t>(vp.env_volume) + vp.env_increment;
  const bool reached = (vp.env_increment >= 0 && next > vp.env_target) ||
                       (vp.env_increment < 0 && next <= vp.env_target);
  if (reached) {
    vp.env_volume = vp.env_target;
    return envelope_enter_next(eng, vp);
  }
  vp.env_volume = static_cast<int32_t>(next);
  return 0;
}

void tremolo_step(Voice& vp) {
  int64_t depth = static_cast<int64_t>(vp.sample->trem_depth) * 128;
  if (vp.trem_sweep_step != 0) {
    vp.trem_sweep_position += vp.trem_sweep_step;
    if (vp.trem_sweep_position >= kSweepFull)
      vp.trem_sweep_step = 0;
    else
      depth = (depth * vp.trem_sweep_position) >> 16;
  }
  // Only 15 bits of the phase are ever used (10-bit sine phase after >> 5).
  vp.trem_phase = static_cast<int32_t>((static_cast<uint32_t>(vp.trem_phase) +
                                        static_cast<uint32_t>(vp.trem_phase_step)) & 0x7FFFu);
  vp.trem_volume = 1.0 - (sin10(vp.trem_phase >> 5) + 1.0) * static_cast<double>(depth) / 131072.0;
}

bool level_inaudible(const Voice& vp, float l, float r) {
  return (vp.state & (V_HELD | V_RELEASING)) && l < kSilentLevel && (vp.pan_mode != PAN_STEREO || r < kSilentLevel);
}

int update_mix_levels(SynthEngine& eng, Voice& vp) {
  settle_level_line(vp);
  return compute_mix_levels(eng, vp, true);
}

int compute_mix_levels(SynthEngine& eng, Voice& vp, bool end_when_silent) {
  // A fade sets its own levels.
  if (vp.state == V_FADING) return 0;
  double l = vp.left_amp;
  double r = vp.pan_mode == PAN_STEREO ? vp.right_amp : 0.0;
  if (vp.trem_phase_step != 0) {
    l *= vp.trem_volume;
    r *= vp.trem_volume;
  }
  if (has_envelope(vp)) {
    const double g = envelope_gain(vp.env_volume);
    l *= g;
    r *= g;
  }
  auto level = [](double x) {
    const double scaled = x * 4096.0;
    if (!(scaled > 0.0)) return 0.0f;
    // Bounded only so that a product with a sample cannot leave the int32 range.
    return scaled >= 65536.0 ? 65536.0f : static_cast<float>(scaled);
  };
  const float lm = level(l);
  const float rm = level(r);
  if (end_when_silent && level_inaudible(vp, lm, rm)) {
    vp.state = V_IDLE;
    report_voice(eng, vp);
    return 1;
  }
  vp.left_mix = lm;
  if (vp.pan_mode == PAN_STEREO) vp.right_mix = rm;
  vp.left_ramp = vp.right_ramp = 0.0f;
  return 0;
}

int32_t vibrato_increment(Voice& vp, int backwards) {
  if (vp.vib_delay > 0) {
    vp.vib_delay -= vp.vib_ratio;
    if (vp.vib_delay > 0) return vp.increment;
  }
  vp.vib_phase = (vp.vib_phase + 1) & 63;
  const int32_t p = vp.vib_phase;
  // Phases p and 31 - p of each half cycle share one cached increment.
  const int32_t slot = p < 16 ? 15 - p : (p < 48 ? p - 16 : 79 - p);
  if (vp.vib_increments[slot] != 0)
    return backwards ? -vp.vib_increments[slot] : vp.vib_increments[slot];

  int64_t depth = static_cast<int64_t>(vp.vib_depth > vp.modulation ? vp.vib_depth : vp.modulation) * 128;
  const bool sweeping = vp.vib_sweep_step != 0 && vp.modulation == 0;
  if (sweeping) {
    vp.vib_sweep_position += vp.vib_sweep_step;
    if (vp.vib_sweep_position >= kSweepFull)
      vp.vib_sweep_step = 0;
    else
      depth = (depth * vp.vib_sweep_position) >> 16;
  }
  const auto x = static_cast<int32_t>(sin10(p * 16) * static_cast<double>(depth));
  // Bounded so a sample with an absurd pitch cannot overflow the conversion.
  const double next = std::clamp(base_increment(vp) * pitch_factor(x) + 0.5, -1073741824.0, 1073741824.0);
  const auto result = static_cast<int32_t>(next);
  if (!(vp.vib_sweep_step != 0 && vp.modulation == 0)) vp.vib_increments[slot] = result;
  return backwards ? -result : result;
}

int32_t portamento_step(SynthEngine& eng, Voice& vp) {
  const int32_t step = std::abs(vp.porta_step);
  if (vp.porta_offset > 0)
    vp.porta_offset = vp.porta_offset > step ? vp.porta_offset - step : 0;
  else if (vp.porta_offset < 0)
    vp.porta_offset = -vp.porta_offset > step ? vp.porta_offset + step : 0;
  if (vp.porta_offset == 0) vp.porta_ratio = 0;
  recompute_pitch(eng, vp);
  return vp.porta_ratio;
}

void portamento_parameters(SynthEngine& eng, int ch) {
  Channel& c = eng.channel[ch];
  if (c.slide_time < 128) {
    c.slide_time = 0;
    portamento_off(eng, ch);
    return;
  }
  const double s = rate128[(c.slide_time >> 7) & 127] / 4096.0;  // seconds per 1/256 semitone
  const int32_t k = static_cast<int32_t>(1.0 / (s * 100.0)) + 1;
  c.slide_ratio = static_cast<int32_t>(k * static_cast<double>(output_rate_hz()) * s + 0.5);
  c.slide_step = k;
}

void portamento_off(SynthEngine& eng, int ch) {
  Channel& c = eng.channel[ch];
  c.portamento_switch = 0;
  c.slide_ratio = 0;
  for (int v = 0; v < eng.highest_voice; ++v) {
    Voice& vp = eng.voice[v];
    if (vp.state == V_IDLE || vp.channel != ch || vp.porta_ratio == 0) continue;
    vp.porta_ratio = 0;
    recompute_pitch(eng, vp);
  }
  c.last_note = -1;
}

void portamento_time_changed(SynthEngine& eng, int ch) {
  portamento_parameters(eng, ch);
  const Channel& c = eng.channel[ch];
  for (int v = 0; v < eng.highest_voice; ++v) {
    Voice& vp = eng.voice[v];
    if (vp.state == V_IDLE || vp.channel != ch || vp.porta_ratio == 0) continue;
    vp.porta_ratio = c.slide_ratio;
    vp.porta_step = c.slide_step;
    recompute_pitch(eng, vp);
  }
}

void modulation_wheel_changed(SynthEngine& eng, int ch, int value) {
  Channel& c = eng.channel[ch];
  c.modulation_depth = static_cast<int8_t>(value * 0.25);
  for (int v = 0; v < eng.highest_voice; ++v) {
    Voice& vp = eng.voice[v];
    if (vp.state == V_IDLE || vp.channel != ch) continue;
    vp.modulation = c.modulation_depth;
    vp.vib_delay = 0;
    recompute_pitch(eng, vp);
  }
  if (ctl->pitch_bend) ctl->pitch_bend(ctl, ch, value != 0 ? -1 : c.bend);
}
