// Engine speed: renders a dense generated song (16 channels, about 64 voices
// sounding at once, 60 s at 44.1 kHz) through the play loop into an output
// that discards the sound, drives 64 voices through the mixer directly, and
// runs a bare reference loop doing the same arithmetic (20.12 linear
// interpolation of 16-bit data times constant levels into 32-bit sums) on the
// same samples at the same speeds, with none of the engine's bookkeeping. Prints the real-time factor, voice-samples
// per second of each, their ratio and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

// Builds sixteen looping instruments and a repeatable song in memory, then measures the engine at
// three depths: the whole play loop, mix_voice alone and a bare loop. The instruments exist only
// after setup_engine, so each benchmark calls it, directly or through reference_voices, and the
// first call does the work. Benchmark bodies and SummaryReporter leave their best results in the
// global figures, where zero means not run, and main turns them into ratios at the end. The output
// mode, the interpolation setting and the engine's voices are shared, so a benchmark that changes
// them puts them back before it returns.
constexpr int32_t kRate = 44100;
constexpr int kChannels = 16;
constexpr int kSongSeconds = 60;
constexpr int kReferenceVoices = 64;
constexpr int32_t kBlock = 4096;

// ---- an output mode that takes every block and keeps nothing ----
int null_open(PlayMode*) { return 0; }
void null_close(PlayMode*) {}
int null_output(PlayMode*, int32_t*, int32_t) { return 0; }
int null_drain(PlayMode*) { return 0; }
void null_purge(PlayMode*) {}
int32_t null_current(PlayMode*) { return -1; }
int null_busy(PlayMode*) { return 0; }

// The fields are filled by position, so their order must follow PlayMode. Without ENC_MONO the
// output is stereo; the mono song plays through a copy of this with that flag added.
PlayMode bench_mode = {kRate, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "benchmark", 'b', "",
                       null_open, null_close, null_output, null_drain, null_purge, null_current, null_busy};

// ---- instruments: one looping sample with an envelope per program ----
struct Program {
  std::vector<int16_t> pcm;
  Sample sample{};
  Instrument instrument{};
};
// Sized once and never resized: the instruments point at the samples and the bank points at the
// instruments, so growing this vector would leave stale addresses behind.
std::vector<Program> programs(kChannels);

void make_programs() {
  const int32_t rates[4] = {22050, 32000, 44100, 48000};
  for (int p = 0; p < kChannels; ++p) {
    Program& g = programs[p];
    const int32_t rate = rates[p % 4];
    const double period = 64.0 + 9.0 * p;  // frames per cycle
    // Periods are whole numbers from 64 to 199, so whole cycles are also whole frames. For p = 0,
    // 344 cycles of 64 frames fit into 22050, which gives 22016 frames.
    const int32_t frames = static_cast<int32_t>(period * std::floor(rate / period));  // about 1 s, whole cycles
    g.pcm.resize(static_cast<size_t>(frames) + 1);
    for (int32_t i = 0; i < frames; ++i) {
      const double x = 2.0 * M_PI * i / period;
      // The partials add up to at most 9000 + 3000 + 1500 = 13500, inside the 16-bit range. The
      // 32-bit sums of the reference loop depend on this bound too.
      g.pcm[i] = static_cast<int16_t>(9000.0 * std::sin(x) + 3000.0 * std::sin(2 * x + 0.3) + 1500.0 * std::sin(5 * x));
    }
    // Linear interpolation at the last frame reads one frame further. That extra frame repeats
    // frame 0, which has the same phase as the loop start eight cycles in, so the jump back is
    // seamless.
    g.pcm[frames] = g.pcm[0];
    Sample& s = g.sample;
    s.loop_from = static_cast<int32_t>(period * 8) << kFracBits;
    // Positions are fixed point in 32 bits. With 12 fractional bits, as the reference loop
    // assumes, the limit of 48000 frames becomes about 197 million, which fits.
    s.loop_to = frames << kFracBits;
    s.length = frames << kFracBits;
    s.rate = rate;
    s.key_low_freq = 0;
    s.key_high_freq = 2147483647;
    // Thousandths of a hertz: program 0 repeats 22050 / 64 = 344.53 times a second, stored as
    // 344531. voice_choice divides by this to get the playing speed.
    s.pitch_freq = static_cast<int32_t>(rate / period * 1000.0);
    s.pan = 64;
    s.gain = 1.0;
    s.pcm = g.pcm.data();
    s.flags = SAMPLE_16BIT | SAMPLE_LOOP | SAMPLE_SUSTAIN | SAMPLE_ENVELOPE;
    s.vel_high = 127;
    const int32_t full = 255 << kEnvLevelShift;
    // The first three stages share one target, so nothing decays between the attack and the
    // release. The last three all aim at zero.
    for (int k = 0; k < 3; ++k) {
      s.env_level[k] = full;
      s.env_rate[k] = full / 10;  // about 10 ms of attack
    }
    for (int k = 3; k < 6; ++k) {
      s.env_level[k] = 0;
      s.env_rate[k] = full / 60;  // about 60 ms of release
    }
    g.instrument = Instrument{INSTRUMENT_PATCH, 1, &g.sample};
    // The slot number is the program number that make_song sends on channel p, so each channel
    // gets an instrument of its own. The bank gets a bare pointer; programs keeps the storage.
    ensure_bank(instrument_banks, 0, 0)->slots[p].loaded_instrument = &g.instrument;
  }
}

