// Loads every GF1 patch of the shared corpus through a configuration written
// from the corpus MANIFEST mapping, and checks the loaded samples against
// values worked out here from the raw headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "player/config_file.h"
#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/patch_loader.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"

namespace {

struct Mapping {
  bool drum;
  int number;
  std::string file;  // relative to the corpus
};

// The "Program | GM instrument | Patch file" and "Key | GM drum sound |
// Patch file" tables of the MANIFEST.
std::vector<Mapping> read_manifest_mapping(const std::string& corpus) {
  // A MANIFEST that can't be opened gives no lines and so an empty result; the caller's size
  // assertion is what reports it.
  std::ifstream in(corpus + "/MANIFEST.md");
  std::vector<Mapping> out;
  std::string line;
  // Capture 1 is the slot number, 2 the path and 3 the word Tone or Drum, which decides the drum
  // flag. Heading and separator rows fail to match because the first cell must be digits only. A
  // row with 21 in its first cell and a path under pat/Tone_000/ becomes {false, 21, path}.
  const std::regex row(R"(^\|\s*(\d+)\s*\|[^|]*\|\s*`(pat/(Tone|Drum)_000/[^`]+)`\s*\|)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) out.push_back({m[3] == "Drum", std::stoi(m[1]), m[2]});
  }
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The top byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by
// 24 as a plain int would run into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class CorpusPatches : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* corpus = std::getenv("ZANTHORP_CORPUS");
    // The skip returns from SetUp with corpus_ still empty. GoogleTest runs TearDown even then, so
    // the empty string is the sign that nothing was changed.
    if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set; corpus patch tests skipped";
    corpus_ = corpus;
    reset_settings();
    release_instrument_banks(instrument_banks);
    release_search_path(search_path);
    url_register_builtin_kinds();
    mode_.sample_rate = 44100;
    saved_mode_ = play_mode;
    // The output rate has to be in place before settle_output_format() runs, since the envelope
    // values checked below depend on it.
    play_mode = &mode_;
    settle_output_format();
  }
  void TearDown() override {
    if (corpus_.empty()) return;
    release_instrument_banks(instrument_banks);
    release_search_path(search_path);
    // play_mode points into this fixture object, so it must be put back before the object is
    // destroyed.
    play_mode = saved_mode_;
    reset_settings();
    settle_output_format();
  }

  std::string corpus_;
  testing_support::CaptureCtl capture_{VERB_NORMAL};
  PlayMode mode_{};
  PlayMode* saved_mode_ = nullptr;
};

