// Reverb cost on a decaying tail.
// 1. Renders a one-second burst of notes and then 60 s of silence through the
//    play loop, with the reverb off, with the plain reverb (-r) and with
//    per-channel sends (-E r), and prints the processor time of the silent
//    minute side by side. Silence without reverb costs next to nothing (a
//    cleared buffer per block), so these ratios mostly measure how long the
//    tail rings before the integer lines settle to 0 and the network is
//    skipped.
// 2. Times the network itself per second of sound on loud input and on its
//    own ringing tail. A tail that slowed the network down (values sinking
//    into slow arithmetic, or a tail that never settles) shows as a ratio
//    above 1; the bar is 1.5 and sets the exit status.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/reverb.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr int kChannels = 8;
constexpr int kSilentSeconds = 60;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The output mode: keeps nothing, but notes when the burst has been played
// so that only the silent minute is timed.
int32_t frames_out = 0;
double silence_started = -1;
int null_open(PlayMode*) { return 0; }
void null_close(PlayMode*) {}
int null_output(PlayMode*, int32_t*, int32_t frames) {
  frames_out += frames;
  if (silence_started < 0 && frames_out >= 2 * kRate) silence_started = thread_seconds();
  return 0;
}
int null_drain(PlayMode*) { return 0; }
void null_purge(PlayMode*) {}
int32_t null_current(PlayMode*) { return -1; }
int null_busy(PlayMode*) { return 0; }

PlayMode bench_mode = {kRate, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "benchmark", 'b', "",
                       null_open, null_close, null_output, null_drain, null_purge, null_current, null_busy};

std::vector<int16_t> pcm;
Sample sample{};
Instrument instrument{};

void make_instrument() {
  const int32_t frames = 44100;
  pcm.resize(frames + 1);
  uint32_t seed = 99;
  for (int32_t i = 0; i < frames; i++) {
    seed = seed * 1103515245u + 12345u;
    pcm[i] = static_cast<int16_t>(8000.0 * std::sin(i * 0.05) + static_cast<int>((seed >> 16) & 0xFFF) - 2048);
  }
  sample.loop_from = 0;
  sample.loop_to = frames << kFracBits;
  sample.length = frames << kFracBits;
  sample.rate = kRate;
  sample.key_high_freq = 2147483647;
  sample.pitch_freq = freq_table[60];
  sample.pan = 64;
  sample.gain = 1.0;
  sample.pcm = pcm.data();
  sample.flags = SAMPLE_16BIT | SAMPLE_LOOP;
  sample.vel_high = 127;
  instrument = Instrument{INSTRUMENT_PATCH, 1, &sample};
  ensure_bank(instrument_banks, 0, 0)->slots[0].loaded_instrument = &instrument;
}

// A burst of notes on every channel for one second, cut, then a minute of
// silence kept going by note-ons of a program that has no instrument.
std::vector<MidiEvent> make_song(int level) {
  std::vector<MidiEvent> ev;
  auto add = [&](int32_t t, uint8_t type, int ch, int a, int b) {
    ev.push_back(MidiEvent{t, type, static_cast<uint8_t>(ch), static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
  };
  ev.push_back(MidiEvent{0, ME_NONE, 0, 0, 0});
  for (int ch = 0; ch < kChannels; ch++) {
    add(0, ME_REVERB_EFFECT, ch, level, 0);
    add(0, ME_PAN, ch, ch * 16, 0);
    for (int n = 0; n < 4; n++) add(0, ME_NOTEON, ch, 48 + ch + 7 * n, 110);
    add(kRate, ME_ALL_SOUNDS_OFF, ch, 0, 0);
  }
  add(0, ME_PROGRAM, 15, 1, 0);
  const int32_t end = (2 + kSilentSeconds) * kRate;
  for (int32_t t = kRate; t < end; t += kRate / 2) add(t, ME_NOTEON, 15, 60, 1);
  ev.push_back(MidiEvent{end, ME_EOT, 0, 0, 0});
  return ev;
}

double silent_minute(int plain, int control) {
  do_reverb_flag = plain;
  opt_reverb_control = control;
  std::vector<MidiEvent> ev = make_song(90);
  MidiEventList list{ev.data(), static_cast<int32_t>(ev.size()), ev.back().time};
  double best = 1e9;
  for (int run = 0; run < 3; run++) {
    frames_out = 0;
    silence_started = -1;
    resume_position = 0;
    play_events(synth_engine, &list, list.samples);
    best = std::min(best, thread_seconds() - silence_started);
  }
  return best;
}

// Processor seconds per second of sound of the plain stereo network: on
// loud noise, and on the tail that follows it until it has settled.
void network_per_second(double* loud, double* tail, double* tail_seconds) {
  std::vector<int32_t> block(2 * 4096);
  uint32_t seed = 7;
  reverb_reset(synth_engine.reverb, kRate);
  const int loud_blocks = kSilentSeconds * kRate / 4096;
  double t0 = thread_seconds();
  for (int b = 0; b < loud_blocks; b++) {
    for (int32_t& x : block) {
      seed = seed * 1103515245u + 12345u;
      x = static_cast<int32_t>((seed >> 8) & 0xFFFFF) - 0x80000;
    }
    reverb_run_stereo(synth_engine.reverb, block.data(), 4096);
  }
  *loud = (thread_seconds() - t0) / (loud_blocks * 4096.0 / kRate);
  int tail_blocks = 0;
  t0 = thread_seconds();
  while (!reverb_settled(synth_engine.reverb) && tail_blocks < loud_blocks) {
    std::fill(block.begin(), block.end(), 0);
    reverb_run_stereo(synth_engine.reverb, block.data(), 4096);
    tail_blocks++;
  }
  *tail_seconds = tail_blocks * 4096.0 / kRate;
  *tail = tail_blocks > 0 ? (thread_seconds() - t0) / *tail_seconds : 0.0;
}

}  // namespace

int main() {
  play_mode = &bench_mode;
  settle_output_format();
  ctl->verbosity = -1;
  amplification = 70;
  voices = 64;
  drumchannels = default_drumchannels = 0;
  make_instrument();
  const double off = silent_minute(0, 0);
  const double plain = silent_minute(1, 0);
  const double sends = silent_minute(0, 1);
  std::printf("60 s of silence after a burst, processor seconds (best of 3):\n");
  std::printf("  reverb off          %.4f\n", off);
  std::printf("  reverb (-r)         %.4f   ratio %.2f\n", plain, plain / off);
  std::printf("  channel sends (-Er) %.4f   ratio %.2f\n", sends, sends / off);
  double loud = 0, tail = 0, tail_seconds = 0;
  network_per_second(&loud, &tail, &tail_seconds);
  std::printf("Reverb network, processor seconds per second of sound:\n");
  std::printf("  loud input          %.6f\n", loud);
  std::printf("  ringing tail        %.6f   (settles to silence after %.2f s)\n", tail, tail_seconds);
  const double ratio = loud > 0 ? tail / loud : 0.0;
  std::printf("%s: tail / loud %.2f (bar 1.5)\n", ratio < 1.5 ? "PASS" : "FAIL", ratio);
  return ratio < 1.5 ? 0 : 1;
}
