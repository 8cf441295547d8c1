// A long playlist through the windowed player: private memory as the songs
// go by. The player runs on a private X server (Xvfb, display chosen with
// -displayfd) with a window manager (openbox), its sound going to a private
// ALSA configuration that writes every frame to /dev/null; each song is
// skipped with the player's own next key (Right, sent by xdotool) shortly
// after it starts, once its instruments have loaded (every note of the
// generated songs starts within their first 0.1 s). Memory is read from
// /proc/PID/smaps_rollup: Anonymous (private pages, not file data shared
// with the page cache) and Rss. Flat is the goal. Not run in CI.
//
//   gui_soak_bench [--songs N] [--passes P] [--neither] [--only LABEL]
//                  [--env NAME=VALUE] [--log FILE] [zanthgui [bank.sf2]]
//     N songs (default 1000), with -U and with -M 32m (--neither: also with
//     neither; --only -U: that mode alone); default build/apps/zanthgui
//     beside this program and the Debian GM bank. --passes P: the player
//     goes round the list P times (it starts it again by itself), telling
//     memory that grows with time from memory held per playlist entry.
//     --env adds a variable to the player's environment; --log writes the
//     player's lines with their times.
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
#include <random>
#include <string>
#include <vector>

#include "tools/smf_writer.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr double kMB = 1048576.0;
using Clock = std::chrono::steady_clock;
FILE* log_file = nullptr;  // --log: the player's lines, timed
std::vector<std::string> extra_env;  // --env NAME=VALUE for the player
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Starts a program with the extra environment, standard input from
// /dev/null, standard output to /dev/null and standard error to err_fd (or
// /dev/null), an optional descriptor kept open as extra_fd; its PID or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int err_fd = -1,
            int extra_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, extra_fd, 3);
  std::vector<std::string> env_strings(env.begin(), env.end());
  for (char** e = environ; *e != nullptr; e++) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

// The private X server and its window manager, stopped by their PIDs.
struct XSession {
  pid_t xvfb = -1, wm = -1;
  std::string display;
  std::string failure;

  XSession() {
    int fds[2];
    if (pipe(fds) != 0) {
      failure = "no pipe";
      return;
    }
    xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, -1, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto t0 = Clock::now();
    while (xvfb > 0 && seconds_since(t0) < 20) {
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) <= 0 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      failure = "Xvfb did not start (Debian xvfb)";
      return;
    }
    display = ":" + number;
    wm = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display});
    const auto t1 = Clock::now();
    while (seconds_since(t1) < 10) {
      if (shell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos) return;
      usleep(50000);
    }
    failure = "openbox did not start (Debian openbox)";
  }
  ~XSession() {
    stop(wm);
    stop(xvfb);
  }
  std::string shell(const std::string& command) const {
    std::string out;
    if (FILE* f = popen(("DISPLAY=" + display + " " + command).c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    return out;
  }
};

struct Mem {
  double anon = 0, rss = 0;  // bytes
};

Mem read_rollup(pid_t pid) {
  Mem m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Anonymous:", 0) == 0) m.anon = std::atof(line.c_str() + 10) * 1024.0;
    if (line.rfind("Rss:", 0) == 0) m.rss = std::atof(line.c_str() + 4) * 1024.0;
  }
  return m;
}

// A few programs chosen by seed and drums, every note starting within the
// first 0.1 s (so every instrument loads before the first block), 0.5 s long.
void write_song(const std::string& path, unsigned seed) {
  std::mt19937 rng(seed);
  smfw::Song song;
  song.division = 480;
  smfw::Track& t = song.add_track();
  const int voices = 3 + static_cast<int>(rng() % 6);
  for (int c = 0; c < voices; c++) {
    const int ch = c >= 9 ? c + 1 : c;
    const auto tick = static_cast<uint32_t>(c * 10);
    t.program(tick, ch, static_cast<int>(rng() % 128));
    t.note(tick, 300, ch, 40 + static_cast<int>(rng() % 40), 90);
  }
  for (uint32_t tick = 0; tick < 90; tick += 30) t.note(tick, 100, 9, 35 + static_cast<int>(rng() % 47), 100);
  t.end_at(480);
  song.write(path);
}

struct Row {
  int song;
  Mem mem;
};

struct Result {
  std::vector<Row> rows;
  Mem peak;
  int songs = 0;
  double seconds = 0;
  bool complete = false;
};

