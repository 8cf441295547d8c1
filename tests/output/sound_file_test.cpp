/*
 * Runs the WAVE, raw, Sun and AIFF writers through open, output_data and close and compares the
 * resulting files byte by byte with worked headers. A mode record holds the file name, encoding
 * and handle. Open may adjust the encoding to what the format allows, output_data converts and
 * writes frames, and close fills in the sizes where the output is a file. The records are shared,
 * so the fixture saves and restores them. Later tests cover standard output, write errors,
 * independent copies of a record and the gathering of small writes.
 */
#include "output/sound_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/settings.h"
#include "output/aiff_file.h"
#include "output/au_file.h"
#include "output/convert.h"
#include "output/output.h"
#include "output/raw_file.h"
#include "output/wave_file.h"
#include "tests/support/capture_ctl.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Reads a whole file in binary. A file that cannot be opened gives an empty vector, so it shows up
// as a wrong size in the caller.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies n bytes starting at from. The range has to lie within b, as the iterators are not
// checked.
Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// Keeps every mode record as it was and gives each test its own directory.
class SoundFileWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_noise_shaping();
    // saved_ is indexed like play_mode_list, and TearDown relies on that order to put each record
    // back.
    for (int i = 0; play_mode_list[i]; i++) saved_.push_back(*play_mode_list[i]);
    // The process id and test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("zt_output_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (int i = 0; play_mode_list[i]; i++) *play_mode_list[i] = saved_[i];
    fs::remove_all(dir_);
  }
  std::string path(const char* name) {
    names_.push_back((dir_ / name).string());
    return names_.back();
  }
  // Opens mode on file name with the format letters, writes each block of
  // frames (all values = level), closes, and returns the file's bytes.
  Bytes render(PlayMode& mode, const char* name, const char* letters, std::vector<int32_t> frames_per_block,
               int32_t level = 0) {
    // The record keeps only the pointer, so name has to stay alive until the file is closed.
    // Letters are applied to the encoding already in the record, so a second render of the same
    // mode starts from the result of the first.
    mode.output_name = name;
    EXPECT_EQ(apply_output_format_letters(&mode, letters), 0);
    // EXPECT is used because a function that returns a value cannot contain ASSERT.
    EXPECT_EQ(mode.open(&mode), 0);
    EXPECT_NE(mode.handle, -1);
    // Read after open, since open may have changed the encoding. Frames count all channels
    // together, so a stereo block needs twice as many values.
    int channels = (mode.encoding & ENC_MONO) ? 1 : 2;
    for (int32_t frames : frames_per_block) {
      std::vector<int32_t> buf(static_cast<size_t>(frames) * channels, level);
      mode.output_data(&mode, buf.data(), frames);
    }
    mode.close(&mode);
    EXPECT_EQ(mode.handle, -1);
    return read_file(name);
  }
  fs::path dir_;
  std::vector<std::string> names_;

 private:
  std::vector<PlayMode> saved_;
};

TEST_F(SoundFileWriters, WaveHeaderOfA16BitStereoSongMatchesTheHandWorkedBytes) {
  Bytes file = render(wave_play_mode, path("a.wav").c_str(), "", {4096, 100});
  const uint32_t data = (4096 + 100) * 4;  // 16784 = 0x4190
  // The RIFF size leaves out its own eight-byte preamble: 44 - 8 = 36 header bytes plus the data.
  // Both sizes stay below 65536, so the header below needs only their two low bytes.
  const uint32_t riff = data + 36;         // 16820 = 0x41B4
  const Bytes expected = {
      'R', 'I', 'F', 'F', riff & 0xFF, riff >> 8, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0,                  // fmt chunk size
      1, 0, 2, 0,                   // linear, two channels
      0x22, 0x56, 0, 0,             // 22050
      0x88, 0x58, 0x01, 0,          // 88200 bytes per second
      4, 0, 16, 0,                  // block align, bits
      'd', 'a', 't', 'a', data & 0xFF, data >> 8, 0, 0,
  };
  ASSERT_EQ(file.size(), 44u + data);
  EXPECT_EQ(slice(file, 0, 44), expected);
  EXPECT_EQ(file.size() - 8, riff);
}

