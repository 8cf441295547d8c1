// The SoundFont reader and instrument builder over arbitrary bytes: every
// input must be indexed or refused with a message, and every instrument it
// answers with must hold its data inside its buffers; never a crash, hang
// or leak. The first preset's instrument also plays a note through the
// SoundFont voice with a chorus copy, portamento and NRPN vibrato on.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/sf_voice.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

void check(const Instrument* ip) {
  if (ip == nullptr) return;
  for (int i = 0; i < ip->sample_count; i++) {
    const Sample& sp = ip->sample_list[i];
    if (sp.length < 0 || sp.loop_from < 0 || sp.loop_to > sp.length || sp.loop_from > sp.loop_to ||
        ((sp.flags & SAMPLE_LOOP) && sp.loop_from >= sp.loop_to) || sp.pcm == nullptr || sp.rate <= 0 ||
        sp.pitch_freq <= 0)
      __builtin_trap();
    volatile int16_t last = sp.pcm[(sp.length >> 12) + 1];
    (void)last;
  }
}
// Two notes of the instrument on channel 0 (the second glides from the
// first) with the channel's chorus, portamento and vibrato set from pick.
void play(Instrument* ip, uint8_t pick) {
  if (ip == nullptr || ip->sample_count == 0) return;
  reset_voices(synth_engine);
  reset_all_channels(synth_engine);
  ensure_bank(instrument_banks, 0, 0);
  instrument_banks.tonebank[0]->slots[0].loaded_instrument = ip;
  Channel& cp = synth_engine.channel[0];
  cp.program_number = 0;
  cp.chorus_level = static_cast<int8_t>(pick & 0x7F);
  cp.controllers[93] = static_cast<uint8_t>(pick | 1);
  cp.controllers[91] = static_cast<uint8_t>(pick >> 1);
  cp.nrpn_vib_ratio = pick & 0x3F;
  cp.nrpn_vib_depth = pick >> 2;
  cp.nrpn_vib_delay = pick * 37;
  cp.portamento_switch = 1;
  cp.slide_time = 128 * (pick >> 1);
  opt_chorus_control = 1;
  static int32_t buf[2 * 4096];
  for (int n = 0; n < 2; n++) {
    note_on(synth_engine, MidiEvent{0, ME_NOTEON, 0, static_cast<uint8_t>(40 + 30 * n + (pick & 7)), 100});
    for (int block = 0; block < 3; block++) {
      // As a block of the play loop: filtered voices in lanes first.
      sf_mix_lanes(synth_engine, buf, 1024 + 1000 * block, output_format());
      for (int v = 0; v < synth_engine.highest_voice; v++)
        if (synth_engine.voice[v].state != V_IDLE) mix_voice(synth_engine, buf, synth_engine.voice[v],
                                                             1024 + 1000 * block, output_format());
    }
  }
  note_off(synth_engine, MidiEvent{0, ME_NOTEOFF, 0, static_cast<uint8_t>(70 + (pick & 7)), 0});
  for (int block = 0; block < 2; block++) {
    sf_mix_lanes(synth_engine, buf, 4096, output_format());
    for (int v = 0; v < synth_engine.highest_voice; v++)
      if (synth_engine.voice[v].state != V_IDLE) mix_voice(synth_engine, buf, synth_engine.voice[v], 4096,
                                                           output_format());
  }
  reset_voices(synth_engine);
  instrument_banks.tonebank[0]->slots[0].loaded_instrument = nullptr;
  opt_chorus_control = 0;
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface();
  install_fuzz_output(44100);
  url_register_builtin_kinds();  // the odd-length inputs open a file
  // The last byte turns the filter, resonance and order options on.
  const uint8_t pick = size > 0 ? data[size - 1] : 0;
  // Inputs of odd length: the bank as a file, so that its samples play
  // from the mapping (the last byte ends the tables, so its bits are rarely free).
  static const std::string file = "/tmp/zanthorp_sf_fuzz_" + std::to_string(getpid()) + ".sf2";
  const bool as_file = (size & 1) != 0;
  if (as_file) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    sf_configure(instrument_banks, file.c_str(), pick & 1, (pick >> 1) & 1, (pick >> 2) & 1, (pick >> 3) & 1 ? 50 : -1);
  } else {
    sf_configure_memory(instrument_banks, "fuzz.sf2", data, static_cast<long>(size), pick & 1, (pick >> 1) & 1, (pick >> 2) & 1,
                        (pick >> 3) & 1 ? 50 : -1);
  }
  if ((pick >> 4) & 1) (void)sf_exclude(instrument_banks, 0, 1, -1);
  sf_open_all(instrument_banks);
  const int order = pick & 1;
  for (int preset = 0; preset < 8; preset++) {
    Instrument* ip = sf_find_instrument(instrument_banks, order, 0, preset, -1);
    check(ip);
    if (preset == 0) play(ip, pick);
    free_instrument(instrument_banks, ip);
  }
  for (int key = 0; key < 128; key++) {
    Instrument* ip = sf_find_instrument(instrument_banks, order, 128, 0, key);
    check(ip);
    free_instrument(instrument_banks, ip);
  }
  sf_close_all(instrument_banks);
  release_instrument_banks(instrument_banks);
  if (as_file) std::remove(file.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
