#include "synth/mix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "synth/envelope.h"
#include "synth/mix_kernels.h"
#include "synth/resample.h"
#include "synth/sf_voice.h"
#include "synth/synth_engine.h"

ZT_PER_ENGINE bool mix_two_pass = false;
ZT_PER_ENGINE bool mix_long_ramps = std::getenv("ZANTHORP_SHORT_RAMPS") == nullptr;
#if ZT_MIX_AVX2
// ZANTHORP_PORTABLE_MIX in the environment keeps the portable loops (comparisons).
ZT_PER_ENGINE bool mix_avx2 = __builtin_cpu_supports("avx2") && std::getenv("ZANTHORP_PORTABLE_MIX") == nullptr;
#else
ZT_PER_ENGINE bool mix_avx2 = false;
#endif

namespace {

using mix_kernels::mix_run;

using MixFn = void (*)(int32_t*, const int16_t*, int32_t, float, float) noexcept;
// Indexed by [stereo][pan mode].
constexpr MixFn kMix[2][4] = {
    {mix_run<1, PAN_STEREO>, mix_run<1, PAN_LEFT>, mix_run<1, PAN_RIGHT>, mix_run<1, PAN_CENTRE>},
    {mix_run<2, PAN_STEREO>, mix_run<2, PAN_LEFT>, mix_run<2, PAN_RIGHT>, mix_run<2, PAN_CENTRE>},
};

// The fade of a cut voice: a straight line from the voice's level down to 0
// over the outputs left in its fade (left). n outputs of it are mixed now.
void mix_fade(int32_t* buf, const int16_t* s, int32_t n, Voice& vp, bool stereo) noexcept {
  const int32_t left = std::max(vp.control_counter, 1);
  const float ls = vp.left_mix / static_cast<float>(left);
  const float rs = vp.right_mix / static_cast<float>(left);
  float l = vp.left_mix;
  float r = vp.right_mix;
  for (int32_t k = 0; k < n; ++k) {
    l = std::max(0.0f, l - ls);
    r = std::max(0.0f, r - rs);
    if (!stereo) {
      mix_kernels::add<1, PAN_CENTRE>(buf, k, s[k], l, l);
    } else {
      switch (vp.pan_mode & 3) {
        case PAN_STEREO: mix_kernels::add<2, PAN_STEREO>(buf, k, s[k], l, r); break;
        case PAN_LEFT: mix_kernels::add<2, PAN_LEFT>(buf, k, s[k], l, r); break;
        case PAN_RIGHT: mix_kernels::add<2, PAN_RIGHT>(buf, k, s[k], l, r); break;
        default: mix_kernels::add<2, PAN_CENTRE>(buf, k, s[k], l, r); break;
      }
    }
  }
  vp.left_mix = l;
  vp.right_mix = r;
  vp.control_counter = left - n;
}

}  // namespace

void limiter_reset(Limiter& limiter) {
  limiter.limiter_gain = 1.0f;
  limiter.limited_frames = 0;
}

namespace {

// Whether any value of the block lies beyond +-level: two compares per four
// values, folded together (an absolute value would not fit 32 bits at the
// most negative value).
inline bool block_exceeds(const int32_t* __restrict buf, int32_t values, int32_t level) noexcept {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i hi = _mm_set1_epi32(level), lo = _mm_set1_epi32(-level);
  __m128i out = _mm_setzero_si128();
  for (; i + 8 <= values; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 4));
    out = _mm_or_si128(out, _mm_or_si128(_mm_cmpgt_epi32(a, hi), _mm_cmplt_epi32(a, lo)));
    out = _mm_or_si128(out, _mm_or_si128(_mm_cmpgt_epi32(b, hi), _mm_cmplt_epi32(b, lo)));
  }
  if (_mm_movemask_epi8(out) != 0) return true;
#endif
  for (; i < values; ++i)
    if (buf[i] > level || buf[i] < -level) return true;
  return false;
}