// ---- the song: every channel starts a note every 250 ms that lasts 950 ms ----
struct Song {
  std::vector<MidiEvent> events;
  MidiEventList list{};
};

// Builds the same events on each call for a given length, so repetitions and interpolation modes
// are compared on equal work. Notes held for 950 ms plus about 60 ms of release, started every 250
// ms, overlap about four deep, which over 16 channels gives the 64 or so voices.
Song make_song(int seconds) {
  Song song;
  std::vector<MidiEvent>& ev = song.events;
  auto add = [&](int32_t t, uint8_t type, int ch, int a, int b) {
    ev.push_back(MidiEvent{t, type, static_cast<uint8_t>(ch), static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
  };
  for (int ch = 0; ch < kChannels; ++ch) {
    add(0, ME_PROGRAM, ch, ch, 0);
    add(0, ME_MAINVOLUME, ch, 90, 0);
    add(0, ME_PAN, ch, 8 + ch * 7, 0);
  }
  uint32_t seed = 12345;
  auto next = [&]() {
    // A fixed seed and unsigned arithmetic, which wraps by definition, make the sequence
    // repeatable. The low bits of such a generator are weak, so the result is taken from bit 16
    // upwards.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  const int32_t end = seconds * kRate;
  for (int ch = 0; ch < kChannels; ++ch) {
    // Channels start 1/64 s apart, so the 16 of them spread evenly over the quarter second between
    // notes: channel 1 begins at sample 689. A note starts only if a full second remains, which
    // leaves room for its note-off 41895 samples later.
    for (int32_t t = ch * kRate / 64; t + kRate < end; t += kRate / 4) {
      const int note = 36 + static_cast<int>(next() % 60);
      // Notes run from 36 to 95, the range voice_choice also covers, and velocities from 70 to
      // 119. Separate statements fix the order of the two draws.
      add(t, ME_NOTEON, ch, note, 70 + static_cast<int>(next() % 50));
      add(t + kRate * 95 / 100, ME_NOTEOFF, ch, note, 0);
    }
  }
  // Stability matters at time 0, where channel 0 already starts a note: the program, volume and
  // pan events were added first and must stay ahead of it.
  std::stable_sort(ev.begin(), ev.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.time < b.time; });
  ev.insert(ev.begin(), MidiEvent{0, ME_NONE, 0, 0, 0});
  ev.push_back(MidiEvent{end, ME_EOT, 0, 0, 0});
  // The list points into the vector's buffer, so it is filled in after the last insertion.
  // Returning or moving the Song keeps that buffer, but a copy would still point at the original's
  // events.
  song.list = MidiEventList{ev.data(), static_cast<int32_t>(ev.size()), end};
  return song;
}

// Processor time of this thread: the machine may be busy with other work.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // A high-water mark in kilobytes on Linux: it never falls, so memory freed earlier still counts.
  return u.ru_maxrss;
}

void setup_engine() {
  static bool done = false;
  if (done) return;
  done = true;
  // Defaults come first so that the assignments below are not overwritten. The output mode must be
  // chosen before settle_output_format, which is called again wherever play_mode changes.
  reset_settings();
  null_control_mode.verbosity = 0;
  ctl = &null_control_mode;
  play_mode = &bench_mode;
  settle_output_format();
  voices = 256;
  // With no drum channels, all 16 channels play the melodic programs made here, including the one
  // General MIDI reserves for percussion.
  drumchannels = drumchannel_mask = default_drumchannels = default_drumchannel_mask = 0;
  for (int& p : default_program) p = 0;
  make_programs();
}

struct SongRun {
  double seconds = 0, cpu = 0;  // song length, best processor time
  int64_t voice_samples = 0;
  // Zero when the song was never timed, which lets main leave out its lines.
  double rate() const { return cpu > 0 ? voice_samples / cpu : 0.0; }
};

struct Figures {
  SongRun song, mono_song;
  double mixer_rate = 0, mixer_linear_rate = 0, reference_rate = 0, reference_mono_rate = 0;
  long rss_before_song = 0;
} figures;

// ZANTHORP_BENCH_SECONDS sets another song length (the memory check uses 300).
int song_seconds() {
  const char* e = std::getenv("ZANTHORP_BENCH_SECONDS");
  const int n = e != nullptr ? std::atoi(e) : 0;
  // Unset, non-numeric and out-of-range values all fall back to the default: "4" gives 60 s. At
  // the upper limit, 3600 * 44100 is about 159 million samples, which still fits the 32-bit event
  // times.
  return n >= 5 && n <= 3600 ? n : kSongSeconds;
}

// The song through the play loop, to stereo or (to compare with the mono
// reference loop) to mono output.
template <bool Mono>
void BM_DenseSong(benchmark::State& state) {
  setup_engine();
  SongRun& run = Mono ? figures.mono_song : figures.song;
  PlayMode mono_mode = bench_mode;
  mono_mode.encoding |= ENC_MONO;
  play_mode = Mono ? &mono_mode : &bench_mode;
  settle_output_format();
  Song song = make_song(song_seconds());
  if (!Mono) figures.rss_before_song = peak_rss_kb();
  for (auto _ : state) {
    resume_position = 0;
    // The engine's counter runs on across songs, so the work of one pass is the difference taken
    // around it.
    const int64_t before = synth_engine.mixed_voice_samples;
    const double t0 = thread_seconds();
    const int r = play_events(synth_engine, &song.list, song.list.samples);
    const double t1 = thread_seconds();
    benchmark::DoNotOptimize(r);
    // Best of the repetitions: the machine may be busy with other work.
    if (run.cpu == 0 || t1 - t0 < run.cpu) {
      run.cpu = t1 - t0;
      run.voice_samples = synth_engine.mixed_voice_samples - before;
    }
  }
  // mono_mode is a local variable, so play_mode must stop pointing at it before the function
  // returns.
  play_mode = &bench_mode;
  settle_output_format();
  run.seconds = static_cast<double>(song.list.samples) / kRate;
  state.counters["rt_factor"] = run.seconds / run.cpu;
  // Voice samples divided by song samples is the mean number of voices: 169,344,000 over the
  // 2,646,000 samples of 60 s would be 64.
  state.counters["voices_avg"] = static_cast<double>(run.voice_samples) / song.list.samples;
}
// One iteration is a whole song; each repetition calls the function again and rebuilds the song
// outside the timed part.
BENCHMARK_TEMPLATE(BM_DenseSong, false)->Name("BM_DenseSong")->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);
BENCHMARK_TEMPLATE(BM_DenseSong, true)
    ->Name("BM_DenseSongMono")
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

