// The outside Recomposer converter, played by a stand-in library the tests
// build: the configured library converts, a failing conversion falls back
// to the built-in reader, a missing library changes nothing, and names that
// would be looked up from the current directory are never loaded.
#include "player/rcp_convert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/config_fixture.h"
#include "tests/support/rcp_writer.h"
#include "tests/support/song_fixture.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::rcp_command;
using testing_support::rcp_note;
using testing_support::RcpSong;
using testing_support::RcpTrack;

namespace {

// Two seconds of notes when read by the built-in reader: 192 ticks at 48 a
// quarter and 120 per minute.
std::vector<uint8_t> song_titled(const std::string& title, bool newer = false) {
  RcpSong s;
  s.newer = newer;
  s.title = title;
  RcpTrack t;
  // Two notes of 96 ticks make 192 ticks, or four quarters of half a second each.
  t.records = {rcp_note(72, 96, 96), rcp_note(74, 96, 96), rcp_command(0xFE, 0)};
  s.tracks.push_back(t);
  return write_rcp(s);
}

class RcpConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    // The converter is reached through a global hook, which TearDown clears so that later tests
    // get the built-in reader. The option and the library name are set anew for each test because
    // some tests change them.
    recomposer_converter = recomposer_convert;
    opt_rcpcv_dll = 1;
    std::snprintf(rcpcv_library_name, sizeof rcpcv_library_name, "%s", ZANTHORP_TEST_RCPCV);
  }
  void TearDown() override {
    recomposer_converter = nullptr;
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return p.string();
  }
  struct Played {
    // The defaults tell failures apart: opened stays false when the file can't be opened, while
    // opened with samples at -1 means that reading it failed.
    bool opened = false;
    int samples = -1;
    std::vector<int> keys;
    int kind = 0;
  };
  Played play(const std::string& path) {
    Played out;
    InputFile* f = open_song_file(engine_song, path.c_str(), 1, 2);
    if (f == nullptr) return out;
    out.opened = true;
    MidiEventList* list = read_song(engine_song, f, path.c_str());
    // Closed before the list is checked, so a failed read releases the file too.
    close_input_file(f);
    if (list == nullptr) return out;
    out.samples = list->samples;
    for (int i = 0; i < list->count; i++)
      if (list->events[i].type == ME_NOTEON) out.keys.push_back(list->events[i].a);
    out.kind = current_song_kind(engine_song);
    free_event_list(list);
    return out;
  }
  testing_support::SongEnvironment env{44100};
  // Each test's own folder, so that suites run side by side never share one.
  testing_support::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it: members are constructed in
  // declaration order.
  fs::path dir_{scratch_.path()};
};

TEST_F(RcpConvert, TheConfiguredLibraryConvertsEachLayoutWithItsMode) {
  const struct {
    const char* name;
    bool newer;
    int key;
    // The key reveals who read the song and how: 62 and 63 come from the library for the older and
    // newer layouts, while the built-in reader would give 72 and 74. One second of samples instead
    // of two confirms it.
    int kind;
  } cases[] = {{"a.rcp", false, 62, SONG_KIND_RCP}, {"b.R36", false, 62, SONG_KIND_RCP},
               {"c.g36", true, 63, SONG_KIND_G18}, {"d.g18", true, 63, SONG_KIND_G18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureCtl cap(0);
    const Played p = play(write(c.name, song_titled("tune", c.newer)));
    ASSERT_TRUE(p.opened);
    EXPECT_EQ(p.keys, std::vector<int>{c.key});
    EXPECT_EQ(p.samples, 44100);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_TRUE(cap.contains("Convert Completed.")) << cap.all();
  }
}

TEST_F(RcpConvert, AFailedConversionFallsBackToTheBuiltInReader) {
  for (const char* title : {"convert-fail", "convert-empty"}) {
    SCOPED_TRACE(title);
    CaptureCtl cap(0);
    const Played p = play(write("song.rcp", song_titled(title)));
    // Both keys and the full two seconds show that the built-in reader read the song from its
    // start after the failed attempt.
    EXPECT_EQ(p.keys, (std::vector<int>{72, 74}));
    EXPECT_EQ(p.samples, 2 * 44100);
    EXPECT_TRUE(cap.contains("Convert Failed.")) << cap.all();
    EXPECT_FALSE(cap.contains("Convert Completed."));
  }
}

TEST_F(RcpConvert, NothingChangesWithoutTheOptionTheLibraryOrARecomposerFile) {
  const std::string song = write("song.rcp", song_titled("tune"));
  const struct {
    int on;
    const char* library;
    const char* file;
  } cases[] = {
      {0, ZANTHORP_TEST_RCPCV, "song.rcp"},
      {1, "librcpcv-none-such.so", "song.rcp"},
      {1, "", "song.rcp"},
      {1, ZANTHORP_TEST_RCPCV, "plain.mid"},  // no Recomposer name
      {1, ZANTHORP_TEST_RCPCV, "fake.rcp"},   // a Recomposer name, other content
  };
  // A minimal MIDI file with a single note, key 50, held for 48 ticks. That key occurs in neither
  // the Recomposer song nor the library's results, so it shows that this content was read as MIDI,
  // even under the name fake.rcp.
  const std::vector<uint8_t> smf = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 48, 'M', 'T', 'r', 'k', 0, 0, 0, 12,
                                    0, 0x90, 50, 90, 48, 0x80, 50, 0, 0, 0xFF, 0x2F, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + c.file);
    opt_rcpcv_dll = c.on;
    std::snprintf(rcpcv_library_name, sizeof rcpcv_library_name, "%s", c.library);
    const std::string path = std::strcmp(c.file, "song.rcp") == 0 ? song : write(c.file, smf);
    CaptureCtl cap(0);
    const Played p = play(path);
    EXPECT_EQ(p.keys, std::strcmp(c.file, "song.rcp") == 0 ? (std::vector<int>{72, 74}) : std::vector<int>{50});
    // The shared beginning of the success and failure messages, so this rules out an attempted
    // conversion as well as a finished one.
    EXPECT_FALSE(cap.contains("Convert")) << cap.all();
  }
}