#if ZT_MIX_AVX2
// The same question sixteen values a step: the largest and smallest value
// seen, compared once at the end.
ZT_AVX2_COPY bool block_exceeds_avx2(const int32_t* __restrict buf, int32_t values, int32_t level) noexcept {
  int32_t i = 0;
  __m256i most = _mm256_set1_epi32(-level), least = _mm256_set1_epi32(level);
  for (; i + 16 <= values; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + 8));
    most = _mm256_max_epi32(most, _mm256_max_epi32(a, b));
    least = _mm256_min_epi32(least, _mm256_min_epi32(a, b));
  }
  const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(most, _mm256_set1_epi32(level)),
                                      _mm256_cmpgt_epi32(_mm256_set1_epi32(-level), least));
  if (_mm256_movemask_epi8(out) != 0) return true;
  return block_exceeds(buf + i, values - i, level);
}
#endif

}  // namespace

void limit_mix(Limiter& limiter, int32_t* buf, int32_t frames, int cpf) {
  if (frames <= 0) return;
  float& limiter_gain = limiter.limiter_gain;
  std::vector<float>& limiter_need = limiter.limiter_need;
  int64_t& limited_frames = limiter.limited_frames;
  const int32_t values = frames * cpf;
  if (limiter_gain >= 1.0f) {
#if ZT_MIX_AVX2
    if (!(mix_avx2 ? block_exceeds_avx2(buf, values, kLimitLevel) : block_exceeds(buf, values, kLimitLevel))) return;
#else
    if (!block_exceeds(buf, values, kLimitLevel)) return;
#endif
  }

  limiter_need.resize(static_cast<size_t>(frames));
  int32_t k0 = 0;
#if defined(__SSE2__)
  // Four frames at a time where none lies beyond the level (most of them).
  for (; cpf == 2 && k0 + 4 <= frames; k0 += 4) {
    if (block_exceeds(buf + 2 * k0, 8, kLimitLevel)) {
      for (int32_t k = k0; k < k0 + 4; ++k) {
        const int64_t p = std::max<int64_t>(std::llabs(buf[2 * k]), std::llabs(buf[2 * k + 1]));
        limiter_need[k] = p > kLimitLevel ? static_cast<float>(static_cast<double>(kLimitLevel) / p) : 1.0f;
      }
    } else {
      for (int32_t k = k0; k < k0 + 4; ++k) limiter_need[k] = 1.0f;
    }
  }
#endif
  for (int32_t k = k0; k < frames; ++k) {
    int64_t p = 0;
    for (int c = 0; c < cpf; ++c) p = std::max<int64_t>(p, std::llabs(buf[k * cpf + c]));
    limiter_need[k] = p > kLimitLevel ? static_cast<float>(static_cast<double>(kLimitLevel) / p) : 1.0f;
  }
  // Backwards: the gain falls in a straight line over at most 1 ms before
  // each peak, so the peak itself is met without a jump.
  const int32_t rate = output_rate_hz();
  const float attack_step = 1.0f / static_cast<float>(std::max(1, rate / 1000));
  float run = 1.0f;
  for (int32_t k = frames - 1; k >= 0; --k) {
    run = std::min(limiter_need[k], run + attack_step);
    limiter_need[k] = run;
  }
  const float release = static_cast<float>(1.0 - std::exp(-1.0 / (0.08 * rate)));
  float g = limiter_gain;
  for (int32_t k = 0; k < frames; ++k) {
    g = std::min(limiter_need[k], g + (1.0f - g) * release);
    if (g < 1.0f) {
      ++limited_frames;
#if defined(__SSE2__)
      if (cpf == 2) {
        // Both sides in one register: the same products, clamp and truncation.
        __m128i* at = reinterpret_cast<__m128i*>(buf + 2 * k);
        const __m128d x = _mm_mul_pd(_mm_cvtepi32_pd(_mm_loadl_epi64(at)), _mm_set1_pd(static_cast<double>(g)));
        const __m128d y = _mm_min_pd(_mm_max_pd(x, _mm_set1_pd(-double{kLimitLevel})), _mm_set1_pd(double{kLimitLevel}));
        _mm_storel_epi64(at, _mm_cvttpd_epi32(y));
        continue;
      }
#endif
      for (int c = 0; c < cpf; ++c) {
        int32_t& x = buf[k * cpf + c];
        x = static_cast<int32_t>(std::clamp(static_cast<double>(x) * g, -double{kLimitLevel}, double{kLimitLevel}));
      }
    }
  }
  limiter_gain = g > 0.99999f ? 1.0f : g;
}

