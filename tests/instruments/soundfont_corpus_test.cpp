// The corpus's General MIDI SoundFont: every program and drum note the
// corpus songs use finds samples, every song renders with it, and the
// loops, root keys and envelopes of a few presets match values worked out
// here from the raw file, by a walk of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "player/play_driver.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;

namespace {

constexpr int32_t kRate = 44100;

// Gives the path of the SoundFont, or an empty string with the reason in *why. A variable that is
// set but empty counts as unset, so the path isn't built from nothing.
std::string corpus_font(std::string* why) {
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  if (corpus == nullptr || *corpus == '\0') {
    *why = "ZANTHORP_CORPUS is not set; corpus SoundFont tests skipped";
    return "";
  }
  const fs::path p = fs::path(corpus) / "sf2" / "TimGM6mb.sf2";
  if (!fs::is_regular_file(p)) {
    *why = "no sf2/TimGM6mb.sf2 in " + std::string(corpus);
    return "";
  }
  return p.string();
}

// Works on the global instrument_banks, so SetUp empties them before opening the font and TearDown
// empties them again. GoogleTest runs TearDown even after a skip in SetUp, so TearDown must also
// cope with a font that was not opened here.
class CorpusSoundFont : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = corpus_font(&why_);
    if (path_.empty()) GTEST_SKIP() << why_;
    reset_settings();
    init_player();
    release_instrument_banks(instrument_banks);
    sf_close_all(instrument_banks);
    ensure_bank(instrument_banks, 0, 0);
    ensure_bank(instrument_banks, 1, 0);
    // Bit 9 is channel 9 counted from zero, the General MIDI drum channel (channel 10 as musicians
    // count).
    drumchannels = default_drumchannels = 1u << 9;
    drumchannel_mask = default_drumchannel_mask = 0;
    sf_configure(instrument_banks, path_.c_str(), -1, -1, -1, -1);
    sf_open_all(instrument_banks);
  }
  void TearDown() override {
    release_instrument_banks(instrument_banks);
    sf_close_all(instrument_banks);
    reset_settings();
  }
  std::string path_, why_;
  CaptureCtl ctl_{0};
  CapturePlayMode out_{kRate};
};

TEST_F(CorpusSoundFont, EverySongRendersAndEveryProgramAndDrumNoteItUsesFindsSamples) {
  // The checks below read just peak_value, so the sound of whole songs need not be kept.
  out_.keep_values = false;
  const fs::path root(std::getenv("ZANTHORP_CORPUS"));
  std::vector<fs::path> songs;
  for (const char* dir : {"midi", "kar"})
    if (fs::is_directory(root / dir))
      for (const auto& e : fs::recursive_directory_iterator(root / dir))
        if (e.is_regular_file()) songs.push_back(e.path());
  // Directory iteration has no defined order; sorting gives the same song order, and so the same
  // list of missing notes, on each run.
  std::sort(songs.begin(), songs.end());
  int rendered = 0;
  std::vector<std::string> missing;
  for (const fs::path& song : songs) {
    InputFile* file = open_song_file(engine_song, song.string().c_str(), 1, 0);
    // Files that don't open or don't parse are passed over here and not counted as failures. The
    // check on rendered after the loop keeps this from hiding a corpus where nothing was read.
    if (file == nullptr) continue;
    MidiEventList* list = read_song(engine_song, file, song.string().c_str());
    close_input_file(file);
    if (list == nullptr) continue;
    install_song_instruments(engine_song.instruments, instrument_banks);
    // Collected before load_marked_instruments runs, because the scan looks for the load marks and
    // that call turns them into instruments. Entries are (drum set or not, bank, note or program).
    std::vector<std::tuple<int, int, int>> used;
    for (int d = 0; d < 2; d++)
      for (int b = 0; b < kBankCount; b++) {
        ToneBank* bank = d ? instrument_banks.drumset[b] : instrument_banks.tonebank[b];
        if (bank == nullptr) continue;
        for (int n = 0; n < kSlotCount; n++)
          if (is_load_mark(bank->slots[n].loaded_instrument)) used.emplace_back(d, b, n);
      }
    load_marked_instruments(instrument_banks, nullptr);
    for (const auto& [d, b, n] : used) {
      const Instrument* ip = get_instrument(instrument_banks, d, b, n);
      // GM drum notes are 35..81; other notes of a drum channel have no GM meaning.
      if (d == 1 && (n < 35 || n > 81)) continue;
      // A null instrument and one without samples both count as missing. The names are gathered
      // across songs so that one failure message lists them together.
      if (ip == nullptr || ip->sample_count == 0)
        missing.push_back(song.filename().string() + (d ? ": drum set " : ": bank ") + std::to_string(b) + " " +
                          std::to_string(n));
    }
    // out_ lives through the whole loop; without this reset a loud earlier song would hide a
    // silent later one.
    out_.peak_value = 0;
    resume_position = 0;
    reset_all_channels(synth_engine, 0);
    const int code = play_events(synth_engine, list, list->samples);
    EXPECT_NE(code, -1) << song;
    // A file without note-on events may rightly be silent, so the peak is checked just for songs
    // that have one.
    bool has_notes = false;
    for (int32_t i = 0; i < list->count; i++) has_notes |= list->events[i].type == ME_NOTEON;
    if (has_notes) {
      EXPECT_GT(out_.peak_value, 0) << song;
    }
    rendered++;
    // The event list is freed after the note scan above, its last reader; the song's memory and
    // instruments then go before the next song is opened.
    free_event_list(list);
    pool_release(&song_pool);
    clear_drum_note_params(synth_engine);
    release_special_patches(instrument_banks, -1);
    release_instruments(instrument_banks);
  }
  EXPECT_GT(rendered, 20);
  std::string all;
  for (const std::string& m : missing) all += m + "\n";
  EXPECT_TRUE(missing.empty()) << all;
}

