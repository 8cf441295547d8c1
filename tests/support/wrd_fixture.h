// Compiling WRD script text built in a test into the collector, and reading
// back the ME_WRD events it made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct WrdEvent {
  int32_t time;  // ticks
  int code;
  int value;
  bool operator==(const WrdEvent& o) const { return time == o.time && code == o.code && value == o.value; }
};

// A fresh collector (with one ME_NOTEON at last_tick when it is > 0) and the
// script read at division; texts are frozen so wrd_text answers.
class WrdScript {
 public:
  WrdScript(const std::string& script, int32_t division = 480, int32_t last_tick = 0);
  ~WrdScript();
  std::vector<WrdEvent> events;  // in list order
  std::vector<int32_t> eot_times;  // ME_EOT events the script added
  // The stored text (without its type byte) of an event's value.
  std::string text(const WrdEvent& e) const;
  // The events of one code.
  std::vector<WrdEvent> of_code(int code) const;
};

}  // namespace testing_support
