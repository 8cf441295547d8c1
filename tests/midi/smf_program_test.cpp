// The command-line player on SMF fixtures: what it renders and how it exits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/program_render.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;
using testing_support::Audio;

namespace {

class SmfProgram : public testing::Test {
 protected:
  void SetUp() override {
    program_ = testing_support::zanthorp_program();
    if (program_.empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset)";
    dir_ = fs::temp_directory_path() /
           ("zt_smf_program_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Renders song bytes; the exit status, the audio in *out.
  int render(const std::vector<uint8_t>& bytes, Audio* out, const char* name = "song.mid") {
    const fs::path song = dir_ / name, wav = dir_ / "out.wav";
    FILE* f = std::fopen(song.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const int status = testing_support::run_command(program_ + " -Ow -s 44100 -o '" + wav.string() + "' '" +
                                                    song.string() + "' > '" + (dir_ / "log").string() + "' 2>&1");
    if (out != nullptr) testing_support::read_wav(wav.string(), out);
    return status;
  }
  std::string program_;
  fs::path dir_;
};

}  // namespace

TEST_F(SmfProgram, TrailingRestPlaysToTheEndOfTrack) {
  smfw::Song s;
  s.format = 0;
  s.add_track().note(0, 960, 0, 60, 100).end_at(960 * 6);  // 1 s of note, 5 s of rest
  Audio a;
  ASSERT_EQ(render(s.bytes(), &a), 0);
  EXPECT_GE(a.seconds(), 6.0);
  EXPECT_LT(a.seconds(), 8.0);
}

TEST_F(SmfProgram, TimeCodeSongPlaysItsNotesOneSecondApart) {
  smfw::Song s;
  s.format = 0;
  s.division = 0xE728;  // 25 frames of 40 ticks: 1000 ticks a second
  auto& t = s.add_track().tempo(0, 250000);
  for (int i = 0; i < 3; i++) t.note(uint32_t(i * 1000), 300, 0, 60 + 4 * i, 120);
  Audio a;
  ASSERT_EQ(render(s.bytes(), &a), 0);
  const std::vector<double> on = testing_support::onsets(a);
  ASSERT_GE(on.size(), 3u);
  EXPECT_NEAR(on[1] - on[0], 1.0, 0.011);
  EXPECT_NEAR(on[2] - on[0], 2.0, 0.011);
}

TEST_F(SmfProgram, UnreadableSongFailsAndPartlyReadSongWarnsAndPlays) {
  const std::vector<uint8_t> header{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 96};
  std::vector<uint8_t> corrupt = header;
  corrupt.insert(corrupt.end(), {0x01, 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0});
  EXPECT_EQ(render(corrupt, nullptr), 1);
  EXPECT_EQ(render(header, nullptr), 1);

  smfw::Song s;
  s.add_track().note(0, 480, 0, 60, 100);
  std::vector<uint8_t> partial = s.bytes();
  partial[11] = 2;  // a second track announced that is not there
  Audio a;
  EXPECT_EQ(render(partial, &a), 0);
  EXPECT_GT(a.seconds(), 0.5);
  std::ifstream log(dir_ / "log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("only 1 of 2 tracks could be read"), std::string::npos) << text;
}
