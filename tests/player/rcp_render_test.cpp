// Recomposer files through the command-line program: a sine patch renders
// each fixture to a raw file, and the pitch, the time between notes and the
// balance of the two sides are measured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/config_fixture.h"
#include "tests/support/gf1_writer.h"
#include "tests/support/rcp_writer.h"

namespace fs = std::filesystem;
using testing_support::rcp_command;
using testing_support::rcp_note;

namespace {

constexpr int kRate = 44100;

// A looping sine rooted at 100 Hz: 441 frames are one whole period.
std::vector<uint8_t> sine_patch() {
  const int frames = 441;
  std::vector<int16_t> pcm(frames);
  for (int i = 0; i < frames; i++) pcm[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * i / frames)));
  testing_support::Gf1Patch patch;
  testing_support::Gf1Sample s = testing_support::looping_sample16(frames, 0, frames);
  s.data = testing_support::pcm16_bytes(pcm);
  s.root_freq = 100000;
  s.modes = 0x01 | 0x04 | 0x20;
  patch.samples.push_back(s);
  return testing_support::write_gf1(patch);
}

struct Side {
  std::vector<double> l, r;
};

Side render(const std::string& player, const testing_support::ScratchDir& dir, const std::string& cfg,
            const std::vector<uint8_t>& song, const std::string& name) {
  const std::string path = dir.path() + "/" + name, raw = path + ".raw";
  testing_support::write_bytes_file(path, song);
  const std::string cmd = "'" + player + "' -c '" + cfg + "' -s 44100 -Or -o '" + raw + "' '" + path + "' > '" + path +
                          ".log' 2>&1";
  Side out;
  if (std::system(cmd.c_str()) != 0) return out;
  std::ifstream in(raw, std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    out.l.push_back(static_cast<int16_t>(uint8_t(b[i]) | uint8_t(b[i + 1]) << 8));
    out.r.push_back(static_cast<int16_t>(uint8_t(b[i + 2]) | uint8_t(b[i + 3]) << 8));
  }
  return out;
}

// Upward zero crossings per second over [from, to) seconds.
double frequency(const std::vector<double>& x, double from, double to) {
  const size_t a = static_cast<size_t>(from * kRate), b = std::min(x.size(), static_cast<size_t>(to * kRate));
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = a + 1; i < b; i++)
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      crossings++;
    }
  return crossings > 1 ? (crossings - 1) * double(kRate) / double(last - first) : 0;
}

double rms(const std::vector<double>& x, double from, double to) {
  const size_t a = static_cast<size_t>(from * kRate), b = std::min(x.size(), static_cast<size_t>(to * kRate));
  double sum = 0;
  for (size_t i = a; i < b; i++) sum += x[i] * x[i];
  return b > a ? std::sqrt(sum / double(b - a)) : 0;
}

// The first sample at or after `from` seconds that rises above the level.
double onset(const std::vector<double>& x, double from, double level) {
  for (size_t i = static_cast<size_t>(from * kRate); i < x.size(); i++)
    if (std::fabs(x[i]) > level) return double(i) / kRate;
  return -1;
}

}  // namespace

TEST(RcpRender, TheCommandLinePlayerSoundsRecomposerNotesAtTheirPitchAndTime) {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "ZANTHORP_BIN_DIR is not set: no player to run";
  const std::string player = (fs::path(bin) / "apps" / "zanthorp").string();
  if (!fs::exists(player)) GTEST_SKIP() << "no " << player;
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::write_bytes_file(dir.path() + "/sine.pat", sine_patch()));
  const std::string cfg = dir.write("rcp.cfg", "dir " + dir.path() + "\nbank 0\n0 sine.pat\n");

  const struct {
    const char* name;
    bool newer;
    int tempo, key, key_offset, bias;
    double hz, gap;  // the second note starts gap seconds after the first
  } cases[] = {
      {"plain.rcp", false, 120, 69, 0, 0, 440.0, 2.0},
      {"slower.g36", true, 100, 69, 12, 0, 880.0, 2.4},
      {"down.rcp", false, 120, 101, 70, 2, 110.0, 2.0},  // 70 counts as -58, plus 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RcpSong s;
    s.newer = c.newer;
    s.tempo = c.tempo;
    s.play_bias = c.bias;
    testing_support::RcpTrack t;
    t.key_offset = c.key_offset;
    // Two notes of a quarter, four quarters apart.
    t.records = {rcp_command(236, 0, 0), rcp_note(c.key, 192, 48), rcp_note(c.key, 48, 48), rcp_command(0xFE, 0)};
    s.tracks.push_back(t);
    const Side out = render(player, dir, cfg, write_rcp(s), c.name);
    ASSERT_GT(out.l.size(), static_cast<size_t>(kRate * c.gap)) << "no render";
    const double start = onset(out.l, 0, 500);
    ASSERT_GE(start, 0);
    EXPECT_LT(start, 0.01);
    EXPECT_NEAR(frequency(out.l, start + 0.1, start + 0.4), c.hz, c.hz * 0.01);
    const double second = onset(out.l, start + c.gap - 0.2, 2000);
    EXPECT_NEAR(second - start, c.gap, 0.02);
    EXPECT_LT(rms(out.l, start + c.gap - 0.3, start + c.gap - 0.1), 200) << "not silent between the notes";
    // No pan given: both sides sound alike (the engine's centre, pan 64 of
    // 0..127, leans a little to the left).
    const double l = rms(out.l, start + 0.1, start + 0.4), r = rms(out.r, start + 0.1, start + 0.4);
    EXPECT_GT(l, 1000);
    EXPECT_NEAR(r / l, 0.9, 0.1);
  }
}