TEST_F(SoundFileWriters, WaveWritesTheSamplesLittleEndian) {
  // Three mono frames of two bytes make the six data bytes. The sample is 0x1234 after the 13-bit
  // shift and appears low byte first.
  Bytes file = render(wave_play_mode, path("b.wav").c_str(), "M", {3}, 0x1234 << 13);
  ASSERT_EQ(file.size(), 44u + 6);
  EXPECT_EQ(slice(file, 22, 2), (Bytes{1, 0}));
  EXPECT_EQ(slice(file, 32, 2), (Bytes{2, 0}));  // mono 16-bit block align
  EXPECT_EQ(slice(file, 44, 6), (Bytes{0x34, 0x12, 0x34, 0x12, 0x34, 0x12}));
}

TEST_F(SoundFileWriters, WaveWithUlawIsEightBitTag7AtOneBytePerSample) {
  Bytes file = render(wave_play_mode, path("c.wav").c_str(), "U", {10});
  // The letter U also drops the 16-bit flag, so ten stereo frames take 20 bytes and a block is two
  // bytes.
  EXPECT_EQ(wave_play_mode.encoding & ENC_16BIT, 0);
  EXPECT_EQ(slice(file, 20, 2), (Bytes{7, 0}));
  EXPECT_EQ(slice(file, 28, 4), (Bytes{0x44, 0xAC, 0, 0}));  // 22050 * 2
  EXPECT_EQ(slice(file, 32, 2), (Bytes{2, 0}));
  EXPECT_EQ(slice(file, 34, 2), (Bytes{8, 0}));
  ASSERT_EQ(file.size(), 44u + 20);
  EXPECT_EQ(file[44], 0xFF);  // silence in µ-law
}

TEST_F(SoundFileWriters, WaveWithAlawMonoHasTag6AndBlockAlign1) {
  Bytes file = render(wave_play_mode, path("d.wav").c_str(), "AM", {10});
  EXPECT_EQ(slice(file, 20, 4), (Bytes{6, 0, 1, 0}));
  EXPECT_EQ(slice(file, 28, 6), (Bytes{0x22, 0x56, 0, 0, 1, 0}));
  EXPECT_EQ(file[44], 0xD5);
}

TEST_F(SoundFileWriters, WaveWithLetters8AndUIsEightBitUnsigned) {
  Bytes file = render(wave_play_mode, path("e.wav").c_str(), "8u", {5}, 1 << 27);
  EXPECT_EQ(wave_play_mode.encoding, 0);  // stereo, 8-bit, unsigned linear
  EXPECT_EQ(slice(file, 20, 2), (Bytes{1, 0}));
  EXPECT_EQ(slice(file, 32, 4), (Bytes{2, 0, 8, 0}));
  ASSERT_EQ(file.size(), 44u + 10);
  EXPECT_EQ(file[44], 0xC0);  // half scale, offset by 128
}

TEST_F(SoundFileWriters, WaveSignedEightBitLettersStillWriteUnsigned) {
  render(wave_play_mode, path("f.wav").c_str(), "8sx", {1});
  // Eight-bit WAVE samples are unsigned and have no byte order, so open clears both flags whatever
  // the letters asked for.
  EXPECT_EQ(wave_play_mode.encoding & (ENC_SIGNED | ENC_BYTESWAP), 0);
}

TEST_F(SoundFileWriters, RawSixteenBitSwappedIsBigEndianSigned) {
  // -2 is 0xFFFE, which is stored high byte first once swapped.
  Bytes file = render(raw_play_mode, path("a.raw").c_str(), "1x", {2}, -2 << 13);
  EXPECT_EQ(file, (Bytes{0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE}));
}

TEST_F(SoundFileWriters, RawSixteenBitSwappedUnsignedInvertsTheTopBit) {
  Bytes file = render(raw_play_mode, path("b.raw").c_str(), "1xu", {1}, 0x1234 << 13);
  EXPECT_EQ(file, (Bytes{0x92, 0x34, 0x92, 0x34}));
}