// ---- an independent walk of the raw file

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
// Puts the bytes together low one first, whatever the byte order of the host: 0x2C, 0x01 gives
// 300.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Holds the file and, per pdta sub-chunk, an offset into it. Offsets stay right when a Raw is
// copied or returned, where pointers into bytes would not.
struct Raw {
  std::vector<uint8_t> bytes;
  std::map<std::string, std::pair<size_t, uint32_t>> chunks;  // pdta sub-chunks: offset of data, size
  // Throws std::out_of_range for an absent chunk but does not check record, so callers keep the
  // index inside the table. The pointer lasts as long as bytes is left alone.
  const uint8_t* at(const char* id, size_t record, size_t size) const {
    return bytes.data() + chunks.at(id).first + record * size;
  }
};

Raw read_raw(const std::string& path) {
  Raw r;
  std::ifstream in(path, std::ios::binary);
  r.bytes.assign(std::istreambuf_iterator<char>(in), {});
  // The first 12 bytes are the RIFF id, the size and the form type. A file that can't be opened
  // leaves bytes empty, so the loop doesn't run and the test stops at its check for phdr.
  size_t pos = 12;
  while (pos + 12 <= r.bytes.size()) {
    const uint32_t size = le32(&r.bytes[pos + 4]);
    if (std::memcmp(&r.bytes[pos + 8], "pdta", 4) == 0) {
      // A list's type follows its 8-byte header, so sub-chunks begin at pos + 12 while the list
      // itself ends at pos + 8 + size.
      size_t q = pos + 12;
      while (q + 8 <= pos + 8 + size) {
        r.chunks[std::string(reinterpret_cast<const char*>(&r.bytes[q]), 4)] = {q + 8, le32(&r.bytes[q + 4])};
        q += 8 + le32(&r.bytes[q + 4]);
      }
    }
    pos += 8 + size;
  }
  return r;
}

// The generators of bag b of a bag table over a generator table.
std::map<int, int16_t> zone(const Raw& r, const char* bag, const char* gen, int b) {
  std::map<int, int16_t> g;
  // A bag holds the index of its first generator, and the next bag's index is where it ends. So
  // record b + 1 must exist, which the table's terminal record ensures for the last real bag;
  // equal indexes give an empty map.
  const uint16_t g0 = le16(r.at(bag, b, 4)), g1 = le16(r.at(bag, b + 1, 4));
  for (int i = g0; i < g1; i++) g[le16(r.at(gen, i, 4))] = static_cast<int16_t>(le16(r.at(gen, i, 4) + 2));
  return g;
}

