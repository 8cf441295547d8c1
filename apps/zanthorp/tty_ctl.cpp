/*
 * Turns the player's callbacks into text on standard error, and keystrokes into player commands.
 * The callbacks share one state object, reached through the control mode's context pointer. A new
 * file name resets the position and the clock, the total and current times then fill it in, and
 * each current-time update may redraw the progress line. Stop signals and the key mode come from
 * the terminal_keys functions, which the open callback sets up and the close callback restores.
 */
#include "apps/zanthorp/tty_ctl.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/drivers.h"
#include "core/play_state.h"
#include "core/utf8_text.h"
#include "apps/zanthorp/terminal_keys.h"
#include "ctl/terminal_text.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

// The interface's context: the progress line and what it shows.
struct TtyState {
  bool progress_on = false;
  bool progress_shown = false;
  bool quit = false;
  int rate = 44100;
  int32_t total = 0;
  int32_t now = 0;
  std::chrono::steady_clock::time_point render_started, last_shown;
};

TtyState tty_state;

TtyState& state_of(ControlMode* self) { return *static_cast<TtyState*>(self->context); }

// The progress line is redrawn in place after a carriage return and has no newline of its own.
// This adds one before other text is printed; clearing the flag keeps a second call from leaving
// an empty line.
void end_progress_line(TtyState& st) {
  if (st.progress_shown) {
    std::fputc('\n', stderr);
    st.progress_shown = false;
  }
}

int tty_open(ControlMode* self, int using_stdin, int) {
  terminal_keys_open(using_stdin != 0);
  state_of(self).progress_on = isatty(STDERR_FILENO);
  self->opened = 1;
  return 0;
}

void tty_close(ControlMode* self) {
  end_progress_line(state_of(self));
  terminal_keys_restore();
  self->opened = 0;
}

// No key waiting, end of input and a read error all give -1. The unsigned char keeps bytes from
// 0x80 up positive, so none is mistaken for that.
int read_key() {
  unsigned char c;
  if (read(STDIN_FILENO, &c, 1) != 1) return -1;
  return c;
}

int tty_read_command(ControlMode* self, int32_t* value) {
  TtyState& st = state_of(self);
  const int32_t now = st.now, rate = st.rate;
  // Checked before the keys, so a signal stops playing even when standard input is not a terminal.
  // The quit flag outlasts this call and tells the song loop not to go on to the next song.
  if (terminal_stop_signal() != 0) {
    st.quit = true;
    return CMD_STOP;
  }
  if (!terminal_keys_on() || from_stdin) return CMD_NONE;
  int c = read_key();
  switch (c) {
    case ' ': return CMD_TOGGLE_PAUSE;
    case 'n': return CMD_NEXT;
    case 'p': return CMD_PREVIOUS;
    case 'q':
      st.quit = true;
      return CMD_STOP;
    case '+':
    case '=':
      *value = 10;
      return CMD_CHANGE_VOLUME;
    case '-':
      *value = -10;
      return CMD_CHANGE_VOLUME;
    case 0x1b: {  // arrow keys arrive as ESC [ C / ESC [ D
      // The rest of the sequence is read without waiting, so a lone Esc gets -1 here and does
      // nothing.
      if (read_key() != '[') return CMD_NONE;
      int d = read_key();
      if (d == 'C') {
        *value = now + 10 * rate;
        return CMD_JUMP;
      }
      // Seeking back stops at the start: at 44100 frames per second, 500000 becomes 59000, but
      // 300000 is under ten seconds (441000) and becomes 0.
      if (d == 'D') {
        *value = now > 10 * rate ? now - 10 * rate : 0;
        return CMD_JUMP;
      }
      return CMD_NONE;
    }
    default: return CMD_NONE;
  }
}