// One player run over the playlist folder with these options.
Result soak(const XSession& x, const std::string& gui, const std::vector<std::string>& options,
            const std::string& cfg, const std::string& songs, int count, const std::string& dir) {
  Result r;
  const std::string home = dir + "/home";
  fs::remove_all(home);
  for (const char* sub : {"/config", "/run"}) fs::create_directories(home + sub);
  fs::permissions(home + "/run", fs::perms::owner_all);
  std::vector<std::string> env = {"DISPLAY=" + x.display,
                                        "QT_QPA_PLATFORM=xcb",
                                        "ZANTHGUI_LOG_STDERR=1",
                                        "ZANTHGUI_NEW_INSTANCE=1",
                                        "HOME=" + home,
                                        "XDG_CONFIG_HOME=" + home + "/config",
                                        "XDG_RUNTIME_DIR=" + home + "/run",
                                        "ALSA_CONFIG_PATH=" + dir + "/asound.conf"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> args = {gui, "-c", cfg};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(songs);
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = spawn(args, env, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return r;
  }
  const auto t0 = Clock::now();
  auto last_song = Clock::now();
  auto last_sample = Clock::now();
  bool press_due = false, activated = false, ended = false;
  Clock::time_point press_at{}, end_at{};
  std::string pending;
  auto sample = [&] {
    const Mem m = read_rollup(pid);
    r.peak.anon = std::max(r.peak.anon, m.anon);
    r.peak.rss = std::max(r.peak.rss, m.rss);
    return m;
  };
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      char buf[65536];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (log_file != nullptr) std::fprintf(log_file, "%9.3f %s\n", seconds_since(t0), line.c_str());
        if (line.rfind("MIDI file:", 0) == 0 && !ended) {
          r.songs++;
          last_song = Clock::now();
          if (!activated) {
            // Keys reach the window once it is the active one.
            x.shell("xdotool search --sync --name Zanthorp windowactivate --sync >/dev/null 2>&1");
            activated = true;
          }
          // A few early rows show how soon it levels off.
          if (r.songs == 1 || r.songs == 10 || r.songs == 25 || r.songs == 50 || r.songs % 100 == 0)
            r.rows.push_back({r.songs, sample()});
          if (r.songs < count) {
            press_due = true;
            press_at = Clock::now() + std::chrono::milliseconds(60);
          }
        }
        // The last song plays to its end; then the player idles.
        // (The player then starts the list again.)
        if (r.songs >= count && line.rfind("MidiPlayThread : End.", 0) == 0 && !ended) {
          ended = true;
          end_at = Clock::now();
        }
      }
    }
    const auto now = Clock::now();
    if (press_due && now >= press_at) {
      press_due = false;
      if (log_file != nullptr) std::fprintf(log_file, "%9.3f (next key)\n", seconds_since(t0));
      x.shell("xdotool key Right >/dev/null 2>&1");
    }
    if (now - last_sample > std::chrono::milliseconds(100)) {
      sample();
      last_sample = now;
    }
    if (ended && now >= end_at) {
      r.rows.push_back({-1, sample()});
      r.complete = true;
      break;
    }
    // A key lost between two songs: the song plays out, or press again.
    if (!ended && now - last_song > std::chrono::seconds(10)) {
      if (r.songs < count) x.shell("xdotool key Right >/dev/null 2>&1");
      last_song = now;
      if (seconds_since(t0) > 3600) break;
    }
  }
  r.seconds = seconds_since(t0);
  stop(pid);
  close(fds[0]);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  bool neither = false;
  int passes = 1;
  std::string only;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; arg++) {
    if (std::strcmp(argv[arg], "--songs") == 0 && arg + 1 < argc) {
      count = std::max(1, std::atoi(argv[++arg]));
    } else if (std::strcmp(argv[arg], "--log") == 0 && arg + 1 < argc) {
      log_file = std::fopen(argv[++arg], "w");
    } else if (std::strcmp(argv[arg], "--passes") == 0 && arg + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++arg]));
    } else if (std::strcmp(argv[arg], "--only") == 0 && arg + 1 < argc) {
      only = argv[++arg];
    } else if (std::strcmp(argv[arg], "--env") == 0 && arg + 1 < argc) {
      extra_env.emplace_back(argv[++arg]);
    } else if (std::strcmp(argv[arg], "--neither") == 0) {
      neither = true;
    } else {
      std::fprintf(stderr, "usage: gui_soak_bench [--songs N] [--passes P] [--neither] [--only LABEL] [--env NAME=VALUE] [--log FILE] "
                   "[zanthgui [bank.sf2]]\n");
      return 2;
    }
  }
  std::string gui = arg < argc ? argv[arg++] : "";
  if (gui.empty()) gui = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "apps" / "zanthgui").string();
  const std::string bank = arg < argc ? argv[arg++] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  if (!fs::exists(gui) || !fs::exists(bank)) {
    std::fprintf(stderr, "gui_soak_bench: needs %s and %s\n", gui.c_str(), bank.c_str());
    return 2;
  }
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "gui_soak_bench: %s is not installed\n", tool);
      return 2;
    }
  const fs::path dir = fs::temp_directory_path() / ("zanthorp_gui_soak_" + std::to_string(getpid()));
  const std::string songs = (dir / "songs").string();
  fs::create_directories(songs);
  for (int i = 0; i < count; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/%05d.mid", i);
    write_song(songs + name, static_cast<unsigned>(i + 1));
  }
  const std::string cfg = (dir / "bank.cfg").string();
  std::ofstream(cfg) << "soundfont " << bank << "\n";
  std::ofstream(dir / "asound.conf") << "pcm.!default {\n  type file\n  slave.pcm { type null }\n"
                                        "  file \"/dev/null\"\n  format \"raw\"\n}\n";

  std::printf("zanthgui %s, bank %s, %d songs", gui.c_str(), bank.c_str(), count);
  if (passes > 1) std::printf(", %d times round the list", passes);
  for (const std::string& e : extra_env) std::printf(", %s", e.c_str());
  std::printf("\n");
  int status = 0;
  {
    const XSession x;
    if (!x.failure.empty()) {
      std::fprintf(stderr, "gui_soak_bench: %s\n", x.failure.c_str());
      fs::remove_all(dir);
      return 2;
    }
    struct Mode {
      const char* label;
      std::vector<std::string> options;
    };
    std::vector<Mode> modes = {{"-U", {"-U"}}, {"-M 32m", {"-M", "32m"}}};
    if (neither) modes.push_back({"neither", {}});
    if (!only.empty())
      modes.erase(std::remove_if(modes.begin(), modes.end(), [&](const Mode& m) { return only != m.label; }),
                  modes.end());
    std::vector<Result> results;
    for (const Mode& m : modes) {
      results.push_back(soak(x, gui, m.options, cfg, songs, count * passes, dir.string()));
      const Result& r = results.back();
      std::printf("  %s: %d songs started in %.1f s%s\n", m.label, r.songs, r.seconds,
                  r.complete ? "" : " (did not finish)");
      std::fflush(stdout);
      if (!r.complete) status = 1;
    }
    std::printf("\nWindowed player, private memory (smaps_rollup Anonymous / Rss, MB) as song N starts:\n%8s",
                "song");
    for (const Mode& m : modes) std::printf(" %18s", m.label);
    std::printf("\n");
    size_t rows = 0;
    for (const Result& r : results) rows = std::max(rows, r.rows.size());
    for (size_t i = 0; i < rows; i++) {
      int song = 0;
      for (const Result& r : results)
        if (i < r.rows.size()) song = r.rows[i].song;
      if (song < 0)
        std::printf("%8s", "end");
      else
        std::printf("%8d", song);
      for (const Result& r : results) {
        if (i < r.rows.size())
          std::printf(" %8.1f / %7.1f", r.rows[i].mem.anon / kMB, r.rows[i].mem.rss / kMB);
        else
          std::printf(" %18s", "-");
      }
      std::printf("\n");
    }
    for (size_t k = 0; k < modes.size(); k++) {
      const Result& r = results[k];
      if (r.rows.size() < 3) continue;
      // From songs 10 and 100 on: the first songs have not yet loaded what
      // later ones reuse.
      const Mem& to = r.rows.back().mem;
      for (int start : {10, 100}) {
        auto from = std::find_if(r.rows.begin(), r.rows.end(), [&](const Row& row) { return row.song == start; });
        if (from == r.rows.end() || from + 1 == r.rows.end()) continue;
        std::printf("  %s: from song %d to the end the private memory moved %+.1f MB (Rss %+.1f MB)\n",
                    modes[k].label, start, (to.anon - from->mem.anon) / kMB, (to.rss - from->mem.rss) / kMB);
      }
      std::printf("  %s: peak %.1f MB\n", modes[k].label, r.peak.anon / kMB);
    }
  }
  fs::remove_all(dir);
  return status;
}
