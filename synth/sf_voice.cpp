#include "synth/sf_voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_zone.h"
#include "midi/midi_event.h"
#include "synth/filter.h"
#include "synth/mix.h"
#include "synth/modulator.h"
#include "synth/playmidi.h"
#include "synth/resample.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

// Envelope stages.
enum : int32_t {
  SF_ENV_DELAY = 0,
  SF_ENV_ATTACK = 1,
  SF_ENV_HOLD = 2,
  SF_ENV_DECAY = 3,
  SF_ENV_SUSTAIN = 4,
  SF_ENV_RELEASE = 5,
  SF_ENV_DONE = 6,
};

// Control values (envelopes, LFOs, pitch, filter) are worked out once per
// run of this many output samples; levels and filter coefficients glide
// across each run.
constexpr int32_t kRun = 64;
// The volume envelope's attenuation at which a voice is silent: 100 dB.
constexpr double kSilentCb = 1000.0;
// The full attenuation range of a zone.
constexpr double kMaxCb = 1440.0;

enum Gen : int {
  G_MOD_LFO_TO_PITCH = 5, G_VIB_LFO_TO_PITCH = 6, G_MOD_ENV_TO_PITCH = 7, G_CUTOFF = 8, G_Q = 9,
  G_MOD_LFO_TO_CUTOFF = 10, G_MOD_ENV_TO_CUTOFF = 11, G_MOD_LFO_TO_VOLUME = 13, G_CHORUS_SEND = 15,
  G_REVERB_SEND = 16, G_PAN = 17,
  G_MOD_LFO_DELAY = 21, G_MOD_LFO_FREQ = 22, G_VIB_LFO_DELAY = 23, G_VIB_LFO_FREQ = 24,
  G_MOD_ENV_DELAY = 25, G_MOD_ENV_ATTACK = 26, G_MOD_ENV_HOLD = 27, G_MOD_ENV_DECAY = 28, G_MOD_ENV_SUSTAIN = 29,
  G_MOD_ENV_RELEASE = 30, G_KEY_TO_MOD_ENV_HOLD = 31, G_KEY_TO_MOD_ENV_DECAY = 32,
  G_VOL_ENV_DELAY = 33, G_VOL_ENV_ATTACK = 34, G_VOL_ENV_HOLD = 35, G_VOL_ENV_DECAY = 36, G_VOL_ENV_SUSTAIN = 37,
  G_VOL_ENV_RELEASE = 38, G_KEY_TO_VOL_ENV_HOLD = 39, G_KEY_TO_VOL_ENV_DECAY = 40,
  G_KEYNUM = 46, G_VELOCITY = 47, G_ATTENUATION = 48, G_COARSE_TUNE = 51, G_FINE_TUNE = 52, G_SAMPLE_MODES = 54,
  G_SCALE_TUNING = 56, G_EXCLUSIVE_CLASS = 57, G_ROOT_KEY = 58,
};

// An int to float without a dependency on the register's last value (the
// plain conversion keeps one, which chains every output to the one before).
inline float to_float(int32_t v) {
#if defined(__SSE2__)
  return _mm_cvtss_f32(_mm_cvtsi32_ss(_mm_setzero_ps(), v));
#else
  return static_cast<float>(v);
#endif
}

const SfZone* zone_of(const Sample* s) { return s != nullptr ? s->sf_zone : nullptr; }

// Timecents to output samples; the format's most negative value is 0 s.
double tc_samples(double tc, double lo, double hi, double rate) {
  if (tc <= -32768.0) return 0.0;
  return std::exp2(std::clamp(tc, lo, hi) / 1200.0) * rate;
}

double cents_hz(double c) { return 8.176 * std::exp2(c / 1200.0); }

struct Modulated {
  double add[kSfGenCount];
  const SfZone* z;
  double operator()(int g) const { return z->gen[g] + add[g]; }
};

Modulated modulated(SynthEngine& eng, const Voice& vp) {
  const SfVoiceState& s = vp.sf;
  Modulated m;
  std::memset(m.add, 0, sizeof m.add);
  m.z = s.zone;
  SfModInputs in{vp.channel, s.velocity, s.key, sf_key_pressure(eng, vp.channel, s.key),
                 sf_channel_pressure(eng, vp.channel)};
  sf_apply_modulators(eng, *s.zone, in, m.add);
  return m;
}

// The same for a mix call: the sums the voice kept when no modulator's
// source has moved since the last call (the same values, without the curves).
void modulated_for_call(SynthEngine& eng, Voice& vp, Modulated& m) {
  SfVoiceState& s = vp.sf;
  m.z = s.zone;
  SfModInputs in{vp.channel, s.velocity, s.key, sf_key_pressure(eng, vp.channel, s.key),
                 sf_channel_pressure(eng, vp.channel)};
  if (sf_keep_modulator_sums) {
    if (sf_mod_sources_same(eng, *s.zone, in, s.mod_raw) && s.mod_zone == s.zone) {
      std::memcpy(m.add, s.mod_add, sizeof m.add);
      return;
    }
    s.mod_zone = s.zone;
  } else {
    s.mod_zone = nullptr;
  }
  std::memset(m.add, 0, sizeof m.add);
  sf_apply_modulators(eng, *s.zone, in, m.add);
  std::memcpy(s.mod_add, m.add, sizeof m.add);
}

// The envelope's stage times from the modulated generators (key-number
// scaling of hold and decay about key 60).
void setup_envelope(SfEnvelope& e, const Modulated& g, int base, int key_hold, int key_decay, int key, bool volume,
                    double rate) {
  const double delay = tc_samples(g(base), -12000, 5000, rate);
  e.attack_samples = tc_samples(g(base + 1), -12000, 8000, rate);
  e.hold_samples = tc_samples(g(base + 2) + g(key_hold) * (60 - key), -12000, 5000, rate);
  const double decay = std::max(1.0, tc_samples(g(base + 3) + g(key_decay) * (60 - key), -12000, 8000, rate));
  const double release = std::max(1.0, tc_samples(g(base + 5), -12000, 8000, rate));
  if (volume) {
    // Decay and release run linearly in centibels, 100 dB per stage time.
    e.sustain = std::clamp(g(base + 4), 0.0, kMaxCb);
    e.decay_step = kSilentCb / decay;
    e.release_step = kSilentCb / release;
  } else {
    e.sustain = 1.0 - std::clamp(g(base + 4), 0.0, 1000.0) / 1000.0;
    e.decay_step = 1.0 / decay;
    e.release_step = 1.0 / release;
  }
  e.stage = SF_ENV_DELAY;
  e.left = static_cast<int32_t>(std::min(delay, 2e9));
  e.value = volume ? 0.0 : 0.0;  // attack starts from silence / zero
  e.step = 0.0;
}

void enter_stage(SfEnvelope& e, int32_t stage, bool volume) {
  e.stage = stage;
  switch (stage) {
    case SF_ENV_ATTACK:
      e.value = 0.0;
      e.left = static_cast<int32_t>(std::min(e.attack_samples, 2e9));
      e.step = e.left > 0 ? 1.0 / e.left : 0.0;
      if (e.left == 0) enter_stage(e, SF_ENV_HOLD, volume);
      break;
    case SF_ENV_HOLD:
      e.value = volume ? 0.0 : 1.0;
      e.left = static_cast<int32_t>(std::min(e.hold_samples, 2e9));
      if (e.left == 0) enter_stage(e, SF_ENV_DECAY, volume);
      break;
    case SF_ENV_DECAY:
      e.left = 0;
      break;
    default:
      e.left = 0;
      break;
  }
}

// Moves the envelope n samples on. Volume: value is the linear level in the
// attack stage and the attenuation in cB after it.
void advance(SfEnvelope& e, int32_t n, bool volume) {
  while (n > 0 && e.stage != SF_ENV_DONE) {
    switch (e.stage) {
      case SF_ENV_DELAY:
      case SF_ENV_HOLD: {
        const int32_t k = std::min(n, e.left);
        e.left -= k;
        n -= k;
        if (e.left <= 0) enter_stage(e, e.stage == SF_ENV_DELAY ? SF_ENV_ATTACK : SF_ENV_DECAY, volume);
        break;
      }
      case SF_ENV_ATTACK: {
        const int32_t k = std::min(n, e.left);
        e.value += e.step * k;
        e.left -= k;
        n -= k;
        if (e.left <= 0) enter_stage(e, SF_ENV_HOLD, volume);
        break;
      }
      case SF_ENV_DECAY:
        if (volume) {
          e.value += e.decay_step * n;
          if (e.value >= e.sustain) {
            e.value = e.sustain;
            e.stage = SF_ENV_SUSTAIN;
          }
        } else {
          e.value -= e.decay_step * n;
          if (e.value <= e.sustain) {
            e.value = e.sustain;
            e.stage = SF_ENV_SUSTAIN;
          }
        }
        n = 0;
        break;
      case SF_ENV_SUSTAIN:
        n = 0;
        break;
      case SF_ENV_RELEASE:
        if (volume) {
          e.value += e.release_step * n;
          if (e.value >= kSilentCb) e.stage = SF_ENV_DONE;
        } else {
          e.value -= e.release_step * n;
          if (e.value <= 0.0) {
            e.value = 0.0;
            e.stage = SF_ENV_DONE;
          }
        }
        n = 0;
        break;
      default:
        n = 0;
        break;
    }
  }
  // A volume envelope that has decayed to silence is over.
  if (volume && e.stage >= SF_ENV_DECAY && e.stage != SF_ENV_DONE && e.value >= kSilentCb) e.stage = SF_ENV_DONE;
}

