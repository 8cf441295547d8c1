/*
 * Checks the table of output modes and the letters that modify a mode's encoding. Modes are looked
 * up by letter or by file extension in one null-terminated list of shared records, and format
 * letters are applied from left to right to the record passed in. Tests that change a listed
 * record put its values back, while the others work on copies. Help texts are captured through an
 * in-memory stream and compared as strings.
 */
#include "output/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output/sndfile_file.h"
#include "tests/support/capture_ctl.h"

namespace {

// Returns a copy of the null mode with the given flags, so applying letters to it leaves the
// listed record alone.
PlayMode with_encoding(int32_t encoding) {
  PlayMode m = null_play_mode;
  m.encoding = encoding;
  return m;
}

TEST(OutputModeList, HoldsTheModesInHelpOrderWithTheAudioDeviceFirst) {
  std::string letters;
  for (int i = 0; play_mode_list[i]; i++) letters += play_mode_list[i]->id_character;
  EXPECT_EQ(letters, "dwruaFVOn");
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
  // Each letter works on the flags left by the one before. "1xu" from signed 16-bit keeps
  // ENC_16BIT, turns ENC_BYTESWAP on and then clears ENC_SIGNED. A companding letter clears the
  // 16-bit flag and the other law, "1" and "l" clear companding, and "x" toggles, so "xx" changes
  // nothing.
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
  // "8" has already cleared the 16-bit flag when "z" is refused, and "M" is not reached, so
  // ENC_SIGNED alone remains. The return value 1 tells the caller that parsing stopped.
  EXPECT_EQ(apply_output_format_letters(&m, "8zM"), 1);
  EXPECT_EQ(m.encoding, ENC_SIGNED);
  ASSERT_EQ(capture.messages.size(), 1u);
  EXPECT_EQ(capture.messages[0].kind, CMSG_ERROR);
  EXPECT_EQ(capture.messages[0].text, "Unknown format modifier `z'");
}

// Runs a print function on a memory stream and returns its text. data and size are settled only
// once the stream is closed, so fclose comes before the copy. The buffer belongs to the caller and
// has to be freed.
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
  // rfind with position 0 can match only at the start, so this is a prefix test.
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

namespace {

TEST(OutputModeList, SndfileModesUseLettersNoOtherModeOrFormatLetterTakes) {
  const std::string format_letters = "81UAlMSsux";
  for (char letter : {'F', 'V', 'O'}) {
    PlayMode* m = find_play_mode(letter);
    ASSERT_NE(m, nullptr) << letter;
    EXPECT_EQ(format_letters.find(letter), std::string::npos);
    int count = 0;
    // The comparison binds tighter than +=, so this adds 1 for each record with the letter.
    for (int i = 0; play_mode_list[i]; i++) count += play_mode_list[i]->id_character == letter;
    EXPECT_EQ(count, 1);
  }
  EXPECT_STREQ(find_play_mode('F')->output_name, "output.flac");
  EXPECT_STREQ(find_play_mode('V')->output_name, "output.ogg");
  EXPECT_STREQ(find_play_mode('O')->output_name, "output.opus");
  EXPECT_EQ(find_play_mode('O')->sample_rate, 48000);
  std::string modes = captured(print_output_modes);
  EXPECT_NE(modes.find("  -OF     FLAC file (append qn: compression level 0-8, default 5)\n"), std::string::npos);
}

TEST(OutputModeList, ExtensionsFollowTheModeBothWays) {
  struct Case {
    const char* name;
    char letter;  // 0: no file mode
  };
  // The extension is matched without regard to case and only in the last path component, so
  // "dir.flac/a" has none. Device names such as "hw:1,0" and unknown extensions give a null mode.
  const Case cases[] = {
      {"a.wav", 'w'}, {"A.WAV", 'w'}, {"dir.x/a.flac", 'F'}, {"a.ogg", 'V'}, {"a.oga", 'V'},
      {"a.opus", 'O'}, {"a.aiff", 'a'}, {"a.aif", 'a'}, {"a.au", 'u'}, {"a.raw", 'r'},
      {"hw:1,0", 0}, {"default", 0}, {"dir.flac/a", 0}, {"a.mp3", 0}, {".", 0},
  };
  for (const Case& c : cases) {
    PlayMode* m = play_mode_for_file_name(c.name);
    EXPECT_EQ(m ? m->id_character : 0, c.letter) << c.name;
  }
  // The reverse direction has one extension per mode, so ".oga" and ".aif" are accepted when
  // reading a name but ".ogg" and ".aiff" are produced.
  const std::pair<char, const char*> written[] = {{'w', ".wav"}, {'r', ".raw"}, {'u', ".au"}, {'a', ".aiff"},
                                                  {'F', ".flac"}, {'V', ".ogg"}, {'O', ".opus"}};
  for (const auto& [letter, ext] : written) EXPECT_STREQ(play_mode_extension(find_play_mode(letter)), ext);
  EXPECT_EQ(play_mode_extension(find_play_mode('d')), nullptr);
  EXPECT_EQ(play_mode_extension(find_play_mode('n')), nullptr);
}

TEST(FormatLetters, QualityTakesItsNumberOnlyInTheSndfileModes) {
  testing_support::CaptureCtl capture;
  PlayMode* flac = find_play_mode('F');
  PlayMode* vorbis = find_play_mode('V');
  // Quality is changed on the listed records themselves, so the old values are kept and put back
  // at the end. The checks are EXPECTs, which let a failing test still reach those lines.
  const int saved_flac = sndfile_quality(flac), saved_vorbis = sndfile_quality(vorbis);
  // "q" consumes the digits after it and parsing goes on, so "q8M" sets level 8 and then mono.
  EXPECT_EQ(apply_output_format_letters(flac, "q8M"), 0);
  EXPECT_EQ(sndfile_quality(flac), 8);
  EXPECT_NE(flac->encoding & ENC_MONO, 0);
  flac->encoding &= ~ENC_MONO;
  // FLAC levels end at 8. The refused 9 must leave the earlier 8 in place, while Vorbis accepts
  // the two-digit 10 below.
  EXPECT_EQ(apply_output_format_letters(flac, "q9"), 1);
  EXPECT_EQ(sndfile_quality(flac), 8);
  EXPECT_EQ(apply_output_format_letters(vorbis, "q10"), 0);
  EXPECT_EQ(sndfile_quality(vorbis), 10);
  // "q" without a number is an error, as is "q" in a mode that has no quality setting.
  EXPECT_EQ(apply_output_format_letters(vorbis, "q"), 1);
  PlayMode wave = *find_play_mode('w');
  EXPECT_EQ(apply_output_format_letters(&wave, "q5"), 1);
  set_sndfile_quality(flac, saved_flac);
  set_sndfile_quality(vorbis, saved_vorbis);
}

}  // namespace
