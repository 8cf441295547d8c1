/*
 * Reads standard input without echo or line buffering and records stop signals. One saved copy of
 * the terminal settings serves the signal handler, the exit hook and the explicit restore.
 */
#include "apps/zanthorp/terminal_keys.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

bool keys_on = false;  // stdin is a terminal in raw mode
termios saved_termios;
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int signal) {
  // The exit status is 128 plus the signal number, so a second SIGINT (2) gives 130.
  if (interrupted) _exit(128 + signal);
  interrupted = signal;
  if (keys_on) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);  // async-signal-safe
}

}  // namespace

void terminal_keys_restore() {
  if (keys_on) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    keys_on = false;
  }
}

void terminal_keys_open(bool using_stdin) {
  if (!using_stdin && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
    termios raw = saved_termios;
    raw.c_lflag &= ~(ICANON | ECHO);
    // With both values at zero a read returns at once even when no key is waiting, so polling does
    // not hold up playing.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
      keys_on = true;
      std::atexit(terminal_keys_restore);
    }
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // the terminal went away: finish the file the same way
}

bool terminal_keys_on() { return keys_on; }

int terminal_stop_signal() { return interrupted; }