double volume_level(const SfEnvelope& e) {
  switch (e.stage) {
    case SF_ENV_DELAY: return 0.0;
    case SF_ENV_ATTACK: return std::clamp(e.value, 0.0, 1.0);
    case SF_ENV_DONE: return 0.0;
    default: return std::exp2(e.value * (-3.32192809488736234787 / 200.0));
  }
}

double mod_level(const SfEnvelope& e) {
  switch (e.stage) {
    case SF_ENV_DELAY: return 0.0;
    case SF_ENV_ATTACK: return std::clamp(e.value, 0.0, 1.0);
    default: return e.value;
  }
}

void release_envelope(SfEnvelope& e, bool volume) {
  if (e.stage == SF_ENV_DONE) return;
  if (volume) {
    if (e.stage == SF_ENV_DELAY) {
      e.stage = SF_ENV_DONE;
      return;
    }
    if (e.stage == SF_ENV_ATTACK) e.value = -200.0 * std::log10(std::max(e.value, 1e-7));
  } else if (e.stage == SF_ENV_DELAY) {
    e.value = 0.0;
  }
  e.stage = SF_ENV_RELEASE;
}

void setup_lfo(SfLfo& l, double delay_tc, double freq_cents, double rate) {
  l.delay = static_cast<int32_t>(std::min(tc_samples(delay_tc, -12000, 5000, rate), 2e9));
  l.phase = 0.0;
  l.step = cents_hz(std::clamp(freq_cents, -16000.0, 4500.0)) / rate;
  l.value = 0.0;
}

void advance_lfo(SfLfo& l, int32_t n) {
  if (l.delay > 0) {
    const int32_t k = std::min(n, l.delay);
    l.delay -= k;
    n -= k;
    if (n == 0) return;
  }
  l.phase += l.step * n;
  l.phase -= std::floor(l.phase);
  const double p = l.phase;
  l.value = p < 0.25 ? 4.0 * p : (p < 0.75 ? 2.0 - 4.0 * p : 4.0 * p - 4.0);
}

// A modulator on the cutoff or Q whose source can change while the note
// sounds (a controller, pressure, the pitch wheel): the filter must run
// even when the note starts with it wide open.
bool filter_moved_in_note(const SfZone& z) {
  for (int i = 0; i < z.mod_count; i++) {
    const SfModulator& m = z.mods[i];
    if ((m.dest != G_CUTOFF && m.dest != G_Q) || m.amount == 0) continue;
    for (uint16_t src : {m.source, m.amount_source}) {
      const int index = src & 0x7F;
      if ((src & 0x80) != 0 || index == 10 || index == 13 || index == 14 || index == 16) return true;
    }
  }
  return false;
}

// A send generator (0.1 % units) as a level 0..1.
float send_amount(double permille) { return static_cast<float>(std::clamp(permille / 1000.0, 0.0, 1.0)); }

void end_voice(SynthEngine& eng, Voice& vp) {
  vp.state = V_IDLE;
  vp.sf.zone = nullptr;
  vp.sf.lane_mixed = 0;
  report_voice(eng, vp);
}

// Pan gains for a pan of -500..500: constant power, 1 on each side at the centre.
void pan_gains(double pan, double* l, double* r) {
  const double a = (std::clamp(pan, -500.0, 500.0) + 500.0) / 1000.0 * (M_PI / 2.0);
  *l = std::cos(a) * M_SQRT2;
  *r = std::sin(a) * M_SQRT2;
}

// The channel's pan as a generator offset: the standard's controller 10
// modulator adds it; a drum note's own pan (NRPN) takes the channel's place.
double drum_note_pan_offset(SynthEngine& eng, const Voice& vp) {
  const Channel& cp = eng.channel[vp.channel];
  if (!is_drum_channel(vp.channel) || cp.drum_notes[vp.note] == nullptr || cp.drum_notes[vp.note]->pan < 0) return 0.0;
  const int channel_pan = cp.pan_position < 0 ? 64 : cp.pan_position;
  return (cp.drum_notes[vp.note]->pan - channel_pan) * 1000.0 / 127.0;
}

// Channel fine and coarse tuning (RPN 1 and 2), in cents.
double channel_tuning_cents(SynthEngine& eng, int ch) {
  const Channel& cp = eng.channel[ch];
  return (cp.param_values[PARAM_FINE_TUNING] - 64) * (100.0 / 64.0) + (cp.param_values[PARAM_COARSE_TUNING] - 64) * 100.0;
}

// Adds one output to a mix sum. A voice never sends more than eight times
// full scale (only a filter at the format's highest resonance can ring that
// loud), and the sum wraps rather than overflows.
inline void add_to(int32_t& sum, float v) {
  constexpr float kBound = 8.0f * 268435456.0f;
  // A NaN also lands on a bound (minss answers its second operand then).
#if defined(__SSE2__)
  const __m128 m = _mm_max_ss(_mm_min_ss(_mm_set_ss(v), _mm_set_ss(kBound)), _mm_set_ss(-kBound));
  const int32_t x = _mm_cvttss_si32(m);
#else
  v = v < kBound ? v : kBound;
  v = v > -kBound ? v : -kBound;
  const int32_t x = static_cast<int32_t>(v);
#endif
  sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(x));
}

// The levels and the filter of one run, carried from piece to piece: a run
// mixed in pieces (straight stretches, single outputs near loop and data
// ends) gives the same sums as one loop over it. Filter 1: steady
// coefficients, 2: gliding to the target over the run.
struct MixLine {
  float l, dl, r, dr;
  float b0, a1, a2, db0, da1, da2;
  float x1, x2, y1, y2;
};

MixLine start_line(float l, float dl, float r, float dr, const LowpassState& st, const LowpassCoefficients& target,
                   int filter, int32_t n) {
  MixLine m{l, dl, r, dr, st.c.b0, st.c.a1, st.c.a2, 0, 0, 0, st.x1, st.x2, st.y1, st.y2};
  if (filter == 2) {
    const float inv = 1.0f / static_cast<float>(n);
    m.db0 = (target.b0 - m.b0) * inv;
    m.da1 = (target.a1 - m.a1) * inv;
    m.da2 = (target.a2 - m.a2) * inv;
  }
  return m;
}

void end_line(const MixLine& m, LowpassState& st, const LowpassCoefficients& target, int filter) {
  if (filter == 0) return;
  st.x1 = m.x1;
  st.x2 = m.x2;
  // Denormals would slow every later run of a quiet voice.
  st.y1 = std::fabs(m.y1) < 1e-20f ? 0.0f : m.y1;
  st.y2 = std::fabs(m.y2) < 1e-20f ? 0.0f : m.y2;
  if (filter == 2) st.c = target;
}