TEST_F(SoundFileWriters, RawFileLengthIsFramesTimesFrameSize) {
  struct Case {
    const char* letters;
    size_t bytes_per_frame;
  };
  // In "Ux1" the final "1" cancels µ-law and restores 16 bits, so a stereo frame is 4 bytes again.
  const Case cases[] = {{"", 4}, {"M", 2}, {"8", 2}, {"8M", 1}, {"U", 2}, {"AM", 1}, {"Ux1", 4}};
  int n = 0;
  for (const Case& c : cases) {
    std::string name = path(("len" + std::to_string(n++) + ".raw").c_str());
    // Set anew for each case, because the letters of the last one, such as M or 8, would otherwise
    // carry over.
    raw_play_mode.encoding = ENC_SIGNED | ENC_16BIT;
    Bytes file = render(raw_play_mode, name.c_str(), c.letters, {4096, 7});
    EXPECT_EQ(file.size(), 4103 * c.bytes_per_frame) << c.letters;
  }
}

TEST_F(SoundFileWriters, RawEightBitDropsByteSwapping) {
  render(raw_play_mode, path("c.raw").c_str(), "8x", {1});
  EXPECT_EQ(raw_play_mode.encoding & ENC_BYTESWAP, 0);
}

TEST_F(SoundFileWriters, AuHeaderUnderASixCharacterNameIs30BytesWithTheName) {
  std::error_code ec;
  fs::path old = fs::current_path();
  // A relative name keeps the annotation to six characters, as the header stores the name exactly
  // as given. The working directory belongs to the whole process, so it is put back before any
  // ASSERT can leave the test.
  fs::current_path(dir_);
  Bytes file = render(au_play_mode, "six.au", "", {100}, 0);
  fs::current_path(old, ec);
  const Bytes expected = {
      '.', 's', 'n', 'd', 0, 0, 0, 30,  // header size 24 + 6
      0, 0, 0, 100,                     // data bytes
      0, 0, 0, 1,                       // µ-law
      0, 0, 0x1F, 0x40,                 // 8000 Hz
      0, 0, 0, 1,                       // mono
      's', 'i', 'x', '.', 'a', 'u',
  };
  ASSERT_EQ(file.size(), 30u + 100);
  EXPECT_EQ(slice(file, 0, 30), expected);
  EXPECT_EQ(file[30], 0xFF);
}

TEST_F(SoundFileWriters, AuSixteenBitIsLinearCode3BigEndian) {
  std::string name = path("b.au");
  Bytes file = render(au_play_mode, name.c_str(), "1S", {2}, 0x1234 << 13);
  // The header is 24 fixed bytes followed by the name. The expected bytes below put its size in
  // one byte, so this holds for paths shorter than 232 characters.
  const size_t h = 24 + name.size();
  EXPECT_EQ(slice(file, 4, 20), (Bytes{0, 0, 0, static_cast<uint8_t>(h), 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0x1F, 0x40,
                                       0, 0, 0, 2}));
  EXPECT_EQ(std::string(file.begin() + 24, file.begin() + h), name);
  // The samples are big-endian although no "x" was given: Sun files use that order for their data
  // as well as for their header.
  EXPECT_EQ(slice(file, h, 8), (Bytes{0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34}));
}

TEST_F(SoundFileWriters, AuEncodingCodesFollowTheLetters) {
  struct Case {
    const char* letters;
    uint8_t code;
  };
  const Case cases[] = {{"A", 27}, {"8l", 2}, {"1", 3}, {"U", 1}};
  int n = 0;
  for (const Case& c : cases) {
    // Back to the µ-law mono default, so that each row tests its own letters alone.
    au_play_mode.encoding = ENC_ULAW | ENC_SIGNED | ENC_MONO;
    Bytes file = render(au_play_mode, path(("e" + std::to_string(n++) + ".au").c_str()).c_str(), c.letters, {1});
    // The encoding field takes bytes 12 to 15, high byte first, so the code is in byte 15.
    EXPECT_EQ(file[15], c.code) << c.letters;
    EXPECT_NE(au_play_mode.encoding & ENC_SIGNED, 0);
  }
}

