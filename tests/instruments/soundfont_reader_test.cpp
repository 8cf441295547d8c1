/*
 * Checks the SoundFont reader on files made in memory. Most tests write a bank with sf2w, change
 * some bytes or fields, pass the result through read_bytes and then look at the records and at the
 * messages a CaptureCtl collected. That object must exist before the read, or there is nothing to
 * search for the message. A bad file header gives -1, while damage further in is reported or cut
 * short and still gives 0. Sample sizes and loop guards come from finish_sample_headers, a second
 * step that the last two tests call themselves.
 */
#include "instruments/sf_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctl/control_mode.h"
#include "streams/input_file.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/sf2_writer.h"

using testing_support::CaptureCtl;
using testing_support::fixture_bank;

namespace {

// Reads bytes as a SoundFont; the result code in *result.
SoundFontFile read_bytes(const std::vector<uint8_t>& bytes, int* result = nullptr) {
  // The input is closed before sf is returned, so the tests see just what read_soundfont stored in
  // it. On a refused file sf is still returned, and the code in *result tells the two apart.
  SoundFontFile sf;
  InputFile* f = open_input_memory(bytes.data(), static_cast<long>(bytes.size()), 0);
  const int r = read_soundfont(f, &sf, "test.sf2");
  close_input_file(f);
  if (result) *result = r;
  return sf;
}

TEST(SoundFontReader, ReadsPresetsInstrumentsAndSampleHeadersOfAVersion2File) {
  CaptureCtl ctl;
  sf2w::Bank b = fixture_bank(-30);
  // Starts at -2, which is neither of the codes 0 and -1 that the tests expect, so a result left
  // unwritten fails the check.
  int result = -2;
  SoundFontFile sf = read_bytes(b.write(), &result);
  ASSERT_EQ(result, 0) << ctl.all();
  EXPECT_EQ(sf.version, 2);
  EXPECT_EQ(sf.name, "fixture");
  ASSERT_EQ(sf.presets.size(), 3u);  // piano, drums, terminal
  EXPECT_EQ(sf.presets[0].name, "Piano");
  EXPECT_EQ(sf.presets[1].bank, 128);
  EXPECT_EQ(sf.presets[0].layers.size(), 1u);
  EXPECT_EQ(sf.presets[1].layers.size(), 1u);
  EXPECT_TRUE(sf.presets[2].layers.empty());
  ASSERT_EQ(sf.instruments.size(), 3u);
  EXPECT_EQ(sf.instruments[1].layers.size(), 2u);
  ASSERT_EQ(sf.samples.size(), 4u);  // three and the terminal record
  EXPECT_EQ(sf.samples[0].name, "sine");
  EXPECT_EQ(sf.samples[0].root_key, 69);
  EXPECT_EQ(sf.samples[0].pitch_correction, -30);
  EXPECT_EQ(sf.samples[0].sample_rate, 44100u);
  EXPECT_EQ(sf.samples[0].loop_end, 10000u);
  // data counts 16-bit points while sample_data_size counts bytes, hence the factor of 2.
  EXPECT_EQ(sf.sample_data_size, b.data.size() * 2);
  EXPECT_TRUE(sf.sample_data_found);
}

// The first name fills the 20-byte field of the file to its end; its last letter, T, must be
// dropped, leaving 19.
TEST(SoundFontReader, CutsNamesAtNineteenCharactersAndDropsTrailingSpaces) {
  const struct {
    const char* written;
    const char* read;
  } cases[] = {{"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRS"}, {"Organ   ", "Organ"}, {"", ""}};
  for (const auto& c : cases) {
    CaptureCtl ctl;
    sf2w::Bank b = fixture_bank();
    b.presets[0].name = c.written;
    SoundFontFile sf = read_bytes(b.write());
    ASSERT_FALSE(sf.presets.empty());
    EXPECT_EQ(sf.presets[0].name, c.read) << c.written;
  }
}

TEST(SoundFontReader, RefusesFilesThatAreNotSoundFonts) {
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {{"RIFX\4\0\0\0sfbk", "not a RIFF file"}, {"RIFF\4\0\0\0WAVE", "not a SoundFont file"},
               {"RI", "not a RIFF file"}, {"RIFF\4\0\0\0", "not a SoundFont file"}};
  for (const auto& c : cases) {
    CaptureCtl ctl;
    // Starts at the success code, so finding -1 proves that the reader set it.
    int result = 0;
    read_bytes(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()), &result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(ctl.contains(c.message)) << ctl.all();
  }
}

TEST(SoundFontReader, KeepsWhatWasReadOfATruncatedFile) {
  const std::vector<uint8_t> whole = fixture_bank().write();
  // Starts at 12 because a file cut inside its RIFF header is refused, as the test above shows.
  // The step of 7 is odd, so the cuts fall at changing places inside ids, sizes and records.
  for (size_t n = 12; n < whole.size(); n += 7) {
    CaptureCtl ctl;
    int result = -2;
    SoundFontFile sf = read_bytes(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)), &result);
    EXPECT_EQ(result, 0) << n;
    for (const SfPresetRecord& p : sf.presets) EXPECT_LE(p.layers.size(), 2u);
  }
}