// Filters and mixes n values, each taken from next(), at levels moving by
// dl, dr per output. One loop, so that the filter's recursion (the chain
// that bounds the speed) overlaps the interpolating and mixing work.
template <bool Stereo, int Filter, class Next>
inline __attribute__((always_inline)) void mix_piece(int32_t* __restrict b, int32_t n, MixLine& m, Next next) {
  float l = m.l, r = m.r;
  const float dl = m.dl, dr = m.dr;
  float b0 = m.b0, a1 = m.a1, a2 = m.a2;
  const float db0 = m.db0, da1 = m.da1, da2 = m.da2;
  float x1 = m.x1, x2 = m.x2, y1 = m.y1, y2 = m.y2;
  auto filtered = [&](float in) {
    if constexpr (Filter == 0) {
      return in;
    } else {
      if constexpr (Filter == 2) {
        b0 += db0;
        a1 += da1;
        a2 += da2;
      }
      // Summed so that only the last product waits for the previous output.
      const float y = (b0 * (in + 2.0f * x1 + x2) - a2 * y2) - a1 * y1;
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  int32_t k = 0;
#if defined(__SSE2__)
  if constexpr (Stereo) {
    // Two frames per step, both sides of both in one register: the levels
    // lane by lane take the scalar form's two additions per two outputs, and
    // the clamp (minps answers its second operand for a NaN, as add_to's
    // minss does), truncation and wrapping add are add_to's, so the sums are
    // the scalar form's.
    const __m128 hi = _mm_set1_ps(8.0f * 268435456.0f), lo = _mm_set1_ps(-8.0f * 268435456.0f);
    const __m128 d4 = _mm_setr_ps(dl, dr, dl, dr);
    __m128 lr2 = _mm_setr_ps(l, r, l + dl, r + dr);
    for (; k + 2 <= n; k += 2) {
      float ya, yb;
      if constexpr (requires { next.two(ya, yb); }) {
        next.two(ya, yb);
      } else {
        ya = next();
        yb = next();
      }
      ya = filtered(ya);
      yb = filtered(yb);
      const __m128 yy = _mm_setr_ps(ya, ya, yb, yb);
      const __m128 v = _mm_max_ps(_mm_min_ps(_mm_mul_ps(yy, lr2), hi), lo);
      __m128i* at = reinterpret_cast<__m128i*>(b + 2 * k);
      _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), _mm_cvttps_epi32(v)));
      lr2 = _mm_add_ps(_mm_add_ps(lr2, d4), d4);
    }
    __m128 lr = lr2;  // the levels of output k in the low lanes
    for (; k < n; ++k) {
      const float y = filtered(next());
      const __m128 v = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_set1_ps(y), lr), hi), lo);
      __m128i* at = reinterpret_cast<__m128i*>(b + 2 * k);
      _mm_storel_epi64(at, _mm_add_epi32(_mm_loadl_epi64(at), _mm_cvttps_epi32(v)));
      lr = _mm_add_ps(lr, d4);
    }
    l = _mm_cvtss_f32(lr);
    r = _mm_cvtss_f32(_mm_shuffle_ps(lr, lr, 1));
  }
#endif
  for (; k < n; ++k) {
    const float y = filtered(next());
    if constexpr (Stereo) {
      add_to(b[2 * k], y * l);
      add_to(b[2 * k + 1], y * r);
    } else {
      add_to(b[k], y * l);
    }
    l += dl;
    r += dr;
  }
  m.l = l;
  m.r = r;
  if constexpr (Filter != 0) {
    m.b0 = b0;
    m.a1 = a1;
    m.a2 = a2;
    m.x1 = x1;
    m.x2 = x2;
    m.y1 = y1;
    m.y2 = y2;
  }
}

// Portamento: the offset from the note's pitch (1/256 semitones) moves a
// step towards 0 every porta_ratio outputs, as a patch voice's does.
void portamento_advance(Voice& vp, int32_t n) {
  if (vp.porta_ratio == 0) return;
  int32_t c = vp.porta_counter - n;
  const int32_t step = std::abs(vp.porta_step);
  while (c <= 0 && vp.porta_ratio != 0) {
    if (vp.porta_offset > 0)
      vp.porta_offset = vp.porta_offset > step ? vp.porta_offset - step : 0;
    else if (vp.porta_offset < 0)
      vp.porta_offset = -vp.porta_offset > step ? vp.porta_offset + step : 0;
    if (vp.porta_offset == 0) vp.porta_ratio = 0;
    c += std::max(1, vp.porta_ratio);
  }
  vp.porta_counter = c;
}

// Where interpolated values go: a buffer mixed afterwards (the two-pass
// form, kept for the last run of a voice, where fewer values than the run
// may come, and as the reference), or straight into the sums.
struct ToBuffer {
  float* tmp;
  int32_t made = 0;
  template <class Next>
  inline __attribute__((always_inline)) void put(int32_t n, Next next) {
    for (int32_t k = 0; k < n; ++k) tmp[made + k] = next();
    made += n;
  }
};

template <bool Stereo, int Filter>
struct ToMix {
  int32_t* b;
  MixLine& line;
  int32_t made = 0;
  template <class Next>
  inline __attribute__((always_inline)) void put(int32_t n, Next next) {
    mix_piece<Stereo, Filter>(b + made * (Stereo ? 2 : 1), n, line, next);
    made += n;
  }
};

// What one run reads: the data, its loop and the step.
struct RunSource {
  const int16_t* d;
  const int16_t* weights;  // the cubic table; null: linear
  bool looping;
  int32_t ls, le, frames;
  double step;
};

// The cubic kernel's outputs along 32.32 positions, one or two at a time
// (two share one multiply-add of both windows and one conversion: the same
// integer sums and conversions as one by one). The position's whole and
// fraction halves are kept apart, the fraction's carry going into the whole
// part (the 64-bit sum's halves): the whole part is the frame index as it
// stands and the fraction's top bits index the weights, with no shifts of
// a 64-bit position per output.
struct CubicNext {
  const int16_t* d;
  const int16_t* weights;
  uint32_t& ip;  // frame index
  uint32_t& fp;  // fraction, 2^-32 units
  uint32_t dip, dfp;
  inline __attribute__((always_inline)) static const int16_t* weights_at(const int16_t* weights, uint32_t f) {
    return weights + static_cast<size_t>(f >> 22) * 4;
  }
  inline __attribute__((always_inline)) void advance() {
    const uint32_t f = fp + dfp;
    ip += dip + (f < fp ? 1u : 0u);
    fp = f;
  }
  inline __attribute__((always_inline)) float operator()() {
    const uint32_t i = ip;
    const int16_t* w = weights_at(weights, fp);
#if defined(__SSE2__)
    __m128i acc = _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + i - 1)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
    const int32_t sum = _mm_cvtsi128_si32(acc);
#else
    const int32_t sum = d[i - 1] * w[0] + d[i] * w[1] + d[i + 1] * w[2] + d[i + 2] * w[3];
#endif
    advance();
    return to_float(sum * 2);  // 1 << 14 weights to the linear path's 1 << 15
  }
#if defined(__SSE2__)
  inline __attribute__((always_inline)) void two(float& a, float& b) {
    const uint32_t i = ip;
    const int16_t* wa = weights_at(weights, fp);
    advance();
    const uint32_t j = ip;
    const int16_t* wb = weights_at(weights, fp);
    advance();
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + i - 1)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + j - 1)));
    const __m128i w = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wa)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(wb)));
    __m128i acc = _mm_madd_epi16(x, w);
    acc = _mm_add_epi32(acc, _mm_srli_epi64(acc, 32));  // sums in lanes 0 and 2
    const __m128 f = _mm_cvtepi32_ps(_mm_slli_epi32(acc, 1));
    a = _mm_cvtss_f32(f);
    b = _mm_cvtss_f32(_mm_movehl_ps(f, f));
  }
#endif
};

// Interpolated sample values of up to n outputs from pos: straight runs
// while no loop end or data end can come up, one by one near them. Sets
// ended when the data ran out.
template <class Sink>
inline __attribute__((always_inline)) void interpolate(Sink& sink, const RunSource& src, int32_t n, double& pos,
                                                       bool& ended) {
  const int16_t* d = src.d;
  const bool cubic = src.weights != nullptr;
  const double limit = src.looping ? static_cast<double>(src.le) - 1.0 : static_cast<double>(src.frames) - 1.0;
  // The cubic kernel reads one frame before and two after the position:
  // straight runs keep that far from the edges, which play linearly.
  const double fast_limit = cubic ? limit - 1.0 : limit;
  while (sink.made < n) {
    if (pos < fast_limit && (!cubic || pos >= 1.0)) {
      // The outputs before the edge: all that are wanted when the room is
      // sure to hold them (the margin keeps the product's rounding from
      // deciding), else the room worked out.
      const double room_span = fast_limit - pos;
      const int32_t want = n - sink.made;
      const int32_t fast = room_span > want * src.step * (1.0 + 1e-9)
                               ? want
                               : static_cast<int32_t>(std::min<double>(want, room_span / src.step));
      // 32.32 fixed-point positions and an integer interpolation: one
      // conversion to float per output, with nothing carried from the last.
      uint64_t p = static_cast<uint64_t>(pos * 4294967296.0);
      const uint64_t dp = static_cast<uint64_t>(src.step * 4294967296.0);
      if (cubic) {
        uint32_t ip = static_cast<uint32_t>(p >> 32), fp = static_cast<uint32_t>(p);
        sink.put(fast, CubicNext{d, src.weights, ip, fp, static_cast<uint32_t>(dp >> 32), static_cast<uint32_t>(dp)});
        p = (static_cast<uint64_t>(ip) << 32) | fp;
      } else {
        sink.put(fast, [&]() {
          const uint32_t i = static_cast<uint32_t>(p >> 32);
          const int32_t f = static_cast<int32_t>(static_cast<uint32_t>(p) >> 17);
          const int32_t a = d[i];
          p += dp;
          return to_float(a * 32768 + (d[i + 1] - a) * f);
        });
      }
      pos = static_cast<double>(p) * (1.0 / 4294967296.0);
      if (sink.made >= n) break;
    }
    if (src.looping) {
      if (pos >= src.le) pos = src.ls + std::fmod(pos - src.ls, static_cast<double>(src.le - src.ls));
    } else if (pos >= src.frames) {
      ended = true;
      break;
    }
    const int32_t i = static_cast<int32_t>(pos);
    int32_t j = i + 1;
    if (src.looping && j >= src.le) j = src.ls + (j - src.le);
    const float f = static_cast<float>(pos - i);
    const float a = d[i];
    const float v = (a + (static_cast<float>(d[j]) - a) * f) * 32768.0f;
    sink.put(1, [v]() { return v; });
    pos += src.step;
  }
}

