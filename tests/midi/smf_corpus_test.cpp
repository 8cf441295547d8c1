// Every song of the shared corpus reads and compiles; its length agrees with
// an independent reckoning from the raw bytes (tests/support/smf_length.h).
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "midi/event_collector.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/smf_length.h"
#include "tests/support/song_fixture.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::SongEnvironment;

namespace {

// Files that are no Standard MIDI file at all, or whose header is unusable.
const std::set<std::string> kRefused = {
    "jazz_not-a-midi-file.mid",    // plain text
    "jazz_empty-file.mid",         // zero bytes
    "nfro_MIDIBadHeaderFormat.mid",  // format 3
};

// Directory iteration has no fixed order, so the paths are sorted to let two runs report the songs
// in the same order. A missing midi or kar folder is passed over, and a root without either gives
// an empty list.
std::vector<fs::path> corpus_songs(const char* root) {
  std::vector<fs::path> out;
  for (const char* sub : {"midi", "kar"}) {
    fs::path dir = fs::path(root) / sub;
    if (!fs::exists(dir)) continue;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SmfCorpus, EverySongReadsAndLastsAsLongAsItsChunksSay) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set; no corpus to read";
  SongEnvironment env(44100);
  int read = 0;
  for (const fs::path& path : corpus_songs(root)) {
    const std::string base = path.filename().string();
    // One capture for each song: the search for errors below sees the messages of both passes, but
    // not those of another song.
    CaptureCtl cap(0);
    int counts[2] = {0, 0}, lengths[2] = {0, 0};
    // Each song is read twice with the same engine_song. Whatever the first reading left there
    // must not change the number of events or the length found by the second.
    for (int pass = 0; pass < 2; pass++) {
      InputFile* f = open_song_file(engine_song, path.c_str(), 1, 2);
      ASSERT_NE(f, nullptr) << path;
      MidiEventList* list = read_song(engine_song, f, path.c_str());
      close_input_file(f);
      if (kRefused.count(base)) {
        EXPECT_EQ(list, nullptr) << base;
        EXPECT_FALSE(cap.messages.empty()) << base;
        // Leaves the loop over the passes; the same test after the loop then goes on to the next
        // song, so a refused file is not counted as read.
        break;
      }
      ASSERT_NE(list, nullptr) << base << "\n" << cap.all();
      counts[pass] = list->count;
      lengths[pass] = list->samples;
      for (int i = 1; i < list->count; i++) ASSERT_GE(list->events[i].time, list->events[i - 1].time) << base;
      free_event_list(list);
    }
    if (kRefused.count(base)) continue;
    read++;
    EXPECT_EQ(counts[0], counts[1]) << base;
    EXPECT_EQ(lengths[0], lengths[1]) << base;
    bool damaged = false;
    for (auto& m : cap.messages) damaged |= m.kind == CMSG_ERROR;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The zeros go on after the whole file is loaded, so they serve as slack for the reckoning
    // only and the player's reader, which opened the path itself, does not see them.
    bytes.resize(bytes.size() + 64, 0);  // the simple reader does not check its bounds
    const testing_support::SmfLength reckoned = testing_support::reckon_smf_length(bytes);
    const double want = reckoned.seconds * 44100;
    std::printf("%-40s %7d events %9d samples  %d:%02d%s\n", base.c_str(), counts[0], lengths[0],
                lengths[0] / 44100 / 60, lengths[0] / 44100 % 60, damaged ? "  (damaged)" : "");
    // Damaged files too: what could be read plays to where its tracks end.
    EXPECT_TRUE(reckoned.ok) << base;
    // Two samples of rounding plus one in 100,000 of the length. A song of three minutes is
    // 7,938,000 samples and may differ by about 81.
    EXPECT_NEAR(lengths[0], want, 2 + want * 1e-5) << base;
  }
  // Keeps a wrong or nearly empty corpus folder from passing, since the loop would then have
  // little or nothing to check.
  EXPECT_GE(read, 35);
}
