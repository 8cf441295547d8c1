// Render speed against the peers at equal work, side by side in one run.
//
// SoundFont: the same song, the same bank, 256 voices, 4-point interpolation
// (our cubic, FluidSynth's default 4th order), the filter on and reverb and
// chorus off on both; FluidSynth also at its defaults (effects on). Our
// voice-samples come from the engine's statistics (a render in this process);
// FluidSynth's from its voice count, polled every 0.1 s while it plays the
// first seconds of the song in real time, scaled by the song's length the way
// our own count over the same window scales to our full count. Prints CPU
// seconds (best of the runs, taken in turns), voice-samples, and the ratios per
// voice-sample (loading taken out: a song without notes) and per song.
//
// GF1 patches: the same songs with the freepats set against WildMIDI, CPU
// time per song (its configuration is written here from the set's folder),
// ours at equal work (linear interpolation) and at its defaults.
//
//   peer_work_bench [--runs N] [--window S] [--no-peer-voices] [--bank B] [--patches DIR] [song.mid ...]
//
// Needs fluidsynth / wildmidi (each part says so and is skipped without).
// ZANTHORP_OTHER_PROGRAM=/path/to/zanthorp adds another build of ours to both
// parts, timed in the same turns; ZANTHORP_BENCH_PROGRAM picks the build timed
// in the SoundFont part (this tree's by default).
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
#include <map>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "player/play_driver.h"
#include "streams/input_file.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kRate = 44100;

