// An independent reckoning of how long a Standard MIDI File plays: from its
// first sounding note to its last End of Track, honouring chunk lengths
// (unknown chunks skipped), time-code divisions, format-2 track order and
// the data bytes of system common messages. For comparison with the reader.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

struct SmfLength {
  bool ok = false;         // a header and at least one whole track chunk
  double seconds = 0;      // first note-on to the last track end; 0 without notes
  double end_seconds = 0;  // start of the song to the last track end
  int tracks_read = 0;
};

// Plain, RIFF-wrapped or MacBinary-wrapped SMF bytes.
SmfLength reckon_smf_length(const std::vector<uint8_t>& bytes);

}  // namespace testing_support