// One run interpolated straight into the sums (every one of its n outputs
// is known to come).
template <bool Stereo, int Filter>
void fused_run(int32_t* b, const RunSource& src, int32_t n, double& pos, MixLine& line) {
  ToMix<Stereo, Filter> sink{b, line};
  bool ended = false;
  interpolate(sink, src, n, pos, ended);
}

// The second pass of the two-pass form: n buffered values mixed.
template <bool Stereo, int Filter>
void mix_buffer(int32_t* b, const float* x, int32_t n, MixLine& line) {
  mix_piece<Stereo, Filter>(b, n, line, [&x]() { return *x++; });
}

using FusedRun = void (*)(int32_t*, const RunSource&, int32_t, double&, MixLine&);
#if ZT_MIX_AVX2
template <bool Stereo, int Filter>
ZT_AVX2_COPY void fused_run_avx2(int32_t* b, const RunSource& src, int32_t n, double& pos, MixLine& line) {
  fused_run<Stereo, Filter>(b, src, n, pos, line);
}
#endif
// Indexed by [AVX2][stereo][filter].
constexpr FusedRun kFused[2][2][3] = {
    {{fused_run<false, 0>, fused_run<false, 1>, fused_run<false, 2>},
     {fused_run<true, 0>, fused_run<true, 1>, fused_run<true, 2>}},
#if ZT_MIX_AVX2
    {{fused_run_avx2<false, 0>, fused_run_avx2<false, 1>, fused_run_avx2<false, 2>},
     {fused_run_avx2<true, 0>, fused_run_avx2<true, 1>, fused_run_avx2<true, 2>}},
#else
    {{fused_run<false, 0>, fused_run<false, 1>, fused_run<false, 2>},
     {fused_run<true, 0>, fused_run<true, 1>, fused_run<true, 2>}},
#endif
};
using BufferRun = void (*)(int32_t*, const float*, int32_t, MixLine&);
constexpr BufferRun kBuffer[2][3] = {
    {mix_buffer<false, 0>, mix_buffer<false, 1>, mix_buffer<false, 2>},
    {mix_buffer<true, 0>, mix_buffer<true, 1>, mix_buffer<true, 2>},
};

}  // namespace

bool sf_is_zone_sample(const Sample* s) { return zone_of(s) != nullptr; }

double sf_voice_chorus_send(const Voice& vp) { return zone_of(vp.sample) != nullptr ? vp.sf.chorus_send : 0.0; }

void sf_chorus_copy(SynthEngine& eng, const Voice& src, Voice& dup, int level) {
  if (zone_of(dup.sample) == nullptr) return;
  Channel& cp = eng.channel[src.channel];
  SfVoiceState& s = dup.sf;
  s.chorus_copy = 1;
  // The patch copy's detune: level/3072 of an octave, down unless the bend
  // is more than that below the centre.
  const int c = level & 255;
  s.copy_cents = (cp.bend + c < 8192 ? 1.0 : -1.0) * c * (1200.0 / 3072.0);
  double delay = 0.0;
  if (!output_is_mono()) {
    const Modulated g = modulated(eng, src);
    const double own = std::clamp(g(G_PAN) + drum_note_pan_offset(eng, src), -500.0, 500.0);
    const int p = static_cast<int>((own + 500.0) * 127.0 / 1000.0);
    int to = 0;
    if (p >= 61 && p <= 67) {
      to = cp.chorus_pan_counter + 32;
      cp.chorus_pan_counter = (cp.chorus_pan_counter + 1) % 64;
      delay = 0.003;
    } else if (p < 32 || p > 95) {
      to = p < 32 ? 127 : 0;
      delay = 0.02;
    } else {
      to = p >= 64 ? 127 : 0;
      delay = 0.003;
    }
    s.copy_pan = to * 1000.0 / 127.0 - 500.0 - own;
  }
  dup.start_delay = static_cast<int32_t>(output_rate_hz() * delay);
  dup.cache_entry = nullptr;
}

bool sf_zone_matches(const Sample* s, int key, int velocity) {
  const SfZone* z = zone_of(s);
  if (z == nullptr) return false;
  return key >= z->low_key && key <= z->high_key && velocity >= z->low_vel && velocity <= z->high_vel;
}

void sf_voice_start(SynthEngine& eng, Voice& vp, const MidiEvent& ev) {
  SfVoiceState& s = vp.sf;
  const SfZone* z = zone_of(vp.sample);
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  if (z == nullptr) return;
  s.zone = z;
  const int ch = ev.channel;
  const bool drum = is_drum_channel(ch);
  int key = drum ? (ev.a & 127) : note_identity(eng, ev);
  int velocity = ev.b & 127;
  if (z->gen[G_KEYNUM] >= 0 && z->gen[G_KEYNUM] <= 127) key = z->gen[G_KEYNUM];
  if (z->gen[G_VELOCITY] >= 0 && z->gen[G_VELOCITY] <= 127) velocity = z->gen[G_VELOCITY];
  s.key = static_cast<uint8_t>(key);
  s.velocity = static_cast<uint8_t>(velocity);
  s.pitch_key = static_cast<uint8_t>(drum ? key : std::clamp(key + eng.transpose, 0, 127));
  s.mode = static_cast<uint8_t>(z->gen[G_SAMPLE_MODES] & 3);
  s.exclusive = static_cast<uint8_t>(std::clamp<int>(z->gen[G_EXCLUSIVE_CLASS], 0, 127));
  const int root = z->gen[G_ROOT_KEY] >= 0 && z->gen[G_ROOT_KEY] <= 127 ? z->gen[G_ROOT_KEY] : z->sample_root_key;
  s.root_cents = (s.pitch_key - root) * static_cast<double>(z->gen[G_SCALE_TUNING]) + z->sample_correction;
  s.position = 0.0;

  const double rate = output_rate_hz();
  const Modulated g = modulated(eng, vp);
  setup_envelope(s.vol, g, G_VOL_ENV_DELAY, G_KEY_TO_VOL_ENV_HOLD, G_KEY_TO_VOL_ENV_DECAY, key, true, rate);
  setup_envelope(s.mod, g, G_MOD_ENV_DELAY, G_KEY_TO_MOD_ENV_HOLD, G_KEY_TO_MOD_ENV_DECAY, key, false, rate);
  if (s.vol.left == 0) enter_stage(s.vol, SF_ENV_ATTACK, true);
  if (s.mod.left == 0) enter_stage(s.mod, SF_ENV_ATTACK, false);
  setup_lfo(s.mod_lfo, g(G_MOD_LFO_DELAY), g(G_MOD_LFO_FREQ), rate);
  setup_lfo(s.vib_lfo, g(G_VIB_LFO_DELAY), g(G_VIB_LFO_FREQ), rate);
  // The channel's NRPN vibrato sets the vibrato LFO's rate and delay and
  // adds its depth, as it replaces a patch voice's vibrato (the same units:
  // 64 steps of ratio outputs a cycle, depth/64 semitones).
  const Channel& cp = eng.channel[ch];
  if (opt_nrpn_vibrato && cp.nrpn_vib_ratio > 0 && cp.nrpn_vib_depth > 0) {
    s.vib_lfo.step = 1.0 / (64.0 * cp.nrpn_vib_ratio);
    s.vib_lfo.delay = std::max(0, cp.nrpn_vib_delay);
    s.nrpn_vib_cents = cp.nrpn_vib_depth * (100.0 / 64.0);
  }
  s.reverb_send = send_amount(g(G_REVERB_SEND));
  s.chorus_send = send_amount(g(G_CHORUS_SEND));
  s.filter_on = z->filter_allowed && (g(G_CUTOFF) < 13500.0 || (z->resonance_allowed && g(G_Q) > 0.0) ||
                                      g(G_MOD_LFO_TO_CUTOFF) != 0.0 || g(G_MOD_ENV_TO_CUTOFF) != 0.0 ||
                                      filter_moved_in_note(*z));
  s.amp = 0.0;
  s.last_cents = s.last_cb = -1e300;
  s.last_vol_stage = -1;
  pan_gains(g(G_PAN) + drum_note_pan_offset(eng, vp), &s.pan_l, &s.pan_r);
  // The patch-voice fields the shared code still reads: full level, no
  // envelope steps, tremolo or vibrato of their own.
  vp.pan_mode = PAN_STEREO;
  vp.left_mix = vp.right_mix = 4096;  // loud enough not to be stolen before it sounds
  vp.increment = 0;
  vp.env_volume = 127 << 23;
  vp.env_increment = 0;
  vp.trem_phase_step = 0;
  vp.trem_volume = 1.0;
  vp.vib_ratio = vp.note_vib_ratio = 0;
}

