// The real archives and mail files of the corpus: every member opens and
// reads, and every song inside plays through read_song.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "player/song_names.h"
#include "core/text_util.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/archive_list.h"
#include "streams/input_file.h"
#include "streams/url_decode.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/song_fixture.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::SongEnvironment;

namespace {

// One corpus file and what must come out of it. songs can be lower than members, because a member
// that is no song still has to open and yield bytes.
struct Expect {
  const char* file;  // below the corpus root; "mail:" for mail files
  bool mail;
  size_t members;
  int songs;  // members other than Recomposer files that read_song reads to a non-empty list
};

const Expect kFiles[] = {
    {"archives/songs.tar", false, 2, 2},
    {"archives/songs.tar.gz", false, 2, 2},
    {"archives/songs.zip", false, 2, 2},
    {"archives/songs_lh0_level0.lzh", false, 1, 1},
    {"archives/songs_lh5_level1.lzh", false, 2, 1},  // and a Recomposer file, bytes checked below
    {"mail/song_base64.eml", true, 2, 1},
    {"mail/song_qp.eml", true, 2, 1},
    {"mail/careless_perc_redfarn.uue", true, 1, 1},
    {"mail/tttheme2.hqx", true, 1, 1},
};

}  // namespace

TEST(ArchiveCorpus, EveryMemberOpensAndEverySongInsideReads) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set; no corpus to read";
  url_register_builtin_kinds();
  // The archive list is global, so it is emptied before use and again at the end, where the hook
  // is reset too, to keep this test's state from reaching later ones.
  archive_list_clear();
  archive_list_install();
  uudecode_repair_markup = 1;
  SongEnvironment env(44100);
  for (const Expect& e : kFiles) {
    // A mail row becomes "mail:" plus the full path, such as mail:<root>/mail/song_qp.eml; an
    // archive row is the bare path.
    std::string name = (e.mail ? "mail:" : "") + (fs::path(root) / e.file).string();
    std::vector<std::string> members = expand_song_name(name.c_str());
    // Fatal, since a wrong member count would make the song count below meaningless.
    ASSERT_EQ(members.size(), e.members) << name;
    int songs = 0;
    for (const std::string& m : members) {
      CaptureCtl cap(0);
      InputFile* f = open_song_file(engine_song, m.c_str(), 1, 2);
      ASSERT_NE(f, nullptr) << m << "\n" << cap.all();
      long total = 0;
      char buf[4096];
      long got;
      while ((got = input_read(buf, 1, sizeof buf, f)) > 0) total += got;
      EXPECT_GT(total, 0) << m;
      close_input_file(f);
      // The first pass read the member to its end, so it is opened afresh to give read_song the
      // data from the start.
      f = open_song_file(engine_song, m.c_str(), 1, 2);
      ASSERT_NE(f, nullptr) << m;
      MidiEventList* list = read_song(engine_song, f, m.c_str());
      close_input_file(f);
      bool recomposer = false;
      for (const char* ext : {".rcp", ".r36", ".g18", ".g36"}) recomposer = recomposer || has_extension(m.c_str(), ext, 0);
      // A list with a single event or no playing time does not count as a song. Recomposer files
      // go through read_song as well but are left out of the tally.
      if (!recomposer && list != nullptr && list->count > 1 && list->samples > 0) songs++;
      if (list != nullptr) free_event_list(list);
    }
    EXPECT_EQ(songs, e.songs) << name;
  }
  archive_list_clear();
  archive_try_open_hook = nullptr;
}

TEST(ArchiveCorpus, LhaMemberDecodesToTheSameBytesAsTheLooseFile) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set; no corpus to read";
  url_register_builtin_kinds();
  archive_list_clear();
  archive_list_install();
  // Returns an empty string both for a failed open and for an empty file, which is why the loose
  // file is asserted non-empty below: two failures would otherwise compare equal.
  auto slurp = [](const std::string& name) {
    std::string out;
    InputFile* f = open_input_file(name.c_str(), 0, 2);
    if (f == nullptr) return out;
    char buf[4096];
    long got;
    while ((got = input_read(buf, 1, sizeof buf, f)) > 0) out.append(buf, static_cast<size_t>(got));
    close_input_file(f);
    return out;
  };
  std::string loose = slurp((fs::path(root) / "rcp/sted2_test-song-18trk.rcp").string());
  // The part after "#" picks the member by pattern, so its exact name need not be known here.
  std::string member = slurp((fs::path(root) / "archives/songs_lh5_level1.lzh").string() + "#*.rcp");
  ASSERT_FALSE(loose.empty());
  EXPECT_EQ(member.size(), loose.size());
  // Compared as a bool so that a mismatch does not print two whole binary files; the size check
  // above gives the first hint.
  EXPECT_TRUE(member == loose) << "decoded bytes differ";
  archive_list_clear();
  archive_try_open_hook = nullptr;
}
