// SoundFont fixtures for the tests: a small bank with a looped sine piano,
// a two-key drum kit and a few layers, written with tools/sf2_writer.h, and
// a place to put written files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sf2_writer.h"

namespace testing_support {

// A sine of `frames` frames with exactly `cycles` cycles (loops seamlessly
// over the whole length), amplitude 0..32767.
std::vector<int16_t> sine_frames(int frames, int cycles, int amplitude = 16000);

// The sample rate and period of fixture sines: 441 Hz at 44100 frames/s,
// close to key 69 (440 Hz).
constexpr uint32_t kFixtureRate = 44100;
constexpr int kFixturePeriod = 100;

// Bank 0 preset 0 "Piano": one instrument with one zone over every key,
// looped sine (root 69, correction as given), sample modes 1 and the extra
// instrument generators given. Bank 128 preset 0 "Drums": keys 35 and 36,
// each its own one-shot sample.
sf2w::Bank fixture_bank(int8_t correction = 0, std::vector<sf2w::Gen> extra = {});

// Writes bytes to a file in the test temporary directory; returns its path.
std::string write_temp_file(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace testing_support
