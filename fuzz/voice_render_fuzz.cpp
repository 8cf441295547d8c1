// Renders one voice of any sample geometry through the resampler and the
// mixer: loop points anywhere (fractions, outside the data, reversed), any
// position, increment, state, pan mode, envelope, vibrato, portamento and
// copy shortcut. The engine must neither crash, hang nor read outside the
// sample's frames and guard frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "synth/channel.h"
#include "synth/envelope.h"
#include "synth/mix.h"
#include "synth/resample.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

int discard(PlayMode*, int32_t*, int32_t) { return 0; }

// Hands out the input from the front and gives zeros once it is used up, so a short input still
// fills every parameter. With 01 02 left, u32 returns 0x01020000.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Two play modes that differ only in ENC_MONO. play_mode is left pointing at one of them, so the
// object must outlive the call.
struct Setup {
  PlayMode stereo{}, mono{};
  Setup() {
    for (PlayMode* m : {&stereo, &mono}) {
      m->sample_rate = 22050;
      m->encoding = ENC_SIGNED | ENC_16BIT;
      m->handle = -1;
      m->id_name = "discard";
      m->output_data = discard;
    }
    mono.encoding |= ENC_MONO;
  }
};

}  // namespace

// Draws switches first, then the sample, then the voice, all from one Reader. Optional draws, such
// as the rate or the vibrato, shift the meaning of the bytes after them.
static int fuzz_one_input(const uint8_t* data, size_t size) {
  static Setup setup;
  install_quiet_interface(-10);
  reset_all_channels(synth_engine);
  Reader in{data, size};
  const uint8_t mode = in.byte();
  const uint8_t state = in.byte();
  const uint8_t extra = in.byte();
  play_mode = (mode & 0x80) ? &setup.mono : &setup.stereo;
  // Between 1 and 256, never zero.
  control_ratio = 1 + in.byte();
  settle_output_format();

  const int32_t frames = static_cast<int32_t>(in.u32() % 2048);
  // The fill loop below stops at frames, so the guard frame stays zero.
  std::vector<int16_t> pcm(static_cast<size_t>(frames) + 1);  // frames plus the guard frame
  Sample s{};
  // Lengths and positions carry 12 fraction bits: 3 frames and a fraction of 5 give 3 * 4096 + 5 =
  // 12293, an end between the last frame and the guard frame.
  s.length = frames << 12 | static_cast<int32_t>(in.u32() & ((extra & 1) ? 4095 : 0));
  if ((s.length >> 12) > frames) s.length = frames << 12;
  // From -256 to just under 16128 frames, while the sample has at most 2047. The two ends are
  // drawn apart, so the loop may also be reversed or empty.
  s.loop_from = static_cast<int32_t>(in.u32() % (8u << 23)) - (1 << 20);
  s.loop_to = static_cast<int32_t>(in.u32() % (8u << 23)) - (1 << 20);
  s.rate = (mode & 0x40) ? 0 : 1000 + static_cast<int32_t>(in.u32() % 96000);
  s.pitch_freq = 1000 + static_cast<int32_t>(in.u32() % 20000000);
  s.flags = static_cast<uint8_t>(mode & (SAMPLE_LOOP | SAMPLE_PINGPONG | SAMPLE_ENVELOPE));
  s.gain = 1.0;
  s.vel_high = 127;
  for (int k = 0; k < 6; ++k) {
    s.env_level[k] = static_cast<int32_t>(in.u32() % (256u << 22));
    s.env_rate[k] = static_cast<int32_t>(in.u32() >> 1);
  }
  s.trem_depth = in.byte();
  for (int32_t i = 0; i < frames; ++i) pcm[i] = static_cast<int16_t>(in.byte() << 8 | in.byte());
  s.pcm = pcm.data();

  reset_voices(synth_engine);
  Voice& vp = synth_engine.voice[0];
  vp = Voice{};
  static const uint8_t kStates[5] = {V_PLAYING, V_HELD, V_RELEASING, V_FADING, V_PLAYING};
  vp.state = kStates[state % 5];
  vp.sample = &s;
  vp.channel = 0;
  vp.frequency = vp.base_frequency = s.pitch_freq;
  // The test keeps an empty sample from causing a modulo by zero.
  vp.position = s.length > 0 ? static_cast<int32_t>(in.u32() % static_cast<uint32_t>(s.length)) : 0;
  // From -256 to just under 256 frames a step, negative ones running backwards. The draw happens
  // even when the next line replaces it with exactly one frame (4096), so later bytes keep their
  // meaning.
  vp.increment = static_cast<int32_t>(in.u32() % (1u << 21)) - (1 << 20);
  if (extra & 2) vp.increment = 4096;
  static CacheEntry dummy{};
  if (extra & 4) vp.cache_entry = &dummy;
  vp.pan_mode = (extra >> 3) & 3;
  vp.left_amp = (extra & 0x20) ? 0.5 : 0.001;
  vp.right_amp = 0.25;
  vp.trem_phase_step = (extra & 0x40) ? 37 : 0;
  vp.trem_volume = 1.0;
  if (state & 0x10) {
    vp.vib_ratio = 1 + in.byte();
    vp.vib_depth = in.byte();
    vp.vib_delay = in.byte();
  }
  if (state & 0x20) {
    vp.porta_ratio = 1 + in.byte();
    vp.porta_step = 1 + in.byte();
    // A signed byte times 32 gives -4096 to 4064, so glides start from either side.
    vp.porta_offset = static_cast<int8_t>(in.byte()) * 32;
  }
  vp.start_delay = (state & 0x40) ? in.byte() * 40 : 0;
  synth_engine.highest_voice = 1;
  // Every resampling mode, from bits of the extra byte no other choice uses.
  opt_interpolation = ((extra & 1) | (extra >> 7) << 1) % 3;
  if (vp.state == V_FADING) start_fade(synth_engine.voice[0]);
  if (s.flags & SAMPLE_ENVELOPE) envelope_enter_next(synth_engine, synth_engine.voice[0]);
  // None of the starting states is V_IDLE, so this skips only a voice that the calls above have
  // ended.
  if (vp.state != V_IDLE) update_mix_levels(synth_engine, synth_engine.voice[0]);

  // Room for 4096 stereo frames; the largest block below is 1000 + 5 * 617 = 4085.
  std::vector<int32_t> buf(2 * 4096);
  for (int block = 0; block < 6 && vp.state != V_IDLE; ++block) {
    mix_voice(synth_engine, buf.data(), synth_engine.voice[0], 1000 + block * 617, output_format());
    // A release between blocks, in the middle of a level line.
    if ((state & 0x80) && block == 1 && (vp.state & (V_PLAYING | V_HELD)))
      release_voice(synth_engine, synth_engine.voice[0]);
  }
  // Voice 0 still points at s, and s at pcm; both die on return.
  reset_voices(synth_engine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
