/*
 * Fills a control mode table whose callbacks share one LiveLine through the context pointer. The
 * time callback redraws a status line that has no newline, so a message or the close must end that
 * line before anything else is printed. Keys and the stop signal are polled in the command
 * callback, while a panic goes straight to the live engine from a key or a signal handler.
 */
#include "apps/zanthorp/live_ctl.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "apps/zanthorp/terminal_keys.h"
#include "ctl/terminal_text.h"
#include "synth/live.h"

namespace {

// Set during static initialization, which runs on the thread that later enters main, so
// live_message can recognise other threads.
const std::thread::id main_thread = std::this_thread::get_id();
// The interface's context: the status line.
struct LiveLine {
  bool on = false;
  // True while the cursor still sits on an unfinished status line.
  bool shown = false;
};

LiveLine live_line;

LiveLine& line_of(ControlMode* self) { return *static_cast<LiveLine*>(self->context); }

void end_line(LiveLine& line) {
  if (line.shown) {
    std::fputc('\n', stderr);
    line.shown = false;
  }
}

void on_panic(int) { live_panic(live_engine); }  // an atomic store

int live_open(ControlMode* self, int using_stdin, int) {
  terminal_keys_open(using_stdin != 0);
  line_of(self).on = isatty(STDERR_FILENO);
  struct sigaction panic {};
  panic.sa_handler = on_panic;
  sigemptyset(&panic.sa_mask);
  // Without SA_RESTART, a panic signal could make a blocking read fail with EINTR.
  panic.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &panic, nullptr);
  self->opened = 1;
  return 0;
}

void live_close(ControlMode* self) {
  end_line(line_of(self));
  terminal_keys_restore();
  self->opened = 0;
}

int live_read_command(ControlMode*, int32_t*) {
  if (terminal_stop_signal() != 0) return CMD_STOP;
  if (!terminal_keys_on()) return CMD_NONE;
  unsigned char c;
  // Takes the waiting keys in one poll and drops unknown ones; q returns at once and leaves later
  // keys unread.
  while (read(STDIN_FILENO, &c, 1) == 1) {
    if (c == 'q') return CMD_STOP;
    if (c == 'p') live_panic(live_engine);
  }
  return CMD_NONE;
}

int live_message(ControlMode* self, int kind, int level, const char* format, ...) {
  if (std::this_thread::get_id() != main_thread) return 0;
  if (!message_passes(self->verbosity, kind, level)) return 0;
  end_line(line_of(self));
  char text[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::string line = terminal_safe_text(text, isatty(STDERR_FILENO) ? TerminalText::kUtf8 : TerminalText::kControls);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 0;
}

void live_current_time(ControlMode* self, int32_t) {
  LiveLine& line = line_of(self);
  if (!line.on) return;
  const LiveStats& s = live_engine.stats;
  // The carriage return makes each call overwrite the last, and the padded fields keep short
  // numbers from leaving old digits behind. Loads are in permille, so 437 shows as 43%.
  std::fprintf(stderr, "\rvoices %3d  load %3d%% (peak %3d%%)  xruns %u  (p: panic, q: quit) ", s.voices.load(),
               s.load_permille.load() / 10, s.peak_load_permille.load() / 10, s.xruns.load());
  line.shown = true;
}

}  // namespace

int live_interrupt_signal() { return terminal_stop_signal(); }

ControlMode live_control_mode = {
    "Live synthesizer interface (plays MIDI as it arrives: see --live)", 'l', 0, 0, 0,
    live_open, nullptr, live_close, live_read_command, live_message,
    nullptr, nullptr, nullptr, nullptr, live_current_time, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &live_line,
};
