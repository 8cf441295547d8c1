#include "apps/zanthorp/song_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "apps/zanthorp/tty_ctl.h"
#include "core/drivers.h"
#include "core/output_format.h"
#include "ctl/control_mode.h"
#include "output/output.h"
#include "output/sndfile_file.h"
#include "output/sound_file.h"
#include "player/options.h"
#include "player/output_names.h"
#include "player/play_driver.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "wrd/wrd_tracers.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;

// The plan prepare_output made.
bool per_song = false;
std::vector<std::string> song_outputs;  // per song, when per_song
int worker_count = 1;
std::string single_output;  // the one output name of a file mode, "" for none

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_file_mode(const PlayMode* mode) { return play_mode_extension(mode) != nullptr; }

// While a song renders, a failed write ends it, and a worker takes no keys.
int (*inner_read_command)(ControlMode*, int32_t*) = nullptr;
bool in_worker = false;

int guarded_read_command(ControlMode* self, int32_t* value) {
  if (sound_file_error(*play_mode) != 0) return CMD_NEXT;
  if (in_worker) {
    if (tty_interrupt_signal() != 0) return CMD_STOP;
    return CMD_NONE;
  }
  return inner_read_command != nullptr ? inner_read_command(self, value) : CMD_NONE;
}

void guard_commands() {
  if (ctl->read_command == guarded_read_command) return;
  inner_read_command = ctl->read_command;
  ctl->read_command = guarded_read_command;
}

void unguard_commands() {
  if (ctl->read_command == guarded_read_command) ctl->read_command = inner_read_command;
}

const char* shown_name(const std::string& name) { return name == "-" ? "standard output" : name.c_str(); }

// Reports a recorded write failure and removes the file when this run made
// it. True when there was one.
bool report_write_failure(const std::string& name, bool created) {
  const int error = sound_file_error(*play_mode);
  if (error == 0) return false;
  cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", shown_name(name), std::strerror(error));
  if (created && name != "-") ::unlink(name.c_str());
  return true;
}

int play_one(const std::string& song) {
  std::vector<char> name(song.begin(), song.end());
  name.push_back('\0');
  int code = play_song(name.data());
  if (code != -1 && !is_stop_code(code) && play_mode->drain) code = play_mode->drain(play_mode);
  if (is_stop_code(code) && play_mode->purge) play_mode->purge(play_mode);
  return code;
}

// Every song into the one open output, in order.
int render_into_one(const std::vector<std::string>& songs, int status) {
  const std::string& name = single_output;
  const bool created = !name.empty() && name != "-" && !exists(name);
  reset_sound_file_error(*play_mode);
  if (open_output() < 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Couldn't open %s", play_mode->id_name);
    if (!report_write_failure(name, created) && created && !name.empty() && name != "-") ::unlink(name.c_str());
    return kFailed;
  }
  size_t i = 0;
  while (i < songs.size()) {
    int code = play_one(songs[i]);
    if (code == -1) status = kFailed;
    if (sound_file_error(*play_mode) != 0 || tty_quit_requested()) break;
    if (code == CMD_PREVIOUS) {
      if (i > 0) i--;
    } else {
      i++;
    }
  }
  play_mode->close(play_mode);
  if (report_write_failure(name, created)) status = kFailed;
  return status;
}

// One song into its own file. The status of that song.
int render_to_own_file(const std::string& song, const std::string& name) {
  const bool created = !exists(name);
  play_mode->output_name = name.c_str();
  reset_sound_file_error(*play_mode);
  if (open_output() < 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Couldn't open %s", play_mode->id_name);
    if (!report_write_failure(name, created) && created && !name.empty() && name != "-") ::unlink(name.c_str());
    return kFailed;
  }
  const int code = play_one(song);
  play_mode->close(play_mode);
  if (report_write_failure(name, created)) return kFailed;
  if (code == -1) {
    // A song that could not be read leaves no empty file behind.
    if (created) ::unlink(name.c_str());
    return kFailed;
  }
  return kOk;
}

struct Worker {
  pid_t pid = -1;
  int pipe_fd = -1;
  size_t song = 0;
};

