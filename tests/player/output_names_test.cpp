/*
 * Checks how song names turn into output file names, and how an output path is tested against the
 * disk and the song list. The first two tests are pure string work. The rest need real files, so
 * their fixture builds a small folder tree before each test and removes it afterwards.
 */
#include "player/output_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(OutputNames, SongBaseNames) {
  // What follows '#' wins over the archive's own name, and just the last extension goes:
  // two.dots.mid gives two.dots. A leading dot starts no extension, and names that leave nothing
  // usable become "song".
  const std::pair<const char*, const char*> cases[] = {
      {"song.mid", "song"},          {"dir/song.mid", "song"},   {"a.lzh#x.mid", "x"},
      {"a.zip#sub/dir/y.rmi", "y"},  {"-", "stdin"},             {"noext", "noext"},
      {"two.dots.mid", "two.dots"},  {".hidden", ".hidden"},     {"dir.d/", "dir"},
      {"a.tar#", "song"},            {"x/..", "song"},
  };
  for (const auto& [song, base] : cases) EXPECT_EQ(song_base_name(song), base) << song;
}

TEST(OutputNames, ClashesGetNumbersInSongOrder) {
  // The last song's own base, a-2, was already handed to x/a.mid, so it is numbered in turn and
  // becomes a-2-2.
  EXPECT_EQ(per_song_output_names({"a.mid", "x/a.mid", "b.mid", "y/a.kar", "a-2.mid"}, "out", ".wav"),
            (std::vector<std::string>{"out/a.wav", "out/a-2.wav", "out/b.wav", "out/a-3.wav", "out/a-2-2.wav"}));
  EXPECT_EQ(per_song_output_names({"t.lzh#one.mid", "t.lzh#two.mid"}, "out/", ".flac"),
            (std::vector<std::string>{"out/one.flac", "out/two.flac"}));
}

class OutputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zt_names_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "song.mid") << "MThd";
    std::ofstream(dir_ / "songs.lzh") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const char* name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(OutputFiles, FoldersAskForOneFilePerSong) {
  EXPECT_TRUE(names_output_folder(at("folder")));
  // The trailing slash alone decides here, as SetUp makes no such folder.
  EXPECT_TRUE(names_output_folder(at("new/")));
  EXPECT_FALSE(names_output_folder(at("new")));
  EXPECT_FALSE(names_output_folder(at("song.mid")));
  EXPECT_FALSE(names_output_folder("-"));
  EXPECT_FALSE(names_output_folder(""));
}

TEST_F(OutputFiles, AnOutputThatIsASongIsFound) {
  // A hard link is the same file under an unrelated name, so comparing path strings would miss it.
  fs::create_hard_link(dir_ / "song.mid", dir_ / "linked.wav");
  const std::vector<std::string> songs = {at("other.mid"), at("songs.lzh") + "#a.mid", at("song.mid")};
  EXPECT_EQ(song_same_as_output(at("song.mid"), songs), at("song.mid"));
  EXPECT_EQ(song_same_as_output(at("folder/../song.mid"), songs), at("song.mid"));
  EXPECT_EQ(song_same_as_output(at("linked.wav"), songs), at("song.mid"));
  EXPECT_EQ(song_same_as_output(at("songs.lzh"), songs), at("songs.lzh") + "#a.mid");
  EXPECT_EQ(song_same_as_output(at("new.wav"), songs), "");
  EXPECT_EQ(song_same_as_output("-", songs), "");
}

}  // namespace
