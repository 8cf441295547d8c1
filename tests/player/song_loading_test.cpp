// Instruments that load while the song plays: before the first block only
// those of the song's first stretch, the rest shortly before their first
// notes. The sound is exactly that of loading everything first
// (ZANTHORP_LOAD_AHEAD=0), through seeks, playlists with -U and -M, SoundFont
// banks and patch sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "player/config_file.h"
#include "player/play_driver.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/gf1_writer.h"
#include "tests/support/program_render.h"
#include "tests/support/sf2_writer.h"
#include "tools/smf_writer.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::sine_frames;

namespace {

namespace fs = std::filesystem;

constexpr int kPrograms = 48;      // bank 0 presets (and patches) 0..47
constexpr int kSongPrograms = 32;  // a song sounds 32 of them, one every 0.1 s
constexpr int kBankEight = 8;      // holds presets 0..3 only
constexpr int kFallbackProgram = 40;  // asked of bank 8, which lacks it: bank 0's plays

std::string temp_path(const std::string& name) {
  return (fs::temp_directory_path() / ("zt_sload_" + std::to_string(getpid()) + "_" + name)).string();
}

// Every preset its own short looped tone; bank 8 a few more; a drum kit of
// keys 35..40.
sf2w::Bank many_program_bank() {
  sf2w::Bank b;
  b.name = "load ahead";
  auto tone = [&](const std::string& name, int bank, int preset, int frames, int cycles) {
    const int s = b.add_sample(name, sine_frames(frames, cycles, 9000), 44100, 60, 0, 0, static_cast<uint32_t>(frames));
    const int i = b.add_instrument(name, {{{sf2w::kSampleModes, 1}, {sf2w::kSampleId, static_cast<int16_t>(s)}}});
    b.add_preset(name, bank, preset, {{{sf2w::kInstrument, static_cast<int16_t>(i)}}});
  };
  for (int p = 0; p < kPrograms; p++) tone("tone" + std::to_string(p), 0, p, 3000 + 50 * p, 20 + 3 * p);
  for (int p = 0; p < 4; p++) tone("eight" + std::to_string(p), kBankEight, p, 2500 + 70 * p, 31 + 5 * p);
  std::vector<sf2w::Zone> kit;
  for (int k = 35; k <= 40; k++) {
    const int s = b.add_sample("drum" + std::to_string(k), sine_frames(2000, 40 + k, 12000), 44100, 60, 0, 0, 2000);
    kit.push_back({sf2w::range(sf2w::kKeyRange, k, k), {sf2w::kSampleId, static_cast<int16_t>(s)}});
  }
  const int drums = b.add_instrument("kit", kit);
  b.add_preset("kit", 128, 0, {{{sf2w::kInstrument, static_cast<int16_t>(drums)}}});
  return b;
}

// kSongPrograms programs from `first`, one every 0.1 s on channels 0..7; bank
// 8 on channel 8 (one preset it has, one it lacks); drum notes, one of a key
// the kit lacks. 120 beats a minute at 480 ticks a beat: 960 ticks a second.
std::string write_song(const std::string& name, int first) {
  smfw::Song song;
  song.division = 480;
  smfw::Track& t = song.add_track();
  for (int k = 0; k < kSongPrograms; k++) {
    const int ch = k % 8;
    const uint32_t tick = 96u * static_cast<uint32_t>(k);
    t.program(tick, ch, (first + k) % kPrograms);
    t.note(tick, 300, ch, 48 + (k * 5) % 30, 100);
  }
  t.control(1400, 8, 0, kBankEight).program(1400, 8, 2).note(1500, 300, 8, 62, 100);
  // At 2.5 s exactly, where a seek lands: its instrument loads before any render.
  t.program(2300, 8, kFallbackProgram).note(2400, 300, 8, 64, 100);
  for (uint32_t tick = 0; tick < 3400; tick += 480) t.note(tick, 100, 9, 35 + static_cast<int>(tick / 480) % 8, 110);
  t.end_at(3600);
  const std::string path = temp_path(name);
  EXPECT_TRUE(song.write(path));
  return path;
}

// A patch set of the same programs and a drum set.
std::string write_patch_config() {
  const std::string dir = temp_path("patches");
  fs::create_directories(dir);
  std::string cfg = "dir " + dir + "\nbank 0\n";
  for (int p = 0; p < kPrograms; p++) {
    testing_support::Gf1Patch patch;
    testing_support::Gf1Sample s = testing_support::looping_sample16(2000 + 40 * p, 500, 1500 + 40 * p);
    s.root_freq = 200000 + 9000 * static_cast<uint32_t>(p);
    patch.samples.push_back(s);
    const std::string name = "p" + std::to_string(p) + ".pat";
    testing_support::write_bytes_file(dir + "/" + name, testing_support::write_gf1(patch));
    cfg += std::to_string(p) + " " + name + "\n";
  }
  cfg += "drumset 0\n";
  for (int k = 35; k <= 40; k++) cfg += std::to_string(k) + " p" + std::to_string(k) + ".pat\n";
  const std::string path = temp_path("patches.cfg");
  std::ofstream(path) << cfg;
  return path;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---- in the engine: seeks ----

// Jumps in order, each once the play loop has rendered past its trigger.
struct Jump {
  int32_t at;
  int32_t to;
};
std::vector<Jump> jumps;
size_t next_jump = 0;
bool started = false;
int loaded_at_first_block = -1;
bool late_program_loaded_at_first_block = true;

int jumping_read_command(ControlMode*, int32_t* value) {
  // The first poll of the play loop comes after its first block.
  if (!started) return CMD_NONE;
  if (loaded_at_first_block < 0) {
    loaded_at_first_block = loaded_instrument_stats(instrument_banks).instruments;
    const Instrument* ip = instrument_banks.tonebank[0]->slots[kSongPrograms - 1].loaded_instrument;
    late_program_loaded_at_first_block = ip != nullptr && !is_load_mark(ip);
  }
  if (next_jump < jumps.size() && synth_engine.render_position >= jumps[next_jump].at) {
    *value = jumps[next_jump++].to;
    return CMD_JUMP;
  }
  return CMD_NONE;
}

void song_starts(ControlMode*, int32_t) { started = true; }

class SongLoading : public testing::Test {
 protected:
  void SetUp() override {
    font_ = temp_path("bank.sf2");
    testing_support::write_bytes_file(font_, many_program_bank().write());
    song_ = write_song("song.mid", 0);
  }
  void TearDown() override {
    unsetenv("ZANTHORP_LOAD_AHEAD");
    release_instrument_banks(instrument_banks);
    reset_settings();
    fs::remove_all(temp_path("patches"));
    for (const std::string& p : {font_, song_, temp_path("patches.cfg")}) std::remove(p.c_str());
  }
  // One render in the engine with these jumps (positions in samples).
  std::vector<int32_t> play(bool ahead, const std::vector<Jump>& js) {
    if (ahead)
      unsetenv("ZANTHORP_LOAD_AHEAD");
    else
      setenv("ZANTHORP_LOAD_AHEAD", "0", 1);
    reset_settings();
    release_instrument_banks(instrument_banks);
    init_player();
    sf_configure(instrument_banks, font_.c_str(), 0, -1, -1, -1);
    sf_open_all(instrument_banks);
    CaptureCtl capture;
    capture.mode.read_command = jumping_read_command;
    capture.mode.total_time = song_starts;
    jumps = js;
    next_jump = 0;
    started = false;
    loaded_at_first_block = -1;
    CapturePlayMode out;
    EXPECT_EQ(play_song(song_.c_str()), CMD_SONG_END) << capture.all();
    EXPECT_EQ(next_jump, js.size()) << "not every jump was made";
    started = false;
    return out.values;
  }

  std::string font_, song_;
};

TEST_F(SongLoading, OnlyTheFirstStretchLoadsBeforeTheFirstBlock) {
  const std::vector<int32_t> v = play(true, {});
  ASSERT_GT(v.size(), 44100u * 2);
  // The first block ends near 0.09 s; the look-ahead reaches 2 s past it,
  // program 31 sounds first at 3.1 s.
  EXPECT_GT(loaded_at_first_block, 0);
  EXPECT_LT(loaded_at_first_block, kSongPrograms);
  EXPECT_FALSE(late_program_loaded_at_first_block);
  // By the end every instrument the song sounded is there, bank 0's
  // program 40 for the one bank 8 lacks.
  const Instrument* fallback = instrument_banks.tonebank[0]->slots[kFallbackProgram].loaded_instrument;
  EXPECT_TRUE(fallback != nullptr && !is_load_mark(fallback));
  EXPECT_EQ(loaded_instrument_stats(instrument_banks).instruments, kSongPrograms + 1 + 1 + 6);
}

TEST_F(SongLoading, SeeksSoundAsWhenEverythingLoadedFirst) {
  constexpr int32_t s = 44100;
  const struct {
    const char* name;
    std::vector<Jump> jumps;
  } cases[] = {
      {"none", {}},
      // Past the look-ahead (onto program 25's first note), back, on again.
      {"forward, back, forward", {{s * 3 / 10, s * 5 / 2}, {s * 28 / 10, s}, {s * 3 / 2, s * 32 / 10}}},
      {"straight to the end", {{s / 10, s * 36 / 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> first = play(false, c.jumps);
    const std::vector<int32_t> ahead = play(true, c.jumps);
    ASSERT_GT(first.size(), 10000u);
    EXPECT_TRUE(first == ahead) << "the renders differ (" << first.size() << " and " << ahead.size() << " values)";
  }
}

TEST_F(SongLoading, AStopWhileTheFirstStretchLoadsEndsTheSongAndLeavesNoMarks) {
  // Patches without the resample cache load as the song plays; commands are
  // polled before each patch as before.
  const std::string cfg = write_patch_config();
  const struct {
    const char* name;
    int code;
  } cases[] = {{"next", CMD_NEXT}, {"stop", CMD_STOP}, {"previous", CMD_PREVIOUS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings();
    release_instrument_banks(instrument_banks);
    init_player();
    allocate_cache_size = 0;
    ASSERT_EQ(read_config_file(cfg.c_str(), 0), 0);
    CaptureCtl capture;
    // Two polls before the song is read, then one before the first patch.
    capture.commands = {{CMD_NONE, 0}, {CMD_NONE, 0}, {CMD_NONE, 0}, {c.code, 0}};
    CapturePlayMode out;
    EXPECT_EQ(play_song(song_.c_str()), c.code);
    EXPECT_TRUE(out.values.empty()) << "the song played";
    EXPECT_EQ(loaded_instrument_stats(instrument_banks).instruments, 1) << "loading went on past the command";
    for (const ToneBankElement& slot : instrument_banks.tonebank[0]->slots) EXPECT_FALSE(is_load_mark(slot.loaded_instrument));
  }
}

// ---- through the program ----

TEST_F(SongLoading, TheProgramRendersTheSameBytesAsLoadingEverythingFirst) {
  const std::string bin = testing_support::zanthorp_program();
  if (bin.empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset)";
  const std::string sf_cfg = temp_path("sf.cfg");
  std::ofstream(sf_cfg) << "soundfont " << font_ << "\n";
  const std::string patch_cfg = write_patch_config();
  const std::string other = write_song("other.mid", 16);
  const std::string playlist = "'" + song_ + "' '" + other + "' '" + song_ + "'";
  const struct {
    const char* name;
    std::string cfg;
    std::string options;
    std::string songs;
  } cases[] = {
      {"soundfont", sf_cfg, "", "'" + song_ + "'"},
      {"soundfont, mono, no resample cache", sf_cfg, "-OwM -S 0", "'" + song_ + "'"},
      {"soundfont playlist, -U", sf_cfg, "-U", playlist},
      {"soundfont playlist, -M", sf_cfg, "-M 60k", playlist},
      {"patches, no resample cache", patch_cfg, "-S 0", "'" + song_ + "' '" + other + "'"},
      {"patches, -U, no resample cache", patch_cfg, "-U -S 0", playlist},
      {"patches", patch_cfg, "", "'" + song_ + "'"},
      // The last song finds its patches loaded: the cache still needs its pass.
      {"patches playlist", patch_cfg, "", playlist},
  };
  const std::string out_first = temp_path("first.wav"), out_ahead = temp_path("ahead.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tail = " -c '" + c.cfg + "' -Ow " + c.options + " -o ";
    ASSERT_EQ(testing_support::run_command("ZANTHORP_LOAD_AHEAD=0 '" + bin + "'" + tail + "'" + out_first + "' " +
                                           c.songs + " 2>/dev/null"),
              0);
    ASSERT_EQ(testing_support::run_command("'" + bin + "'" + tail + "'" + out_ahead + "' " + c.songs + " 2>/dev/null"),
              0);
    const std::string a = read_all(out_first), b = read_all(out_ahead);
    EXPECT_GT(a.size(), 200000u);
    EXPECT_TRUE(a == b) << "the renders differ";
  }
  for (const std::string& p : {sf_cfg, other, out_first, out_ahead}) std::remove(p.c_str());
}

}  // namespace
