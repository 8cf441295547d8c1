// A control interface for tests: keeps every message that passes the
// verbosity test, and hands out queued commands.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "ctl/control_mode.h"

namespace testing_support {

struct CapturedMessage {
  int kind;
  int level;
  std::string text;
};

// Installs itself as the current interface for its lifetime.
class CaptureCtl {
 public:
  explicit CaptureCtl(int verbosity = 1);
  ~CaptureCtl();
  std::vector<CapturedMessage> messages;
  std::deque<std::pair<int, int>> commands;  // (code, value) for read_command
  std::vector<std::string> file_names;
  bool contains(const std::string& part) const;
  std::string all() const;
  ControlMode mode;

 private:
  ControlMode* previous_;
};

}  // namespace testing_support