TEST_F(SoundFileWriters, AiffHeaderMatchesTheHandWorkedBytes) {
  Bytes file = render(aiff_play_mode, path("a.aiff").c_str(), "", {4096, 4});
  // FORM counts everything after its first eight bytes: 54 - 8 = 46 header bytes plus the data.
  // SSND adds 8 to the data size for its offset and block size fields.
  const uint32_t data = 4100 * 4;  // 16400 = 0x4010
  const Bytes expected = {
      'F', 'O', 'R', 'M', 0, 0, 0x40, 0x3E,  // data + 46
      'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M',
      0, 0, 0, 18,                           // COMM size
      0, 2,                                  // channels
      0, 0, 0x10, 0x04,                      // 4100 frames = data / 4
      0, 16,                                 // bits
      0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0,  // 44100 as 80-bit extended
      'S', 'S', 'N', 'D', 0, 0, 0x40, 0x18,  // data + 8
      0, 0, 0, 0, 0, 0, 0, 0,                // offset, block size
  };
  ASSERT_EQ(file.size(), 54u + data);
  EXPECT_EQ(slice(file, 0, 54), expected);
}

TEST_F(SoundFileWriters, AiffEightBitMonoIsSignedWithFramesEqualToBytes) {
  Bytes file = render(aiff_play_mode, path("b.aiff").c_str(), "8uMU", {3}, -(1 << 27));
  // The request for unsigned µ-law is overridden at open, which leaves signed linear. A level of
  // -(1 << 27) is -64 in eight bits, or 0xC0.
  EXPECT_EQ(aiff_play_mode.encoding, ENC_SIGNED | ENC_MONO);
  EXPECT_EQ(slice(file, 20, 8), (Bytes{0, 1, 0, 0, 0, 3, 0, 8}));
  EXPECT_EQ(slice(file, 54, 3), (Bytes{0xC0, 0xC0, 0xC0}));
}

TEST_F(SoundFileWriters, AiffSixteenBitDataIsBigEndian) {
  // The output is big-endian even though "x" toggles the swap flag.
  Bytes file = render(aiff_play_mode, path("c.aiff").c_str(), "x", {1}, 0x1234 << 13);
  EXPECT_EQ(slice(file, 54, 4), (Bytes{0x12, 0x34, 0x12, 0x34}));
}

