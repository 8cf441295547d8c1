/*
 * Starts a private X server and a window manager as child processes, then runs a program on that
 * display and gathers its standard error. The session constructor settles the display string
 * first, because the shell helpers put it in front of the command they run. Window searches go
 * through xdotool() and so through run(), and screenshots call run() directly. For the program, a
 * reader thread appends to a text buffer under a mutex, while the waiting methods poll copies of
 * that buffer or the child's exit state until a deadline.
 */
#include "tests/gui_e2e/x11_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

bool executable(const char* path) { return access(path, X_OK) == 0; }

// Asks with SIGTERM, polls 100 times at 20 ms (about two seconds), then forces the end. Setting
// pid to -1 makes a repeated call harmless, which the destructor relies on after a failed start
// has already stopped the server.
void stop(pid_t& pid) {
  // kill() takes 0 and negative numbers as process groups or as every reachable process, so a
  // child that was never started must not get that far.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 100; i++) {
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

// Quotes a text for sh.
std::string quoted(const std::string& s) {
  std::string out = "'";
  // sh has no escape inside single quotes, so a quote closes the string, adds an escaped one and
  // reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

X11Session::X11Session() {
  // Leaving here has started no child: both pids are still -1 and the destructor has nothing to
  // stop.
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool"})
    if (!executable(tool)) {
      missing_ = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
      return;
    }
  int fds[2];
  if (pipe(fds) != 0) {
    missing_ = "no pipe";
    return;
  }
  xvfb_ = fork();
  if (xvfb_ == 0) {
    close(fds[0]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // The write end stays open across execl, so its number is all the server needs to report back.
    const std::string fd = std::to_string(fds[1]);
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers that fork copied from the test process.
    _exit(127);
  }
  // With the parent's copy closed, a server that dies early shows up as end of file instead of
  // using up the whole 20 seconds.
  close(fds[1]);
  // The server writes its display number once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    // The 200 ms limit lets the loop look at its deadline even when nothing arrives.
    if (poll(&p, 1, 200) > 0) {
      char c;
      const ssize_t n = read(fds[0], &c, 1);
      // The newline ends the number: "12\n" leaves "12" and gives display ":12". End of file
      // before any digit leaves it empty, which counts as a failed start.
      if (n <= 0 || c == '\n') break;
      number += c;
    }
  }
  close(fds[0]);
  if (number.empty()) {
    missing_ = "Xvfb did not start";
    stop(xvfb_);
    return;
  }
  display_ = ":" + number;
  wm_ = fork();
  if (wm_ == 0) {
    setenv("DISPLAY", display_.c_str(), 1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    _exit(127);
  }
  // openbox is up once it has set its check window on the root.
  const auto wm_until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < wm_until) {
    if (run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos) return;
    usleep(50000);
  }
  missing_ = "openbox did not start";
}

X11Session::~X11Session() {
  // The window manager is a client of the server, so it goes first.
  stop(wm_);
  stop(xvfb_);
}

// The exit status is dropped: a command that fails silently and one that has nothing to print both
// return an empty string.
std::string X11Session::run(const std::string& command) const {
  const std::string full = "DISPLAY=" + display_ + " " + command;
  std::string out;
  if (FILE* f = popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string X11Session::xdotool(const std::string& args) const {
  std::string out = run("xdotool " + args + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::string> X11Session::windows(const std::string& pattern) const {
  std::vector<std::string> ids;
  std::istringstream in(xdotool("search --onlyvisible --name " + quoted(pattern)));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

bool X11Session::screenshot(const std::string& id, const std::string& png) const {
  const std::string cmd = "import -window " + (id.empty() ? std::string("root") : id) + " " + quoted(png) +
                          " >/dev/null 2>&1";
  run(cmd);
  // run() reports no status, so success is judged by whether the file can be read.
  return access(png.c_str(), R_OK) == 0;
}

GuiProcess::GuiProcess(const X11Session& x, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  int fds[2];
  // pid_ stays -1 and no reader starts, so running() is false and wait_exit() returns -2 at once.
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("ZANTHGUI_LOG_STDERR", "1", 1);
    // putenv keeps the pointer it is given, hence the copy. Coming last, these entries override
    // the three variables set above.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The reader sees end of file only once no write end is open, so the parent must not keep one.
  close(fds[1]);
  err_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      // Locked only after read returns, so output() never waits for the program to print.
      std::lock_guard<std::mutex> g(lock_);
      text_.append(buf, (size_t)n);
    }
  });
}

GuiProcess::~GuiProcess() {
  // The order matters: ending the program closes its end of the pipe, which lets the reader leave
  // its loop and be joined, and only then is the descriptor no longer in use.
  if (running()) {
    kill(pid_, SIGKILL);
    wait_exit(5000);
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) close(err_fd_);
}

bool GuiProcess::wait_until(const std::function<bool(const std::string&)>& pred, int timeout_ms) const {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Tested before the deadline, so a timeout of 0 still gets one look. pred works on a copy and
    // runs without the lock.
    if (pred(output())) return true;
    if (Clock::now() >= until) return false;
    usleep(20000);
  }
}

bool GuiProcess::wait_for(const std::string& text, int timeout_ms) const {
  return wait_until([&text](const std::string& all) { return all.find(text) != std::string::npos; }, timeout_ms);
}

std::string GuiProcess::output() const {
  std::lock_guard<std::mutex> g(lock_);
  return text_;
}

int GuiProcess::count(const std::string& text) const {
  const std::string all = output();
  int n = 0;
  // The search resumes behind each match, so overlaps are not counted: "aa" occurs once in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) n++;
  return n;
}

bool GuiProcess::running() {
  // -2 means not yet reaped. After that the pid may belong to another process and must not be
  // waited for again.
  if (pid_ <= 0 || status_ != -2) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // A program ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int GuiProcess::wait_exit(int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (Clock::now() >= until) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      // Any value other than -2 makes later running() calls return false.
      status_ = -1;
      return -1;
    }
    usleep(10000);
  }
  return status_;
}

std::string wait_for_window(const X11Session& x, const std::string& pattern, int timeout_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::vector<std::string> ids = x.windows(pattern);
    if (!ids.empty()) return ids.front();
    if (Clock::now() >= until) return {};
    usleep(50000);
  }
}

}  // namespace e2e
