// The compressed (SF3) SoundFont path over arbitrary bytes: the input's
// first eight bytes shape a zone (sample offsets, loop points, sample mode)
// around the rest, taken as the Ogg Vorbis stream of its one sample. Every
// instrument built must hold its decoded data inside its buffers, with its
// loop inside the data, and play through the SoundFont voice without a
// crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/output_format.h"
#include "core/play_state.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "instruments/sf_vorbis.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tools/sf2_writer.h"

namespace {

void check(const Instrument* ip) {
  if (ip == nullptr) return;
  for (int i = 0; i < ip->sample_count; i++) {
    const Sample& sp = ip->sample_list[i];
    if (sp.length < 0 || sp.loop_from < 0 || sp.loop_to > sp.length || sp.loop_from > sp.loop_to ||
        ((sp.flags & SAMPLE_LOOP) && sp.loop_from >= sp.loop_to) || sp.pcm == nullptr || sp.rate <= 0 ||
        sp.sf_zone == nullptr)
      __builtin_trap();
    volatile int16_t last = sp.pcm[(sp.length >> 12) + 1];
    (void)last;
  }
}

int16_t s16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

// One note of the instrument's first sample through the SoundFont voice.
void play(const Instrument* ip, uint8_t key) {
  if (ip == nullptr || ip->sample_count == 0) return;
  reset_voices(synth_engine);
  reset_all_channels(synth_engine);
  Voice& vp = synth_engine.voice[0];
  vp.sample = &ip->sample_list[0];
  vp.channel = 0;
  vp.state = V_PLAYING;
  synth_engine.highest_voice = 1;
  const MidiEvent on{0, ME_NOTEON, 0, static_cast<uint8_t>(key & 127), 100};
  start_voice(synth_engine, on, synth_engine.voice[0], 0, 0);
  static int32_t buf[2 * 4096];
  for (int block = 0; block < 8 && synth_engine.voice[0].state != V_IDLE; block++) {
    if (block == 4) release_voice(synth_engine, synth_engine.voice[0]);
    mix_voice(synth_engine, buf, synth_engine.voice[0], 4096, output_format());
  }
  reset_voices(synth_engine);
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface();
  install_fuzz_output(44100);
  if (size < 8) return 0;
  const std::vector<uint8_t> ogg(data + 8, data + size);
  // The decoder on its own, then inside a bank.
  std::vector<int16_t> frames;
  (void)sf_decode_vorbis(ogg.data(), ogg.size(), 1 << 20, &frames);

  sf2w::Bank b;
  const int s = b.add_compressed_sample("s", ogg, 22050, 60, static_cast<uint16_t>(s16(data)),
                                        static_cast<uint16_t>(s16(data + 2)));
  std::vector<sf2w::Gen> zone = {{sf2w::kStartOffset, static_cast<int16_t>(data[4] & 0x7F)},
                                 {sf2w::kEndOffset, static_cast<int16_t>(-(data[5] & 0x7F))},
                                 {sf2w::kLoopStartOffset, static_cast<int16_t>(static_cast<int8_t>(data[6]))},
                                 {sf2w::kSampleModes, static_cast<int16_t>(data[7] & 3)},
                                 {sf2w::kSampleId, static_cast<int16_t>(s)}};
  const int inst = b.add_instrument("i", {zone});
  b.add_preset("p", 0, 0, {{{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
  const std::vector<uint8_t> file = b.write();
  sf_configure_memory(instrument_banks, "fuzz.sf3", file.data(), static_cast<long>(file.size()), -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  Instrument* ip = sf_find_instrument(instrument_banks, 0, 0, 0, -1);
  check(ip);
  play(ip, data[7] >> 1);
  free_instrument(instrument_banks, ip);
  sf_close_all(instrument_banks);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
