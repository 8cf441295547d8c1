/*
 * Keeps the table of user interfaces and sends messages to the current one. cmsg hands its
 * arguments to vcmsg, which filters by verbosity, formats the text and makes control characters
 * visible before calling the interface. The null interface is the initial target and the fallback
 * when ctl is null.
 */
#include "ctl/control_mode.h"

#include <cstdio>
#include <cstring>

#include "ctl/terminal_text.h"

namespace {

int null_open(ControlMode*, int, int) { return 0; }
int null_run_playlist(ControlMode*, int, char**) { return 0; }
void null_close(ControlMode*) {}
int null_read_command(ControlMode*, int32_t*) { return CMD_NONE; }

int null_message(ControlMode* self, int kind, int level, const char* format, ...) {
  if (!message_passes(self->verbosity, kind, level)) return 0;
  char text[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  fputs(terminal_safe_text(text, TerminalText::kControls).c_str(), stderr);
  fputc('\n', stderr);
  return 0;
}

}  // namespace

// The initializers are positional and must follow the field order of ControlMode; the 1 is the
// verbosity.
ZT_PER_ENGINE ControlMode null_control_mode = {
    "Null interface", '0', 1, 0, 0,
    null_open, null_run_playlist, null_close, null_read_command, null_message,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

ZT_PER_ENGINE ControlMode* ctl = &null_control_mode;
// The extra slot stays null, which ends the search in find_control_mode even when the table is
// full.
ZT_PER_ENGINE ControlMode* ctl_list[kMaxControlModes + 1] = {};

// Adding a record twice has no effect, and a full table takes no more.
void add_control_mode(ControlMode* mode) {
  for (int i = 0; i < kMaxControlModes; i++) {
    if (ctl_list[i] == mode) return;
    if (ctl_list[i] == nullptr) {
      ctl_list[i] = mode;
      return;
    }
  }
}

ControlMode* find_control_mode(char letter) {
  for (int i = 0; ctl_list[i] != nullptr; i++)
    if (ctl_list[i]->id_character == letter) return ctl_list[i];
  return nullptr;
}

int vcmsg(int kind, int level, const char* format, va_list args) {
  ControlMode* mode = ctl ? ctl : &null_control_mode;
  // Filtering first saves formatting messages that won't be shown.
  if (!message_passes(mode->verbosity, kind, level)) return 0;
  // The record's message is variadic; format here once and pass the text.
  char text[8192];
  vsnprintf(text, sizeof text, format, args);
  if (mode->message == nullptr) return 0;
  // Messages carry names and texts from files; no interface shows their
  // control characters as they are.
  if (!terminal_text_is_safe(text, TerminalText::kControls))
    return mode->message(mode, kind, level, "%s", terminal_safe_text(text, TerminalText::kControls).c_str());
  // Passed through "%s" so that a percent sign in the finished text isn't read as a format again.
  return mode->message(mode, kind, level, "%s", text);
}

int cmsg(int kind, int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vcmsg(kind, level, format, ap);
  va_end(ap);
  return r;
}
