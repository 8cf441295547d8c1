// Render speed of the same songs with the same SoundFont: zanthorp (-p 256)
// against FluidSynth's default file render (fluidsynth -ni -F), both run as
// programs, best of three CPU times each, with the ratio printed in one run.
// Voices in use over the first 20 s of each song: ours counted block by
// block in this process; FluidSynth's asked with its voice_count command
// while it plays the song in real time (skipped with --no-peer-voices).
//
//   fluidsynth_compare_bench [--no-peer-voices] [bank.sf2 [song.mid ...]]
//   (default: the Debian GM bank, examples/demo.mid and, with
//   $ZANTHORP_CORPUS, two of its longer songs)
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "ctl/control_mode.h"
#include "core/memory.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "player/play_driver.h"
#include "streams/input_file.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace fs = std::filesystem;

namespace {

// Measures speed by running both programs as child processes, and counts voices separately so that
// the counting does not weigh on the timings. For each song, count_our_voices plays it inside this
// process through an output that only counts, best_of_three times the two programs, and
// count_peer_voices questions a live FluidSynth. The song length found by the first step is needed
// by the later ones, for the real-time factors and the number of polls. The in-process count
// relies on init_player having run and uses global counters that are cleared for each song.
constexpr int32_t kRate = 44100;

// CPU seconds (user + system) and wall seconds of one program run.
struct RunTime {
  // Negative means that no run succeeded, which tells a failure from a very short time.
  double cpu = -1, wall = -1;
};

RunTime run(const std::vector<std::string>& args) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when the program could not be started. _exit skips the exit handlers and stdio
    // buffers inherited from the parent, and 127 makes the parent report a failed run.
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  // wait4 returns the resource use of this one child, where getrusage would add up all children so
  // far. A failed fork, a signal or a non-zero exit all give the negative default.
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  RunTime t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  return t;
}

// Three runs of each, taken in turns so that a busy machine weighs on both
// alike; the best CPU time of each.
void best_of_three(const std::vector<std::string>& a, const std::vector<std::string>& b, RunTime* ta, RunTime* tb) {
  for (int i = 0; i < 3; i++) {
    const RunTime x = run(a), y = run(b);
    // Failed runs are passed over, and the first good one replaces the negative start value. The
    // wall time kept is that of the run with the best CPU time.
    if (x.cpu >= 0 && (ta->cpu < 0 || x.cpu < ta->cpu)) *ta = x;
    if (y.cpu >= 0 && (tb->cpu < 0 || y.cpu < tb->cpu)) *tb = y;
  }
}

// Our voices in use, counted after every block the engine outputs.
int32_t peak_voices = 0;
double voice_sum = 0;
int64_t voice_blocks = 0;

int count_open(PlayMode*) { return 0; }
void count_close(PlayMode*) {}
int64_t counted_frames = 0;
constexpr int64_t kCountFrames = int64_t{20} * kRate;  // the window FluidSynth is polled over

int count_output(PlayMode*, int32_t*, int32_t frames) {
  counted_frames += frames;
  // The test uses the frame where the block starts, so a block that straddles the 20 s mark still
  // counts in full. With blocks of 4096 frames, the one starting at 880,640 is the last before
  // 882,000. Returning 0 as usual lets the song play on to its end.
  if (counted_frames - frames >= kCountFrames) return 0;
  int32_t n = 0;
  // Whatever is not idle counts, so voices still fading after their note-off are included.
  for (int v = 0; v < synth_engine.highest_voice; v++) n += synth_engine.voice[v].state != V_IDLE;
  peak_voices = std::max(peak_voices, n);
  voice_sum += n;
  voice_blocks++;
  return 0;
}

struct OurVoices {
  int32_t peak = 0;
  double mean = 0;
  double seconds = 0;
};

OurVoices count_our_voices(const std::string& bank, const std::string& song) {
  // Static because play_mode still points at it after the return. The copy is made once, while the
  // fields below are set on each call.
  static PlayMode mode = *play_mode_list[0];
  mode.sample_rate = kRate;
  mode.encoding = ENC_SIGNED | ENC_16BIT;
  mode.open = count_open;
  mode.close = count_close;
  mode.output_data = count_output;
  mode.drain = nullptr;
  mode.purge = nullptr;
  mode.current_samples = nullptr;
  mode.output_busy = nullptr;
  play_mode = &mode;
  settle_output_format();
  // Matches the -p 256 given to the timed program, so both work under the same voice limit.
  voices = 256;
  // Clears what an earlier song left in the banks, including one that returned early because it
  // could not be read.
  sf_close_all(instrument_banks);
  release_instrument_banks(instrument_banks);
  ensure_bank(instrument_banks, 0, 0);
  ensure_bank(instrument_banks, 1, 0);
  sf_configure(instrument_banks, bank.c_str(), -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  OurVoices o;
  InputFile* f = open_song_file(engine_song, song.c_str(), 1, 2);
  MidiEventList* list = f ? read_song(engine_song, f, song.c_str()) : nullptr;
  if (f) close_input_file(f);
  if (list == nullptr) return o;
  // Loading comes after reading the song, because only the instruments marked by then are loaded,
  // and before playing, which needs them.
  install_song_instruments(engine_song.instruments, instrument_banks);
  load_marked_instruments(instrument_banks, nullptr);
  peak_voices = 0;
  voice_sum = 0;
  voice_blocks = 0;
  counted_frames = 0;
  resume_position = 0;
  play_events(synth_engine, list, list->samples);
  o.peak = peak_voices;
  o.mean = voice_blocks > 0 ? voice_sum / static_cast<double>(voice_blocks) : 0;
  // Length of the whole song, not of the 20 s window. It must be read before the list is freed
  // below.
  o.seconds = list->samples / static_cast<double>(kRate);
  release_instruments(instrument_banks);
  free_event_list(list);
  pool_release(&song_pool);
  sf_close_all(instrument_banks);
  return o;
}

// FluidSynth's voices while it plays the song in real time (its voice_count
// command every 0.1 s), at most `seconds`.
OurVoices count_peer_voices(const std::string& bank, const std::string& song, double seconds) {
  OurVoices o;
  // Ten polls a second for at most 20 s: a song of 3.5 s gets 35 polls, a long one 200.
  const int polls = static_cast<int>(std::min(seconds, 20.0) * 10);
  // The subshell feeds FluidSynth's command prompt through the pipe: a short wait for start-up,
  // the polls, then quit, which ends the program even if the song has not finished.
  const std::string cmd = "(sleep 0.3; for i in $(seq 1 " + std::to_string(polls) +
                          "); do echo voice_count; sleep 0.1; done; echo quit) | fluidsynth -a file -o "
                          "audio.file.name=/dev/null -r 44100 '" + bank + "' '" + song + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char line[256];
  int n = 0;
  double sum = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const char* at = std::strstr(line, "voice_count:");
    if (at == nullptr) continue;
    // The label is 12 characters long, so the number follows it; atoi skips the space in between.
    // Other output, such as the banner, has no label and was passed over above.
    const int v = std::atoi(at + 12);
    o.peak = std::max(o.peak, v);
    sum += v;
    n++;
  }
  pclose(p);
  o.mean = n > 0 ? sum / n : 0;
  return o;
}

