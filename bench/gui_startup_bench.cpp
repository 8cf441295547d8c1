// Time from launching zanthgui, with a configuration and one song, to its
// main window being up (the program reports it and leaves), over several
// launches; prints the median against the 300 ms bar.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/smf_writer.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gui_startup_bench path/to/zanthgui [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zt_gui_startup_" + std::to_string(getpid()));
  fs::create_directories(dir / "config" / "zanthorp");
  std::ofstream(dir / "config" / "zanthorp" / "zanthorp.cfg") << "# empty configuration\n";
  smfw::Song song;
  song.add_track().note(0, 480, 0, 60, 100);
  song.write((dir / "song.mid").string());

  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("ZANTHGUI_REPORT_SHOWN", "1", 1);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // No sound card is needed: the song never starts before the window is up.
  std::string song_path = (dir / "song.mid").string();
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    char* args[] = {argv[1], song_path.data(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[1], &fa, nullptr, args, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    // A program that never reports (an old build, a hang) is ended after 10 s.
    int status;
    bool done = false;
    for (int wait_ms = 0; wait_ms < 10000 && !done; wait_ms += 1) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        done = true;
      else
        usleep(1000);
    }
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      std::fprintf(stderr, "gui_startup_bench: zanthgui did not report its window within 10 s\n");
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("zanthgui start to main window: median %.1f ms, min %.1f ms, max %.1f ms over %d runs (bar 300 ms: %s)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), runs, ms[ms.size() / 2] <= 300 ? "met" : "missed");
  fs::remove_all(dir);
  return 0;
}