// The 64 voices the mixer and the reference loop play: the song's instruments
// at notes spread over the song's range, so both read the same data at the
// same speeds.
struct VoiceChoice {
  const Sample* sample;
  int32_t frequency;
  int32_t increment;
  int32_t left, right;
};

VoiceChoice voice_choice(int k) {
  const Sample* s = &programs[k % kChannels].sample;
  // 37 shares no factor with 60, so the first 60 voices get 60 different notes: voice 0 takes 36,
  // voice 1 takes 73, voice 2 takes 50.
  const int32_t f = freq_table[36 + (k * 37) % 60];
  // Source frames per output frame as 20.12 fixed point, rounded to nearest. A note at the
  // sample's own pitch on a 22050 Hz sample gives 22050 / 44100 * 4096 = 2048, half a frame per
  // step.
  const auto inc = static_cast<int32_t>(static_cast<double>(s->rate) * f /
                                            (static_cast<double>(s->pitch_freq) * kRate) * 4096.0 +
                                        0.5);
  // These levels keep the reference sums within 32 bits. The 64 right levels add up to 157,728,
  // and times the peak of 13500 that is 2,129,328,000, just under the limit of 2,147,483,647.
  // Louder samples, higher levels or more voices need this worked out again.
  return VoiceChoice{s, f, inc, 1000 + k * 13, 3000 - k * 17};
}

