// The real windowed program under a private X server with a small window
// manager, driven from outside with xdotool: what its users do, seen as they
// see it (captions, windows, exit status, what it prints with
// ZANTHGUI_LOG_STDERR=1).
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Xvfb on a display it chooses itself (-displayfd) and openbox on it.
class X11Session {
 public:
  X11Session();
  ~X11Session();
  // Empty when the session runs; else why it does not (the test skips).
  const std::string& missing() const { return missing_; }
  const std::string& display() const { return display_; }
  // Runs a command with DISPLAY set; returns its standard output.
  std::string run(const std::string& command) const;
  // xdotool with the arguments; returns its output without the line end.
  std::string xdotool(const std::string& args) const;
  // The visible windows whose caption matches pattern (a regular expression).
  std::vector<std::string> windows(const std::string& pattern) const;
  // Saves a screenshot of a window (or the root when id is empty).
  bool screenshot(const std::string& id, const std::string& png) const;

 private:
  std::string missing_;
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

// One run of zanthgui: its standard error is collected as it comes.
class GuiProcess {
 public:
  // env: extra NAME=value pairs; the program gets DISPLAY, the xcb platform,
  // ZANTHGUI_LOG_STDERR=1, and HOME/XDG_CONFIG_HOME from the caller.
  GuiProcess(const X11Session& x, const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {});
  ~GuiProcess();
  // Waits until the collected text contains text; false after timeout.
  bool wait_for(const std::string& text, int timeout_ms) const;
  // Waits until pred(text so far) holds.
  bool wait_until(const std::function<bool(const std::string&)>& pred, int timeout_ms) const;
  std::string output() const;
  // How often text occurs in what was collected.
  int count(const std::string& text) const;
  // Waits for the process to end: its exit status, -1 when it was still
  // running after timeout (it is then killed), 128+n for signal n.
  int wait_exit(int timeout_ms);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -2;
  int err_fd_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;
  std::string text_;
};

// Waits for the first visible window whose caption matches; empty on timeout.
std::string wait_for_window(const X11Session& x, const std::string& pattern, int timeout_ms);

}  // namespace e2e