TEST_F(CorpusSoundFont, LoopsRootKeysAndEnvelopesMatchTheRawFile) {
  const Raw raw = read_raw(path_);
  ASSERT_TRUE(raw.chunks.count("phdr") && raw.chunks.count("shdr"));
  // A preset header takes 38 bytes. The count includes the terminal record, which the search below
  // leaves out with i + 1 < presets; that also makes the read of record pi + 1 valid.
  const size_t presets = raw.chunks.at("phdr").second / 38;
  int checked = 0;
  // In General MIDI, counted from zero, these are the acoustic grand piano, the violin and the
  // flute.
  for (const int program : {0, 40, 73}) {
    // Find the preset of bank 0 and its first instrument.
    int pi = -1;
    for (size_t i = 0; i + 1 < presets; i++)
      if (le16(raw.at("phdr", i, 38) + 20) == program && le16(raw.at("phdr", i, 38) + 22) == 0) pi = static_cast<int>(i);
    ASSERT_GE(pi, 0) << program;
    const int pbag = le16(raw.at("phdr", pi, 38) + 24), pbag_end = le16(raw.at("phdr", pi + 1, 38) + 24);
    int inst = -1;
    std::map<int, int16_t> pz;
    // Stops at the first zone with generator 41, the instrument index. A zone without it is passed
    // over, and pz ends up holding the chosen zone's generators, which are added to the
    // instrument's values below.
    for (int b = pbag; b < pbag_end && inst < 0; b++) {
      pz = zone(raw, "pbag", "pgen", b);
      if (pz.count(41)) inst = pz[41];
    }
    ASSERT_GE(inst, 0);
    Instrument* ip = sf_find_instrument(instrument_banks, 0, 0, program, -1);
    ASSERT_NE(ip, nullptr) << program;
    const int ibag = le16(raw.at("inst", inst, 22) + 20), ibag_end = le16(raw.at("inst", inst + 1, 22) + 20);
    std::map<int, int16_t> global;
    for (int b = ibag; b < ibag_end; b++) {
      std::map<int, int16_t> z = zone(raw, "ibag", "igen", b);
      // Generator 53 is the sample index. A first zone without it is the global zone, whose values
      // serve as defaults; later zones without it are ignored.
      if (!z.count(53)) {
        if (b == ibag) global = z;
        continue;
      }
      // Fills in just what the zone leaves out, so a zone's own value wins over the global one.
      for (const auto& [k, v] : global)
        if (!z.count(k)) z[k] = v;
      // Values were stored signed; the cast back to unsigned keeps a sample index above 32767 from
      // turning negative.
      const uint8_t* sh = raw.at("shdr", static_cast<uint16_t>(z[53]), 46);
      // Fine offsets count sample points and coarse ones 32768 points: fine 10 with coarse 1 moves
      // the start by 32778. Absent generators read as 0 because operator[] inserts a zero, and the
      // keys inserted here are not among those tested with count() below.
      const int64_t start = le32(sh + 20) + z[0] + 32768 * z[4];
      const int64_t loop_start = le32(sh + 28) + z[2] + 32768 * z[45] - start;
      const int64_t loop_end = le32(sh + 32) + z[3] + 32768 * z[50] - start;
      // A range packs its low end in the low byte and its high end in the high byte: 0x3B00 is
      // keys 0..59. Without the generator the range is 0..127.
      const int key_lo = z.count(43) ? z[43] & 0xFF : 0, key_hi = z.count(43) ? (z[43] >> 8) & 0xFF : 127;
      const int vel_lo = z.count(44) ? z[44] & 0xFF : 0, vel_hi = z.count(44) ? (z[44] >> 8) & 0xFF : 127;
      // Generator 58 overrides the header's root key; a value of -1 means no override.
      const int root = z.count(58) && z[58] >= 0 ? z[58] : sh[40];
      // In cents: a header correction of -5, one coarse semitone and a preset fine tune of 10 make
      // -5 + 100 + 10 = 105.
      const int tune = static_cast<int8_t>(sh[41]) + (z.count(52) ? z[52] : 0) + 100 * (z.count(51) ? z[51] : 0) +
                       (pz.count(52) ? pz[52] : 0) + 100 * (pz.count(51) ? pz[51] : 0);
      const int attack = (z.count(34) ? z[34] : -12000) + (pz.count(34) ? pz[34] : 0);
      // The built sample of the same ranges (the preset's ranges intersect).
      const Sample* s = nullptr;
      for (int i = 0; i < ip->sample_count; i++) {
        const Sample& c = ip->sample_list[i];
        if (c.key_low_freq == freq_table[key_lo] && c.key_high_freq == freq_table[key_hi] && c.vel_low == vel_lo &&
            c.vel_high == vel_hi)
          s = &c;
      }
      ASSERT_NE(s, nullptr) << "program " << program << " keys " << key_lo << ".." << key_hi;
      const int modes = z.count(54) ? z[54] : 0;
      // Modes 1 and 3 loop (3 until release); for other zones the loop and attack are not
      // compared.
      if (modes == 1 || modes == 3) {
        // Positions in a built sample carry 12 fractional bits, so point 1000 is stored as
        // 4096000.
        EXPECT_EQ(s->loop_from, loop_start << 12) << program;
        EXPECT_EQ(s->loop_to, loop_end << 12) << program;
        const double ms = std::pow(2.0, attack / 1200.0) * 1000.0;
        const int cr = kRate / 1000;
        // Attacks shorter than 6 ms count as 6 ms. The default of -12000 timecents is about 0.98
        // ms, so it is raised to 6 and gives a rate near 177.9 million.
        EXPECT_NEAR(s->env_rate[0], std::min(255 * 4194304.0 / kRate * cr * 1000.0 / std::max(ms, 6.0), 255.0 * (1 << 22)),
                    2.0)
            << program;
      }
      // Tuning upwards lowers the expected value, since a sample said to be recorded lower plays
      // higher: a tune of 100 cents multiplies it by about 0.944.
      const double expected = freq_table[root] * std::pow(2.0, -tune / 1200.0);
      EXPECT_NEAR(1200.0 * std::log2(s->pitch_freq / expected), 0.0, 1.0) << program << " root " << root;
      checked++;
    }
    free_instrument(instrument_banks, ip);
  }
  // Makes the test fail if the walk compared too few zones to mean anything.
  EXPECT_GE(checked, 3);
}

// SetUp opens the font without building an instrument, so at this point no sample data may have
// been read, and the tables must cost less than a tenth of the file.
TEST_F(CorpusSoundFont, OpeningReadsOnlyTheTables) {
  const uint64_t size = fs::file_size(path_);
  EXPECT_EQ(instrument_banks.sf_sample_bytes_read, 0u);
  EXPECT_LT(instrument_banks.sf_table_bytes_read, size / 10) << instrument_banks.sf_table_bytes_read << " of " << size;
}

}  // namespace
