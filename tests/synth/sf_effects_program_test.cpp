// SoundFont voices through the real program: a fixture bank and song
// rendered to a WAVE file, measured on the file. A stereo pair linked only
// through its sample headers comes out with its halves on their sides, and
// under -E r the reverb tail follows the zone's reverb send.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/sf2_writer.h"
#include "tests/support/synth_signal.h"
#include "tools/smf_writer.h"

using testing_support::sine_frames;
namespace fs = std::filesystem;

namespace {

// Must agree with the -s 44100 that render() passes, because rms() and slice() turn seconds into
// frame indexes with it.
constexpr int kRate = 44100;

struct Stereo {
  std::vector<int32_t> left, right;
};

// The end is clamped to the data and an empty window gives 0, so a file shorter than to_s is
// measured on what it has. At 0.2 to 0.8 s the window is frames 8820 to 35279.
double rms(const std::vector<int32_t>& x, double from_s, double to_s) {
  const size_t a = static_cast<size_t>(from_s * kRate), b = std::min(x.size(), static_cast<size_t>(to_s * kRate));
  double s = 0;
  for (size_t i = a; i < b; i++) s += double(x[i]) * x[i];
  return b > a ? std::sqrt(s / double(b - a)) : 0.0;
}

// Nothing is clamped here: x must reach to_s, so callers check its length first.
std::vector<int32_t> slice(const std::vector<int32_t>& x, double from_s, double to_s) {
  return std::vector<int32_t>(x.begin() + static_cast<long>(from_s * kRate), x.begin() + static_cast<long>(to_s * kRate));
}

// Program 0: a stereo pair (441 Hz left, 882 Hz right) whose one zone names
// the left half and no pan. Programs 1 and 2: a 441 Hz sine with reverb
// send 100 % and 0.
std::vector<uint8_t> bank() {
  sf2w::Bank b;
  // 100 cycles in 10000 frames make a period of 100 frames, 441 Hz at root key 69. The loop spans
  // whole cycles, so it joins without a step.
  const int l = b.add_sample("L", sine_frames(10000, 100), kRate, 69, 0, 0, 10000);
  const int r = b.add_sample("R", sine_frames(10000, 200), kRate, 69, 0, 0, 10000);
  // In the sample header, type 4 marks a left half and 2 a right one. The links are indexes, so
  // they can be set only once both samples are added, and each half points back at the other.
  b.samples[l].type = 4;
  b.samples[l].link = static_cast<uint16_t>(r);
  b.samples[r].type = 2;
  b.samples[r].link = static_cast<uint16_t>(l);
  // Only the left half has a zone, so 882 Hz can be heard only if the link brings in the right
  // half. Mode 1 loops the sample, whose 10000 frames last just 0.23 s.
  const int pair = b.add_instrument("pair", {{{sf2w::kSampleModes, 1}, {sf2w::kSampleId, static_cast<int16_t>(l)}}});
  b.add_preset("pair", 0, 0, {{{sf2w::kInstrument, static_cast<int16_t>(pair)}}});
  const int s = b.add_sample("S", sine_frames(10000, 100), kRate, 69, 0, 0, 10000);
  for (int send : {1000, 0}) {
    // Generator 16 is the reverb send in units of 0.1 %, so 1000 is the full send.
    const int i = b.add_instrument(
        "sine", {{{16, static_cast<int16_t>(send)}, {sf2w::kSampleModes, 1}, {sf2w::kSampleId, static_cast<int16_t>(s)}}});
    b.add_preset("sine", 0, send ? 1 : 2, {{{sf2w::kInstrument, static_cast<int16_t>(i)}}});
  }
  return b.write();
}

class SoundFontProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZANTHORP_BIN_DIR");
    if (bin == nullptr || !fs::is_regular_file(fs::path(bin) / "apps" / "zanthorp"))
      GTEST_SKIP() << "the program is not built (ZANTHORP_BIN_DIR unset)";
    program_ = (fs::path(bin) / "apps" / "zanthorp").string();
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("zanthorp_sf_effects_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::vector<uint8_t> b = bank();
    // The temporary stream closes at the end of the statement, so the bank is on disk before the
    // program reads it.
    std::ofstream(dir_ / "bank.sf2", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    std::ofstream(dir_ / "bank.cfg") << "soundfont " << (dir_ / "bank.sf2").string() << "\n";
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ is still empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // One note of the program, `seconds` long, rendered as 16-bit stereo.
  Stereo render(int program, double seconds, const std::string& options) {
    smfw::Song song;
    // Lengths count 960 ticks to the second, so 0.1 s is 96 ticks. Key 69 is the samples' root key
    // and plays them at their own pitch.
    song.tracks.emplace_back().program(0, 0, program).note(0, static_cast<uint32_t>(seconds * 960), 0, 69, 127);
    EXPECT_TRUE(song.write((dir_ / "song.mid").string()));
    const std::string cmd = "'" + program_ + "' -c '" + (dir_ / "bank.cfg").string() + "' -s 44100 " + options +
                            " -OwS -o '" + (dir_ / "out.wav").string() + "' '" + (dir_ / "song.mid").string() +
                            "' > /dev/null 2>&1";
    // ASSERT macros need a void function, so a failed run carries on from here; a missing file
    // then yields empty sides, which the tests' size checks catch.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(dir_ / "out.wav", std::ios::binary);
    const std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Stereo out;
    size_t at = 12;
    // Walks the chunks after the 12-byte RIFF header, each an id, a little-endian size and a body.
    // A 16-byte format chunk moves at from 12 to 36, and the audio starts at 44.
    while (at + 8 <= wav.size() && std::string(wav.begin() + static_cast<long>(at), wav.begin() + static_cast<long>(at) + 4) != "data")
      at += 8 + (wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 | static_cast<uint32_t>(wav[at + 7]) << 24);
    for (size_t i = at + 8; i + 3 < wav.size(); i += 4) {
      // The cast restores the sign: bytes FF FF give 65535, which becomes -1.
      out.left.push_back(static_cast<int16_t>(wav[i] | wav[i + 1] << 8));
      out.right.push_back(static_cast<int16_t>(wav[i + 2] | wav[i + 3] << 8));
    }
    return out;
  }

  std::string program_;
  fs::path dir_;
};

TEST_F(SoundFontProgram, ALinkedPairWithoutPanPlaysItsHalvesOnTheirSides) {
  const Stereo s = render(0, 1.0, "");
  // More than a second of frames keeps the slices up to 0.8 s inside the data; both sides grow
  // together, so checking one is enough.
  ASSERT_GT(s.left.size(), static_cast<size_t>(kRate));
  EXPECT_NEAR(cents(measured_frequency(slice(s.left, 0.2, 0.8), kRate), 441.0), 0.0, 2.0);
  EXPECT_NEAR(cents(measured_frequency(slice(s.right, 0.2, 0.8), kRate), 882.0), 0.0, 2.0);
  EXPECT_NEAR(20 * std::log10(rms(s.left, 0.2, 0.8) / rms(s.right, 0.2, 0.8)), 0.0, 0.5);
  // The balance above is only a ratio, so this rules out two sides that are equally faint.
  EXPECT_GT(rms(s.left, 0.2, 0.8), 300.0);
}

TEST_F(SoundFontProgram, TheReverbTailFollowsTheZonesSend) {
  const Stereo full = render(1, 0.1, "-Er");
  const Stereo none = render(2, 0.1, "-Er");
  ASSERT_GT(full.left.size(), static_cast<size_t>(kRate / 2));
  // Without a tail the file may end early, so less is asked for; 0.2 s still leaves frames in the
  // window that starts at 0.15 s.
  ASSERT_GT(none.left.size(), static_cast<size_t>(kRate / 5));
  // The same dry note, then a tail only where the zone sends.
  EXPECT_NEAR(rms(full.left, 0.03, 0.08) / rms(none.left, 0.03, 0.08), 1.0, 0.2);
  // The window opens 50 ms after the note's end, and both sides are combined so that the tail's
  // position does not matter.
  EXPECT_GT(std::hypot(rms(full.left, 0.15, 0.4), rms(full.right, 0.15, 0.4)), 30.0);
  EXPECT_LT(std::hypot(rms(none.left, 0.15, 0.4), rms(none.right, 0.15, 0.4)), 1.0);
}

}  // namespace