double cpu_of(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Every command run `runs` times, in turns so that a busy machine weighs on
// all alike; the best CPU time of each.
std::vector<double> best_in_turns(const std::vector<std::vector<std::string>>& cmds, int runs) {
  std::vector<double> best(cmds.size(), -1);
  for (int r = 0; r < runs; r++)
    for (size_t i = 0; i < cmds.size(); i++) {
      const double t = cpu_of(cmds[i]);
      if (t >= 0 && (best[i] < 0 || t < best[i])) best[i] = t;
    }
  return best;
}

// ---- our voice-samples: the song rendered in this process ----
int64_t window_frames = 0, counted_frames = 0;
double window_voice_sum = 0;
int64_t window_blocks = 0;

int count_open(PlayMode*) { return 0; }
void count_close(PlayMode*) {}
int count_output(PlayMode*, int32_t*, int32_t frames) {
  counted_frames += frames;
  if (counted_frames - frames >= window_frames) return 0;
  int32_t n = 0;
  for (int v = 0; v < synth_engine.highest_voice; v++) n += synth_engine.voice[v].state != V_IDLE;
  window_voice_sum += n;
  window_blocks++;
  return 0;
}

struct Ours {
  int64_t voice_samples = 0;
  double window_mean = 0;  // voices in use over the window
  double seconds = 0;
};

Ours our_work(const std::string& bank, const std::string& song) {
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
  voices = 256;
  sf_close_all(instrument_banks);
  release_instrument_banks(instrument_banks);
  ensure_bank(instrument_banks, 0, 0);
  ensure_bank(instrument_banks, 1, 0);
  sf_configure(instrument_banks, bank.c_str(), -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  Ours o;
  InputFile* f = open_song_file(engine_song, song.c_str(), 1, 2);
  MidiEventList* list = f ? read_song(engine_song, f, song.c_str()) : nullptr;
  if (f) close_input_file(f);
  if (list == nullptr) return o;
  install_song_instruments(engine_song.instruments, instrument_banks);
  load_marked_instruments(instrument_banks, nullptr);
  window_voice_sum = 0;
  window_blocks = 0;
  counted_frames = 0;
  resume_position = 0;
  const int64_t before = synth_engine.mixed_voice_samples;
  play_events(synth_engine, list, list->samples);
  o.voice_samples = synth_engine.mixed_voice_samples - before;
  o.window_mean = window_blocks > 0 ? window_voice_sum / static_cast<double>(window_blocks) : 0;
  o.seconds = list->samples / static_cast<double>(kRate);
  release_instruments(instrument_banks);
  free_event_list(list);
  pool_release(&song_pool);
  sf_close_all(instrument_banks);
  return o;
}

// FluidSynth's mean voice count while it plays the first `seconds` in real time.
double peer_window_mean(const std::string& bank, const std::string& song, double seconds) {
  const int polls = std::max(1, static_cast<int>(seconds * 10));
  const std::string cmd = "(sleep 0.3; for i in $(seq 1 " + std::to_string(polls) +
                          "); do echo voice_count; sleep 0.1; done; echo quit) | fluidsynth -a file -o "
                          "audio.file.name=/dev/null -R 0 -C 0 -o synth.polyphony=256 -r 44100 '" +
                          bank + "' '" + song + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[256];
  int n = 0;
  double sum = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const char* at = std::strstr(line, "voice_count:");
    if (at == nullptr) continue;
    sum += std::atoi(at + 12);
    n++;
  }
  pclose(p);
  return n > 0 ? sum / n : 0;
}

bool have(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int quiet_message(ControlMode*, int, int, const char*, ...) { return 0; }

// A GF1 configuration of a freepats-style folder: Tone_000/NNN_*.pat are the
// melodic programs of bank 0, Drum_000/NNN_*.pat the drum notes of set 0.
bool write_patch_config(const fs::path& dir, const std::string& cfg) {
  std::map<int, std::string> tones, drums;
  for (const char* sub : {"Tone_000", "Drum_000"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / sub, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() < 8 || e.path().extension() != ".pat" || !std::isdigit(static_cast<unsigned char>(name[0])))
        continue;
      (sub[0] == 'T' ? tones : drums)[std::atoi(name.c_str())] = std::string(sub) + "/" + name;
    }
  }
  if (tones.empty()) return false;
  std::ofstream o(cfg);
  o << "dir " << dir.string() << "\nbank 0\n";
  for (const auto& [n, f] : tones) o << n << " " << f << "\n";
  o << "drumset 0\n";
  for (const auto& [n, f] : drums) o << n << " " << f << "\n";
  return static_cast<bool>(o);
}

// The same for commands that write `file`: it is removed before each run,
// so no run pays for truncating the last run's file (and the file system's
// flush on closing a file that was cut short), and its size after each run
// is kept (bytes < 0: not written).
std::vector<double> best_in_turns_writing(const std::vector<std::vector<std::string>>& cmds, int runs,
                                          const std::string& file, std::vector<int64_t>& bytes) {
  std::vector<double> best(cmds.size(), -1);
  bytes.assign(cmds.size(), -1);
  for (int r = 0; r < runs; r++)
    for (size_t i = 0; i < cmds.size(); i++) {
      std::error_code ec;
      fs::remove(file, ec);
      const double t = cpu_of(cmds[i]);
      if (t >= 0 && (best[i] < 0 || t < best[i])) best[i] = t;
      const auto size = fs::file_size(file, ec);
      if (!ec) bytes[i] = static_cast<int64_t>(size);
    }
  std::error_code ec;
  fs::remove(file, ec);
  return best;
}

void goal(const char* what, double value, double bar) {
  std::printf("  %-52s %6.2f x   goal >= %4.1f x  %s\n", what, value, bar, value >= bar ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  double window = 20;
  bool peer_voices = true;
  std::string bank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  std::string patches = "/usr/share/midi/freepats";
  std::vector<std::string> songs;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--window" && i + 1 < argc) window = std::max(1.0, std::atof(argv[++i]));
    else if (a == "--no-peer-voices") peer_voices = false;
    else if (a == "--bank" && i + 1 < argc) bank = argv[++i];
    else if (a == "--patches" && i + 1 < argc) patches = argv[++i];
    else songs.push_back(a);
  }
  if (songs.empty()) {
    songs.push_back(ZANTHORP_SOURCE_DIR "/examples/demo.mid");
    if (const char* corpus = std::getenv("ZANTHORP_CORPUS")) {
      for (const char* s : {"/midi/tempo/avgvst_LettingGo.mid", "/midi/tempo/omsx_midnight_snow_run.mid",
                            "/midi/long/blupi_music003.mid"})
        if (fs::is_regular_file(std::string(corpus) + s)) songs.push_back(std::string(corpus) + s);
    } else {
      std::printf("(ZANTHORP_CORPUS is not set: the demo song only)\n");
    }
  }
  init_player();
  static ControlMode quiet = null_control_mode;
  quiet.message = quiet_message;
  ctl = &quiet;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("zanthorp_peer_work_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string wav = (dir / "out.wav").string(), empty = (dir / "empty.mid").string();
  // A song without notes: what starting and loading cost.
  {
    static const unsigned char kEmpty[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                                           'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
    std::ofstream(empty, std::ios::binary).write(reinterpret_cast<const char*>(kEmpty), sizeof kEmpty);
  }

  // ---- SoundFont against FluidSynth ----
  if (!fs::is_regular_file(bank)) {
    std::printf("SoundFont part skipped: no bank %s (apt-get install fluid-soundfont-gm)\n", bank.c_str());
  } else if (!have("fluidsynth")) {
    std::printf("SoundFont part skipped: fluidsynth is not installed (apt-get install fluidsynth)\n");
  } else {
    const std::string cfg = (dir / "bank.cfg").string();
    std::ofstream(cfg) << "soundfont " << bank << "\n";
    // ZANTHORP_BENCH_PROGRAM: the build of ours timed here (this tree's by
    // default); ZANTHORP_OTHER_PROGRAM: another build timed in the same turns.
    const char* program_env = std::getenv("ZANTHORP_BENCH_PROGRAM");
    const std::string program = program_env != nullptr ? program_env : ZANTHORP_PROGRAM;
    const char* other_env = std::getenv("ZANTHORP_OTHER_PROGRAM");
    const std::string other = other_env != nullptr ? other_env : "";
    auto zt_by = [&](const std::string& by, const std::string& s) {
      return std::vector<std::string>{by, "-c", cfg, "-p", "256", "-E", "RCic", "-s", "44100", "-Ow", "-o", wav, s};
    };
    auto zt = [&](const std::string& s) { return zt_by(program, s); };
    auto fl_off = [&](const std::string& s) {
      return std::vector<std::string>{"fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-o", "synth.polyphony=256",
                                      "-r", "44100", "-F", wav, bank, s};
    };
    auto fl_def = [&](const std::string& s) {
      return std::vector<std::string>{"fluidsynth", "-ni", "-q", "-r", "44100", "-F", wav, bank, s};
    };
    std::printf("SoundFont: %s, %d Hz, 256 voices, 4-point interpolation, filter on\n", bank.c_str(), kRate);
    std::printf("  zanthorp -p 256 -E RCic (reverb, chorus off: its defaults) | fluidsynth -R 0 -C 0 -o "
                "synth.polyphony=256 (off) and at its defaults (def)\n");
    std::vector<std::vector<std::string>> load_cmds = {zt(empty), fl_off(empty), fl_def(empty)};
    if (!other.empty()) load_cmds.push_back(zt_by(other, empty));
    const std::vector<double> load = best_in_turns(load_cmds, runs);
    std::printf("  loading (a song without notes): zanthorp %.3f s, fluidsynth %.3f s off, %.3f s def\n", load[0],
                load[1], load[2]);
    if (!other.empty()) std::printf("  the other build (%s): loading %.3f s\n", other.c_str(), load[3]);
    std::printf("  %-26s %7s | %8s %10s | %8s %8s %10s | %7s %7s %7s\n", "song", "length", "zt cpu", "zt Mvs",
                "fl off", "fl def", "fl Mvs", "vs/off", "vs/def", "song/def");
    double zt_work = 0, fl_work = 0, zt_net = 0, fl_off_net = 0, fl_def_net = 0, zt_all = 0, fl_def_all = 0;
    double other_net = 0, other_all = 0;
    for (const std::string& song : songs) {
      window_frames = static_cast<int64_t>(window * kRate);
      const Ours ours = our_work(bank, song);
      std::vector<std::vector<std::string>> cmds = {zt(song), fl_off(song), fl_def(song)};
      if (!other.empty()) cmds.push_back(zt_by(other, song));
      const std::vector<double> t = best_in_turns(cmds, runs);
      if (t[0] < 0 || t[1] < 0 || t[2] < 0 || (!other.empty() && t[3] < 0)) {
        std::printf("  %-26s a render failed; skipped\n", fs::path(song).filename().c_str());
        continue;
      }
      const double w = std::min(window, ours.seconds);
      const Ours& win = ours;
      double peer_vs = static_cast<double>(ours.voice_samples);
      double peer_mean = win.window_mean;
      if (peer_voices && win.window_mean > 0) {
        peer_mean = peer_window_mean(bank, song, w);
        peer_vs = ours.voice_samples * peer_mean / win.window_mean;
      }
      const double zn = std::max(1e-3, t[0] - load[0]), fo = std::max(1e-3, t[1] - load[1]),
                   fd = std::max(1e-3, t[2] - load[2]);
      const double vs = static_cast<double>(ours.voice_samples);
      std::printf("  %-26s %6.0fs | %8.3f %10.1f | %8.3f %8.3f %10.1f | %7.2f %7.2f %7.2f   (voices in the first "
                  "%.0f s: ours %.1f, peer %.1f)\n",
                  fs::path(song).filename().c_str(), ours.seconds, t[0], vs / 1e6, t[1], t[2], peer_vs / 1e6,
                  (fo / peer_vs) / (zn / vs), (fd / peer_vs) / (zn / vs), t[2] / t[0], w, win.window_mean, peer_mean);
      if (!other.empty()) {
        const double on = std::max(1e-3, t[3] - load[3]);
        std::printf("  %-26s %7s | %8.3f %10s | %8s %8s %10s | %7.2f %7.2f %7.2f   (the other build)\n", "", "", t[3],
                    "", "", "", "", (fo / peer_vs) / (on / vs), (fd / peer_vs) / (on / vs), t[2] / t[3]);
        other_net += on;
        other_all += t[3];
      }
      zt_work += vs;
      fl_work += peer_vs;
      zt_net += zn;
      fl_off_net += fo;
      fl_def_net += fd;
      zt_all += t[0];
      fl_def_all += t[2];
    }
    if (zt_work > 0) {
      std::printf("  over these songs (CPU less loading for the per-voice-sample figures):\n");
      goal("per voice-sample, against fluidsynth with effects off", (fl_off_net / fl_work) / (zt_net / zt_work), 6);
      goal("per voice-sample, against fluidsynth at its defaults", (fl_def_net / fl_work) / (zt_net / zt_work), 10);
      goal("per song (whole runs), ours at defaults against its defaults", fl_def_all / zt_all, 12);
      std::printf("  (voice-samples: ours %.0f M, fluidsynth's %s %.0f M)\n", zt_work / 1e6,
                  peer_voices ? "estimated" : "taken equal to ours:", fl_work / 1e6);
      if (other_all > 0) {
        std::printf("  the other build (%s), in the same turns (the same voice-samples taken for it):\n", other.c_str());
        goal("  per voice-sample, against fluidsynth with effects off", (fl_off_net / fl_work) / (other_net / zt_work), 6);
        goal("  per voice-sample, against fluidsynth at its defaults", (fl_def_net / fl_work) / (other_net / zt_work), 10);
        goal("  per song, against its defaults", fl_def_all / other_all, 12);
        std::printf("  this build against the other, per song: %.3f x\n", other_all / zt_all);
      }
    }
  }

  // ---- GF1 patches against WildMIDI ----
  const std::string pcfg = (dir / "patches.cfg").string();
  if (!have("wildmidi")) {
    std::printf("GF1 part skipped: wildmidi is not installed (apt-get install wildmidi)\n");
  } else if (!write_patch_config(patches, pcfg)) {
    std::printf("GF1 part skipped: no patch set in %s (apt-get install freepats)\n", patches.c_str());
  } else {
    // WildMIDI documents no polyphony limit and no interpolation setting
    // beyond an "enhanced resampling" key in its player (its default is not
    // documented), and no reverb unless -b: equal work is taken as both at 44.1 kHz,
    // reverb and chorus off (ours by default), ours at its linear
    // interpolation (-E il, the plain 2-point kind), both writing 16-bit
    // WAVE. The defaults ratio has ours at its default cubic interpolation.
    // Writing a long song's file is a large share of both programs' time
    // (the kernel's), so the same runs into /dev/null are timed as well.
    // Every run writing the file starts without one (both programs alike), as
    // a render to a new file does.
    // ZANTHORP_OTHER_PROGRAM: another build of ours (an earlier tree) timed in
    // the same turns, so a change's gain is measured side by side.
    const char* other_env = std::getenv("ZANTHORP_OTHER_PROGRAM");
    const std::string other = other_env != nullptr ? other_env : "";
    auto zt_by = [&](const std::string& program, const std::string& s, bool linear, const std::string& to) {
      std::vector<std::string> a{program, "-c", pcfg, "-s", "44100"};
      if (linear) a.insert(a.end(), {"-E", "il"});
      a.insert(a.end(), {"-Ow", "-o", to, s});
      return a;
    };
    auto zt = [&](const std::string& s, bool linear, const std::string& to) {
      return zt_by(ZANTHORP_PROGRAM, s, linear, to);
    };
    auto wm = [&](const std::string& s, const std::string& to) {
      return std::vector<std::string>{"wildmidi", "-c", pcfg, "-r", "44100", "-o", to, s};
    };
    const std::string null = "/dev/null";
    std::printf("\nGF1 patches: %s, 44100 Hz, both writing 16-bit WAVE, reverb and chorus off; zanthorp at its "
                "defaults (cubic) and at equal work (-E il, linear) against wildmidi -r 44100 -o\n",
                patches.c_str());
    std::vector<int64_t> bytes;
    const std::vector<double> load = best_in_turns_writing({zt(empty, false, wav), wm(empty, wav)}, runs, wav, bytes);
    std::printf("  loading (a song without notes): zanthorp %.3f s, wildmidi %.3f s\n", load[0], load[1]);
    std::printf("  %-26s | %7s %7s %7s | %7s %7s | into /dev/null: %7s %7s %7s | %7s %7s\n", "song", "zt def",
                "zt il", "wm cpu", "wm/def", "wm/il", "zt def", "zt il", "wm cpu", "wm/def", "wm/il");
    double all[6] = {0, 0, 0, 0, 0, 0};
    double all_other[4] = {0, 0, 0, 0};  // the other build: def, il writing WAVE; def, il into /dev/null
    for (const std::string& song : songs) {
      std::vector<std::vector<std::string>> commands = {zt(song, false, wav), zt(song, true, wav), wm(song, wav),
                                                        zt(song, false, null), zt(song, true, null), wm(song, null)};
      if (!other.empty())
        for (const std::string& to : {wav, null})
          for (bool linear : {false, true}) commands.push_back(zt_by(other, song, linear, to));
      const std::vector<double> t = best_in_turns_writing(commands, runs, wav, bytes);
      if (*std::min_element(t.begin(), t.end()) < 0) {
        std::printf("  %-26s a render failed; skipped\n", fs::path(song).filename().c_str());
        continue;
      }
      std::printf("  %-26s | %7.3f %7.3f %7.3f | %7.2f %7.2f |                 %7.3f %7.3f %7.3f | %7.2f %7.2f\n",
                  fs::path(song).filename().c_str(), t[0], t[1], t[2], t[2] / t[0], t[2] / t[1], t[3], t[4], t[5],
                  t[5] / t[3], t[5] / t[4]);
      // Equal work also means equal files: the seconds of 16-bit stereo each wrote.
      auto seconds = [&](size_t i) { return bytes[i] < 44 ? -1.0 : (bytes[i] - 44) / (4.0 * kRate); };
      std::printf("  %-26s   WAVE written: zanthorp %.1f s (linear %.1f s), wildmidi %.1f s\n", "", seconds(0),
                  seconds(1), seconds(2));
      for (int k = 0; k < 6; ++k) all[k] += t[k];
      if (!other.empty()) {
        std::printf("  %-26s | %7.3f %7.3f %7s | %7.2f %7.2f |                 %7.3f %7.3f %7s | %7.2f %7.2f  (other build)\n",
                    "", t[6], t[7], "", t[2] / t[6], t[2] / t[7], t[8], t[9], "", t[5] / t[8], t[5] / t[9]);
        for (int k = 0; k < 4; ++k) all_other[k] += t[6 + k];
      }
    }
    if (all[0] > 0) {
      goal("over these songs, equal work (ours linear) against wildmidi", all[2] / all[1], 3);
      goal("over these songs, ours at its defaults against wildmidi", all[2] / all[0], 3);
      goal("the same into /dev/null, equal work", all[5] / all[4], 3);
      goal("the same into /dev/null, ours at its defaults", all[5] / all[3], 3);
    }
    if (all[0] > 0 && all_other[0] > 0) {
      std::printf("  the other build (%s), in the same turns:\n", other.c_str());
      goal("  equal work (linear) writing WAVE", all[2] / all_other[1], 3);
      goal("  defaults writing WAVE", all[2] / all_other[0], 3);
      goal("  equal work into /dev/null", all[5] / all_other[3], 3);
      goal("  defaults into /dev/null", all[5] / all_other[2], 3);
    }
  }
  std::printf("(best of %d runs each in processor time, the programs taken in turns)\n", runs);
  fs::remove_all(dir);
  return 0;
}
