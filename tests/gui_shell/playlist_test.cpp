/*
 * Exercises the playlist on its own, without threads or a player. The list, its current item and
 * the last step direction are shared by the whole process, so the fixture empties the list around
 * each case. Songs come in through add_songs, the current item then moves by position or by steps,
 * and the cases compare names, positions and the formatted lines. Steps wrap at both ends, and
 * edits to the list keep track of the current item.
 */
#include "gui/shell/playlist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

class Playlist : public testing::Test {
 protected:
  void SetUp() override {
    playlist_clear_for_tests();
    playlist_title_lookup = nullptr;
  }
  void TearDown() override { playlist_clear_for_tests(); }
  // With expand set, a folder name is replaced by the songs found in it. The strings must outlive
  // the call, as argv just points into them.
  void add(std::vector<std::string> names, bool expand = false) {
    std::vector<char*> argv;
    for (auto& n : names) argv.push_back(n.data());
    add_songs((int)argv.size(), argv.data(), expand);
  }
};

}  // namespace

TEST_F(Playlist, FirstAddedItemBecomesCurrentAfterABatch) {
  add({"a.mid", "b.mid", "c.mid"});
  EXPECT_EQ(current_file_name(), "a.mid");
  EXPECT_EQ(playlist_position(), 1);
  EXPECT_EQ(playlist_length(), 3);
  // Positions are set from 0 but reported from 1: 2 selects c.mid here, and playlist_position
  // would then give 3. The next batch makes its own first item current, the fourth in the list,
  // while an empty batch changes nothing.
  set_current_by_position(2);
  add({"d.mid", "e.mid"});
  EXPECT_EQ(current_file_name(), "d.mid");
  EXPECT_EQ(playlist_position(), 4);
  add({});
  EXPECT_EQ(current_file_name(), "d.mid");
}

TEST_F(Playlist, StepsWrapRoundAndRememberTheDirection) {
  add({"a", "b", "c"});
  EXPECT_STREQ(playlist_step(-1)->file_name, "c");
  EXPECT_EQ(playlist_last_direction(), -1);
  // A step of 0 moves backwards like -1. From a the path is c by wrapping, then b, then c, then a
  // by wrapping again.
  EXPECT_STREQ(playlist_step(0)->file_name, "b");
  EXPECT_STREQ(playlist_step(1)->file_name, "c");
  EXPECT_STREQ(playlist_step(1)->file_name, "a");
}

TEST_F(Playlist, ASingleItemNeverChanges) {
  EXPECT_FALSE(playlist_would_change(1));
  add({"only.mid"});
  EXPECT_FALSE(playlist_would_change(1));
  EXPECT_FALSE(playlist_would_change(-1));
}

TEST_F(Playlist, ListLinesMarkTheCurrentItemAndShowTitles) {
  // Just c.mid has a title, and its leading spaces are removed in the line. An empty title shows
  // as dashes. Line numbers start at 1, so index 2 prints as 0003.
  playlist_title_lookup = [](const char* name) { return std::string(name[0] == 'c' ? "   Third Song" : ""); };
  add({"a.mid", "b.mid", "c.mid", "d.mid", "e.mid"});
  set_current_by_position(2);
  auto lines = playlist_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "0003*Third Song (c.mid)");
  EXPECT_EQ(lines[0], "0001  --------  (a.mid)");
  auto dump = playlist_dump_lines();
  EXPECT_EQ(dump[0], "+a.mid");
  // In the dump the star marks the current item and the plus the first line. An item that is both
  // gets "+*", as in the folder case below.
  EXPECT_EQ(dump[2], "*c.mid");
}

TEST_F(Playlist, NamesAreCutTo511Characters) {
  add({std::string(600, 'x')});
  EXPECT_EQ(current_file_name().size(), 511u);
}

TEST_F(Playlist, FoldersExpandIntoTheirSongs) {
  auto dir = std::filesystem::path(testing::TempDir()) / "zt_playlist_dir";
  // Files left by an earlier run that broke off would change the expected list, so the folder is
  // removed first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub");
  for (auto p : {dir / "b.mid", dir / "a.MID", dir / "notes.txt", dir / "sub" / "c.kar"}) std::ofstream(p) << "x";
  add({dir.string(), "plain.mid"}, true);
  auto lines = playlist_dump_lines();
  ASSERT_EQ(lines.size(), 4u);
  // b.mid was created before a.MID, so the order comes from sorting and not from creation. The
  // extension matches in capitals too, notes.txt is left out, the subfolder is searched, and
  // plain.mid stays as given because it is no folder.
  EXPECT_EQ(lines[0], "+*" + (dir / "a.MID").string());
  EXPECT_EQ(lines[1], (dir / "b.mid").string());
  EXPECT_EQ(lines[2], (dir / "sub" / "c.kar").string());
  EXPECT_EQ(lines[3], "plain.mid");
  std::filesystem::remove_all(dir);
}

TEST_F(Playlist, RemovingAndMovingLinesKeepTheListAndItsCurrentItem) {
  add({"a.mid", "b.mid", "c.mid", "d.mid"});
  set_current_by_position(1);  // b
  // Both arguments count from 0, and the second is the index the line has after the move. This
  // gives d a b c, with b still current, now in third place.
  EXPECT_TRUE(playlist_move(3, 0));  // d first
  EXPECT_EQ(current_file_name(), "b.mid");
  EXPECT_EQ(playlist_position(), 3);
  EXPECT_TRUE(playlist_move(0, 3));  // d last again
  EXPECT_TRUE(playlist_move(1, 2));  // b after c: a c b d
  EXPECT_EQ(playlist_position(), 3);
  EXPECT_FALSE(playlist_move(7, 0));
  // The current line goes: the one after it takes its place, and the song
  // end's step forward plays it instead of skipping it.
  EXPECT_TRUE(playlist_remove(2));  // a c d
  EXPECT_EQ(current_file_name(), "d.mid");
  EXPECT_EQ(playlist_length(), 3);
  // The removal already moved the current item on to d, so this step stays there. The next one is
  // an ordinary step and wraps to a.
  playlist_step(1);
  EXPECT_EQ(current_file_name(), "d.mid");
  playlist_step(1);
  EXPECT_EQ(current_file_name(), "a.mid");
  EXPECT_TRUE(playlist_remove(0));  // c d, a gone
  // Index 1 is d by now, since removing a moved the rest up. That leaves c alone, so the same
  // index is then out of range and refused. Removing the last line leaves no current item, and
  // current_item gives null.
  EXPECT_TRUE(playlist_remove(1));  // c
  EXPECT_EQ(current_file_name(), "c.mid");
  EXPECT_FALSE(playlist_remove(1));
  EXPECT_TRUE(playlist_remove(0));
  EXPECT_EQ(current_item(), nullptr);
  EXPECT_EQ(playlist_length(), 0);
}