TEST(SoundFontReader, CutsAChunkLargerThanItsList) {
  CaptureCtl ctl;
  std::vector<uint8_t> bytes = fixture_bank().write();
  const size_t shdr = sf2w::find_chunk(bytes, "shdr");
  // find_chunk gives the position of the chunk's id; the size is 4 bytes on and the data 8 bytes
  // on. The size written here runs far past the end of the file, yet the four sample records must
  // still come out.
  sf2w::put_le32(bytes, shdr + 4, 0x7FFFFFF0u);
  int result = -2;
  SoundFontFile sf = read_bytes(bytes, &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(ctl.contains("is larger than its list")) << ctl.all();
  EXPECT_EQ(sf.samples.size(), 4u);
}

TEST(SoundFontReader, ReportsBagAndGeneratorIndexesOutOfRangeOrBackwards) {
  const struct {
    const char* chunk;
    size_t record;  // which record's index to change
    uint16_t value;
    const char* message;
  } cases[] = {
      {"phdr", 2 * 38 + 24, 60000, "beyond the"},  // the drum preset's bags run beyond the bag table
      {"phdr", 1 * 38 + 24, 0, "illegal layer numbers"},  // piano's layers end before they begin
      {"pbag", 1 * 4, 0, "illegal list numbers"},  // generators going backwards
      {"ibag", 1 * 4, 60000, "beyond the"},
  };
  for (const auto& c : cases) {
    CaptureCtl ctl;
    std::vector<uint8_t> bytes = fixture_bank().write();
    const size_t at = sf2w::find_chunk(bytes, c.chunk);
    if (std::string(c.message) == "illegal layer numbers") {
      // at + 8 is the first preset record and + 24 its bag index. A preset's layers end where the
      // next record's begin, so a start of 2 before a next start of 1 gives a range that runs
      // backwards.
      sf2w::put_le16(bytes, at + 8 + 24, 2);  // piano starts at bag 2, drums at 1
    } else if (std::string(c.message) == "illegal list numbers") {
      sf2w::put_le16(bytes, at + 8, 5);  // first bag starts after the second
    } else {
      sf2w::put_le16(bytes, at + 8 + c.record, c.value);
    }
    int result = -2;
    read_bytes(bytes, &result);
    // A bad index is reported but doesn't make the whole file unreadable.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ctl.contains(c.message)) << c.chunk << ": " << ctl.all();
  }
}

TEST(SoundFontReader, WithoutBagTablesBuildsNoLayers) {
  CaptureCtl ctl;
  std::vector<uint8_t> bytes = fixture_bank().write();
  const size_t at = sf2w::find_chunk(bytes, "ibag");
  // Changing just the id leaves sizes and positions as they were, so the other chunks still read
  // normally and the instrument bag table alone is gone.
  std::memcpy(bytes.data() + at, "xbag", 4);
  SoundFontFile sf = read_bytes(bytes);
  EXPECT_TRUE(ctl.contains("illegal bags / gens")) << ctl.all();
  for (const SfPresetRecord& p : sf.presets) EXPECT_TRUE(p.layers.empty());
}

TEST(SoundFontReader, ShowsLongInfoTextsAsTheirFirst96CharactersAtDebugVerbosity) {
  CaptureCtl ctl{VERB_DEBUG};
  std::vector<uint8_t> bytes = fixture_bank().write();
  // Replace the "isng" text with a 200-character comment.
  const size_t at = sf2w::find_chunk(bytes, "isng");
  std::vector<uint8_t> text(200, 'c');
  std::vector<uint8_t> chunk = {'I', 'C', 'M', 'T', 200, 0, 0, 0};
  chunk.insert(chunk.end(), text.begin(), text.end());
  // Takes out 16 bytes, the 8-byte chunk header and 8 bytes of text, and the next line puts 208 in
  // their place: a header of 8 and a text of 200.
  bytes.erase(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 16));
  bytes.insert(bytes.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
  const size_t info = sf2w::find_chunk(bytes, "LIST");
  // The list must grow with its content: 208 - 16 = 192 bytes more. Just the low two bytes of the
  // old size are read, which is enough while the list is under 65536 bytes.
  sf2w::put_le32(bytes, info + 4, static_cast<uint32_t>(bytes[info + 4] | (bytes[info + 5] << 8)) - 16 + 208);
  read_bytes(bytes);
  EXPECT_TRUE(ctl.contains("  " + std::string(96, 'c') + "...")) << ctl.all();
}

TEST(SoundFontReader, Version1FilesGetRomSamplesDefaultsAndMovedLoops) {
  CaptureCtl ctl;
  sf2w::Bank b = fixture_bank();
  b.version = 1;
  // With no sample at 0 before it, a header that starts elsewhere is taken as ROM sound: type
  // 0x8001 and size 0 below. The next sample starts at 0, which makes it and the one after it
  // ordinary samples of type 1.
  b.samples[0].start = 500000;  // at the head, beyond 0: in the sound ROM
  b.samples[0].end = 501000;
  b.samples[1].start = 0;  // the first sample at 0: it and all after it are in the file
  b.samples[1].end = 2000;
  SoundFontFile sf = read_bytes(b.write());
  ASSERT_EQ(sf.samples.size(), 3u);  // version 1 has no terminal record
  finish_sample_headers(&sf);
  EXPECT_EQ(sf.samples[0].sample_type, 0x8001);
  EXPECT_EQ(sf.samples[0].size, 0u);
  EXPECT_EQ(sf.samples[1].sample_type, 1);
  EXPECT_EQ(sf.samples[2].sample_type, 1);
  EXPECT_EQ(sf.samples[1].sample_rate, 44100u);
  EXPECT_EQ(sf.samples[1].root_key, 60);
  EXPECT_EQ(sf.samples[1].name, "kick");
  EXPECT_EQ(sf.samples[1].loop_start, b.samples[1].loop_start + 1);
  EXPECT_EQ(sf.samples[1].loop_end, b.samples[1].loop_end + 2);
}

TEST(SoundFontReader, SampleSizesReachTheNextSampleAndGuardTheLast) {
  SoundFontFile sf;
  sf.version = 2;
  sf.samples.resize(2);
  sf.samples[0].start = 0;
  sf.samples[0].end = 1000;
  sf.samples[1].start = 1046;
  sf.samples[1].end = 2000;
  finish_sample_headers(&sf);
  // Size runs to the start of the next sample, 1046 - 0, and the guard is the part beyond the
  // sample's own end, 1046 - 1000 = 46.
  EXPECT_EQ(sf.samples[0].size, 1046u);
  EXPECT_EQ(sf.samples[0].loop_guard, 46u);
  // The last sample has no next start to measure by, so it gets a fixed guard of 48 points: 2000 -
  // 1046 + 48 = 1002.
  EXPECT_EQ(sf.samples[1].size, 1002u);
  EXPECT_EQ(sf.samples[1].loop_guard, 48u);
}

}  // namespace
