// Memory of SoundFont playing: private memory (anonymous pages: what is not
// file data the page cache holds and shares) of the command-line player for
// every corpus song and a song using all 128 programs, beside FluidSynth's on
// the same song and bank, with the sample data played in place from the
// mapped file and, for comparison, copied (ZANTHORP_SF_MAP=0); what this
// process holds after loading the 128-program song, split into sample data
// and the rest; the time to the first audio with a 150 MB bank; and, with
// --soak, a playlist of generated songs through the player with -U, with a
// memory limit (-M) and with neither, memory printed every 100 songs.
//
//   memory_bench [zanthorp [bank.sf2]]            (default: build/apps/zanthorp beside
//                                                  this program, the Debian GM bank)
//   memory_bench --soak [songs] [zanthorp [bank.sf2]]   (default 1000 songs)
//   memory_bench --compare OTHER_ZANTHORP ...     also times another build's first audio
//
// Figures are read from /proc/PID/status (RssAnon, RssFile) every 2 ms while
// the program runs; peaks are the largest reading. Goals are printed beside
// them; nothing fails on a missed goal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "output/output.h"
#include "player/play_driver.h"
#include "tools/sf2_writer.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr double kMB = 1048576.0;
constexpr double kPrivateGoalMB = 40.0;
constexpr double kBeyondSamplesGoalMB = 16.0;
constexpr double kFirstAudioGoalMs = 25.0;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Mem {
  double anon = 0, file = 0;  // bytes
};

Mem read_status(const std::string& path) {
  Mem m;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) m.anon = std::atof(line.c_str() + 8) * 1024.0;
    if (line.rfind("RssFile:", 0) == 0) m.file = std::atof(line.c_str() + 8) * 1024.0;
  }
  return m;
}

struct Run {
  int status = -1;
  Mem peak;
  double first_output_ms = -1;  // first bytes past the header on standard output
};

// Runs args with standard output to /dev/null (or, with first_output, to a
// pipe read here), standard error merged into output lines handed to
// on_line when given; samples memory every 2 ms. on_line gets the current
// reading with each line.
Run run(const std::vector<std::string>& args, bool first_output = false,
        const std::function<void(const std::string&, const Mem&, const Mem&)>& on_line = nullptr,
        const std::vector<std::string>& env = {}) {
  int out[2] = {-1, -1};
  const bool piped = first_output || on_line;
  if (piped && pipe(out) != 0) return {};
  // posix_spawn returns once the child runs the program: no reading of a
  // forked copy of this process, whose pages would count as the child's.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (first_output)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (on_line)
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (piped) {
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
  }
  // The given variables first: the first of a name is the one read.
  std::vector<std::string> env_strings(env.begin(), env.end());
  for (char** e = environ; *e != nullptr; e++) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  Run r;
  if (piped) close(out[1]);
  if (pid < 0) {
    if (piped) close(out[0]);
    return r;
  }
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  std::string pending;
  size_t got = 0;
  bool open_pipe = piped;
  for (;;) {
    const Mem m = read_status(status_path);
    r.peak.anon = std::max(r.peak.anon, m.anon);
    r.peak.file = std::max(r.peak.file, m.file);
    if (open_pipe) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 2) > 0) {
        char buf[65536];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
          open_pipe = false;
        } else if (first_output) {
          got += static_cast<size_t>(n);
          if (r.first_output_ms < 0 && got > 44) r.first_output_ms = ms_since(t0);
        } else {
          pending.append(buf, static_cast<size_t>(n));
          size_t nl;
          while ((nl = pending.find('\n')) != std::string::npos) {
            on_line(pending.substr(0, nl), m, r.peak);
            pending.erase(0, nl + 1);
          }
        }
      }
    } else {
      usleep(2000);
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
  }
  if (piped) close(out[0]);
  return r;
}

std::string temp_dir() {
  const fs::path d = fs::temp_directory_path() / ("zanthorp_memory_bench_" + std::to_string(getpid()));
  fs::create_directories(d);
  return d.string();
}

// Every program once on the melodic channels, a few at a time, then the
// drum notes of the standard kit.
std::string write_all_programs_song(const std::string& dir) {
  smfw::Song song;
  song.division = 480;
  smfw::Track& t = song.add_track();
  t.tempo(0, 500000);
  uint32_t tick = 0;
  int ch = 0;
  for (int p = 0; p < 128; p++) {
    if (ch == 9) ch++;
    t.program(tick, ch, p);
    t.note(tick + 1, 400, ch, 48 + (p % 24), 100);
    ch = (ch + 1) % 16;
    tick += 120;
  }
  for (int k = 35; k <= 81; k++, tick += 60) t.note(tick, 60, 9, k, 100);
  t.end_at(tick + 960);
  const std::string path = dir + "/all-128-programs.mid";
  song.write(path);
  return path;
}