// What a worker tells the parent when it ends.
struct WorkerReport {
  int64_t frames;
};

void show_batch_progress(size_t done, size_t total, double seconds_rendered,
                         std::chrono::steady_clock::time_point started, bool last) {
  static const bool terminal = ::isatty(STDERR_FILENO) != 0;
  if (!terminal) return;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double speed = wall > 0 ? seconds_rendered / wall : 0.0;
  std::fprintf(stderr, "\r%zu/%zu songs  %.1fx real time ", done, total, speed);
  if (last) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void own_file_positions();

// Each song in a process of its own, forked from the started-up player, so
// every render begins from the same state whatever ran before or beside it.
int render_with_workers(const std::vector<std::string>& songs, int status) {
  const auto started = std::chrono::steady_clock::now();
  const int rate = output_format().rate;
  std::vector<Worker> running;
  size_t next = 0, done = 0;
  double seconds_rendered = 0;
  bool stopping = false, forwarded = false;
  show_batch_progress(0, songs.size(), 0, started, songs.empty());
  while ((next < songs.size() && !stopping) || !running.empty()) {
    while (!stopping && next < songs.size() && running.size() < static_cast<size_t>(worker_count)) {
      int fds[2];
      if (::pipe(fds) != 0) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "pipe: %s", std::strerror(errno));
        stopping = true;
        status = kFailed;
        break;
      }
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid < 0) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "fork: %s", std::strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        stopping = true;
        status = kFailed;
        break;
      }
      if (pid == 0) {
        // Ctrl-C reaches the parent alone, which passes it on once: a worker
        // stopped twice would end without finishing its file.
        ::setpgid(0, 0);
        ::close(fds[0]);
        for (const Worker& w : running) ::close(w.pipe_fd);
        in_worker = true;
        own_file_positions();
        // Progress lines of workers running side by side would overwrite each other.
        if (worker_count > 1) ctl->trace_playing = 0;
        const int result = render_to_own_file(songs[next], song_outputs[next]);
        WorkerReport report{synth_engine.render_position};
        [[maybe_unused]] ssize_t n = ::write(fds[1], &report, sizeof report);
        std::fflush(nullptr);
        ::_exit(result);
      }
      ::close(fds[1]);
      running.push_back({pid, fds[0], next});
      next++;
    }
    if (running.empty()) break;
    int wstatus = 0;
    pid_t pid;
    do {
      pid = ::waitpid(-1, &wstatus, 0);
    } while (pid < 0 && errno == EINTR && !running.empty() && tty_interrupt_signal() == 0);
    if (tty_interrupt_signal() != 0 && !forwarded) {
      stopping = forwarded = true;
      for (const Worker& w : running) ::kill(w.pid, tty_interrupt_signal());
    }
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t k = 0; k < running.size(); k++) {
      if (running[k].pid != pid) continue;
      WorkerReport report{0};
      if (::read(running[k].pipe_fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report))
        seconds_rendered += static_cast<double>(report.frames) / rate;
      ::close(running[k].pipe_fd);
      if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        status = kFailed;
        if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) != SIGINT && WTERMSIG(wstatus) != SIGTERM)
          cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", songs[running[k].song].c_str(), strsignal(WTERMSIG(wstatus)));
      }
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      done++;
      show_batch_progress(done, songs.size(), seconds_rendered, started, done == songs.size());
      break;
    }
  }
  return status;
}

// Files the started-up player keeps open (SoundFonts) share their read
// position with every process forked from it; workers reading at once would
// move each other's. Each worker opens them again at the same position.
void own_file_positions() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : fds) {
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (again < 0) continue;
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (at >= 0 && ::lseek(again, at, SEEK_SET) == at && ::dup3(again, fd, (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) >= 0) {
      // fd now has a read position of its own.
    }
    ::close(again);
  }
}

// The processors this process may run on (taskset and cgroups narrow them).
int processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool parse_jobs(const char* text, int& jobs) {
  if (text == nullptr || *text == '\0') return false;
  long n = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9' || n > 4096) return false;
    n = n * 10 + (*p - '0');
  }
  if (n < 1 || n > 4096) return false;
  jobs = static_cast<int>(n);
  return true;
}

}  // namespace