int32_t fade_samples() { return std::max(1, output_rate_hz() / 200); }

void start_fade(Voice& vp) {
  vp.state = V_FADING;
  vp.control_counter = fade_samples();
  // A chorus copy that has not started yet has nothing to fade.
  if (vp.start_delay > 0) vp.control_counter = 0;
}

int32_t effective_control_ratio() { return output_format().control_ratio; }

int control_update(SynthEngine& eng, Voice& vp) {
  if (envelope_finished(vp)) {
    vp.env_stage = 9;
    return envelope_enter_next(eng, vp);
  }
  if (vp.env_increment != 0 && envelope_step(eng, vp)) return 1;
  if (vp.trem_phase_step != 0) tremolo_step(vp);
  return update_mix_levels(eng, vp);
}

namespace {

using RampFn = void (*)(int32_t*, const int16_t*, int32_t, float, float, float, float, int32_t) noexcept;
constexpr RampFn kRamp[2][4] = {
    {mix_kernels::mix_ramp<1, PAN_STEREO>, mix_kernels::mix_ramp<1, PAN_LEFT>, mix_kernels::mix_ramp<1, PAN_RIGHT>,
     mix_kernels::mix_ramp<1, PAN_CENTRE>},
    {mix_kernels::mix_ramp<2, PAN_STEREO>, mix_kernels::mix_ramp<2, PAN_LEFT>, mix_kernels::mix_ramp<2, PAN_RIGHT>,
     mix_kernels::mix_ramp<2, PAN_CENTRE>},
};

// Envelope units per dB of gain below level 0, where the tail falls smoothly
// at 6/127 octaves per 1 << 23.
constexpr double kEnvUnitsPerDb = 127.0 * 8388608.0 / (6.0 * 6.0206);
// The most a line over several periods of the tail may fall, and the most
// periods any line may span. A line through a fall of D dB is at most
// (D ln10 / 20)^2 / 8 off the curve in level: -55 dB of the voice at 1 dB.
constexpr double kLongLineDb = 1.0;
constexpr int32_t kLongLinePeriods = 16;

// Control periods the next level line spans: one, except while the envelope
// falls with no tremolo, and never past the stage's target (stage changes
// keep their periods). Above level 0 the gain is a staircase (0.28 dB a
// step): the periods whose steps stay on the present stair leave the level
// where it is, so one flat line over them is the flat lines one period
// each would give. Below it (the release tail) the curve is smooth and a
// line may fall kLongLineDb.
int32_t ramp_periods(const Voice& vp) {
  if (!mix_long_ramps || vp.env_increment >= 0 || vp.trem_phase_step != 0 || vp.state == V_FADING ||
      !(vp.sample->flags & SAMPLE_ENVELOPE))
    return 1;
  const int64_t step = -static_cast<int64_t>(vp.env_increment);
  const int64_t now = vp.env_volume;
  // Steps that stay above the target (envelope_step's test for a fall).
  const int64_t above_target = now - vp.env_target - 1;
  // The common case on the stairs, a step that leaves the stair or reaches
  // the target, needs no division.
  const int64_t on_stair = now & ((int64_t{1} << 23) - 1);  // used only where now >= 0
  if (above_target < 2 * step || (now >= 0 && on_stair < 2 * step)) return 1;
  const int64_t to_target = above_target / step;
  const int64_t along = now >= 0 ? on_stair / step
                                 : static_cast<int64_t>(kLongLineDb * kEnvUnitsPerDb / static_cast<double>(step));
  return static_cast<int32_t>(std::clamp<int64_t>(std::min(to_target, along), 1, kLongLinePeriods));
}

// A control update whose new levels are reached in a straight line over the
// next control period (or several, ramp_periods) instead of at once:
// envelope and tremolo steps then never show as steps in the sound. Sets
// the line's length in control_period.
int ramped_update(SynthEngine& eng, Voice& vp, int32_t ratio) {
  // The line has ended (callers may not have said so yet): nothing to settle.
  vp.control_counter = 0;
  // Where the last line ended: a voice that has faded to where it cannot be
  // heard ends there, not before.
  const auto was = static_cast<float>(vp.control_period);
  const float l = std::max(0.0f, vp.left_mix + vp.left_ramp * was);
  const float r = std::max(0.0f, vp.right_mix + vp.right_ramp * was);
  if (level_inaudible(vp, l, r) || envelope_finished(vp)) {
    vp.env_stage = 9;
    vp.state = V_IDLE;
    report_voice(eng, vp);
    return 1;
  }
  const int32_t periods = ramp_periods(vp);
  // The envelope stands where it will be at the line's end: the steps before
  // the last plainly (none reaches the target). settle_level_line puts it
  // back when something needs it before.
  vp.env_volume += (periods - 1) * vp.env_increment;
  if (vp.env_increment != 0 && envelope_step(eng, vp)) return 1;
  if (vp.trem_phase_step != 0) tremolo_step(vp);
  if (compute_mix_levels(eng, vp, false)) return 1;
  const int32_t span = periods * ratio;
  vp.control_period = span;
  vp.left_ramp = (vp.left_mix - l) / static_cast<float>(span);
  vp.right_ramp = (vp.right_mix - r) / static_cast<float>(span);
  vp.left_mix = l;
  vp.right_mix = r;
  return 0;
}

}  // namespace

