// The command-line player on SMF fixtures: what it renders and how it exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/program_render.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;
using testing_support::Audio;

namespace {

// Each test gets a scratch directory and a command prefix in program_. SetUp must have filled both
// before render() adds the options and the song to the prefix and runs it through the shell.
class SmfProgram : public testing::Test {
 protected:
  void SetUp() override {
    program_ = testing_support::zanthorp_program();
    // The skip returns from SetUp at once and leaves dir_ empty. TearDown still runs after a skip,
    // which is why it looks at dir_ before removing anything.
    if (program_.empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset)";
    // The test's name is part of the path, so tests of this fixture that run at the same time in
    // separate processes do not delete each other's files.
    dir_ = fs::temp_directory_path() /
           ("zt_smf_program_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The built-in bank keeps the renders independent of the SoundFonts the
    // machine has (their releases decide where one note's sound ends).
    const fs::path bank = fs::path(std::getenv("ZANTHORP_BIN_DIR")) / "apps" / "zanthorp-gm.sf2";
    if (fs::is_regular_file(bank)) {
      // The stream is a temporary, closed at the end of this statement, so the configuration is
      // complete on disk before the player is started.
      std::ofstream(dir_ / "t.cfg") << "soundfont " << bank.string() << "\n";
      program_ += " -c '" + (dir_ / "t.cfg").string() + "'";
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Renders song bytes; the exit status, the audio in *out.
  int render(const std::vector<uint8_t>& bytes, Audio* out, const char* name = "song.mid") {
    const fs::path song = dir_ / name, wav = dir_ / "out.wav";
    FILE* f = std::fopen(song.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closed before the command runs; otherwise the player could find a song whose last bytes are
    // still in the buffer.
    std::fclose(f);
    // Both output streams go to the log, and ">" starts it afresh, so after several renders it
    // holds the messages of the last one.
    const int status = testing_support::run_command(program_ + " -Ow -s 44100 -o '" + wav.string() + "' '" +
                                                    song.string() + "' > '" + (dir_ / "log").string() + "' 2>&1");
    // Callers that expect a failure pass null, as there may be no audio to read.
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
  // The lower bound fails if the player stops when the note ends, after 1 s. The upper one leaves
  // 2 s for the sound to die away.
  EXPECT_GE(a.seconds(), 6.0);
  EXPECT_LT(a.seconds(), 8.0);
}

TEST_F(SmfProgram, TimeCodeSongPlaysItsNotesOneSecondApart) {
  smfw::Song s;
  s.format = 0;
  // The high byte 0xE7 is -25 as a signed byte and the low byte 0x28 is 40. The tempo set on the
  // next line must not change the spacing: a tick stays 1 ms.
  s.division = 0xE728;  // 25 frames of 40 ticks: 1000 ticks a second
  auto& t = s.add_track().tempo(0, 250000);
  // Each note lasts 0.3 s of its second, and the silence after it lets the next onset stand out.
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
  // The first byte of the track's id is 1 instead of 'M'; the rest is a well-formed track with
  // nothing but its end. The bare header after it fails as well, having no track.
  corrupt.insert(corrupt.end(), {0x01, 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0});
  EXPECT_EQ(render(corrupt, nullptr), 1);
  EXPECT_EQ(render(header, nullptr), 1);

  smfw::Song s;
  s.add_track().note(0, 480, 0, 60, 100);
  std::vector<uint8_t> partial = s.bytes();
  // Byte 11 is the low byte of the track count: four bytes of id, four of length and two of format
  // come before the count at 10 and 11.
  partial[11] = 2;  // a second track announced that is not there
  Audio a;
  EXPECT_EQ(render(partial, &a), 0);
  EXPECT_GT(a.seconds(), 0.5);
  // This is the log of the partial song, the last one rendered.
  std::ifstream log(dir_ / "log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("only 1 of 2 tracks could be read"), std::string::npos) << text;
}

namespace {

// A line starts with its byte count as a character, 45 becoming 'M' (45 + 32 = 77), and then has
// four characters for three bytes. A short last group is filled with zeros, which the count tells
// a decoder to drop. Zero is written as a backquote instead of a space, which mail could strip
// from the end of a line.
std::string uuencode(const std::vector<uint8_t>& data, const char* name) {
  auto enc = [](int v) { return char(v == 0 ? '`' : v + 32); };
  std::string out = std::string("begin 644 ") + name + "\n";
  for (size_t at = 0; at < data.size(); at += 45) {
    const size_t n = std::min<size_t>(45, data.size() - at);
    out += enc(int(n));
    for (size_t i = 0; i < n; i += 3) {
      const uint32_t v = uint32_t(data[at + i]) << 16 | uint32_t(i + 1 < n ? data[at + i + 1] : 0) << 8 |
                         uint32_t(i + 2 < n ? data[at + i + 2] : 0);
      for (int k = 18; k >= 0; k -= 6) out += enc(int((v >> k) & 63));
    }
    out += "\n";
  }
  return out + "`\nend\n";
}

// Three bytes become four characters, with '=' for the ones a short last group lacks: a single
// byte gives two characters and "==".
std::string base64(const std::vector<uint8_t>& data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(i + 1 < data.size() ? data[i + 1] : 0) << 8 |
                       uint32_t(i + 2 < data.size() ? data[i + 2] : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < data.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? abc[v & 63] : '=';
    // A line of 76 characters and its newline make 77, so the remainder is 76 whenever a line is
    // full. It can't be stepped over, as 76 is a multiple of the four characters added each time.
    if (out.size() % 77 == 76) out += "\n";
  }
  return out + "\n";
}

}  // namespace

TEST_F(SmfProgram, MailUuencodedFilesPlayByTheirContentWhateverTheirName) {
  smfw::Song s;
  s.format = 0;
  s.add_track().note(0, 480, 0, 60, 100).end_at(480 * 4);  // 2 s
  const std::vector<uint8_t> song = s.bytes();
  const std::string mime = "From: a@example.org\r\nTo: b@example.org\r\nSubject: song\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
                           "Here it is.\r\n--B\r\nContent-Type: audio/midi; name=\"s.mid\"\r\n"
                           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"s.mid\"\r\n\r\n" +
                           base64(song) + "--B--\r\n";
  // The same song as mail and as uuencoded text, under a mail extension, a text extension and no
  // extension at all. None of the names says MIDI, so the player has to look at the bytes.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"song.eml", mime}, {"song.txt", uuencode(song, "s.mid")}, {"mail", mime}};
  for (const Case& c : cases) {
    Audio a;
    EXPECT_EQ(render(std::vector<uint8_t>(c.text.begin(), c.text.end()), &a, c.name), 0) << c.name;
    EXPECT_GE(a.seconds(), 2.0) << c.name;
  }
  // Text with no song in it must still fail, although a .txt name was accepted above.
  const std::string text = "just some text\n";
  EXPECT_EQ(render(std::vector<uint8_t>(text.begin(), text.end()), nullptr, "notes.txt"), 1);
}
