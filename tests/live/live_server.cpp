/*
 * Runs programs for the live tests and writes the files they work from. A test starts a child with
 * spawn, which sends its output to a log; read_text can be called on that log repeatedly while the
 * child still runs. The PID then goes to one call of stop or wait_for, which reaps the child.
 */
#include "tests/live/live_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/gf1_writer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace live_test {

std::string zanthorp_program() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return "";
  const fs::path p = fs::path(bin) / "apps" / "zanthorp";
  return fs::is_regular_file(p) ? p.string() : "";
}

std::string find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    // An empty entry in PATH means the current directory.
    const fs::path p = fs::path(d.empty() ? "." : d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log here.
  // Sharing it gives both streams one file offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_for(pid_t pid, double timeout_s) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < until) {
    // A child ended by a signal gives -1, the same as a timeout.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

int stop(pid_t pid, double timeout_s) {
  // spawn reports failure as -1, and kill would take 0 or -1 as a whole group of processes.
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  return wait_for(pid, timeout_s);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string write_sine_configuration(const std::string& dir) {
  testing_support::Gf1Sample s;
  std::vector<int16_t> pcm(4000);
  for (size_t i = 0; i < pcm.size(); i++)
    pcm[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * static_cast<double>(i) / 100.0)));
  s.data = testing_support::pcm16_bytes(pcm);
  // Offsets are in bytes, two per sample: frames 1000 to 3000 hold 20 whole periods of 100, so the
  // loop joins without a jump in phase.
  s.loop_start = 1000 * 2;
  s.loop_end = 3000 * 2;
  s.root_freq = 441000;
  s.modes = 0x01 | 0x04 | 0x20 | 0x40;
  testing_support::Gf1Patch patch;
  patch.samples.push_back(s);
  testing_support::write_bytes_file(dir + "/sine.pat", testing_support::write_gf1(patch));
  std::string cfg = "dir " + dir + "\nbank 0\n";
  for (int p = 0; p < 128; p++) cfg += std::to_string(p) + " sine.pat\n";
  cfg += "drumset 0\n";
  for (int n = 0; n < 128; n++) cfg += std::to_string(n) + " sine.pat\n";
  const std::string path = dir + "/live.cfg";
  std::ofstream(path) << cfg;
  return path;
}

}  // namespace live_test