int take_output_long_option(int argc, char** argv, int& index, OutputRequest& request, bool apply) {
  const char* arg = argv[index];
  for (const char* option : {"--output-dir", "--jobs"}) {
    const size_t len = std::strlen(option);
    if (std::strncmp(arg, option, len) != 0 || (arg[len] != '\0' && arg[len] != '=')) continue;
    const char* value = nullptr;
    int used = 1;
    if (arg[len] == '=') {
      value = arg + len + 1;
    } else if (index + 1 < argc) {
      value = argv[index + 1];
      used = 2;
    }
    if (value == nullptr) {
      if (apply) cmsg(CMSG_ERROR, VERB_NORMAL, "%s needs a value", option);
      return -1;
    }
    if (option[2] == 'o') {
      if (*value == '\0') {
        if (apply) cmsg(CMSG_ERROR, VERB_NORMAL, "--output-dir needs a folder");
        return -1;
      }
      if (apply) request.output_dir = value;
    } else {
      int jobs = 0;
      if (!parse_jobs(value, jobs)) {
        if (apply) cmsg(CMSG_ERROR, VERB_NORMAL, "--jobs must be a number from 1 to 4096");
        return -1;
      }
      if (apply) request.jobs = jobs;
    }
    index += used;
    return 1;
  }
  return 0;
}

namespace {

// A file mode standing in for the mode the options chose keeps what the user
// asked of that one: rate, output name and mono (the other letters name
// encodings the new mode may not have).
void switch_play_mode(PlayMode* to) {
  to->sample_rate = play_mode->sample_rate;
  to->output_name = play_mode->output_name;
  to->encoding = (to->encoding & ~ENC_MONO) | (play_mode->encoding & ENC_MONO);
  play_mode = to;
}

}  // namespace

int prepare_output(const std::vector<std::string>& songs, const std::string& output_name, int output_rate,
                   OutputRequest& request) {
  // "-o song.flac" without a file mode: the extension says which.
  if (!is_file_mode(play_mode) && play_mode->id_character != 'n' && !output_name.empty()) {
    if (PlayMode* by_name = play_mode_for_file_name(output_name.c_str())) switch_play_mode(by_name);
  }
  std::string folder = request.output_dir;
  if (folder.empty() && names_output_folder(output_name)) folder = output_name;
  // The null mode writes no files; its songs simply render one after another.
  per_song = !folder.empty() && play_mode->id_character != 'n';
  if (per_song && !is_file_mode(play_mode) && play_mode->id_character != 'n') switch_play_mode(find_play_mode('w'));
  if (play_mode == &opus_play_mode && output_rate == 0 && !opus_rate_supported(play_mode->sample_rate))
    play_mode->sample_rate = 48000;

  std::vector<std::string> outputs;
  if (per_song) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", folder.c_str(), ec.message().c_str());
        return 1;
      }
    }
    const char* ext = play_mode_extension(play_mode);
    song_outputs = per_song_output_names(songs, folder, ext != nullptr ? ext : "");
    outputs = song_outputs;
    worker_count = request.jobs > 0 ? request.jobs : processor_count();
  } else if (is_file_mode(play_mode)) {
    single_output = play_mode->output_name != nullptr ? play_mode->output_name : "";
    outputs.push_back(single_output);
  }
  for (const std::string& out : outputs) {
    const std::string song = song_same_as_output(out, songs);
    if (!song.empty()) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: the output would overwrite the song %s; nothing was written", out.c_str(),
           song.c_str());
      return 1;
    }
  }
  // Audio on standard output: whatever else writes there (WRD tracers, an
  // interface, a stray message) goes to standard error instead.
  if (!per_song && is_file_mode(play_mode) && single_output == "-") {
    std::fflush(stdout);
    const int audio = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (audio >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) set_stdout_audio_fd(audio);
    wrd_output = stderr;
  }
  return 0;
}

int render_songs(const std::vector<std::string>& songs, int status) {
  guard_commands();
  if (per_song) {
    status = render_with_workers(songs, status);
  } else {
    status = render_into_one(songs, status);
  }
  unguard_commands();
  return status;
}
