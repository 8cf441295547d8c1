#include "tests/support/capture_ctl.h"

#include <cstdarg>
#include <cstdio>

namespace testing_support {
namespace {

CaptureCtl* current = nullptr;

int cap_message(int kind, int level, const char* format, ...) {
  if (current == nullptr || !message_passes(current->mode.verbosity, kind, level)) return 0;
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  current->messages.push_back({kind, level, buf});
  return 0;
}

int cap_read_command(int32_t* value) {
  if (current == nullptr || current->commands.empty()) return CMD_NONE;
  auto [code, v] = current->commands.front();
  current->commands.pop_front();
  *value = v;
  return code;
}

void cap_file_name(const char* name) {
  if (current) current->file_names.push_back(name);
}

int cap_open(int, int) { return 0; }
void cap_close() {}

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
  current = this;
  ctl = &mode;
}

CaptureCtl::~CaptureCtl() {
  ctl = previous_;
  current = nullptr;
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
