// The command-line player end to end: a sustained note of a GF1 patch and of
// a SoundFont, rendered to a WAVE file by the real program, decays after its
// note-off smoothly to silence (below -90 dBFS, no step larger than the
// note's own) instead of stopping with a click.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/config_fixture.h"
#include "tests/support/gf1_writer.h"
#include "tests/support/sf2_writer.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;
using testing_support::ScratchDir;

namespace {

std::string program() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return "";
  const fs::path p = fs::path(bin) / "apps" / "zanthorp";
  return fs::is_regular_file(p) ? p.string() : "";
}

// The left side of a 16-bit stereo WAVE file.
std::vector<int32_t> left_of_wave(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int32_t> left;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | static_cast<uint32_t>(b[at + 7]) << 24;
    if (std::string(b.begin() + at, b.begin() + at + 4) == "data") {
      for (size_t i = at + 8; i + 4 <= at + 8 + size && i + 4 <= b.size(); i += 4)
        left.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
      break;
    }
    at += 8 + size + (size & 1);
  }
  return left;
}

int32_t largest_step(const std::vector<int32_t>& x, size_t from, size_t to) {
  int32_t m = 0;
  for (size_t i = from + 1; i < to && i < x.size(); i++) m = std::max(m, std::abs(x[i] - x[i - 1]));
  return m;
}

struct Bank {
  const char* name;
  bool soundfont;
};
void PrintTo(const Bank& b, std::ostream* os) { *os << b.name; }

class NoteOff : public ::testing::TestWithParam<Bank> {};

TEST_P(NoteOff, DecaysSmoothlyToSilence) {
  const std::string bin = program();
  if (bin.empty()) GTEST_SKIP() << "the zanthorp program is not built (ZANTHORP_BIN_DIR unset)";
  ScratchDir dir;
  std::string cfg;
  if (GetParam().soundfont) {
    // A looped sine with a 0.2 s release (timecents -2786).
    const sf2w::Bank bank = testing_support::fixture_bank(0, {{sf2w::kVolRelease, -2786}});
    testing_support::write_bytes_file(dir.path() + "/bank.sf2", bank.write());
    cfg = "soundfont " + dir.path() + "/bank.sf2\n";
  } else {
    testing_support::Gf1Patch patch;
    patch.samples.push_back(testing_support::looping_sample16(4410, 1000, 1628));
    testing_support::write_bytes_file(dir.path() + "/tone.pat", testing_support::write_gf1(patch));
    cfg = "dir " + dir.path() + "\nbank 0\n0 tone.pat\n";
  }
  dir.write("test.cfg", cfg);
  smfw::Song song;
  song.division = 480;  // 120 bpm: 960 ticks a second
  smfw::Track& t = song.add_track();
  t.program(0, 0, 0).control(0, 0, 7, 127).note(0, 960, 0, 60, 127).control(4 * 960, 0, 7, 127);
  ASSERT_TRUE(song.write(dir.path() + "/song.mid"));
  const std::string out = dir.path() + "/out.wav";
  const std::string cmd = bin + " -c " + dir.path() + "/test.cfg -Ow -o " + out + " " + dir.path() + "/song.mid >" +
                          dir.path() + "/log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<int32_t> left = left_of_wave(out);
  ASSERT_GT(left.size(), 88200u);
  const size_t off = 44100;  // the note-off
  int32_t held = 0;
  for (size_t i = off - 4410; i < off; i++) held = std::max(held, std::abs(left[i]));
  ASSERT_GT(held, 1000) << "the note did not sound";
  size_t end = left.size();
  while (end > off && left[end - 1] == 0) end--;
  ASSERT_GT(end, off) << "nothing after the note-off";
  // The last values before silence are at most one step of the 16-bit output
  // (-90 dBFS) ...
  int32_t last = 0;
  for (size_t i = end > 20 ? end - 20 : 0; i < end; i++) last = std::max(last, std::abs(left[i]));
  EXPECT_LE(last, 1) << "stopped at frame " << end;
  // ... and on the way there no step is larger than the held note's own.
  EXPECT_LE(largest_step(left, off, end + 1), largest_step(left, off - 4410, off) * 11 / 10 + 2);
}

INSTANTIATE_TEST_SUITE_P(Banks, NoteOff, ::testing::Values(Bank{"gf1", false}, Bank{"soundfont", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
