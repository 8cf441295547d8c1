// Every Recomposer file of the shared corpus, loose or inside its archives
// and mail files, reads and compiles; its note count and length agree with a
// walk over the raw records by a small reader of the test helpers, and it
// sounds through the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ctl/control_mode.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "player/song_names.h"
#include "streams/archive_list.h"
#include "streams/input_file.h"
#include "streams/url_decode.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/rcp_walker.h"

namespace fs = std::filesystem;

namespace {

// The test collects song names with corpus_songs, then handles each song in two independent ways:
// slurp fetches the raw bytes for summarize_rcp, and read_song compiles the same name into an
// event list. Note counts and seconds of the two are compared, and the list is then played into a
// capture output that must show a peak above zero. Everything goes through the global engine_song,
// so its record is released before each read. The URL kinds and the archive list have to be set up
// before the first name is expanded or opened.
constexpr int32_t kRate = 22050;

// Returns an empty vector both when the name can't be opened and when the stream holds nothing.
// Callers treat the two alike: is_recomposer answers false and the test asserts that the bytes
// aren't empty.
std::vector<uint8_t> slurp(const std::string& name) {
  std::vector<uint8_t> out;
  InputFile* f = open_song_file(engine_song, name.c_str(), 1, 0);
  if (f == nullptr) return out;
  uint8_t buf[4096];
  long got;
  while ((got = input_read(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
  close_input_file(f);
  return out;
}

// A first byte of 0 is taken as a 128-byte MacBinary header, so the magic is looked for behind it.
// The size test comes before memcmp and keeps it inside the buffer: a wrapped file needs at least
// 132 bytes.
bool is_recomposer(const std::vector<uint8_t>& b) {
  const size_t at = !b.empty() && b[0] == 0 ? 128 : 0;
  return b.size() >= at + 4 && (std::memcmp(&b[at], "RCM-", 4) == 0 || std::memcmp(&b[at], "COME", 4) == 0);
}

// The loose files, then every Recomposer member of the archives and mail files.
std::vector<std::string> corpus_songs(const fs::path& root) {
  std::vector<std::string> out, containers;
  for (const char* sub : {"rcp", "archives", "mail"}) {
    if (!fs::exists(root / sub)) continue;
    for (auto& e : fs::directory_iterator(root / sub))
      if (e.is_regular_file()) (std::strcmp(sub, "rcp") == 0 ? out : containers).push_back(e.path().string());
  }
  // Directory iteration has no defined order; sorting keeps the run and its printed lines
  // repeatable.
  std::sort(out.begin(), out.end());
  std::sort(containers.begin(), containers.end());
  for (const std::string& c : containers) {
    const bool mail = c.find("/mail/") != std::string::npos;
    // Members are chosen by their first bytes, not by name, so each candidate is opened once here
    // and again in the test.
    for (const std::string& m : expand_song_name(((mail ? "mail:" : "") + c).c_str()))
      if (m != c && is_recomposer(slurp(m))) out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(RcpCorpus, EveryRecomposerSongReadsToTheNotesAndLengthItsRecordsGive) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set; the Recomposer corpus test needs it";
  if (!fs::exists(fs::path(root) / "rcp")) GTEST_SKIP() << "no rcp/ folder in " << root;
  url_register_builtin_kinds();
  archive_list_clear();
  archive_list_install();
  uudecode_repair_markup = 1;

  testing_support::CapturePlayMode out{kRate, false};
  out.keep_values = false;
  testing_support::EngineEnvironment env;
  // A tone for every program and drum note, so any part the song plays sounds.
  for (int n = 0; n < 128; n++) {
    testing_support::make_looping_sine(env.tone(n), kRate);
    testing_support::make_looping_sine(env.drum(n), kRate);
  }
  env.install();
  testing_support::CaptureCtl messages{0};
  const std::vector<std::string> songs = corpus_songs(root);
  int members = 0;
  for (const std::string& name : songs) members += name.find('#') != std::string::npos;
  ASSERT_GE(songs.size(), 4u);
  EXPECT_GE(members, 1) << "no Recomposer member found in the archives and mail files";

  for (const std::string& name : songs) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = slurp(name);
    ASSERT_FALSE(bytes.empty());
    testing_support::RcpSummary expected;
    ASSERT_TRUE(testing_support::summarize_rcp(bytes, name, &expected));

    release_song_record(engine_song);
    InputFile* f = open_song_file(engine_song, name.c_str(), 1, 2);
    ASSERT_NE(f, nullptr);
    MidiEventList* list = read_song(engine_song, f, name.c_str());
    close_input_file(f);
    ASSERT_NE(list, nullptr) << messages.all();
    install_song_instruments(engine_song.instruments, instrument_banks);
    const int kind = current_song_kind(engine_song);
    EXPECT_TRUE(kind >= SONG_KIND_RCP && kind <= SONG_KIND_G36) << kind;
    int notes = 0;
    for (int i = 0; i < list->count; i++) notes += list->events[i].type == ME_NOTEON;
    const double seconds = double(list->samples) / kRate;
    EXPECT_GT(expected.notes, 0);
    EXPECT_EQ(notes, expected.notes);
    // The tolerance grows with the song: at 200 s the two lengths may differ by 0.01 + 0.2 = 0.21
    // s.
    EXPECT_NEAR(seconds, expected.seconds, 0.01 + expected.seconds * 0.001);
    const char* title = get_song_title(engine_song, name.c_str());
    EXPECT_NE(title, nullptr);

    // The peak is cleared for each song, or a loud earlier one would hide a silent one.
    out.peak_value = 0;
    const int code = play_events(synth_engine, list, list->samples);
    EXPECT_EQ(code, CMD_SONG_END);
    EXPECT_GT(out.peak_value, 0) << "silent";
    std::printf("%-60s %5d notes %8.3f s (walk %5d notes %8.3f s), title \"%s\"\n", name.c_str(), notes, seconds,
                expected.notes, expected.seconds, title ? title : "");
    free_event_list(list);
  }
  // The archive list and the hook are global and would otherwise carry over into later tests of
  // the same process.
  archive_list_clear();
  archive_try_open_hook = nullptr;
}