int quiet_message(ControlMode*, int, int, const char*, ...) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  bool peer_voices = true;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--no-peer-voices") == 0) peer_voices = false;
    else args.push_back(argv[i]);
  }
  const std::string bank = !args.empty() ? args[0] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  // With a bank alone, or no arguments, the range is empty and the default songs are used.
  std::vector<std::string> songs(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (songs.empty()) {
    songs.push_back(ZANTHORP_SOURCE_DIR "/examples/demo.mid");
    if (const char* corpus = std::getenv("ZANTHORP_CORPUS")) {
      for (const char* s : {"/midi/long/blupi_music003.mid", "/midi/long/blupi_music006.mid"})
        if (fs::is_regular_file(std::string(corpus) + s)) songs.push_back(std::string(corpus) + s);
    }
  }
  // A missing bank or a missing FluidSynth ends the run with a message and status 0, so it counts
  // as skipped, not failed.
  if (!fs::is_regular_file(bank)) {
    std::printf("no bank %s (apt-get install fluid-soundfont-gm)\n", bank.c_str());
    return 0;
  }
  if (run({"fluidsynth", "--version"}).cpu < 0) {
    std::printf("fluidsynth is not installed (apt-get install fluidsynth)\n");
    return 0;
  }
  init_player();
  // The in-process count shows nothing.
  static ControlMode quiet = null_control_mode;
  quiet.message = quiet_message;
  ctl = &quiet;
  // Line buffering shows each row as soon as its song is done, even when the output goes to a file
  // or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The process number keeps two benchmarks running at once out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("zanthorp_fluid_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string cfg = (dir / "bank.cfg").string(), wav = (dir / "out.wav").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the first child reads it.
  std::ofstream(cfg) << "soundfont " << bank << "\n";

  std::printf("bank %s, %d Hz, zanthorp -p 256 against fluidsynth -ni -F (defaults)\n", bank.c_str(), kRate);
  std::printf("%-28s %7s | %9s %9s %7s | %9s %9s %7s | %6s\n", "song", "length", "zt cpu s", "zt voices", "x real",
              "fl cpu s", "fl voices", "x real", "zt/fl");
  double zt_total = 0, fl_total = 0;
  for (const std::string& song : songs) {
    const OurVoices ours = count_our_voices(bank, song);
    RunTime zt, fl;
    // Both programs render at 44100 Hz into the same WAV file, one after the other, so each run
    // overwrites the last.
    best_of_three({ZANTHORP_PROGRAM, "-c", cfg, "-p", "256", "-s", "44100", "-Ow", "-o", wav, song},
                  {"fluidsynth", "-ni", "-r", "44100", "-F", wav, bank, song}, &zt, &fl);
    const OurVoices peer = peer_voices ? count_peer_voices(bank, song, ours.seconds) : OurVoices{};
    char zv[32], fv[32];
    std::snprintf(zv, sizeof zv, "%d/%.0f", ours.peak, ours.mean);
    if (peer_voices) std::snprintf(fv, sizeof fv, "%d/%.0f", peer.peak, peer.mean);
    else std::snprintf(fv, sizeof fv, "-");
    // The final column is FluidSynth's time over ours: 1.0 s against 0.5 s prints 2.00.
    std::printf("%-28s %6.1fs | %9.3f %9s %7.0f | %9.3f %9s %7.0f | %6.2f\n", fs::path(song).filename().c_str(),
                ours.seconds, zt.cpu, zv, ours.seconds / zt.cpu, fl.cpu, fv, ours.seconds / fl.cpu,
                fl.cpu / zt.cpu);
    zt_total += zt.cpu;
    fl_total += fl.cpu;
  }
  std::printf("voices: peak/mean in use over the first 20 s (ours block by block, FluidSynth's polled every\n"
              "0.1 s while it plays in real time)\n");
  // The ratio of the summed times, so long songs weigh more than short ones. Songs of 1 s against
  // 4 s and 3 s against 6 s give 10 / 4 = 2.5, not the mean ratio of 3.
  std::printf("speed: zanthorp renders %.2f x as fast as fluidsynth over these songs (CPU time, bar: 5)\n",
              fl_total / zt_total);
  fs::remove_all(dir);
  return 0;
}