void sf_voice_release(Voice& vp) {
  SfVoiceState& s = vp.sf;
  vp.state = V_RELEASING;
  if (s.zone == nullptr) return;
  s.released = 1;
  release_envelope(s.vol, true);
  release_envelope(s.mod, false);
}

void sf_exclusive_cut(SynthEngine& eng, const int* started, int count) {
  for (int i = 0; i < count; i++) {
    const Voice& nv = eng.voice[started[i]];
    const SfZone* z = zone_of(nv.sample);
    if (z == nullptr || z->gen[G_EXCLUSIVE_CLASS] <= 0) continue;
    const int cls = z->gen[G_EXCLUSIVE_CLASS];
    for (int w = 0; w < eng.highest_voice; w++) {
      Voice& vp = eng.voice[w];
      if (vp.state == V_IDLE || vp.state == V_FADING || vp.channel != nv.channel) continue;
      const SfZone* wz = zone_of(vp.sample);
      if (wz == nullptr || wz->gen[G_EXCLUSIVE_CLASS] != cls) continue;
      bool mine = false;
      for (int j = 0; j < count && !mine; j++) mine = started[j] == w;
      if (!mine) cut_voice(eng, vp);
    }
  }
}

namespace {

// What a mix call works out once for a voice (the modulated generators and
// what follows from them), and how far its runs have got.
struct VoiceCall {
  Voice* vp;
  int32_t* buf;
  int32_t count;
  bool stereo, loop_ok, mod_lfo_used, vib_lfo_used;
  double rate, att, pan_l, pan_r, pitch, copy_gain, vib_depth, base_step, scale, q_cb, silent_env;
  // The generators every run reads, modulated.
  double env_to_pitch, lfo_to_pitch, cutoff, env_to_cutoff, lfo_to_cutoff, lfo_to_volume;
  RunSource src;
  Modulated g;
  int32_t done;
  bool ended;
};

// One run's control values, worked out before its outputs are made.
struct RunPlan {
  int32_t n;
  bool makes;
  int filter;  // 0 off, 1 steady, 2 gliding to target
  LowpassCoefficients target;
  float l0, dl, r0, dr;
  double amp;
};

// False: nothing to mix in this call (the voice may have ended).
bool begin_call(SynthEngine& eng, VoiceCall& c, int32_t* buf, Voice& vp, int32_t count, const OutputFormat& format) {
  SfVoiceState& s = vp.sf;
  const Sample& smp = *vp.sample;
  if (s.zone == nullptr || smp.pcm == nullptr) {
    end_voice(eng, vp);
    return false;
  }
  c.vp = &vp;
  c.rate = format.rate;
  c.stereo = format.channels != 1;
  const int out = c.stereo ? 2 : 1;

  // A chorus copy waits for its delay; cut before it starts, it has nothing to fade.
  if (vp.start_delay > 0) {
    if (vp.state == V_FADING) {
      end_voice(eng, vp);
      return false;
    }
    if (count < vp.start_delay) {
      vp.start_delay -= count;
      return false;
    }
    buf += vp.start_delay * out;
    count -= vp.start_delay;
    vp.start_delay = 0;
  }
  c.buf = buf;
  c.count = count;

  if (vp.state == V_FADING && !s.fading) {
    s.fading = 1;
    s.fade_total = s.fade_left = std::max(1, static_cast<int32_t>(c.rate * kSfCutSeconds));
  }

  // The modulated generators: channel controllers and pressure act at once.
  modulated_for_call(eng, vp, c.g);
  const Modulated& g = c.g;
  c.att = std::clamp(g(G_ATTENUATION), 0.0, kMaxCb);
  pan_gains(g(G_PAN) + drum_note_pan_offset(eng, vp) + s.copy_pan, &c.pan_l, &c.pan_r);
  if (!c.stereo) c.pan_l = c.pan_r = 1.0;
  c.pitch = s.root_cents + g(G_COARSE_TUNE) * 100.0 + g(G_FINE_TUNE) + g.add[kSfInitialPitch] +
            channel_tuning_cents(eng, vp.channel) + s.copy_cents;
  s.reverb_send = send_amount(g(G_REVERB_SEND));
  s.chorus_send = send_amount(g(G_CHORUS_SEND));
  // A chorus copy sounds at the chorus send's level.
  c.copy_gain = s.chorus_copy ? s.chorus_send : 1.0;
  c.vib_depth = g(G_VIB_LFO_TO_PITCH) + s.nrpn_vib_cents;
  c.base_step = smp.rate / c.rate;
  // Interpolated values come 2^15 times the sample's.
  c.scale = 4096.0 / 32768.0 * eng.master_gain * s.zone->amp_factor;
  c.q_cb = s.zone->resonance_allowed ? g(G_Q) : 0.0;

  c.src = RunSource{};
  c.src.d = smp.pcm;
  c.src.weights = interpolation_is_cubic_or_better() ? cubic_weight_table() : nullptr;
  c.src.frames = smp.length >> kFracBits;
  c.src.ls = smp.loop_from >> kFracBits;
  c.src.le = smp.loop_to >> kFracBits;
  c.loop_ok = c.src.le - c.src.ls >= 2 && c.src.le <= c.src.frames && c.src.ls >= 0;

  // An LFO that acts on nothing in this call moves on once, at the end.
  c.env_to_pitch = g(G_MOD_ENV_TO_PITCH);
  c.lfo_to_pitch = g(G_MOD_LFO_TO_PITCH);
  c.cutoff = g(G_CUTOFF);
  c.env_to_cutoff = g(G_MOD_ENV_TO_CUTOFF);
  c.lfo_to_cutoff = g(G_MOD_LFO_TO_CUTOFF);
  c.lfo_to_volume = g(G_MOD_LFO_TO_VOLUME);
  c.mod_lfo_used = c.lfo_to_pitch != 0 || c.lfo_to_cutoff != 0 || c.lfo_to_volume != 0;
  c.vib_lfo_used = c.vib_depth != 0;
  // Below 96 dB under full level a voice past its attack is inaudible and,
  // its envelope only falling from there, over.
  c.silent_env = std::max(0.0, kSilentCb - 40.0 - c.att);
  c.done = 0;
  c.ended = false;
  return true;
}

// The next run's control values at its start and its levels at its end;
// moves the envelopes, LFOs and portamento over it.
void plan_run(VoiceCall& c, RunPlan& r) {
  Voice& vp = *c.vp;
  SfVoiceState& s = vp.sf;
  RunSource& src = c.src;
  const int32_t n = std::min(kRun, c.count - c.done);
  r.n = n;
  // Control values at the start of the run.
  const double modenv = mod_level(s.mod);
  const double cents = std::clamp(c.pitch + modenv * c.env_to_pitch + s.mod_lfo.value * c.lfo_to_pitch +
                                      s.vib_lfo.value * c.vib_depth + vp.porta_offset * (100.0 / 256.0),
                                  -12000.0, 12000.0);
  if (cents != s.last_cents) {
    s.last_cents = cents;
    s.last_step = c.base_step * std::exp2(cents / 1200.0);
  }
  src.step = s.last_step;
  src.looping = c.loop_ok && (s.mode == 1 || (s.mode == 3 && !s.released));
  // A one-shot voice at or past its data end makes nothing more; any
  // other makes at least one output.
  r.makes = src.looping || s.position < src.frames;

  // The filter's coefficients change only with the cutoff (to a tenth of
  // a cent) or Q; then they glide over the run.
  r.filter = 0;
  r.target = LowpassCoefficients{};
  if (s.filter_on && r.makes) {
    const double fc = std::clamp(
        c.cutoff + modenv * c.env_to_cutoff + s.mod_lfo.value * c.lfo_to_cutoff, 1500.0, 13500.0);
    r.filter = 1;
    if (!s.filter.primed || std::fabs(fc - s.last_cutoff) > 0.1 || c.q_cb != s.last_q) {
      s.last_cutoff = fc;
      s.last_q = c.q_cb;
      r.target = lowpass_coefficients(fc, c.q_cb, c.rate);
      if (!s.filter.primed) {
        s.filter.c = r.target;
        s.filter.primed = true;
      } else {
        r.filter = 2;
      }
    }
  }

  // Levels at the end of the run.
  const double lfo_cb = -s.mod_lfo.value * c.lfo_to_volume;
  advance(s.vol, n, true);
  advance(s.mod, n, false);
  if (c.mod_lfo_used) advance_lfo(s.mod_lfo, n);
  if (c.vib_lfo_used) advance_lfo(s.vib_lfo, n);
  const double cb = std::max(0.0, c.att + lfo_cb);
  if (cb != s.last_cb) {
    s.last_cb = cb;
    s.last_amp = std::exp2(cb * (-3.32192809488736234787 / 200.0));
  }
  // The envelope's level changes with its value (not in sustain).
  if (s.vol.stage != s.last_vol_stage || s.vol.value != s.last_vol_value) {
    s.last_vol_stage = s.vol.stage;
    s.last_vol_value = s.vol.value;
    s.last_vol_level = volume_level(s.vol);
  }
  r.amp = s.last_vol_level * s.last_amp * c.copy_gain;
  portamento_advance(vp, n);
  double fade0 = 1.0, fade1 = 1.0;
  if (s.fading) {
    fade0 = static_cast<double>(s.fade_left) / s.fade_total;
    s.fade_left = std::max(0, s.fade_left - n);
    fade1 = static_cast<double>(s.fade_left) / s.fade_total;
  }
  const double a0 = s.amp * fade0 * c.scale, a1 = r.amp * fade1 * c.scale;
  r.l0 = static_cast<float>(a0 * s.pan_l);
  r.r0 = static_cast<float>(a0 * s.pan_r);
#if defined(__SSE2__)
  // Both divisions in one instruction (each lane rounds as the scalar one);
  // over a whole run (a power of two) a multiplication by its inverse,
  // which is exact and so gives the quotient to the bit.
  static_assert((kRun & (kRun - 1)) == 0);
  const __m128d spans = _mm_setr_pd(a1 * c.pan_l - a0 * s.pan_l, a1 * c.pan_r - a0 * s.pan_r);
  const __m128d d = n == kRun ? _mm_mul_pd(spans, _mm_set1_pd(1.0 / kRun))
                              : _mm_div_pd(spans, _mm_set1_pd(static_cast<double>(n)));
  r.dl = static_cast<float>(_mm_cvtsd_f64(d));
  r.dr = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(d, d)));