TEST(ExtendedNumber, EncodesRatesAndSpecialValues) {
  struct Case {
    double v;
    Bytes bytes;
  };
  // The first two bytes hold the sign and an exponent biased by 16383, and the rest a mantissa
  // with its leading 1 written out. 44100 lies between 2^15 and 2^16, so the exponent is 16383 +
  // 15 = 0x400E and the mantissa starts with 0xAC44. A double carries 53 mantissa bits, so 1/3
  // ends in 0xA8, 0x00. Infinity has the highest exponent and a zero mantissa.
  const Case cases[] = {
      {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {22050, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
      {8000, {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
      {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {0.5, {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {-3, {0xC0, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1.0 / 3, {0x3F, 0xFD, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xA8, 0x00}},
      {HUGE_VAL, {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint8_t out[10];
    encode_extended80(c.v, out);
    EXPECT_EQ(Bytes(out, out + 10), c.bytes) << c.v;
  }
}

TEST_F(SoundFileWriters, StandardOutputKeepsThePlaceholders) {
  std::string name = path("stdout.bin");
  // Flushed before descriptor 1 is redirected, or text already buffered would end up in the file
  // being checked.
  std::fflush(stdout);
  int saved = ::dup(1);
  std::FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 1);
  // Closes only the original descriptor. Descriptor 1 now refers to the same open file and stays
  // usable.
  std::fclose(f);

  wave_play_mode.output_name = "-";
  ASSERT_EQ(wave_play_mode.open(&wave_play_mode), 0);
  EXPECT_EQ(wave_play_mode.handle, 1);
  std::vector<int32_t> buf(8, 0);
  wave_play_mode.output_data(&wave_play_mode, buf.data(), 4);
  wave_play_mode.close(&wave_play_mode);
  au_play_mode.output_name = "-";
  ASSERT_EQ(au_play_mode.open(&au_play_mode), 0);
  au_play_mode.output_data(&au_play_mode, buf.data(), 4);
  au_play_mode.close(&au_play_mode);
  aiff_play_mode.output_name = "-";
  ASSERT_EQ(aiff_play_mode.open(&aiff_play_mode), 0);
  aiff_play_mode.close(&aiff_play_mode);

  ::dup2(saved, 1);
  ::close(saved);
  Bytes file = read_file(name);
  // The three outputs follow each other: WAVE with 44 + 4 * 4 bytes, Sun with 24 + 4 (µ-law mono,
  // no name stored) and AIFF with a bare 54-byte header.
  ASSERT_EQ(file.size(), 44u + 16 + 24 + 4 + 54);
  // Sizes are unknown when a header is written and are not filled in afterwards on standard
  // output, so the placeholder 0xFFFFFFFF remains in each size field.
  EXPECT_EQ(slice(file, 4, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(slice(file, 40, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  const size_t au = 60;
  EXPECT_EQ(slice(file, au, 12), (Bytes{'.', 's', 'n', 'd', 0, 0, 0, 24, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The Sun part is 24 + 4 = 28 bytes long. In the AIFF header the fields at 4, 22 and 42 are the
  // FORM size, the frame count and the SSND size.
  const size_t aiff = au + 28;
  EXPECT_EQ(slice(file, aiff + 4, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(slice(file, aiff + 22, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(slice(file, aiff + 42, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_NE(::fcntl(1, F_GETFD), -1);  // standard output stays open
}

TEST_F(SoundFileWriters, AFileThatCannotBeCreatedIsReported) {
  testing_support::CaptureCtl capture;
  std::string name = (dir_ / "missing" / "x.wav").string();
  // The directory "missing" does not exist, so creating the file fails with ENOENT. The handle
  // must stay at -1 and the error must be reported once.
  wave_play_mode.output_name = name.c_str();
  EXPECT_EQ(wave_play_mode.open(&wave_play_mode), -1);
  EXPECT_EQ(wave_play_mode.handle, -1);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].kind, CMSG_ERROR);
  EXPECT_EQ(capture.messages[0].text, name + ": No such file or directory");
}

TEST_F(SoundFileWriters, AModeWithoutANameFailsToOpen) {
  testing_support::CaptureCtl capture;
  // A null name and an empty one are both refused. With no file name to show, the message starts
  // with the mode's own name.
  aiff_play_mode.output_name = nullptr;
  EXPECT_EQ(aiff_play_mode.open(&aiff_play_mode), -1);
  raw_play_mode.output_name = "";
  EXPECT_EQ(raw_play_mode.open(&raw_play_mode), -1);
  ASSERT_EQ(capture.messages.size(), 2u);
  EXPECT_EQ(capture.messages[0].text, "AIFF file: No such file or directory");
}

TEST_F(SoundFileWriters, CreatesFilesReadableByOthersAndReplacesThemOnReopen) {
  // The umask belongs to the whole process. Fixing it at 022 makes the expected permissions 0644
  // on any machine, and it is put back before the ASSERT.
  mode_t old = ::umask(022);
  std::string name = path("r.wav");
  render(wave_play_mode, name.c_str(), "", {1000});
  Bytes second = render(wave_play_mode, name.c_str(), "", {10});
  ::umask(old);
  // Only the 44 + 10 * 4 bytes of the second run remain, so the longer first file was truncated.
  EXPECT_EQ(second.size(), 44u + 40);
  struct stat st{};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SoundFileWriters, AFailedWriteIsRecordedAndStopsFurtherWrites) {
  for (PlayMode* mode : {&wave_play_mode, &raw_play_mode, &au_play_mode, &aiff_play_mode}) {
    // Linux lets /dev/full be opened but fails writes to it with ENOSPC, like a full disk.
    mode->output_name = "/dev/full";
    reset_sound_file_error(*mode);
    if (mode->open(mode) != 0) {
      // The Sun writer gives up at once when its annotation cannot be written.
      EXPECT_EQ(mode, &au_play_mode);
    } else {
      std::vector<int32_t> buf(2 * 4096, 0);
      EXPECT_EQ(mode->output_data(mode, buf.data(), 4096), -1) << mode->id_name;
      mode->close(mode);
    }
    // The error outlives close, so a caller can still ask for it once the output is finished. It
    // is cleared by the next successful open or by reset_sound_file_error.
    EXPECT_EQ(sound_file_error(*mode), ENOSPC) << mode->id_name;
  }
  // The next open starts clean.
  Bytes file = render(wave_play_mode, path("after.wav").c_str(), "", {10});
  EXPECT_EQ(sound_file_error(wave_play_mode), 0);
  EXPECT_EQ(file.size(), 44u + 40);
}

// An Ogg stream's pages without the two fields that differ from run to run
// (the random stream serial number and the checksum over it).
Bytes ogg_pages_without_serial(const Bytes& b) {
  Bytes out;
  size_t i = 0;
  while (i + 27 <= b.size() && std::memcmp(b.data() + i, "OggS", 4) == 0) {
    // An Ogg page header has 27 fixed bytes, the last of which counts the segments. One length
    // byte per segment follows, and their sum is the size of the page body.
    const size_t segments = b[i + 26];
    if (i + 27 + segments > b.size()) break;
    size_t body = 0;
    for (size_t k = 0; k < segments; k++) body += b[i + 27 + k];
    const size_t end = std::min(b.size(), i + 27 + segments + body);
    // Copies the page without bytes 14 to 17, the serial number, and 22 to 25, the checksum.
    for (size_t k = i; k < end; k++)
      if ((k - i < 14 || k - i >= 18) && (k - i < 22 || k - i >= 26)) out.push_back(b[k]);
    i = end;
  }
  // A loop that stopped at a damaged or cut page leaves i short of the end, and the comparison
  // would then cover only part of the stream.
  EXPECT_EQ(i, b.size()) << "whole Ogg pages";
  return out;
}

// Two copies of one writer kind's record are two outputs: written in turns
// on one thread, each file is what that copy writes alone, and a failure of
// one leaves the other writing.
TEST_F(SoundFileWriters, TwoRecordsOfOneKindWriteTwoFilesAtOnce) {
  testing_support::CaptureCtl quiet;
  const int32_t level_a = 0x1234 << 13, level_b = -(0x321 << 13);
  const std::vector<int32_t> blocks_a = {1000, 7, 300}, blocks_b = {5, 2048};
  // Writes one block of a constant level. The buffer size follows the record's own channel count,
  // which differs between the two copies.
  auto write = [](PlayMode& m, int32_t frames, int32_t level) {
    std::vector<int32_t> buf(static_cast<size_t>(frames) * ((m.encoding & ENC_MONO) ? 1 : 2), level);
    return m.output_data(&m, buf.data(), frames);
  };
  for (char letter : std::string("wruaFVO")) {
    PlayMode* kind = find_play_mode(letter);
    ASSERT_NE(kind, nullptr);
    SCOPED_TRACE(kind->id_name);
    reset_sound_file_error(*kind);
    const bool ogg = letter == 'V' || letter == 'O';
    auto comparable = [&](const Bytes& b) { return ogg ? ogg_pages_without_serial(b) : b; };
    // The same names alone and together: the Sun header carries the name.
    const std::string name_a = path((std::string("both_a_") + letter).c_str());
    const std::string name_b = path((std::string("both_b_") + letter).c_str());
    // A copy has a context of its own, which is what keeps the two outputs apart. It has to be
    // released with free_play_mode_copy.
    PlayMode* a = copy_play_mode(kind);
    PlayMode* b = copy_play_mode(kind);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->context, kind->context);
    EXPECT_NE(a->context, b->context);
    // The copies get different channel counts and widths, so an encoding shared by mistake would
    // change one of the files.
    ASSERT_EQ(apply_output_format_letters(a, "S1"), 0);
    ASSERT_EQ(apply_output_format_letters(b, "M8"), 0);
    // These runs give the reference files. They also leave output_name set in both records, which
    // the later open calls use. The files are then removed so that old content cannot pass for
    // new.
    const Bytes alone_a = comparable(render(*a, name_a.c_str(), "", blocks_a, level_a));
    const Bytes alone_b = comparable(render(*b, name_b.c_str(), "", blocks_b, level_b));
    fs::remove(name_a);
    fs::remove(name_b);

    ASSERT_EQ(a->open(a), 0);
    ASSERT_EQ(b->open(b), 0);
    EXPECT_NE(a->handle, b->handle);
    EXPECT_EQ(write(*a, blocks_a[0], level_a), 0);
    EXPECT_EQ(write(*b, blocks_b[0], level_b), 0);
    EXPECT_EQ(write(*a, blocks_a[1], level_a), 0);
    EXPECT_EQ(write(*b, blocks_b[1], level_b), 0);
    // b is closed while a still has a block to write, so closing one must leave the other's handle
    // and buffer alone.
    b->close(b);
    EXPECT_EQ(write(*a, blocks_a[2], level_a), 0);
    a->close(a);
    EXPECT_EQ(comparable(read_file(name_a)), alone_a);
    EXPECT_EQ(comparable(read_file(name_b)), alone_b);
    // Rules out two empty results comparing equal.
    EXPECT_GT(alone_b.size(), 0u);

    // One record failing on a full device: the other writes on, unaffected.
    fs::remove(name_a);
    b->output_name = "/dev/full";
    ASSERT_EQ(a->open(a), 0);
    // Some writers notice the full device in open, others while writing or closing. The recorded
    // error must be ENOSPC on either path, so the result of this write is not checked.
    if (b->open(b) == 0) {
      write(*b, 4096, level_b);
      b->close(b);
    }
    EXPECT_EQ(sound_file_error(*b), ENOSPC);
    EXPECT_EQ(sound_file_error(*a), 0);
    for (int32_t frames : blocks_a) EXPECT_EQ(write(*a, frames, level_a), 0);
    a->close(a);
    EXPECT_EQ(sound_file_error(*a), 0);
    EXPECT_EQ(comparable(read_file(name_a)), alone_a);
    EXPECT_EQ(sound_file_error(*kind), 0) << "the listed record is untouched";
    free_play_mode_copy(a);
    free_play_mode_copy(b);
  }
  EXPECT_EQ(copy_play_mode(find_play_mode('d')), nullptr) << "one audio device";
}

TEST_F(SoundFileWriters, StandardOutputCanBeMovedToAnotherDescriptor) {
  const std::string name = path("moved.raw");
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The mode still reports kStdoutHandle, but its bytes go to fd. The setting is global and is put
  // back after close, and fd remains for the test to close.
  set_stdout_audio_fd(fd);
  raw_play_mode.output_name = "-";
  ASSERT_EQ(raw_play_mode.open(&raw_play_mode), 0);
  EXPECT_EQ(raw_play_mode.handle, kStdoutHandle);
  std::vector<int32_t> buf(2 * 5, 0x1234 << 13);
  raw_play_mode.output_data(&raw_play_mode, buf.data(), 5);
  raw_play_mode.close(&raw_play_mode);
  set_stdout_audio_fd(kStdoutHandle);
  ::close(fd);
  EXPECT_EQ(read_file(name).size(), 20u);
}

// Small blocks are gathered into larger writes, but never more than the
// buffer stays behind, the first block goes out at once, and drain, purge and
// close leave nothing unwritten.
TEST_F(SoundFileWriters, SmallBlocksReachTheFileBoundedByTheBufferAndAllAtDrainPurgeAndClose) {
  const std::string name = path("gathered.raw");
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  set_stdout_audio_fd(fd);
  raw_play_mode.output_name = "-";
  ASSERT_EQ(apply_output_format_letters(&raw_play_mode, "S1"), 0);
  ASSERT_EQ(raw_play_mode.open(&raw_play_mode), 0);
  // Asks the descriptor for the file's size, which shows what was really written and not what the
  // mode still holds in its buffer.
  auto on_disk = [&] {
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return static_cast<uint64_t>(st.st_size);
  };
  const int32_t frames = 100;  // 400 bytes a block
  uint64_t given = 0;
  Bytes expected;
  int writes = 0, aligned = 0;  // gathered writes seen, and those ending at a multiple of the buffer
  auto write_blocks = [&](int blocks) {
    for (int b = 0; b < blocks; b++) {
      std::vector<int32_t> buf(2 * frames);
      // The values depend on the position in the stream, so lost, repeated or reordered blocks
      // would show in the final comparison. The higher ones lie beyond full scale and are clipped.
      for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<int32_t>((given + 2 * i) % 50000) << 13;
      const size_t from = expected.size();
      expected.resize(from + 4 * frames);
      // convert_output_block overwrites its argument, so the expected bytes are made from a copy
      // and the mode receives the original samples.
      std::vector<int32_t> copy = buf;
      const int32_t n = convert_output_block(copy.data(), frames, raw_play_mode.encoding);
      ASSERT_EQ(n, 4 * frames);
      std::memcpy(expected.data() + from, copy.data(), static_cast<size_t>(n));
      const uint64_t before = on_disk();
      ASSERT_EQ(raw_play_mode.output_data(&raw_play_mode, buf.data(), frames), 0);
      given += static_cast<uint64_t>(n);
      // Bytes accepted but not yet written may never exceed one buffer. This is checked after each
      // block.
      EXPECT_GE(on_disk() + kSoundFileBufferBytes, given);
      if (on_disk() != before) {
        ++writes;
        if (on_disk() % kSoundFileBufferBytes == 0) ++aligned;
      }
    }
  };
  write_blocks(1);
  EXPECT_EQ(on_disk(), given) << "the first block at once";
  write_blocks(1000);  // about three buffers
  EXPECT_GT(on_disk(), given / 2);
  // The gathered writes end at multiples of the buffer's size in the file
  // (the blocks split where they cross one); only a write made because its
  // oldest byte waited too long may end elsewhere.
  EXPECT_GE(writes, 3);
  // The first block's write ends at 400 and is not aligned. Allowing two exceptions leaves room
  // for one write forced by waiting time.
  EXPECT_GE(aligned, writes - 2) << writes << " writes";
  EXPECT_GE(aligned, 2);
  write_blocks(5);
  EXPECT_EQ(raw_play_mode.drain(&raw_play_mode), 0);
  EXPECT_EQ(on_disk(), given);
  write_blocks(7);
  // Purge writes out the seven pending blocks and does not discard them, just as drain does above.
  raw_play_mode.purge(&raw_play_mode);
  EXPECT_EQ(on_disk(), given);
  write_blocks(3);
  raw_play_mode.close(&raw_play_mode);
  set_stdout_audio_fd(kStdoutHandle);
  ::close(fd);
  EXPECT_EQ(sound_file_error(raw_play_mode), 0);
  EXPECT_EQ(read_file(name), expected);
}

// Header size fields have 32 bits, so a longer output gets the largest value. Cut to its low 32
// bits, 0x100000024 would claim only 36 bytes.
TEST(SizeFields, SaturateInsteadOfWrapping) {
  EXPECT_EQ(size_field(0), 0u);
  EXPECT_EQ(size_field(0xFFFFFFFEull), 0xFFFFFFFEu);
  EXPECT_EQ(size_field(0xFFFFFFFFull), 0xFFFFFFFFu);
  EXPECT_EQ(size_field(0x100000024ull), 0xFFFFFFFFu);
}

}  // namespace
