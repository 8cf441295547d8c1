#include "output/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/capture_ctl.h"

namespace {

PlayMode with_encoding(int32_t encoding) {
  PlayMode m = null_play_mode;
  m.encoding = encoding;
  return m;
}

TEST(OutputModeList, HoldsTheModesInHelpOrderWithTheAudioDeviceFirst) {
  std::string letters;
  for (int i = 0; play_mode_list[i]; i++) letters += play_mode_list[i]->id_character;
  EXPECT_EQ(letters, "dwruan");
  EXPECT_EQ(find_play_mode('w')->sample_rate, 22050);
  EXPECT_STREQ(find_play_mode('w')->output_name, "output.wav");
  EXPECT_STREQ(find_play_mode('r')->output_name, "output.raw");
  EXPECT_STREQ(find_play_mode('u')->output_name, "output.au");
  EXPECT_STREQ(find_play_mode('a')->output_name, "output.aiff");
  EXPECT_EQ(find_play_mode('u')->encoding, ENC_ULAW | ENC_SIGNED | ENC_MONO);
  EXPECT_EQ(find_play_mode('u')->sample_rate, 8000);
  EXPECT_EQ(find_play_mode('a')->sample_rate, 44100);
  EXPECT_EQ(find_play_mode('d')->fragments, 16);
  EXPECT_EQ(find_play_mode('q'), nullptr);
}

struct LetterCase {
  int32_t before;
  const char* letters;
  int32_t after;
};

TEST(FormatLetters, ChangeTheEncodingInOrder) {
  const int32_t s16 = ENC_SIGNED | ENC_16BIT;
  const LetterCase cases[] = {
      {s16, "8u", 0},
      {s16, "U", ENC_SIGNED | ENC_ULAW},
      {s16, "A", ENC_SIGNED | ENC_ALAW},
      {s16, "UA", ENC_SIGNED | ENC_ALAW},
      {s16, "AU", ENC_SIGNED | ENC_ULAW},
      {ENC_ULAW, "1", ENC_16BIT},
      {ENC_ALAW, "l", 0},
      {s16, "M", s16 | ENC_MONO},
      {s16 | ENC_MONO, "S", s16},
      {0, "s", ENC_SIGNED},
      {s16, "x", s16 | ENC_BYTESWAP},
      {s16, "xx", s16},
      {s16, "1xu", ENC_16BIT | ENC_BYTESWAP},
      {s16, "", s16},
  };
  for (const LetterCase& c : cases) {
    PlayMode m = with_encoding(c.before);
    EXPECT_EQ(apply_output_format_letters(&m, c.letters), 0) << c.letters;
    EXPECT_EQ(m.encoding, c.after) << c.letters;
  }
}

TEST(FormatLetters, StopAtAnUnknownLetterKeepingTheOnesBefore) {
  testing_support::CaptureCtl capture;
  PlayMode m = with_encoding(ENC_SIGNED | ENC_16BIT);
  EXPECT_EQ(apply_output_format_letters(&m, "8zM"), 1);
  EXPECT_EQ(m.encoding, ENC_SIGNED);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].kind, CMSG_ERROR);
  EXPECT_EQ(capture.messages[0].text, "Unknown format modifier `z'");
}

std::string captured(void (*print)(std::FILE*)) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&data, &size);
  print(f);
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

TEST(OutputHelp, ListsEveryModeAndTheTenFormatLetters) {
  std::string modes = captured(print_output_modes);
  EXPECT_EQ(modes.rfind("Available output modes (-O option):\n", 0), 0u);
  EXPECT_NE(modes.find("  -Ow     RIFF WAVE file\n"), std::string::npos);
  EXPECT_NE(modes.find("  -Or     raw waveform data\n"), std::string::npos);
  EXPECT_NE(modes.find("  -Ou     Sun audio file\n"), std::string::npos);
  EXPECT_NE(modes.find("  -Oa     AIFF file\n"), std::string::npos);
  EXPECT_EQ(captured(print_output_format_letters),
            "Output format options (append to -O? option):\n   `8'    8-bit sample width\n"
            "   `1'    16-bit sample width\n   `U'    U-Law encoding\n   `A'    A-Law encoding\n"
            "   `l'    linear encoding\n   `M'    monophonic\n   `S'    stereo\n   `s'    signed output\n"
            "   `u'    unsigned output\n   `x'    byte-swapped output\n");
}

}  // namespace