#else
  r.dl = static_cast<float>((a1 * c.pan_l - a0 * s.pan_l) / n);
  r.dr = static_cast<float>((a1 * c.pan_r - a0 * s.pan_r) / n);
#endif
}

// The run's outputs mixed by this voice alone; the outputs made.
int32_t render_run(VoiceCall& c, const RunPlan& r) {
  if (!r.makes) return 0;
  SfVoiceState& s = c.vp->sf;
  const RunSource& src = c.src;
  int32_t* b = c.buf + c.done * (c.stereo ? 2 : 1);
  const int32_t n = r.n;
  const int k = r.filter;
  int32_t made = 0;
  double pos = s.position;
  // Every output of the run comes when the voice loops or its data end
  // lies beyond the run (with room for rounding): then one pass. The
  // filter glides over the outputs that come, so a run that may end
  // short goes through the buffer, where their count is known first.
  const bool all_come = src.looping || pos + src.step * (n + 2) < static_cast<double>(src.frames) - 3.0;
  if (all_come && !mix_two_pass) {
    MixLine line = start_line(r.l0, r.dl, r.r0, r.dr, s.filter, r.target, k, n);
    kFused[mix_avx2 ? 1 : 0][c.stereo ? 1 : 0][k](b, src, n, pos, line);
    end_line(line, s.filter, r.target, k);
    made = n;
  } else {
    float tmp[kRun];
    ToBuffer sink{tmp};
    interpolate(sink, src, n, pos, c.ended);
    made = sink.made;
    if (made > 0) {
      MixLine line = start_line(r.l0, r.dl, r.r0, r.dr, s.filter, r.target, k, made);
      kBuffer[c.stereo ? 1 : 0][k](b, tmp, made, line);
      end_line(line, s.filter, r.target, k);
    }
  }
  s.position = pos;
  return made;
}

void finish_run(SynthEngine& eng, VoiceCall& c, const RunPlan& r, int32_t made) {
  SfVoiceState& s = c.vp->sf;
  eng.mixed_voice_samples += made;
  s.amp = r.amp;
  s.pan_l = c.pan_l;
  s.pan_r = c.pan_r;
  c.done += r.n;
  if (s.vol.stage == SF_ENV_DONE || (s.fading && s.fade_left == 0)) c.ended = true;
  if (s.vol.stage >= SF_ENV_DECAY && s.vol.value >= c.silent_env) c.ended = true;
}

bool call_running(const VoiceCall& c) { return c.done < c.count && !c.ended; }

void end_call(SynthEngine& eng, VoiceCall& c) {
  Voice& vp = *c.vp;
  SfVoiceState& s = vp.sf;
  if (!c.mod_lfo_used) advance_lfo(s.mod_lfo, c.done);
  if (!c.vib_lfo_used) advance_lfo(s.vib_lfo, c.done);
  const double level = s.amp * c.scale * 32768.0;
  vp.left_mix = static_cast<int32_t>(std::min(8191.0, level * s.pan_l));
  vp.right_mix = static_cast<int32_t>(std::min(8191.0, level * s.pan_r));
  if (c.ended) end_voice(eng, *c.vp);
}

// ---- Several voices' runs side by side, one voice per lane ----
// A filtered voice's outputs wait each for the last (the filter's
// recursion); eight voices in the lanes of one vector share that wait. Each
// lane does the one-voice form's arithmetic in its order (no fused
// multiply-add: the vector types below compile to SSE2 or, in the AVX2
// copy, AVX2, neither of which fuses), and the lanes' integer outputs are
// summed with wrapping adds, which commute: the sums are the one-voice
// form's to the bit.
constexpr int kLanes = 8;
// Vectors of W lanes: 8 in the AVX2 copy, 4 in the portable loop (SSE2
// there has no 8-lane vectors, and emulated ones are slow).
template <int W>
struct LaneTypes;
template <>
struct LaneTypes<8> {
  typedef float F __attribute__((vector_size(32)));
  typedef int32_t I __attribute__((vector_size(32)));
  typedef uint32_t U __attribute__((vector_size(32)));
};
template <>
struct LaneTypes<4> {
  typedef float F __attribute__((vector_size(16)));
  typedef int32_t I __attribute__((vector_size(16)));
  typedef uint32_t U __attribute__((vector_size(16)));
};

// The lanes' levels and filters (a MixLine per lane) and the run's inputs,
// output by output: u[k * kLanes + lane].
struct alignas(32) LaneSet {
  float l[kLanes], dl[kLanes], r[kLanes], dr[kLanes];
  float b0[kLanes], a1[kLanes], a2[kLanes], db0[kLanes], da1[kLanes], da2[kLanes];
  float x1[kLanes], x2[kLanes], y1[kLanes], y2[kLanes];
  uint32_t pass[kLanes];  // all ones: an unfiltered voice's lane (its inputs are its outputs)
  float u[kRun * kLanes];
};

inline __attribute__((always_inline)) void set_lane(LaneSet& s, int j, const MixLine& m) {
  s.l[j] = m.l, s.dl[j] = m.dl, s.r[j] = m.r, s.dr[j] = m.dr;
  s.b0[j] = m.b0, s.a1[j] = m.a1, s.a2[j] = m.a2, s.db0[j] = m.db0, s.da1[j] = m.da1, s.da2[j] = m.da2;
  s.x1[j] = m.x1, s.x2[j] = m.x2, s.y1[j] = m.y1, s.y2[j] = m.y2;
}

