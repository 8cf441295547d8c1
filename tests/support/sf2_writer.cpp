/*
 * Builds a small SoundFont bank in memory from computed sine waves and writes byte buffers to
 * temporary files. fixture_bank adds samples first, then instruments, then presets, because each
 * level refers to the one below by the index its add call returned.
 */
#include "tests/support/sf2_writer.h"

#include <cmath>
#include <filesystem>
#include <fstream>

namespace testing_support {

std::vector<int16_t> sine_frames(int frames, int cycles, int amplitude) {
  std::vector<int16_t> out(static_cast<size_t>(frames));
  for (int i = 0; i < frames; i++)
    out[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * cycles * static_cast<double>(i) / frames)));
  return out;
}

sf2w::Bank fixture_bank(int8_t correction, std::vector<sf2w::Gen> extra) {
  sf2w::Bank b;
  b.name = "fixture";
  // 10000 frames holding 100 cycles give a period of 100 frames, so the loop over the whole sample
  // joins without a jump.
  const int frames = 100 * kFixturePeriod;
  const int sine = b.add_sample("sine", sine_frames(frames, 100), kFixtureRate, 69, correction, 0, frames);
  const int kick = b.add_sample("kick", sine_frames(2000, 20), kFixtureRate, 60);
  const int snare = b.add_sample("snare", sine_frames(3000, 60), kFixtureRate, 60);
  sf2w::Zone z;
  // The extra generators go in front because SoundFont wants a key range first in a zone and the
  // sample id last.
  for (const sf2w::Gen& g : extra) z.push_back(g);
  z.push_back({sf2w::kSampleModes, 1});
  z.push_back({sf2w::kSampleId, static_cast<int16_t>(sine)});
  const int piano = b.add_instrument("sine", {z});
  const int kit = b.add_instrument("kit", {{sf2w::range(sf2w::kKeyRange, 35, 35), {sf2w::kSampleId, static_cast<int16_t>(kick)}},
                                           {sf2w::range(sf2w::kKeyRange, 36, 36), {sf2w::kSampleId, static_cast<int16_t>(snare)}}});
  b.add_preset("Piano", 0, 0, {{{sf2w::kInstrument, static_cast<int16_t>(piano)}}});
  b.add_preset("Drums", 128, 0, {{{sf2w::kInstrument, static_cast<int16_t>(kit)}}});
  return b;
}

std::string write_temp_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::filesystem::path p = std::filesystem::temp_directory_path() / name;
  // The stream is a temporary, so the file is closed before the path is returned.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

}  // namespace testing_support
