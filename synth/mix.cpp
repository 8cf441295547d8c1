#include "synth/mix.h"

#include <algorithm>

#include "core/settings.h"
#include "synth/envelope.h"
#include "synth/mix_kernels.h"
#include "synth/resample.h"
#include "synth/sf_voice.h"

int64_t mixed_voice_samples = 0;

namespace {

using mix_kernels::mix_run;

using MixFn = void (*)(int32_t*, const int16_t*, int32_t, int32_t, int32_t) noexcept;
// Indexed by [stereo][pan mode].
constexpr MixFn kMix[2][4] = {
    {mix_run<1, PAN_STEREO>, mix_run<1, PAN_LEFT>, mix_run<1, PAN_RIGHT>, mix_run<1, PAN_CENTRE>},
    {mix_run<2, PAN_STEREO>, mix_run<2, PAN_LEFT>, mix_run<2, PAN_RIGHT>, mix_run<2, PAN_CENTRE>},
};

// The 20-sample fade of a cut voice: each output first lowers the level by
// one step, then mixes at the new level.
void mix_fade(int32_t* buf, const int16_t* s, int32_t n, const Voice& vp, bool stereo) noexcept {
  int32_t l = vp.left_mix;
  int32_t r = vp.right_mix;
  int32_t ls = -(l / n);
  if (ls == 0) ls = -1;
  const int32_t rs = -(r / n);
  if (stereo && vp.pan_mode == PAN_STEREO) {
    for (int32_t k = 0; k < n; ++k) {
      l = std::max(0, l + ls);
      r = std::max(0, r + rs);
      buf[2 * k] += s[k] * l;
      buf[2 * k + 1] += s[k] * r;
    }
    return;
  }
  const int out = stereo ? 2 : 1;
  for (int32_t k = 0; k < n; ++k) {
    l += ls;
    if (l < 0) break;
    const int32_t x = s[k] * l;
    if (!stereo) {
      buf[k] += x;
    } else if (vp.pan_mode == PAN_LEFT) {
      buf[out * k] += x;
    } else if (vp.pan_mode == PAN_RIGHT) {
      buf[out * k + 1] += x;
    } else {
      buf[out * k] += x;
      buf[out * k + 1] += x;
    }
  }
}

}  // namespace

int32_t effective_control_ratio() {
  if (control_ratio > 0) return std::min(control_ratio, 255);
  return std::clamp(output_rate_hz() / 1000, 1, 255);
}

int control_update(int v) {
  Voice& vp = voice[v];
  if (vp.env_increment != 0 && envelope_step(v)) return 1;
  if (vp.trem_phase_step != 0) tremolo_step(v);
  return update_mix_levels(v);
}

void mix_voice(int32_t* buf, int v, int32_t count) {
  Voice& vp = voice[v];
  if (sf_is_zone_sample(vp.sample)) {
    sf_mix_voice(buf, v, count);
    return;
  }
  const bool stereo = !output_is_mono();
  const int out = stereo ? 2 : 1;

  if (vp.state == V_FADING) {
    int32_t n = std::min(count, kFadeSamples);
    const int16_t* s = resample_voice(v, &n);
    if (n > 0) mix_fade(buf, s, n, vp, stereo);
    vp.state = V_IDLE;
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

  if (vp.env_increment == 0 && vp.trem_phase_step == 0) {
    // Constant levels: interpolate straight into the sums where the voice allows.
    int32_t made = resample_mix_voice(v, buf, count, stereo);
    if (made < 0) {
      made = count;
      const int16_t* s = resample_voice(v, &made);
      if (made > 0) kMix[stereo ? 1 : 0][vp.pan_mode & 3](buf, s, made, vp.left_mix, vp.right_mix);
    }
    if (made > 0) mixed_voice_samples += made;
    return;
  }

  int32_t n = count;
  const int16_t* s = resample_voice(v, &n);
  if (n <= 0) return;
  mixed_voice_samples += n;
  const MixFn run = kMix[stereo ? 1 : 0][vp.pan_mode & 3];

  // Levels change only at control updates; the counter carries over from
  // block to block so the update grid does not restart with each block.
  const int32_t ratio = effective_control_ratio();
  int32_t until = vp.control_counter;
  if (until <= 0) {
    until = ratio;
    if (control_update(v)) return;
  }
  int32_t left = n;
  for (;;) {
    if (until >= left) {
      run(buf, s, left, vp.left_mix, vp.right_mix);
      vp.control_counter = until - left;
      return;
    }
    run(buf, s, until, vp.left_mix, vp.right_mix);
    buf += until * out;
    s += until;
    left -= until;
    until = ratio;
    if (control_update(v)) return;
  }
}