#if ZT_MIX_AVX2
// n cubic outputs into a lane's column, four at a time: the four windows
// and their weights in one multiply-add each, the same integer sums and
// conversions as CubicNext's one by one.
__attribute__((target("avx2"))) void cubic_column_avx2(float* at, int32_t n, CubicNext& next) {
  const int16_t* d = next.d;
  const int16_t* weights = next.weights;
  // Here the 64-bit position serves best: a shift of a copy gives the
  // index, the low half's top bits the weights.
  uint64_t p = (static_cast<uint64_t>(next.ip) << 32) | next.fp;
  const uint64_t dp = (static_cast<uint64_t>(next.dip) << 32) | next.dfp;
  const auto pair = [](const void* lo, const void* hi) {
    const __m128i a = _mm_loadl_epi64(static_cast<const __m128i*>(lo));
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(a), static_cast<const double*>(hi)));
  };
  const auto at_frame = [d](uint64_t q) { return d + (q >> 32) - 1; };
  const auto at_weights = [weights](uint64_t q) { return CubicNext::weights_at(weights, static_cast<uint32_t>(q)); };
  for (int32_t k = 0; k + 4 <= n; k += 4) {
    const uint64_t p1 = p + dp, p2 = p1 + dp, p3 = p2 + dp;
    const int16_t *x0 = at_frame(p), *x1 = at_frame(p1), *x2 = at_frame(p2), *x3 = at_frame(p3);
    const int16_t *w0 = at_weights(p), *w1 = at_weights(p1), *w2 = at_weights(p2), *w3 = at_weights(p3);
    p = p3 + dp;
    const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(x0, x1)), pair(x2, x3), 1);
    const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(w0, w1)), pair(w2, w3), 1);
    __m256i acc = _mm256_madd_epi16(x, w);
    acc = _mm256_add_epi32(acc, _mm256_srli_epi64(acc, 32));  // sums in lanes 0, 2, 4, 6
    const __m256 f = _mm256_cvtepi32_ps(_mm256_slli_epi32(acc, 1));
    const __m128 lo = _mm256_castps256_ps128(f), hi = _mm256_extractf128_ps(f, 1);
    float* o = at + k * kLanes;
    _mm_store_ss(o, lo);
    _mm_store_ss(o + kLanes, _mm_movehl_ps(lo, lo));
    _mm_store_ss(o + 2 * kLanes, hi);
    _mm_store_ss(o + 3 * kLanes, _mm_movehl_ps(hi, hi));
  }
  next.ip = static_cast<uint32_t>(p >> 32);
  next.fp = static_cast<uint32_t>(p);
}
#endif

// The run's interpolated values into lane j's column of u (Wide: cubic
// outputs four at a time, in the AVX2 copy).
template <bool Wide>
struct ToLane {
  float* col;
  int32_t made = 0;
  template <class Next>
  inline __attribute__((always_inline)) void put(int32_t n, Next next) {
    float* at = col + made * kLanes;
    int32_t k = 0;
    float a, b;
#if ZT_MIX_AVX2
    if constexpr (Wide && std::is_same_v<Next, CubicNext>) {
      k = n & ~3;
      cubic_column_avx2(at, k, next);
    }
#endif
    if constexpr (requires { next.two(a, b); }) {
      for (; k + 2 <= n; k += 2) {
        next.two(a, b);
        at[k * kLanes] = a;
        at[(k + 1) * kLanes] = b;
      }
    }
    for (; k < n; ++k) at[k * kLanes] = next();
    made += n;
  }
};

template <bool Wide>
void fill_lane(float* col, const RunSource& src, int32_t n, double& pos) {
  ToLane<Wide> sink{col};
  bool ended = false;
  interpolate(sink, src, n, pos, ended);
}

// n outputs of lanes first..first+W-1 filtered and mixed: the lanes' values
// of each output summed into b. Kind 1: some lane's coefficients glide (and
// steady lanes glide by 0, which leaves them as they are); 2: some lanes
// are unfiltered voices', which take their inputs as they are.
template <int W, bool Stereo, int Kind>
inline __attribute__((always_inline)) void lanes_run(int32_t* __restrict b, int32_t n, LaneSet& s, int first) {
  using LaneF = typename LaneTypes<W>::F;
  using LaneU = typename LaneTypes<W>::U;
  // Vectors go by reference: by value they would change the ABI of these
  // helpers in the build without AVX.
  const auto load = [first](const float* p, LaneF& x) { std::memcpy(&x, p + first, sizeof x); };
  const auto store = [first](float* p, const LaneF& x) { std::memcpy(p + first, &x, sizeof x); };
  LaneF l, r, b0, a1, a2, x1, x2, y1, y2, dl, dr, db0, da1, da2;
  load(s.l, l), load(s.r, r), load(s.b0, b0), load(s.a1, a1), load(s.a2, a2);
  load(s.x1, x1), load(s.x2, x2), load(s.y1, y1), load(s.y2, y2);
  load(s.dl, dl), load(s.dr, dr), load(s.db0, db0), load(s.da1, da1), load(s.da2, da2);
  LaneU pass;
  std::memcpy(&pass, s.pass + first, sizeof pass);
  const LaneF two = LaneF{} + 2.0f;
  // add_to's clamp to +-2^31 and truncation give exactly what cvttps gives
  // unclamped: the most negative value for anything out of range or NaN.
  const auto to_sum = [](const LaneF& v, LaneU& out) {
    if constexpr (W == 4) {
      out = reinterpret_cast<LaneU>(_mm_cvttps_epi32(reinterpret_cast<__m128>(v)));
    } else {
#if defined(__clang__)
      // (clang takes 32-byte operands only in functions built for AVX: two
      // halves.)
      const __m128i lo = _mm_cvttps_epi32(__builtin_shufflevector(v, v, 0, 1, 2, 3));
      const __m128i hi = _mm_cvttps_epi32(__builtin_shufflevector(v, v, 4, 5, 6, 7));
      out = reinterpret_cast<LaneU>(
          __builtin_shufflevector(reinterpret_cast<LaneTypes<4>::I>(lo), reinterpret_cast<LaneTypes<4>::I>(hi), 0, 1,
                                  2, 3, 4, 5, 6, 7));
#else
      // One 8-lane conversion; written out as the instruction, as its
      // intrinsic may only be named in a function built for AVX (this one is
      // built into the AVX2 copy alone).
      asm("vcvttps2dq %1, %0" : "=x"(out) : "x"(v));
#endif
    }
  };
  const auto step = [&](int32_t k, LaneU& left, LaneU& right) {
    LaneF in;
    load(s.u + k * kLanes, in);
    if constexpr ((Kind & 1) != 0) {
      b0 += db0;
      a1 += da1;
      a2 += da2;
    }
    LaneF y = (b0 * (in + two * x1 + x2) - a2 * y2) - a1 * y1;
    if constexpr ((Kind & 2) != 0)
      y = reinterpret_cast<LaneF>((reinterpret_cast<LaneU>(in) & pass) | (reinterpret_cast<LaneU>(y) & ~pass));
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    to_sum(y * l, left);
    if constexpr (Stereo) to_sum(y * r, right);
    l += dl;
    r += dr;
  };
  // hadd(a, c): neighbouring pairs of a and c summed (within each half of
  // eight lanes).
  // (Shuffled as floats: the compiler picks shufps for these, which takes
  // both sources in one instruction.)
  const auto hadd = [](const LaneU& a, const LaneU& c, LaneU& out) {
    const LaneF x = reinterpret_cast<LaneF>(a), y = reinterpret_cast<LaneF>(c);
    if constexpr (W == 8) {
      out = reinterpret_cast<LaneU>(__builtin_shufflevector(x, y, 0, 2, 8, 10, 4, 6, 12, 14)) +
            reinterpret_cast<LaneU>(__builtin_shufflevector(x, y, 1, 3, 9, 11, 5, 7, 13, 15));
    } else {
      out = reinterpret_cast<LaneU>(__builtin_shufflevector(x, y, 0, 2, 4, 6)) +
            reinterpret_cast<LaneU>(__builtin_shufflevector(x, y, 1, 3, 5, 7));
    }
  };
  // W rows of lanes to the W rows' sums.
  const auto sums = [&](const LaneU* row, LaneU& out) {
    if constexpr (W == 8) {
      LaneU h0, h1, h2, h3, q0, q1;
      hadd(row[0], row[1], h0), hadd(row[2], row[3], h1), hadd(row[4], row[5], h2), hadd(row[6], row[7], h3);
      hadd(h0, h1, q0), hadd(h2, h3, q1);
      out = __builtin_shufflevector(q0, q1, 0, 1, 2, 3, 8, 9, 10, 11) +
            __builtin_shufflevector(q0, q1, 4, 5, 6, 7, 12, 13, 14, 15);
    } else {
      LaneU h0, h1;
      hadd(row[0], row[1], h0), hadd(row[2], row[3], h1);
      hadd(h0, h1, out);
    }
  };
  // Rows: the left and right values of W/2 outputs, or W mono ones.
  constexpr int32_t per = Stereo ? W / 2 : W;
  LaneU row[W + 1];
  LaneU total;
  int32_t k = 0;
  for (; k + per <= n; k += per) {
    for (int32_t j = 0; j < per; j++) step(k + j, row[Stereo ? 2 * j : j], row[Stereo ? 2 * j + 1 : W]);
    sums(row, total);
    int32_t* at = b + (Stereo ? 2 * k : k);
    LaneU cur;
    std::memcpy(&cur, at, sizeof cur);
    cur += total;
    std::memcpy(at, &cur, sizeof cur);
  }
  if (k < n) {
    const int32_t m = n - k;
    for (LaneU& x : row) x = LaneU{};
    for (int32_t j = 0; j < m; j++) step(k + j, row[Stereo ? 2 * j : j], row[Stereo ? 2 * j + 1 : W]);
    sums(row, total);
    int32_t* at = b + (Stereo ? 2 * k : k);
    for (int32_t j = 0; j < (Stereo ? 2 * m : m); j++)
      at[j] = static_cast<int32_t>(static_cast<uint32_t>(at[j]) + total[j]);
  }
  store(s.x1, x1), store(s.x2, x2), store(s.y1, y1), store(s.y2, y2);
}