void mix_voice(SynthEngine& eng, int32_t* buf, Voice& vp, int32_t count, const OutputFormat& format) {
  if (sf_is_zone_sample(vp.sample)) {
    sf_mix_voice(eng, buf, vp, count, format);
    return;
  }
  const bool stereo = format.channels != 1;
  const int out = stereo ? 2 : 1;

  if (vp.state == V_FADING) {
    int32_t n = std::min(count, vp.control_counter);
    if (n > 0) {
      // A sample that ends inside the fade still gives the outputs it made.
      const int16_t* s = resample_voice(eng, eng.resample_scratch, vp, &n);
      if (n > 0) mix_fade(buf, s, n, vp, stereo);
    }
    if (vp.control_counter <= 0) vp.state = V_IDLE;
    return;
  }

  if (vp.start_delay > 0) {
    if (count < vp.start_delay) {
      vp.start_delay -= count;
      return;
    }
    buf += vp.start_delay * out;
    count -= vp.start_delay;
    vp.start_delay = 0;
  }
  if (count <= 0) return;

  if (vp.env_increment == 0 && vp.trem_phase_step == 0 && vp.left_ramp == 0.0f && vp.right_ramp == 0.0f &&
      !envelope_finished(vp)) {
    // Constant levels: interpolate straight into the sums where the voice allows.
    int32_t made = resample_mix_voice(eng, vp, buf, count, stereo);
    if (made < 0 && !mix_two_pass && resample_plays_copy(vp)) {
      // A cached copy: its frames straight into the sums, stretch by stretch.
      made = 0;
      const int32_t want = std::min(count, kResampleBufferSize);
      while (made < want && vp.state != V_IDLE) {
        int32_t k = want - made;
        const int16_t* s = resample_copy_run(eng, vp, &k);
        if (k <= 0) break;
        kMix[stereo ? 1 : 0][vp.pan_mode & 3](buf + made * out, s, k, vp.left_mix, vp.right_mix);
        made += k;
      }
    }
    if (made < 0) {
      made = count;
      const int16_t* s = resample_voice(eng, eng.resample_scratch, vp, &made);
      if (made > 0) kMix[stereo ? 1 : 0][vp.pan_mode & 3](buf, s, made, vp.left_mix, vp.right_mix);
    }
    if (made > 0) eng.mixed_voice_samples += made;
    return;
  }

  // Levels move towards their targets between control updates; the counter
  // carries over from block to block so the update grid does not restart
  // with each block.
  const int32_t ratio = format.control_ratio;
  const bool copy = !mix_two_pass && resample_plays_copy(vp);
  if (copy || (!mix_two_pass && resample_can_ramp(vp))) {
    // One pass: each level line's outputs interpolated straight into the
    // sums along it. The updates read nothing the resampler moves, so
    // interleaving them gives the two-pass sums.
    int32_t until = vp.control_counter;
    if (until <= 0) {
      if (ramped_update(eng, vp, ratio)) return;
      until = vp.control_period;
    }
    int32_t left = std::min(count, kResampleBufferSize);
    const bool exact = resample_exact_frames(vp);
    const RampRun ramp_run = copy ? nullptr : resample_ramp_run(vp, stereo);
    for (;;) {
      const int32_t want = std::min(until, left);
      int32_t made = 0;
      if (copy) {
        // A cached copy: its frames along the line, stretch by stretch.
        const RampFn run = kRamp[stereo ? 1 : 0][vp.pan_mode & 3];
        while (made < want && vp.state != V_IDLE) {
          int32_t k = want - made;
          const int16_t* s = resample_copy_run(eng, vp, &k);
          if (k <= 0) break;
          run(buf + made * out, s, k, vp.left_mix, vp.right_mix, vp.left_ramp, vp.right_ramp,
              vp.control_period - until + made);
          made += k;
        }
      } else {
        const RampLevels line{vp.left_mix, vp.right_mix, vp.left_ramp, vp.right_ramp, vp.control_period - until, exact};
        made = ramp_run(vp, buf, want, line);
        if (vp.state == V_IDLE) report_voice(eng, vp);  // the loop ends a voice without the engine
      }
      eng.mixed_voice_samples += made;
      if (made < want || want == left || vp.state == V_IDLE) {
        vp.control_counter = until - made;
        return;
      }
      buf += until * out;
      left -= until;
      if (ramped_update(eng, vp, ratio)) return;
      until = vp.control_period;
      if (vp.env_increment == 0 && vp.trem_phase_step == 0 && vp.left_ramp == 0.0f && vp.right_ramp == 0.0f &&
          !envelope_finished(vp)) {
        // The level has settled: the updates left in the block would change
        // nothing, so the rest goes at constant levels as the next block
        // will, and the counter stands where they would have left it.
        vp.control_counter = left % ratio == 0 ? 0 : ratio - left % ratio;
        const int32_t counter = vp.control_counter;
        mix_voice(eng, buf, vp, left, format);
        if (vp.state != V_IDLE) vp.control_counter = counter;
        return;
      }
    }
  }

  int32_t n = count;
  const int16_t* s = resample_voice(eng, eng.resample_scratch, vp, &n);
  if (n <= 0) return;
  eng.mixed_voice_samples += n;
  const RampFn run = kRamp[stereo ? 1 : 0][vp.pan_mode & 3];
  int32_t until = vp.control_counter;
  if (until <= 0) {
    if (ramped_update(eng, vp, ratio)) return;
    until = vp.control_period;
  }
  int32_t left = n;
  for (;;) {
    if (until >= left) {
      run(buf, s, left, vp.left_mix, vp.right_mix, vp.left_ramp, vp.right_ramp, vp.control_period - until);
      vp.control_counter = until - left;
      return;
    }
    run(buf, s, until, vp.left_mix, vp.right_mix, vp.left_ramp, vp.right_ramp, vp.control_period - until);
    buf += until * out;
    s += until;
    left -= until;
    if (ramped_update(eng, vp, ratio)) return;
    until = vp.control_period;
  }
}