TEST_F(CorpusPatches, EveryMappedPatchLoadsWithTheValuesOfItsHeaders) {
  const std::vector<Mapping> mapping = read_manifest_mapping(corpus_);
  ASSERT_EQ(mapping.size(), 14u) << "the MANIFEST maps 8 melodic and 6 drum patches";

  std::ostringstream cfg;
  cfg << "dir " << corpus_ << "\n";
  cfg << "bank 0\n";
  // Number lines belong to the last "bank" or "drumset" line above them, so the mapping is walked
  // twice to keep the melodic and drum entries apart.
  for (const Mapping& m : mapping)
    if (!m.drum) cfg << m.number << " " << m.file << "\n";
  cfg << "drumset 0\n";
  for (const Mapping& m : mapping)
    if (m.drum) cfg << m.number << " " << m.file << "\n";
  // The configuration text itself is passed here, not the name of a file.
  ASSERT_EQ(read_config_file(cfg.str().c_str(), 1), 0) << capture_.all();

  for (const Mapping& m : mapping) {
    ToneBankElement& slot = (m.drum ? instrument_banks.drumset : instrument_banks.tonebank)[0]->slots[m.number];
    // A null name means the configuration line never reached its slot; stopping here keeps that
    // apart from a failure to load.
    ASSERT_NE(slot.patch_name, nullptr) << m.file;
    mark_slot_for_loading(instrument_banks, &slot);
  }
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 0) << capture_.all();
  EXPECT_EQ(instrument_banks.patch_files_opened, 14);

  // Output frames per control step, with the integer division the loader is expected to make:
  // 44100 / 1000 gives 44, not 44.1.
  const int cr = 44;  // 44100 / 1000
  int looped_samples = 0, drum_samples = 0;
  for (const Mapping& m : mapping) {
    SCOPED_TRACE(m.file);
    const Instrument* ip = (m.drum ? instrument_banks.drumset : instrument_banks.tonebank)[0]->slots[m.number].loaded_instrument;
    ASSERT_NE(ip, nullptr);
    ASSERT_FALSE(is_load_mark(ip));
    const std::vector<uint8_t> raw = read_file(corpus_ + "/" + m.file);
    ASSERT_GT(raw.size(), 239u);
    ASSERT_EQ(ip->sample_count, raw[198]);
    // The first sample header starts at byte 239, right after the file's own headers, whose byte
    // 198 holds the sample count.
    size_t pos = 239;
    for (int i = 0; i < ip->sample_count; i++) {
      SCOPED_TRACE(i);
      const uint8_t* sh = raw.data() + pos;
      // Data length, loop start and loop end are counted in bytes, so 16-bit samples need them
      // halved to become frames.
      const uint32_t len = le32(sh + 8), ls = le32(sh + 12), le = le32(sh + 16);
      const uint8_t modes = sh[55];
      const int bytes_per_frame = (modes & 1) ? 2 : 1;
      const Sample& sp = ip->sample_list[i];
      EXPECT_EQ(sp.rate, le16(sh + 20));
      EXPECT_EQ(sp.key_low_freq, static_cast<int32_t>(le32(sh + 22)));
      EXPECT_EQ(sp.key_high_freq, static_cast<int32_t>(le32(sh + 26)));
      EXPECT_EQ(sp.pitch_freq, static_cast<int32_t>(le32(sh + 30)));
      // Positions are fixed point with 12 fraction bits: 200 bytes of 16-bit data are 100 frames,
      // stored as 100 << 12 = 409600.
      EXPECT_EQ(sp.length, static_cast<int32_t>((len / bytes_per_frame) << 12));
      for (int j = 0; j < 6; j++) {
        const int b = sh[37 + j];
        // The top two bits of a rate byte choose the shift and the low six are the value. 0x3F
        // gives 63 << 9 = 32256, while 0xFF gives 63 << 0 = 63.
        const int r = (b & 63) << (3 * (3 - (b >> 6)));
        // The multiplication binds tighter than the shift, so the whole product is moved up by 9
        // bits.
        EXPECT_EQ(sp.env_rate[j], ((r * 44100) / 44100) * cr << 9) << "stage " << j;
        EXPECT_EQ(sp.env_level[j], sh[43 + j] << 22) << "stage " << j;
      }
      EXPECT_EQ(sp.flags & SAMPLE_REVERSE, 0);
      if (m.drum) {
        // Drum slots strip loop and envelope by default and sound at their note.
        EXPECT_EQ(sp.flags & (SAMPLE_LOOP | SAMPLE_PINGPONG | SAMPLE_SUSTAIN | SAMPLE_ENVELOPE), 0);
        EXPECT_EQ(sp.fixed_note, m.number);
        drum_samples++;
      } else if (modes & 0x04) {
        ASSERT_NE(sp.flags & SAMPLE_LOOP, 0);
        looped_samples++;
        // The low half of byte 7 is the fraction of the loop start and the high half that of the
        // loop end, in sixteenths of a frame. Shifting by 8 puts them at the top of the 12
        // fraction bits.
        const int32_t from = static_cast<int32_t>(((ls / bytes_per_frame) << 12) | ((sh[7] & 0x0F) << 8));
        const int32_t to = static_cast<int32_t>(((le / bytes_per_frame) << 12) | ((sh[7] >> 4) << 8));
        EXPECT_EQ(sp.loop_from, from);
        // A loop end at the last frame plus a fraction would lie past the data, so the loader is
        // expected to hold it at the length.
        EXPECT_EQ(sp.loop_to, std::min(to, sp.length));
        EXPECT_LT(sp.loop_from, sp.loop_to);
        EXPECT_LE(sp.loop_to, sp.length);
        EXPECT_EQ((sp.flags & SAMPLE_PINGPONG) != 0, (modes & 0x08) != 0);
      } else {
        EXPECT_EQ(sp.flags & SAMPLE_LOOP, 0);
      }
      // Signed 16-bit data: the unsigned patches are centred on zero.
      if (modes & 0x02) {
        // Unsigned silence is 0x8000, which reads as -32768 when the top bit is not flipped. A
        // mean within 4096 of zero therefore shows that the conversion took place.
        long sum = 0;
        for (int k = 0; k < (sp.length >> 12); k++) sum += sp.pcm[k];
        EXPECT_LT(std::labs(sum / std::max(1, sp.length >> 12)), 4096);
      }
      // The next header follows this 96-byte header and its data; len stays in bytes here whatever
      // the sample width.
      pos += 96 + len;
    }
  }

  EXPECT_EQ(drum_samples, 6);
  EXPECT_GE(looped_samples, 20);  // 23 samples of the melodic patches loop

  // A second song with the same patches reads no file.
  const int opened = instrument_banks.patch_files_opened;
  ensure_bank(instrument_banks, 0, 1);
  // This relies on the first mapping row being melodic program 21, because the last check compares
  // slot 21 of both banks. The relative name also needs the "dir" entry of the first configuration
  // to be still in force.
  std::string again = std::string("bank 1\n21 ") + mapping[0].file + "\n";
  ASSERT_EQ(read_config_file(again.c_str(), 1), 0);
  mark_slot_for_loading(instrument_banks, &instrument_banks.tonebank[1]->slots[21]);
  EXPECT_EQ(load_marked_instruments(instrument_banks, nullptr), 0);
  EXPECT_EQ(instrument_banks.patch_files_opened, opened);
  EXPECT_EQ(instrument_banks.tonebank[1]->slots[21].loaded_instrument, instrument_banks.tonebank[0]->slots[21].loaded_instrument);
}

}  // namespace