// Flattened, as the AVX2 copy is: the step and its helpers inline.
template <bool Stereo, int Kind>
__attribute__((flatten)) void lanes_mix(int32_t* b, int32_t n, LaneSet& s) {
  for (int first = 0; first < kLanes; first += 4) lanes_run<4, Stereo, Kind>(b, n, s, first);
}

using LanesRun = void (*)(int32_t*, int32_t, LaneSet&);
#if ZT_MIX_AVX2
template <bool Stereo, int Kind>
ZT_AVX2_COPY void lanes_mix_avx2(int32_t* b, int32_t n, LaneSet& s) {
  lanes_run<8, Stereo, Kind>(b, n, s, 0);
}
ZT_AVX2_COPY void fill_lane_avx2(float* col, const RunSource& src, int32_t n, double& pos) {
  fill_lane<true>(col, src, n, pos);
}
// Indexed by [AVX2][stereo][kind].
constexpr LanesRun kLanesRun[2][2][4] = {
    {{lanes_mix<false, 0>, lanes_mix<false, 1>, lanes_mix<false, 2>, lanes_mix<false, 3>},
     {lanes_mix<true, 0>, lanes_mix<true, 1>, lanes_mix<true, 2>, lanes_mix<true, 3>}},
    {{lanes_mix_avx2<false, 0>, lanes_mix_avx2<false, 1>, lanes_mix_avx2<false, 2>, lanes_mix_avx2<false, 3>},
     {lanes_mix_avx2<true, 0>, lanes_mix_avx2<true, 1>, lanes_mix_avx2<true, 2>, lanes_mix_avx2<true, 3>}}};
#else
constexpr LanesRun kLanesRun[2][2][4] = {
    {{lanes_mix<false, 0>, lanes_mix<false, 1>, lanes_mix<false, 2>, lanes_mix<false, 3>},
     {lanes_mix<true, 0>, lanes_mix<true, 1>, lanes_mix<true, 2>, lanes_mix<true, 3>}},
    {{lanes_mix<false, 0>, lanes_mix<false, 1>, lanes_mix<false, 2>, lanes_mix<false, 3>},
     {lanes_mix<true, 0>, lanes_mix<true, 1>, lanes_mix<true, 2>, lanes_mix<true, 3>}}};
#endif

// Up to kLanes voices' whole calls, run by run side by side. Their runs
// line up (every one starts at the call's start), so one run of each goes
// into the lanes at a time; a run the lanes cannot take (one that may end
// short) is mixed by its voice alone, as sf_mix_voice would.
// Avx2: the copy built for AVX2 (its lanes filled by calls built into it).
template <bool Avx2>
void mix_lane_group(SynthEngine& eng, int32_t* buf, int32_t count, const int* group, int voices,
                    const OutputFormat& format) {
  VoiceCall c[kLanes];
  RunPlan r[kLanes];
  bool live[kLanes] = {};
  bool in_lanes[kLanes] = {};  // also: a lane not cleared since
  LaneSet set;
  std::memset(static_cast<void*>(&set), 0, sizeof set);
  for (int j = 0; j < voices; j++) live[j] = begin_call(eng, c[j], buf, eng.voice[group[j]], count, format);
  constexpr int fast = Avx2 ? 1 : 0;
  for (;;) {
    int32_t n = 0;
    int32_t* b = nullptr;
    bool any = false;
    int kind = 0;
    for (int j = 0; j < kLanes; j++) {
      // A lane out of this run mixes silence: levels, coefficients and
      // state 0 (its old inputs are finite).
      const bool was_in = in_lanes[j];
      in_lanes[j] = false;
      if (!live[j] || !call_running(c[j])) {
        if (was_in) set_lane(set, j, MixLine{});
        continue;
      }
      VoiceCall& vc = c[j];
      plan_run(vc, r[j]);
      SfVoiceState& st = vc.vp->sf;
      const double pos = st.position;
      const bool all_come =
          vc.src.looping || pos + vc.src.step * (r[j].n + 2) < static_cast<double>(vc.src.frames) - 3.0;
      if (r[j].makes && all_come) {
        n = r[j].n;  // the same for every running voice, as is b
        b = vc.buf + vc.done * (vc.stereo ? 2 : 1);
        MixLine line = start_line(r[j].l0, r[j].dl, r[j].r0, r[j].dr, st.filter, r[j].target, r[j].filter, n);
        if (r[j].filter == 0) {
          // No filter: coefficients and state 0 (the lane's own outputs are
          // its inputs, chosen over the filter's).
          line.b0 = line.a1 = line.a2 = 0.0f;
          line.x1 = line.x2 = line.y1 = line.y2 = 0.0f;
        }
        set_lane(set, j, line);
        set.pass[j] = r[j].filter == 0 ? ~0u : 0u;
#if ZT_MIX_AVX2
        if constexpr (Avx2)
          fill_lane_avx2(set.u + j, vc.src, n, st.position);
        else
#endif
          fill_lane<false>(set.u + j, vc.src, n, st.position);
        in_lanes[j] = any = true;
        kind |= r[j].filter == 2 ? 1 : (r[j].filter == 0 ? 2 : 0);
      } else {
        if (was_in) set_lane(set, j, MixLine{});
        finish_run(eng, vc, r[j], render_run(vc, r[j]));
      }
    }
    if (!any) {
      bool running = false;
      for (int j = 0; j < kLanes; j++) running = running || (live[j] && call_running(c[j]));
      if (!running) break;
      continue;
    }
    kLanesRun[fast][format.channels == 1 ? 0 : 1][kind](b, n, set);
    for (int j = 0; j < kLanes; j++) {
      if (!in_lanes[j]) continue;
      MixLine m{};
      m.x1 = set.x1[j], m.x2 = set.x2[j], m.y1 = set.y1[j], m.y2 = set.y2[j];
      end_line(m, c[j].vp->sf.filter, r[j].target, r[j].filter);
      finish_run(eng, c[j], r[j], n);
    }
  }
  for (int j = 0; j < voices; j++)
    if (live[j]) end_call(eng, c[j]);
}

#if ZT_MIX_AVX2
// The group's control (modulators, envelopes, LFOs, levels) built for AVX2
// too: the same double arithmetic (no fused multiply-add), fewer
// instructions (three-operand forms, floor in one instruction).
ZT_AVX2_COPY void mix_lane_group_avx2(SynthEngine& eng, int32_t* buf, int32_t count, const int* group,
                                      int voices, const OutputFormat& format) {
  mix_lane_group<true>(eng, buf, count, group, voices, format);
}
#endif

}  // namespace

// SoundFont voices mixed in lanes ahead of the voice loop: sf_mix_voice then
// passes over them for this block.
ZT_PER_ENGINE bool sf_mix_in_lanes = true;
ZT_PER_ENGINE bool sf_keep_modulator_sums = true;

void sf_mix_lanes(SynthEngine& eng, int32_t* buf, int32_t count, const OutputFormat& format) {
  if (!sf_mix_in_lanes || mix_two_pass || count <= 0) return;
  int group[kLanes];
  int voices = 0;
  const auto flush = [&]() {
    if (voices == 1) {
      eng.voice[group[0]].sf.lane_mixed = 0;  // alone it mixes faster by itself
    } else if (voices > 1) {
#if ZT_MIX_AVX2
      (mix_avx2 ? mix_lane_group_avx2 : mix_lane_group<false>)(eng, buf, count, group, voices, format);
#else
      mix_lane_group<false>(eng, buf, count, group, voices, format);
#endif
    }
    voices = 0;
  };
  for (int v = 0; v < eng.highest_voice; v++) {
    Voice& vp = eng.voice[v];
    if (vp.state == V_IDLE || vp.start_delay > 0 || !sf_is_zone_sample(vp.sample) || vp.sample->pcm == nullptr ||
        vp.sf.zone == nullptr)
      continue;
    vp.sf.lane_mixed = 1;
    group[voices++] = v;
    if (voices == kLanes) flush();
  }
  flush();
}

void sf_mix_voice(SynthEngine& eng, int32_t* buf, Voice& vp, int32_t count, const OutputFormat& format) {
  if (vp.sf.lane_mixed) {
    // This block's outputs went into the sums with other voices' already.
    vp.sf.lane_mixed = 0;
    return;
  }
  VoiceCall c;
  if (!begin_call(eng, c, buf, vp, count, format)) return;
  while (call_running(c)) {
    RunPlan r;
    plan_run(c, r);
    finish_run(eng, c, r, render_run(c, r));
  }
  end_call(eng, c);
}
