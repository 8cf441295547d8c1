// A small, independent walk over the records of a Recomposer file for tests
// that work out on their own how many notes a song sounds and how long it
// lasts from its first note to its last event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct RcpSummary {
  int notes = 0;           // note-ons
  double seconds = 0;      // first note-on to the last event
  int tracks_read = 0;
};

// False when the bytes start with neither Recomposer magic.
bool summarize_rcp(const std::vector<uint8_t>& bytes, const std::string& name, RcpSummary* out);

}  // namespace testing_support