TEST_F(RcpConvert, NamesThatWouldBeSearchedFromTheCurrentDirectoryAreRefused) {
  CaptureCtl cap(0);
  const struct {
    const char* name;
    bool loadable;
  } cases[] = {{"librcpcv.so", true}, {"/usr/lib/librcpcv.so", true}, {"./librcpcv.so", false},
               {"lib/librcpcv.so", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(rcpcv_loadable_name(c.name) != nullptr, c.loadable) << c.name;

  // A relative path to the very library that converts is still not loaded.
  opt_rcpcv_dll = 1;
  const fs::path lib(ZANTHORP_TEST_RCPCV);
  const fs::path cwd = fs::current_path();
  // From the library's own folder the relative name does point to a real file, so only the refusal
  // can keep it from loading. The current directory belongs to the whole process and is put back
  // right after playing.
  fs::current_path(lib.parent_path());
  std::snprintf(rcpcv_library_name, sizeof rcpcv_library_name, "./%s", lib.filename().c_str());
  const Played p = play(write("song.rcp", song_titled("tune")));
  fs::current_path(cwd);
  EXPECT_EQ(p.keys, (std::vector<int>{72, 74}));
  EXPECT_FALSE(cap.contains("Convert Completed."));
  EXPECT_TRUE(cap.contains("a converter library is loaded by an absolute path or a bare name only"));
}

// The command-line player renders through the converter with -wr=LIB.
TEST_F(RcpConvert, TheCommandLinePlayerRendersTheConvertedSong) {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "ZANTHORP_BIN_DIR is not set: no player to run";
  const fs::path player = fs::path(bin) / "apps" / "zanthorp";
  if (!fs::exists(player)) GTEST_SKIP() << "no " << player;
  const std::string song = write("song.rcp", song_titled("tune"));
  // Renders to a WAVE file and returns its length in frames, -1 if the player fails or -2 if there
  // is no data chunk. Both negative values fail the lower bounds below.
  auto frames = [&](const std::string& extra) {
    const std::string wav = (dir_ / "out.wav").string();
    // Removed first, so that the second render can't be measured from the file of the first.
    fs::remove(wav);
    const std::string cmd = "'" + player.string() + "' -s 22050 -Ow -o '" + wav + "' " + extra + " '" + song +
                            "' > '" + (dir_ / "log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return -1L;
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The data chunk of the WAVE file: 16-bit stereo frames.
    for (size_t at = 12; at + 8 <= b.size();) {
      // Chunk sizes are little-endian. Each byte goes through uint8_t, since a plain char may be
      // signed and a byte such as 0x90 would then spread its sign over the higher bits.
      const uint32_t size = uint8_t(b[at + 4]) | uint8_t(b[at + 5]) << 8 | uint8_t(b[at + 6]) << 16 |
                            uint32_t(uint8_t(b[at + 7])) << 24;
      if (std::memcmp(&b[at], "data", 4) == 0) return static_cast<long>(size / 4);
      // Chunks are padded to an even length that the size doesn't count: a size of 5 moves on by 8
      // + 5 + 1 = 14 bytes.
      at += 8 + size + (size & 1);
    }
    return -2L;
  };
  const long built_in = frames("");
  const long converted = frames("-wr=" + std::string(ZANTHORP_TEST_RCPCV));
  // Two seconds of notes from the built-in reader, one from the converter;
  // each then rings out for a moment.
  EXPECT_GE(built_in, 2 * 22050);
  EXPECT_GE(converted, 22050);
  // The renders should differ by about 22050 frames; asking for only 11025 leaves room for
  // different ring-out times.
  EXPECT_LT(converted, built_in - 22050 / 2);
}

}  // namespace
