// Running the built command-line player on a song and measuring what it
// wrote: WAVE reading, onsets, and a chroma comparison for peer checks.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The built zanthorp (from ZANTHORP_BIN_DIR), empty when it is not there.
std::string zanthorp_program();

// Runs a command line through the shell; its exit status, -1 when it could
// not run or was killed.
int run_command(const std::string& command);

struct Audio {
  int rate = 0;
  std::vector<float> mono;  // the channels averaged, full scale 1.0
  double seconds() const { return rate > 0 ? double(mono.size()) / rate : 0; }
};

// PCM WAVE files of 8, 16, 24 or 32 bits and 32-bit float; false otherwise.
bool read_wav(const std::string& path, Audio* out);

// Times in seconds where the level rises: the first 5 ms window whose RMS
// is above floor after one below floor / 2 (notes of one shape give exact
// differences).
std::vector<double> onsets(const Audio& a, double floor = 0.008);

// Twelve pitch classes per 100 ms frame, each frame scaled to unit length;
// silent frames are zero.
std::vector<std::vector<double>> chroma(const Audio& a);

// Mean cosine similarity of two chroma sequences over frames where both
// sound, the shorter one setting the count.
double chroma_similarity(const std::vector<std::vector<double>>& x, const std::vector<std::vector<double>>& y);

}  // namespace testing_support