// Song texts come in the output text code; a UTF-8 terminal gets them as UTF-8.
bool terminal_is_utf8() {
  static const bool utf8 = [] {
    // The first variable that is set and not empty decides, in the order the C library uses for
    // the character type. LC_ALL=C therefore gives false even when LANG names a UTF-8 locale.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* v = std::getenv(var);
      if (v != nullptr && *v != '\0') return std::strstr(v, "UTF-8") != nullptr || std::strstr(v, "utf8") != nullptr;
    }
    return false;
  }();
  return utf8;
}

int tty_message(ControlMode* self, int kind, int level, const char* format, ...) {
  if (!message_passes(self->verbosity, kind, level)) return 0;
  end_progress_line(state_of(self));
  char text[8192];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Texts from files never reach the terminal with their control characters;
  // text and newline go in one write: batch workers share standard error, and
  // their lines must not run into each other.
  std::string line;
  if (!isatty(STDERR_FILENO))
    line = terminal_safe_text(text, TerminalText::kControls);
  else if (terminal_is_utf8())
    line = terminal_safe_text(output_text_to_utf8(text).c_str(), TerminalText::kUtf8);
  else
    line = terminal_safe_text(text, TerminalText::kEightBit);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 0;
}

int sounding_voices() {
  int n = 0;
  for (int i = 0; i < synth_engine.highest_voice && i < kMaxVoices; i++) n += synth_engine.voice[i].state != V_IDLE;
  return n;
}

// On the device: position and voices. Into a file: a bar with the share
// done, the time taken and the speed against real time.
void show_progress(ControlMode* self) {
  TtyState& st = state_of(self);
  if (!st.progress_on || !self->trace_playing) return;
  auto now_wall = std::chrono::steady_clock::now();
  const int32_t now = st.now, total = st.total, rate = st.rate;
  // Limits redrawing to about ten times a second. An update that has reached the total skips the
  // limit, so the line ends on the finished state.
  if (now_wall - st.last_shown < std::chrono::milliseconds(100) && now < total) return;
  st.last_shown = now_wall;
  int a = now / rate, b = total / rate;
  if (play_mode != nullptr && play_mode->id_character == 'd') {
    std::fprintf(stderr, "\r%3d:%02d / %d:%02d  voices %3d ", a / 60, a % 60, b / 60, b % 60, sounding_voices());
  } else {
    double done = total > 0 ? (double)now / total : 0.0;
    if (done > 1.0) done = 1.0;
    double elapsed = std::chrono::duration<double>(now_wall - st.render_started).count();
    double speed = elapsed > 0 ? (double)now / rate / elapsed : 0.0;
    char bar[31];
    // The share was capped at 1, so fill stays within the 30 cells: 661500 of 1323000 frames gives
    // 15 marks and 50%.
    int fill = (int)(done * 30);
    for (int i = 0; i < 30; i++) bar[i] = i < fill ? '#' : '-';
    bar[30] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%  %4.1fs  %5.1fx real time ", bar, (int)(done * 100), elapsed, speed);
  }
  st.progress_shown = true;
}

void tty_file_name(ControlMode* self, const char* name) {
  TtyState& st = state_of(self);
  end_progress_line(st);
  st.now = st.total = 0;
  st.render_started = std::chrono::steady_clock::now();
  st.last_shown = {};
  if (self->trace_playing) tty_message(self, CMSG_INFO, VERB_NORMAL, "Playing %s", name);
}

void tty_total_time(ControlMode* self, int32_t samples) { state_of(self).total = samples; }

void tty_current_time(ControlMode* self, int32_t samples) {
  state_of(self).now = samples;
  show_progress(self);
}

}  // namespace

ControlMode tty_control_mode = {
    "Terminal interface", 't', 1, 0, 0,
    tty_open, nullptr, tty_close, tty_read_command, tty_message,
    nullptr, nullptr, tty_file_name, tty_total_time, tty_current_time, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &tty_state,
};

// The rate divides positions in the progress display, so zero or a negative value falls back to
// 44100.
void tty_set_rate(int r) { tty_state.rate = r > 0 ? r : 44100; }
bool tty_quit_requested() { return tty_state.quit; }
int tty_interrupt_signal() { return terminal_stop_signal(); }