// 64 sustained voices of the song's instruments, mixed block by block, at
// the default interpolation or (Linear) the reference loop's.
template <bool Linear>
void BM_MixerDirect(benchmark::State& state) {
  setup_engine();
  const int saved_interpolation = opt_interpolation;
  if (Linear) opt_interpolation = INTERP_LINEAR;
  std::vector<int32_t> buf(2 * kBlock);
  reset_voices(synth_engine);
  for (int v = 0; v < kReferenceVoices; ++v) {
    Voice& vp = synth_engine.voice[v];
    // Voices are filled in by hand instead of through note events, so the default values clear
    // whatever an earlier note left behind.
    vp = Voice{};
    vp.state = V_PLAYING;
    vp.channel = static_cast<uint8_t>(v % kChannels);
    const VoiceChoice c = voice_choice(v);
    vp.sample = c.sample;
    vp.frequency = vp.base_frequency = c.frequency;
    vp.increment = c.increment;
    vp.left_mix = c.left;
    vp.right_mix = c.right;
    vp.pan_mode = PAN_STEREO;
  }
  synth_engine.highest_voice = kReferenceVoices;
  int64_t made = 0;
  for (auto _ : state) {
    // mix_voice adds to the buffer, so it starts from silence each time; otherwise the sums would
    // grow from block to block.
    std::fill(buf.begin(), buf.end(), 0);
    const int64_t before = synth_engine.mixed_voice_samples;
    for (int v = 0; v < kReferenceVoices; ++v) mix_voice(synth_engine, buf.data(), synth_engine.voice[v], kBlock,
                                                         output_format());
    made += synth_engine.mixed_voice_samples - before;
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.counters["voice_samples/s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
  // Leaves no hand-made voice sounding for a song that is played next.
  reset_voices(synth_engine);
  opt_interpolation = saved_interpolation;
}
BENCHMARK_TEMPLATE(BM_MixerDirect, false)->Name("BM_MixerDirect")->MinTime(1.0)->Repetitions(3);
BENCHMARK_TEMPLATE(BM_MixerDirect, true)->Name("BM_LinearMixerDirect")->MinTime(1.0)->Repetitions(3);

// ---- the bare reference loop ----
struct RefVoice {
  const int16_t* data;
  int32_t pos, inc, left, right;
  int32_t loop_from, loop_to;
};

// Linear 20.12 interpolation of 16-bit data times constant levels into
// 32-bit sums, written so that the compiler can vectorise it.
void reference_stereo(int32_t* __restrict out, const int16_t* __restrict d, int32_t pos, int32_t inc, int32_t l,
                      int32_t r, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    // The position is computed from k instead of carried along, which leaves no dependency between
    // iterations. The caller limits n so that p stays below the loop end.
    const int32_t p = pos + k * inc;
    const int32_t i = p >> 12;
    const int32_t a = d[i];
    // The low 12 bits weigh the step to the next frame: between 100 and 200 at fraction 1024 the
    // result is 100 + (100 * 1024 >> 12) = 125.
    const int32_t s = a + (((d[i + 1] - a) * (p & 4095)) >> 12);
    out[2 * k] += s * l;
    out[2 * k + 1] += s * r;
  }
}

void reference_mono(int32_t* __restrict out, const int16_t* __restrict d, int32_t pos, int32_t inc, int32_t l,
                    int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    const int32_t p = pos + k * inc;
    const int32_t i = p >> 12;
    const int32_t a = d[i];
    out[k] += (a + (((d[i + 1] - a) * (p & 4095)) >> 12)) * l;
  }
}

