// The start-up options through the real command-line program: -P, the
// configuration's default line and -D change what a render sounds like.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/config_fixture.h"
#include "tests/support/deflate_writer.h"
#include "tests/support/gf1_writer.h"
#include "tests/support/mod_writer.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;

namespace {

// Looks for apps/zanthorp under ZANTHORP_BIN_DIR. An unset or empty variable and a path that is
// not a regular file give "", which SetUp turns into a skipped test rather than a failed one.
std::string program() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return "";
  const fs::path p = fs::path(bin) / "apps" / "zanthorp";
  return fs::is_regular_file(p) ? p.string() : "";
}

// Wraps s in single quotes so the shell takes it as one literal word. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class StartupProgram : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = program();
    if (bin_.empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset or no apps/zanthorp)";
    testing_support::Gf1Patch p;
    p.samples.push_back(testing_support::looping_sample16(400, 20, 380));
    patch_ = dir_.path() + "/tone.pat";
    ASSERT_TRUE(testing_support::write_bytes_file(patch_, testing_support::write_gf1(p)));
    // The writer counts channels from 0 and the file names from 1: channel 0 goes to ch1.mid and
    // channel 9 to ch10.mid. Both hold the same note, key 60, so only the channel can change what
    // plays.
    for (int ch : {0, 9}) {
      smfw::Song song;
      song.format = 0;
      song.add_track().tempo(0, 500000).note(0, 480, ch, 60, 110);
      ASSERT_TRUE(song.write(dir_.path() + "/ch" + std::to_string(ch + 1) + ".mid"));
    }
  }

  // The 16-bit raw stereo the program renders song to; "<failed>" when it
  // exits with an error.
  std::string render_bytes(const std::string& options, const std::string& song) {
    const std::string out = dir_.path() + "/out.raw";
    // Without this, a run that wrote nothing could be judged by the output of the call before it.
    fs::remove(out);
    // The environment is cut off from the user's own configuration, so only the options decide the
    // instruments. The options go into the command unquoted because they may be several words;
    // callers quote the paths in them.
    const std::string cmd = "env -u ZANTHORP_CONFIG XDG_CONFIG_HOME=" + shell_word(dir_.path()) + " " +
                            shell_word(bin_) + " -s 22050 -Or1sS -o " + shell_word(out) + " " + options + " " +
                            shell_word(dir_.path() + "/" + song) + " 2>" + shell_word(dir_.path() + "/err.txt");
    if (std::system(cmd.c_str()) != 0) return "<failed>";
    std::ifstream f(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // The RMS of the rendered samples, or -1 when the program failed.
  double render(const std::string& options, const std::string& song) {
    const std::string bytes = render_bytes(options, song);
    if (bytes == "<failed>") return -1;
    double sum = 0;
    size_t n = bytes.size() / 2;
    for (size_t i = 0; i < n; i++) {
      // Joins two little-endian bytes through uint8_t, as a plain char could sign-extend into the
      // high byte. The bytes 0x34 0xFF give 0xFF34, which is -204.
      const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
      sum += double(v) * v;
    }
    return n ? std::sqrt(sum / double(n)) : 0;
  }
  std::string config(const std::string& name, const std::string& text) {
    return "-c " + shell_word(dir_.write(name, text));
  }

  std::string bin_;
  testing_support::ScratchDir dir_;
  std::string patch_;
};

// Bounds on the RMS in 16-bit sample units. The wide gap between them means that a level from 1 to
// 100 passes neither check.
constexpr double kSilent = 1.0;
constexpr double kSounds = 100.0;

}  // namespace

TEST_F(StartupProgram, DashPPlaysThePatchForProgramsWithoutAnInstrument) {
  const std::string empty = config("empty.cfg", "bank 0\n");
  EXPECT_LT(render(empty, "ch1.mid"), kSilent);
  EXPECT_GT(render(empty + " -P " + shell_word(patch_), "ch1.mid"), kSounds);
}

TEST_F(StartupProgram, TheConfigurationsDefaultLineDoesTheSame) {
  EXPECT_GT(render(config("default.cfg", "default " + patch_ + "\nbank 0\n"), "ch1.mid"), kSounds);
}

TEST_F(StartupProgram, DashDDecidesWhichChannelsPlayTheDrumSet) {
  // Bank 0 has no programs and the drum set has only key 60, the key of both test songs. A song
  // therefore sounds just when its channel counts as a drum channel.
  const std::string drums = config("drums.cfg", "bank 0\ndrumset 0\n60 " + patch_ + "\n");
  struct Row {
    const char* options;
    const char* song;
    bool sounds;
  };
  for (const Row& r : {Row{"", "ch1.mid", false}, Row{"-D 1", "ch1.mid", true}, Row{"", "ch10.mid", true},
                       Row{"-D -10", "ch10.mid", false}, Row{"-D 0", "ch10.mid", false},
                       Row{"-D 0 -D 1", "ch1.mid", true}}) {
    SCOPED_TRACE(std::string(r.options) + " " + r.song);
    const double level = render(drums + " " + r.options, r.song);
    // A failed run gives -1, which would pass as silence in the check below, so it is ruled out
    // first.
    ASSERT_GE(level, 0);
    if (r.sounds)
      EXPECT_GT(level, kSounds);
    else
      EXPECT_LT(level, kSilent);
  }
}

TEST_F(StartupProgram, CompressedSongsThatTheReadersRewindPlayAsTheirPlainFiles) {
  testing_support::ModWriter mod;
  mod.samples[0].name = "tone";
  mod.samples[0].data = testing_support::sine_sample(64, 32);
  mod.samples[0].loop_length = 64;
  mod.cell(0, 0, 0, 1, 428).cell(0, 8, 1, 1, 214);
  const std::vector<uint8_t> module = mod.bytes();
  std::vector<uint8_t> wrapped(128, 0);  // a MacBinary header in front
  wrapped.insert(wrapped.end(), module.begin(), module.end());
  std::vector<char> midi_bytes;
  {
    std::ifstream f(dir_.path() + "/ch1.mid", std::ios::binary);
    midi_bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  const std::vector<uint8_t> midi(midi_bytes.begin(), midi_bytes.end());
  const std::string tone_cfg = config("tone.cfg", "bank 0\n0 " + patch_ + "\n");
  struct Row {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string options;
  };
  for (const Row& r : {Row{"song.mod", module, ""}, Row{"mac.mod", wrapped, ""}, Row{"ch1.mid", midi, tone_cfg}}) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(testing_support::write_bytes_file(dir_.path() + "/" + r.name, r.bytes));
    const std::string raw(r.bytes.begin(), r.bytes.end());
    testing_support::DeflateWriter w;
    // Stored data makes a valid gzip file without compressing, so what is tested is reading and
    // rewinding through the wrapper.
    w.stored(raw, true);
    ASSERT_TRUE(testing_support::write_bytes_file(dir_.path() + "/" + r.name + ".gz",
                                                  testing_support::gzip_wrap(w.finish(), raw)));
    const std::string plain = render_bytes(r.options, r.name);
    ASSERT_NE(plain, "<failed>");
    // Two renders without any music would also compare equal; the size shows that there is
    // something to compare.
    ASSERT_GT(plain.size(), 1000u);
    EXPECT_TRUE(render_bytes(r.options, r.name + ".gz") == plain) << "the compressed song renders differently";
  }
}
