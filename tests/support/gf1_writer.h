// A small writer of GF1 patch files for tests: every field settable, sizes
// and counts overridable so that one fixture can show one fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Gf1Sample {
  uint8_t fractions = 0;        // low nibble loop-start fraction, high nibble loop-end
  uint32_t loop_start = 0;      // bytes
  uint32_t loop_end = 0;        // bytes
  uint16_t rate = 44100;        // Hz
  uint32_t low_freq = 0;        // milli-Hertz
  uint32_t high_freq = 12543854;
  uint32_t root_freq = 261626;  // middle C
  uint8_t balance = 7;
  uint8_t env_rates[6] = {63, 50, 40, 30, 20, 10};
  uint8_t env_offsets[6] = {255, 250, 245, 200, 100, 0};
  uint8_t trem_sweep = 0, trem_rate = 0, trem_depth = 0;
  uint8_t vib_sweep = 0, vib_rate = 0, vib_depth = 0;
  uint8_t modes = 0x01;           // 16-bit signed, no loop
  std::vector<uint8_t> data;      // the bytes as stored in the file
  std::optional<uint32_t> declared_length;  // data length field; default data.size()
};

struct Gf1Patch {
  std::string magic = "GF1PATCH110";
  std::string id = "ID#000002";
  uint8_t instruments = 1;
  uint8_t layers = 1;
  std::optional<uint8_t> declared_samples;  // default samples.size()
  bool macbinary = false;                   // 128-byte wrapper in front
  std::vector<Gf1Sample> samples;
};

std::vector<uint8_t> write_gf1(const Gf1Patch& patch);

// Little-endian bytes of 16-bit frames.
std::vector<uint8_t> pcm16_bytes(const std::vector<int16_t>& frames);
// A 16-bit signed sample of n frames with the given loop (in frames).
Gf1Sample looping_sample16(int frames, int loop_start_frame, int loop_end_frame);

// Writes bytes to path; false on failure.
bool write_bytes_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace testing_support
