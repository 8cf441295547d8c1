// Plays any event list through the engine: every event type with any channel
// and operands, at any times, under a few option settings, with one small
// looping instrument behind every program and drum note. The engine must
// neither crash nor read outside its tables.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

// Turns an input into a timed event list and plays it on the thread's engine, throwing the output
// away. The leading bytes choose the voice count, output mode, effects and control settings; the
// event records follow. The output modes, sample and instrument are built once and shared by
// successive inputs, so a run puts the instrument into the banks before playing and takes it out
// afterwards.
int discard(PlayMode*, int32_t*, int32_t) { return 0; }

// The instrument points at sample, and sample at pcm, inside this same object. A copy would still
// point into the original, so use it by reference.
struct Setup {
  PlayMode stereo{};
  PlayMode mono{};
  int16_t pcm[65];
  Sample sample{};
  Instrument instrument{};
  Setup() {
    for (PlayMode* m : {&stereo, &mono}) {
      m->sample_rate = 8000;
      m->encoding = ENC_SIGNED | ENC_16BIT;
      m->handle = -1;
      m->id_name = "discard";
      m->output_data = discard;
    }
    mono.encoding |= ENC_MONO;
    // A square wave with a period of 16 frames. The loop from 8 to 56 spans three whole periods,
    // so wrapping from frame 55 to 8 continues the wave without a break.
    for (int i = 0; i < 64; i++) pcm[i] = static_cast<int16_t>((i & 8) ? 12000 : -12000);
    pcm[64] = 0;
    // Positions carry 12 fraction bits, so 64 frames are stored as 262144.
    sample.length = 64 << 12;
    sample.loop_from = 8 << 12;
    sample.loop_to = 56 << 12;
    sample.rate = 8000;
    sample.pitch_freq = 261626;
    sample.key_high_freq = 0x7fffffff;
    sample.vel_high = 127;
    sample.pan = 64;
    sample.gain = 1.0;
    sample.pcm = pcm;
    sample.flags = SAMPLE_16BIT | SAMPLE_LOOP | SAMPLE_ENVELOPE;
    for (int s = 0; s < 6; s++) {
      sample.env_level[s] = s < 3 ? 250 << 22 : 0;
      sample.env_rate[s] = 1 << 26;
    }
    sample.trem_phase_step = 40;
    sample.trem_depth = 50;
    sample.vib_ratio = 30;
    sample.vib_depth = 40;
    instrument = Instrument{INSTRUMENT_PATCH, 1, &sample};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void install_instruments(Instrument* ip) {
  ensure_bank(instrument_banks, 0, 0);
  ensure_bank(instrument_banks, 1, 0);
  for (int n = 0; n < kSlotCount; n++) {
    instrument_banks.tonebank[0]->slots[n].loaded_instrument = ip;
    instrument_banks.drumset[0]->slots[n].loaded_instrument = ip;
  }
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Setup& s = setup();
  reset_settings();
  const uint8_t flags = data[0];
  voices = 1 + data[1] % 48;
  opt_overlap_voice_allow = flags & 1;
  opt_chorus_control = (flags & 2) ? 1 : 0;
  opt_channel_pressure = (flags >> 2) & 1;
  adjust_panning_immediately = (flags >> 3) & 1;
  control_ratio = data[2] % 8;
  // The effects: plain reverb, channel sends, presence on one side or both.
  do_reverb_flag = (flags >> 5) & 1;
  opt_reverb_control = (flags >> 6) & 1;
  // data[2] serves twice: 43 gives a control_ratio of 3 (43 % 8) and, with the top flag set, a
  // presence_balance of 2 (5 % 3).
  presence_balance = (flags & 128) ? (data[2] >> 3) % 3 : -1;
  drumchannels = default_drumchannels = 1u << 9;
  drumchannel_mask = default_drumchannel_mask = 0;
  play_mode = (flags & 16) ? &s.mono : &s.stereo;
  settle_output_format();
  ControlMode* saved_ctl = ctl;
  install_quiet_interface(-10);
  install_instruments(&s.instrument);

  // Five bytes per event: time step, type, channel, a, b.
  std::vector<MidiEvent> events;
  events.push_back(MidiEvent{0, ME_NONE, 0, 0, 0});
  int32_t time = 0;
  // An incomplete last record is dropped. The cap counts the opening ME_NONE, so at most 599
  // records are taken; at up to 1530 per step, time stays far below overflow and never goes back.
  for (size_t i = 4; i + 5 <= size && events.size() < 600; i += 5) {
    time += data[i] * 6;
    uint8_t type = data[i + 1] % 46;
    uint8_t ch = data[i + 2];
    if (type != ME_PATCH_OFFS && type != ME_WRD && type != ME_TEMPO) ch %= kChannelCount;
    events.push_back(MidiEvent{time, type, ch, data[i + 3], data[i + 4]});
  }
  events.push_back(MidiEvent{time, ME_EOT, 0, 0, 0});
  // The list only borrows the vector's storage, so nothing may be added to events from here until
  // playing ends.
  MidiEventList list{events.data(), static_cast<int32_t>(events.size()), time};

  resume_position = 0;
  synth_engine.render_position = 0;
  reset_all_channels(synth_engine, 0);
  play_events(synth_engine, &list, list.samples);

  // Empties the slots before run_on_fresh_engine releases the banks, because the instrument is
  // static and not theirs to free.
  install_instruments(nullptr);
  clear_drum_note_params(synth_engine);
  pool_release(&song_pool);
  trace_reset(synth_engine);
  ctl = saved_ctl;
  play_mode = nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
