// Batch rendering throughput of zanthorp: a folder of generated songs into
// one file per song, with --jobs 1 and with one worker per processor. Prints
// songs per second, the speed against real time of each, their ratio, and
// whether both runs wrote the same bytes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/smf_writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A song of `seconds` with a melody, chords and a bass line on three channels.
smfw::Song make_song(int seed, int seconds) {
  smfw::Song song;
  song.division = 480;
  smfw::Track& t = song.add_track();
  t.tempo(0, 500000);  // 120 bpm: 960 ticks a second
  t.program(0, 0, seed % 8);
  t.program(0, 1, 48 + seed % 4);
  t.program(0, 2, 32 + seed % 8);
  // 30 seconds gives 28800 ticks, which the loop below walks in 120 steps of 240.
  const uint32_t end = static_cast<uint32_t>(seconds) * 960;
  for (uint32_t tick = 0, i = 0; tick < end; tick += 240, i++) {
    // Pitches depend only on the seed and the step, so every run renders the same songs. With seed
    // 3, step 5 gives (35 + 3) % 19 = 0 and so note 60. Lengths stay just under the spacing of
    // their part: 220 of 240 ticks here, 900 of 960 for chords and 460 of 480 for the bass.
    t.note(tick, 220, 0, 60 + static_cast<int>((i * 7 + seed) % 19), 100);
    if (i % 4 == 0)
      for (int k : {0, 4, 7}) t.note(tick, 900, 1, 48 + k + seed % 5, 70);
    if (i % 2 == 0) t.note(tick, 460, 2, 36 + static_cast<int>(i % 5), 90);
  }
  return song;
}

std::vector<char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the wall time in seconds from spawn to exit, or -1 when the program can't be started,
// dies from a signal or exits with a nonzero status. The argument pointers borrow from args, which
// must stay unchanged until the spawn.
double run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With standard error and standard input on /dev/null the player finds no terminal there, so
  // progress drawing and key polling stay out of the measured time.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: batch_bench path/to/zanthorp [songs] [seconds per song]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int songs = argc > 2 ? std::atoi(argv[2]) : 32;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  // The process ID keeps benchmarks running at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("zt_batch_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "songs");
  for (int i = 0; i < songs; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "song%03d.mid", i);
    make_song(i, seconds).write((dir / "songs" / name).string());
  }
  std::vector<std::string> base = {program};
  const fs::path bank = fs::path(program).parent_path() / "zanthorp-gm.sf2";
  if (fs::is_regular_file(bank)) {
    std::ofstream(dir / "bench.cfg") << "soundfont " << bank.string() << "\n";
    base.insert(base.end(), {"-c", (dir / "bench.cfg").string()});
  }
  std::printf("batch rendering: %d songs of %d s, 44.1 kHz WAVE, one file per song, %ld processors\n", songs,
              seconds, cores);
  double one = 0;
  // The single-worker run has to come first, because its time is the base of the speed-up figure.
  for (long jobs : {1L, cores}) {
    std::vector<std::string> args = base;
    const fs::path out = dir / ("out" + std::to_string(jobs));
    args.insert(args.end(), {"-Ow", "-s", "44100", "--jobs", std::to_string(jobs), "--output-dir", out.string(),
                             (dir / "songs").string()});
    const double wall = run(args);
    if (wall <= 0) {
      std::fprintf(stderr, "zanthorp failed with --jobs %ld\n", jobs);
      fs::remove_all(dir);
      return 1;
    }
    if (jobs == 1) one = wall;
    // For example, 32 songs of 30 s in 8 s are 4 songs/s and 120x real time; if one worker took 40
    // s, the speed-up is 5.
    std::printf("  --jobs %-3ld %6.2f s  %6.2f songs/s  %7.1fx real time  speed-up %.2f\n", jobs, wall, songs / wall,
                songs * seconds / wall, one / wall);
    if (jobs == cores && cores == 1) break;
  }
  bool same = true;
  // Files are paired by name. One that can't be opened reads as empty, so it counts as different
  // from a counterpart that has any bytes.
  for (const auto& e : fs::directory_iterator(dir / "out1"))
    same &= bytes_of(e.path()) == bytes_of(dir / ("out" + std::to_string(cores)) / e.path().filename());
  std::printf("  output of both runs identical: %s\n", same ? "yes" : "NO");
  fs::remove_all(dir);
  return same ? 0 : 1;
}
