/*
 * Records what is sent to the current control interface and hands out commands queued by a test.
 * The constructor points ctl at its own ControlMode, whose context leads the callbacks back to the
 * owning CaptureCtl. Captures nest like a stack: each destructor restores the ctl found at
 * construction, so they must end in reverse order.
 */
#include "tests/support/capture_ctl.h"

#include <cstdarg>
#include <cstdio>

namespace testing_support {
namespace {

// Each record reaches its own capture through its context.
CaptureCtl* capture_of(ControlMode* self) { return static_cast<CaptureCtl*>(self->context); }

int cap_message(ControlMode* self, int kind, int level, const char* format, ...) {
  CaptureCtl* current = capture_of(self);
  if (current == nullptr || !message_passes(self->verbosity, kind, level)) return 0;
  // vsnprintf cuts longer text to 8191 characters and its terminator.
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  current->messages.push_back({kind, level, buf});
  return 0;
}

// With an empty queue the result is CMD_NONE and *value is left unwritten, so callers must look at
// the code first.
int cap_read_command(ControlMode* self, int32_t* value) {
  CaptureCtl* current = capture_of(self);
  if (current == nullptr || current->commands.empty()) return CMD_NONE;
  // The pair is copied, because pop_front destroys the element it came from.
  auto [code, v] = current->commands.front();
  current->commands.pop_front();
  *value = v;
  return code;
}

void cap_file_name(ControlMode* self, const char* name) {
  if (CaptureCtl* current = capture_of(self)) current->file_names.push_back(name);
}

int cap_open(ControlMode*, int, int) { return 0; }
void cap_close(ControlMode*) {}

}  // namespace

CaptureCtl::CaptureCtl(int verbosity) : mode{}, previous_(ctl) {
  mode.name = "Capture interface";
  mode.id_character = 'c';
  mode.verbosity = verbosity;
  mode.open = cap_open;
  mode.close = cap_close;
  mode.message = cap_message;
  mode.read_command = cap_read_command;
  mode.file_name = cap_file_name;
  mode.context = this;
  ctl = &mode;
}

CaptureCtl::~CaptureCtl() {
  ctl = previous_;
}

bool CaptureCtl::contains(const std::string& part) const {
  for (auto& m : messages)
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

std::string CaptureCtl::all() const {
  std::string s;
  for (auto& m : messages) s += m.text + "\n";
  return s;
}

}  // namespace testing_support