#if ZT_MIX_AVX2
// The same loops vectorised for AVX2, where the mixer's own AVX2 copies run.
ZT_AVX2_COPY void reference_stereo_avx2(int32_t* __restrict out, const int16_t* __restrict d, int32_t pos,
                                        int32_t inc, int32_t l, int32_t r, int32_t n) {
  // Calling the portable function keeps the arithmetic in one place, so both instruction sets
  // compute the same thing.
  reference_stereo(out, d, pos, inc, l, r, n);
}
ZT_AVX2_COPY void reference_mono_avx2(int32_t* __restrict out, const int16_t* __restrict d, int32_t pos, int32_t inc,
                                      int32_t l, int32_t n) {
  reference_mono(out, d, pos, inc, l, n);
}
#endif

std::vector<RefVoice> reference_voices() {
  setup_engine();
  std::vector<RefVoice> v(kReferenceVoices);
  for (int k = 0; k < kReferenceVoices; ++k) {
    const VoiceChoice c = voice_choice(k);
    v[k] = RefVoice{c.sample->pcm, 0, c.increment, c.left, c.right, c.sample->loop_from, c.sample->loop_to};
  }
  return v;
}

template <bool Stereo>
void BM_Reference(benchmark::State& state) {
  std::vector<RefVoice> rv = reference_voices();
  constexpr int kOut = Stereo ? 2 : 1;
  std::vector<int32_t> buf(kOut * kBlock);
  int64_t made = 0;
  for (auto _ : state) {
    std::fill(buf.begin(), buf.end(), 0);
    for (RefVoice& v : rv) {
      // The only bookkeeping: runs end at the loop end, which sends the position back.
      for (int32_t done = 0; done < kBlock;) {
        // Counts the steps that stay below the loop end. With pos 10, inc 30 and loop_to 100 it is
        // 89 / 30 + 1 = 3, for positions 10, 40 and 70. It needs a positive inc and pos below
        // loop_to, and is then at least 1, so the loop advances.
        const int32_t n = std::min(kBlock - done, (v.loop_to - 1 - v.pos) / v.inc + 1);
#if ZT_MIX_AVX2
        // The closing else takes the portable branch after the #endif as its body, so no statement
        // may come between them.
        if (mix_avx2) {
          if constexpr (Stereo)
            reference_stereo_avx2(buf.data() + kOut * done, v.data, v.pos, v.inc, v.left, v.right, n);
          else
            reference_mono_avx2(buf.data() + kOut * done, v.data, v.pos, v.inc, v.left, n);
        } else
#endif
        if constexpr (Stereo)
          reference_stereo(buf.data() + kOut * done, v.data, v.pos, v.inc, v.left, v.right, n);
        else
          reference_mono(buf.data() + kOut * done, v.data, v.pos, v.inc, v.left, n);
        v.pos += n * v.inc;
        // Subtracting the loop length keeps the fraction of the overshoot. Once is enough, since a
        // step is far shorter than the loop.
        if (v.pos >= v.loop_to) v.pos -= v.loop_to - v.loop_from;
        done += n;
      }
    }
    made += static_cast<int64_t>(kBlock) * kReferenceVoices;
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.counters["voice_samples/s"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_Reference, true)->Name("BM_ReferenceStereo")->MinTime(1.0)->Repetitions(3);
BENCHMARK_TEMPLATE(BM_Reference, false)->Name("BM_ReferenceMono")->MinTime(1.0)->Repetitions(3);

// Keeps the voice-sample rates for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The best repetition of each, as for the song.
    for (const Run& r : runs) {
      // Skips the mean, median and deviation rows that the library adds after the repetitions.
      if (r.run_type != Run::RT_Iteration) continue;
      const auto it = r.counters.find("voice_samples/s");
      if (it == r.counters.end()) continue;
      // The library has already divided the counter by the measured time, so this is a rate, not a
      // total.
      const double rate = it->second.value;
      const std::string name = r.benchmark_name();
      double* best = nullptr;
      // Reported names carry suffixes such as the minimum time, so only the beginning is compared.
      // The linear mixer's name starts differently and cannot match here.
      if (name.rfind("BM_MixerDirect", 0) == 0) best = &figures.mixer_rate;
      if (name.rfind("BM_LinearMixerDirect", 0) == 0) best = &figures.mixer_linear_rate;
      if (name.rfind("BM_ReferenceStereo", 0) == 0) best = &figures.reference_rate;
      if (name.rfind("BM_ReferenceMono", 0) == 0) best = &figures.reference_mono_rate;
      if (best != nullptr && rate > *best) *best = rate;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const SongRun& song = figures.song;
  const double engine = song.rate();
  const double engine_mono = figures.mono_song.rate();
  std::printf("\n");
  // A command-line filter can leave benchmarks out, so sections are printed only when their figure
  // was set.
  if (engine > 0) {
    std::printf("dense song: %.0f s of 44.1 kHz stereo, %d channels, %.1f voices sounding on average\n", song.seconds,
                kChannels, song.voice_samples / (song.seconds * kRate));
    std::printf("real-time factor:                    %.1f x\n", song.seconds / song.cpu);
    std::printf("engine voice-samples per second:     %.0f million stereo, %.0f million mono (whole play loop)\n",
                engine / 1e6, engine_mono / 1e6);
  }
  if (figures.mixer_rate > 0)
    std::printf("mixer voice-samples per second:      %.0f million (64 voices, mixer only, stereo)\n",
                figures.mixer_rate / 1e6);
  if (figures.reference_rate > 0) {
    std::printf("reference loop voice-samples per s:  %.0f million stereo, %.0f million mono\n",
                figures.reference_rate / 1e6, figures.reference_mono_rate / 1e6);
    if (engine > 0)
      std::printf("engine / reference:                  %.0f %% stereo, %.0f %% mono\n",
                  100.0 * engine / figures.reference_rate, 100.0 * engine_mono / figures.reference_mono_rate);
    if (figures.mixer_rate > 0)
      std::printf("mixer / reference (stereo):          %.0f %% (the mixer at its default interpolation)\n",
                  100.0 * figures.mixer_rate / figures.reference_rate);
    if (figures.mixer_linear_rate > 0) {
      const double r = 100.0 * figures.mixer_linear_rate / figures.reference_rate;
      std::printf("mixer inner loop / reference:        %.0f %% (both linear, stereo; goal >= 80 %%: %s)\n", r,
                  r >= 80.0 ? "met" : "NOT MET");
    }
    std::printf("instruction set of the inner loops:  %s\n", mix_avx2 ? "AVX2 (chosen at start-up)" : "portable");
  }
  std::printf("(best of 3 runs each, in processor time of the rendering thread)\n");

  // The song once more in each resampling mode, default first.
  {
    // Needed here too, since a filter may have kept all benchmarks from running.
    setup_engine();
    play_mode = &bench_mode;
    settle_output_format();
    Song mode_song = make_song(song_seconds());
    const int saved = opt_interpolation;
    const char* const names[3] = {"linear", "cubic", "sinc"};
    for (int mode : {INTERP_LINEAR, INTERP_CUBIC, INTERP_SINC}) {
      opt_interpolation = mode;
      double best = 0;
      for (int run = 0; run < 3; ++run) {
        resume_position = 0;
        const double t0 = thread_seconds();
        play_events(synth_engine, &mode_song.list, mode_song.list.samples);
        const double t = thread_seconds() - t0;
        if (best == 0 || t < best) best = t;
      }
      // The mode value indexes names, so the table must keep the order of the INTERP_ constants.
      std::printf("%-6s interpolation: real-time factor    %.1f x%s\n", names[mode],
                  static_cast<double>(mode_song.list.samples) / kRate / best, mode == saved ? " (default)" : "");
    }
    opt_interpolation = saved;
    std::printf("(the peer on real songs and a real bank: bench/peer_speed_bench.sh)\n");
  }
  std::printf("peak RSS:                            %.1f MB (%.1f MB before the song rendered)\n",
              peak_rss_kb() / 1024.0, figures.rss_before_song / 1024.0);
  return 0;
}
