// A small writer of tracker modules (31 samples and a signature at 1080, or
// 15 samples and none) for tests: samples, an order table and cells set in code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ModWriterSample {
  std::string name;
  std::vector<int8_t> data;  // even length: the file counts words
  int volume = 64;
  int finetune = 0;  // the raw byte
  int loop_start = 0, loop_length = 0;  // bytes, even
};

class ModWriter {
 public:
  explicit ModWriter(int channels = 4, std::string signature = "M.K.");
  std::string title = "test module";
  ModWriterSample samples[31];
  int song_length = 1;
  int restart = 0;
  uint8_t orders[128] = {};
  // Soundtracker layout: 15 samples, no signature, 4 channels.
  bool fifteen_samples = false;
  // One cell: sample number 0..255, period 0..4095, effect 0..15, parameter.
  ModWriter& cell(int pattern, int row, int channel, int sample, int period, int effect = 0, int param = 0);
  // Bytes of the module; patterns up to the highest order entry, the
  // unwritten ones empty. "FLT8" modules are stored as 4-channel pattern
  // pairs, the orders naming the first of each pair.
  std::vector<uint8_t> bytes() const;
  int channels() const { return channels_; }

 private:
  int channels_;
  std::string signature_;
  std::map<int, std::vector<uint8_t>> patterns_;
};

// Eight-bit sine of `period` frames per cycle over `frames` frames.
std::vector<int8_t> sine_sample(int frames, double period, int amplitude = 100);

}  // namespace testing_support