// A short song of a few programs chosen by seed, and drums.
void write_soak_song(const std::string& path, unsigned seed) {
  std::mt19937 rng(seed);
  smfw::Song song;
  song.division = 480;
  smfw::Track& t = song.add_track();
  const int voices = 3 + static_cast<int>(rng() % 6);
  for (int c = 0; c < voices; c++) {
    const int ch = c >= 9 ? c + 1 : c;
    t.program(0, ch, static_cast<int>(rng() % 128));
    for (uint32_t tick = 0; tick < 1440; tick += 240) t.note(tick, 200, ch, 40 + static_cast<int>(rng() % 40), 90);
  }
  for (uint32_t tick = 0; tick < 1440; tick += 240) t.note(tick, 100, 9, 35 + static_cast<int>(rng() % 47), 100);
  t.end_at(1440);
  song.write(path);
}

std::vector<std::string> corpus_songs() {
  std::vector<std::string> out;
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr) return out;
  for (const char* sub : {"midi", "kar"}) {
    const fs::path d = fs::path(corpus) / sub;
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = e.path().extension().string();
      if (ext == ".mid" || ext == ".kar" || ext == ".rmi") out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The 150 MB bank of the start-up benchmark: 128 programs over 512 samples.
std::string make_large_bank(const std::string& dir) {
  const std::string path = dir + "/bank-150mb.sf2";
  sf2w::Bank b;
  const int frames = 150 * 1024 * 1024 / 2 / 512;
  std::vector<int16_t> data(static_cast<size_t>(frames), 1000);
  for (int s = 0; s < 512; s++) b.add_sample("s" + std::to_string(s), data, 44100, 60, 0, 100, frames - 100);
  for (int p = 0; p < 128; p++) {
    std::vector<sf2w::Zone> zones;
    for (int k = 0; k < 4; k++)
      zones.push_back({sf2w::range(sf2w::kKeyRange, k * 32, k * 32 + 31), {sf2w::kSampleModes, 1},
                       {sf2w::kSampleId, static_cast<int16_t>(p * 4 + k)}});
    b.add_preset("p" + std::to_string(p), 0, p,
                 {{{sf2w::kInstrument, static_cast<int16_t>(b.add_instrument("i", zones))}}});
  }
  const std::vector<uint8_t> bytes = b.write();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string write_config(const std::string& dir, const std::string& name, const std::string& bank) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "soundfont " << bank << "\n";
  return path;
}

const char* goal_mark(double v, double goal) { return v <= goal ? "ok" : "MISSED"; }

void per_song(const std::string& zanthorp, const std::string& bank, const std::string& cfg,
              const std::vector<std::string>& songs) {
  const bool peer = have_program("fluidsynth");
  std::printf("\nPrivate memory (RssAnon peak, MB) per song, bank %s; goal <= %.0f MB\n", bank.c_str(),
              kPrivateGoalMB);
  std::printf("%-44s %8s %8s %8s %10s %6s\n", "song", "mapped", "copied", "peer", "file pages", "goal");
  double worst = 0, worst_peer = 0;
  for (const std::string& song : songs) {
    const std::vector<std::string> ours = {zanthorp, "-c", cfg, "-Ow", "-o", "/dev/null", song};
    // A run that ends between two readings shows nothing: once more then.
    auto measured = [&](const std::vector<std::string>& env) {
      Run r = run(ours, false, nullptr, env);
      if (r.peak.anon == 0) r = run(ours, false, nullptr, env);
      return r;
    };
    const Run mapped = measured({});
    const Run copied = measured({"ZANTHORP_SF_MAP=0"});
    Run fs_run;
    if (peer)
      fs_run = run({"fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "44100", "-T", "raw", "-F", "/dev/null",
                    bank, song});
    const double m = mapped.peak.anon / kMB;
    worst = std::max(worst, m);
    char peer_text[32] = "-";
    if (peer && fs_run.status == 0) {
      std::snprintf(peer_text, sizeof peer_text, "%.1f", fs_run.peak.anon / kMB);
      worst_peer = std::max(worst_peer, fs_run.peak.anon / kMB);
    }
    std::string name = fs::path(song).filename().string();
    if (name.size() > 44) name = name.substr(0, 41) + "...";
    std::printf("%-44s %8.1f %8.1f %8s %10.1f %6s%s\n", name.c_str(), m, copied.peak.anon / kMB, peer_text,
                mapped.peak.file / kMB, goal_mark(m, kPrivateGoalMB), mapped.status == 0 ? "" : " (song failed)");
    std::fflush(stdout);
  }
  std::printf("worst song: ours %.1f MB (goal <= %.0f: %s)", worst, kPrivateGoalMB, goal_mark(worst, kPrivateGoalMB));
  if (peer) std::printf(", FluidSynth %.1f MB", worst_peer);
  std::printf("\n");
}

// This process after playing the song in the engine: the sample data the
// instruments hold, mapped and copied, and the private memory beyond the copies.
void in_process(const std::string& bank, const std::string& song) {
  const Mem before = read_status("/proc/self/status");
  init_player();
  if (ctl != nullptr) ctl->verbosity = -1;
  static PlayMode mode = null_play_mode;
  mode.sample_rate = 44100;
  play_mode = &mode;
  sf_configure(instrument_banks, bank.c_str(), -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  play_song(song.c_str());
  const Mem after = read_status("/proc/self/status");
  const LoadedInstrumentStats st = loaded_instrument_stats(instrument_banks);
  const double private_mb = (after.anon - before.anon) / kMB;
  const double beyond = (after.anon - before.anon - static_cast<double>(instrument_banks.sf_sample_stats.copied_bytes)) / kMB;
  std::printf("\nIn this process after %s:\n", fs::path(song).filename().c_str());
  std::printf("  %d instruments, %.1f MB of distinct sample data: %llu samples played in place from the "
              "mapped file, %llu copies (%.1f MB), %llu samples served by another's copy\n",
              st.instruments, st.sample_bytes / kMB, static_cast<unsigned long long>(instrument_banks.sf_sample_stats.mapped_samples),
              static_cast<unsigned long long>(instrument_banks.sf_sample_stats.copies),
              instrument_banks.sf_sample_stats.copied_bytes / kMB, static_cast<unsigned long long>(instrument_banks.sf_sample_stats.shared_uses));
  std::printf("  private memory grew %.1f MB; beyond the sample copies %.1f MB (goal <= %.0f: %s); file pages %.1f MB\n",
              private_mb, beyond, kBeyondSamplesGoalMB, goal_mark(beyond, kBeyondSamplesGoalMB),
              (after.file - before.file) / kMB);
  release_instruments(instrument_banks);
  sf_close_all(instrument_banks);
}

// Median of seven runs of each program, side by side (the first the one
// measured), the programs taken in turns so that a change of the machine's
// load falls on both.
void first_audio(const std::vector<std::string>& programs, const std::string& cfg, const std::string& label,
                 const std::string& song, const std::vector<std::string>& env = {}) {
  std::printf("  %-44s", label.c_str());
  std::vector<std::vector<double>> all(programs.size());
  for (int i = 0; i < 7; i++)
    for (size_t k = 0; k < programs.size(); k++) {
      const Run r = run({programs[k], "-c", cfg, "-Ow", "-o", "-", song}, true, nullptr, env);
      if (r.first_output_ms >= 0) all[k].push_back(r.first_output_ms);
    }
  for (size_t k = 0; k < programs.size(); k++) {
    std::vector<double>& times = all[k];
    if (times.empty()) {
      std::printf(" no audio");
      continue;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    if (k == 0)
      std::printf(" %6.1f ms (goal < %.0f: %s)", median, kFirstAudioGoalMs, median < kFirstAudioGoalMs ? "ok" : "MISSED");
    else
      std::printf("   other program %6.1f ms", median);
  }
  std::printf("\n");
}

// One piano note.
std::string write_one_note_song(const std::string& dir) {
  smfw::Song song;
  smfw::Track& t = song.add_track();
  t.note(0, 480, 0, 60, 100);
  t.end_at(960);
  const std::string path = dir + "/one-note.mid";
  song.write(path);
  return path;
}

void soak(int count, const std::string& zanthorp, const std::string& cfg, const std::string& dir) {
  const std::string songs = dir + "/soak";
  fs::create_directories(songs);
  for (int i = 0; i < count; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/%05d.mid", i);
    write_soak_song(songs + name, static_cast<unsigned>(i + 1));
  }
  struct Mode {
    const char* label;
    std::vector<std::string> options;
  } modes[] = {{"-U", {"-U"}}, {"-M 32m", {"-M", "32m"}}, {"neither", {}}};
  std::vector<std::vector<std::pair<double, double>>> rows(3);
  for (int m = 0; m < 3; m++) {
    std::vector<std::string> args = {zanthorp, "-c", cfg, "-itv"};
    args.insert(args.end(), modes[m].options.begin(), modes[m].options.end());
    args.insert(args.end(), {"-Ow", "-o", "/dev/null", songs});
    int seen = 0;
    const auto t0 = Clock::now();
    run(args, false, [&](const std::string& line, const Mem& now, const Mem& peak) {
      if (line.rfind("MIDI file:", 0) != 0) return;
      if (seen > 0 && (seen % 100 == 0 || seen == count - 1)) rows[m].push_back({now.anon / kMB, peak.anon / kMB});
      seen++;
    });
    std::printf("  %s: %d songs in %.1f s\n", modes[m].label, seen, ms_since(t0) / 1000.0);
  }
  std::printf("\nPlaylist soak, private memory (MB, now / peak so far) as song N starts:\n%8s", "song");
  for (const Mode& md : modes) std::printf(" %18s", md.label);
  std::printf("\n");
  size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  for (size_t i = 0; i < n; i++) {
    std::printf("%8d", std::min(static_cast<int>(i + 1) * 100, count - 1));
    for (const auto& r : rows) {
      if (i < r.size())
        std::printf(" %8.1f / %7.1f", r[i].first, r[i].second);
      else
        std::printf(" %18s", "-");
    }
    std::printf("\n");
  }
  for (int m = 0; m < 3; m++) {
    if (rows[m].size() < 2) continue;
    std::printf("  %s: from song 100 to song %d the private memory moved %+.1f MB\n", modes[m].label,
                std::min(static_cast<int>(rows[m].size()) * 100, count - 1), rows[m].back().first - rows[m].front().first);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  int soak_count = 0;
  std::string other;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--compare") == 0) {
    other = argv[arg + 1];
    arg += 2;
  }
  if (arg < argc && std::strcmp(argv[arg], "--soak") == 0) {
    arg++;
    soak_count = 1000;
    if (arg < argc && std::atoi(argv[arg]) > 0) soak_count = std::atoi(argv[arg++]);
  }
  std::string zanthorp = arg < argc ? argv[arg++] : "";
  if (zanthorp.empty()) {
    const fs::path self = fs::canonical("/proc/self/exe");
    zanthorp = (self.parent_path().parent_path() / "apps" / "zanthorp").string();
  }
  const std::string bank = arg < argc ? argv[arg++] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  if (!fs::exists(zanthorp) || !fs::exists(bank)) {
    std::fprintf(stderr, "memory_bench: needs %s and %s\n", zanthorp.c_str(), bank.c_str());
    return 2;
  }
  const std::string dir = temp_dir();
  const std::string cfg = write_config(dir, "bank.cfg", bank);
  std::printf("zanthorp %s, bank %s (%.1f MB)\n", zanthorp.c_str(), bank.c_str(), fs::file_size(bank) / kMB);
  if (soak_count > 0) {
    soak(soak_count, zanthorp, cfg, dir);
    fs::remove_all(dir);
    return 0;
  }
  const std::string all = write_all_programs_song(dir);
  // First, while this process holds nothing else.
  in_process(bank, all);

  std::printf("\nFirst audio (program start to the first sound on standard output, warm page cache, median of 7):\n");
  const std::string large = make_large_bank(dir);
  const std::string large_cfg = write_config(dir, "large.cfg", large);
  const std::string one = write_one_note_song(dir);
  std::vector<std::string> programs = {zanthorp};
  if (!other.empty()) programs.push_back(other);
  const std::string bank_name = fs::path(bank).filename().string();
  first_audio(programs, large_cfg, "150 MB generated bank, one note", one);
  first_audio(programs, large_cfg, "150 MB generated bank, all programs", all);
  first_audio(programs, cfg, bank_name + ", one note", one);
  first_audio(programs, cfg, bank_name + ", all programs", all);
  first_audio(programs, cfg, bank_name + ", all programs, copied", all, {"ZANTHORP_SF_MAP=0"});
  fs::remove(large);

  std::vector<std::string> songs = corpus_songs();
  if (songs.empty()) std::printf("(ZANTHORP_CORPUS unset: only the generated song)\n");
  songs.insert(songs.begin(), all);
  per_song(zanthorp, bank, cfg, songs);
  fs::remove_all(dir);
  return 0;
}
