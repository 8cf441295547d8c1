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

#include "tests/support/alsa_capture.h"
#include "tests/support/gf1_writer.h"
#include "tools/smf_writer.h"

extern char** environ;

namespace {

// Time from launch to the first non-silent frame reaching a private sound
// server that plays in real time (a sine patch, a note at the song's start).
void first_sound(const char* program, const std::filesystem::path& dir, int runs) {
  testing_support::PacedAlsaDevice device;
  if (!device.running()) {
    std::printf("zanthgui start to first sound: skipped (no private sound server: pulseaudio and the ALSA pulse plugin)\n");
    return;
  }
  const int frames = 441;
  std::vector<int16_t> pcm(frames);
  for (int i = 0; i < frames; i++) pcm[i] = (int16_t)(12000 * __builtin_sin(2 * 3.14159265358979 * i / frames));
  testing_support::Gf1Patch patch;
  testing_support::Gf1Sample s = testing_support::looping_sample16(frames, 0, frames);
  s.data = testing_support::pcm16_bytes(pcm);
  s.root_freq = 100000;
  s.modes = 0x01 | 0x04 | 0x20;
  patch.samples.push_back(s);
  testing_support::write_bytes_file((dir / "sine.pat").string(), testing_support::write_gf1(patch));
  std::ofstream(dir / "config" / "zanthorp" / "zanthorp.cfg") << "dir " << dir.string() << "\nbank 0\n0 sine.pat\n";
  unsetenv("ZANTHGUI_REPORT_SHOWN");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  std::vector<double> ms;
  std::string song_path = (dir / "song.mid").string();
  // What the server plays is read back from its sink's monitor, so the
  // figure is the sound itself, not the frames handed to the library.
  const bool monitor = access("/usr/bin/parec", X_OK) == 0;
  for (int i = 0; i < runs; i++) {
    const size_t before = device.captured().size();
    int rec = -1;
    pid_t rec_pid = -1;
    if (monitor) {
      int fds[2];
      if (pipe(fds) == 0) {
        rec_pid = fork();
        if (rec_pid == 0) {
          dup2(fds[1], 1);
          close(fds[0]);
          execl("/usr/bin/parec", "parec", "-d", "paced.monitor", "--raw", "--format=s16le", "--rate=44100",
                "--channels=2", "--latency-msec=5", static_cast<char*>(nullptr));
          _exit(127);
        }
        close(fds[1]);
        rec = fds[0];
        // The recorder runs, and what the last run left in the sink is
        // gone, before the program starts: 300 ms of reading thrown away.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        char warm[4096];
        while (std::chrono::steady_clock::now() < until)
          if (read(rec, warm, sizeof warm) <= 0) break;
      }
    }
    char* args[] = {const_cast<char*>(program), song_path.data(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program, &fa, nullptr, args, environ) != 0) return;
    posix_spawn_file_actions_destroy(&fa);
    double took = -1;
    if (rec >= 0) {
      const int fd = rec;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      int16_t buf[1024];
      while (took < 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
          usleep(1000);
          continue;
        }
        for (ssize_t k = 0; k < n / 2; k++)
          if (buf[k] > 64 || buf[k] < -64) {
            took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            break;
          }
      }
      kill(rec_pid, SIGKILL);
      waitpid(rec_pid, nullptr, 0);
      close(rec);
    } else {
      while (took < 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        const std::vector<uint8_t> now = device.captured();
        for (size_t k = before & ~size_t{1}; k + 1 < now.size(); k += 2)
          if ((int16_t)(now[k] | now[k + 1] << 8) != 0) {
            took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            break;
          }
        usleep(2000);
      }
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    if (took < 0) {
      std::printf("zanthgui start to first sound: no sound within 10 s\n");
      return;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("zanthgui start to first sound (%s, private sound server, %s): median %.1f ms, min %.1f ms, max %.1f ms over %d runs (bar 1000 ms: %s)\n",
              platform ? platform : "offscreen", monitor ? "heard on its monitor" : "frames in the capture file",
              ms[ms.size() / 2], ms.front(), ms.back(), runs,
              ms[ms.size() / 2] <= 1000 ? "met" : "missed");
}

}  // namespace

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
  first_sound(argv[1], dir, runs);
  fs::remove_all(dir);
  return 0;
}
