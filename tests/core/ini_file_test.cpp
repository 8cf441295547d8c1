/*
 * Exercises reading and editing INI text at two levels. One group of tests works on strings in
 * memory, where a lookup or an edit can be compared byte for byte. The other goes through a real
 * file in the test temp directory, writing keys and reading them back.
 */
#include "core/ini_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string temp_path(const char* name) { return testing::TempDir() + "/" + name; }

}  // namespace

TEST(ProfileLookup, FindsKeysWithoutCaseAndTakesTheFirstMatch) {
  const std::string text =
      "; comment\n"
      "[Player]\n"
      "  Voices = 48 \n"
      "voices=12\n"
      "Name=\"quoted value\"\n"
      "Single='x'\n"
      "Half=\"open\n"
      "[ZANTHORP]\n"
      "voices=99\n"
      "[player]\n"
      "Other=1\n";
  EXPECT_EQ(profile_lookup(text, "PLAYER", "VOICES", "d"), "48");
  EXPECT_EQ(profile_lookup(text, "zanthorp", "Voices", "d"), "99");
  EXPECT_EQ(profile_lookup(text, "PLAYER", "Name", "d"), "quoted value");
  EXPECT_EQ(profile_lookup(text, "PLAYER", "Single", "d"), "x");
  // Quotes come off only as a matching pair, so a lone opening quote stays part of the value.
  EXPECT_EQ(profile_lookup(text, "PLAYER", "Half", "d"), "\"open");
  // Only the first section of a name counts.
  EXPECT_EQ(profile_lookup(text, "PLAYER", "Other", "INVALID PARAMETER"), "INVALID PARAMETER");
  // The default is trimmed like a stored value: "fallback " comes back without its trailing blank.
  EXPECT_EQ(profile_lookup(text, "Missing", "x", "fallback "), "fallback");
}

TEST(ProfileEdit, ReplacesInPlaceAndKeepsEveryOtherLineAndLineEnds) {
  const std::string text = "; keep me\r\n[PLAYER]\r\nA=1\r\n; inner\r\nB=2\r\n\r\n[ZANTHORP]\r\nC=3\r\n";
  EXPECT_EQ(profile_edit(text, "player", "b", "20"),
            "; keep me\r\n[PLAYER]\r\nA=1\r\n; inner\r\nB=20\r\n\r\n[ZANTHORP]\r\nC=3\r\n");
  // A new key goes after the section's last non-blank line, so the blank line still separates it
  // from [ZANTHORP].
  EXPECT_EQ(profile_edit(text, "PLAYER", "New", "x"),
            "; keep me\r\n[PLAYER]\r\nA=1\r\n; inner\r\nB=2\r\nNew=x\r\n\r\n[ZANTHORP]\r\nC=3\r\n");
  EXPECT_EQ(profile_edit(text, "Other", "K", "v"), text + "[Other]\r\nK=v\r\n");
  EXPECT_EQ(profile_edit(text, "PLAYER", "A", nullptr),
            "; keep me\r\n[PLAYER]\r\n; inner\r\nB=2\r\n\r\n[ZANTHORP]\r\nC=3\r\n");
  // A null key removes the whole section, header included.
  EXPECT_EQ(profile_edit(text, "ZANTHORP", nullptr, nullptr), "; keep me\r\n[PLAYER]\r\nA=1\r\n; inner\r\nB=2\r\n\r\n");
}

TEST(ProfileEdit, AddsALineEndToALastLineThatLacksOne) {
  EXPECT_EQ(profile_edit("[S]\nA=1", "S", "B", "2"), "[S]\nA=1\nB=2\n");
  EXPECT_EQ(profile_edit("", "S", "B", "2"), "[S]\nB=2\n");
}

TEST(ProfileFile, CreatesAMissingFileAndReadsItBack) {
  std::string path = temp_path("zt_ini_create.ini");
  std::remove(path.c_str());
  char buf[8];
  // With 8 bytes of room, 7 characters of the default and the terminator fit, and the return value
  // counts the 7 copied.
  EXPECT_EQ(get_profile_string("PLAYER", "Voices", "INVALID PARAMETER", buf, sizeof buf, path.c_str()), 7u);
  EXPECT_STREQ(buf, "INVALID");  // cut to size - 1
  ASSERT_TRUE(write_profile_string("PLAYER", "Voices", "64", path.c_str()));
  ASSERT_TRUE(write_profile_string("ZANTHORP", "amplification", "70", path.c_str()));
  // Rewriting an existing key must leave PLAYER ahead of ZANTHORP and add no second Voices line.
  ASSERT_TRUE(write_profile_string("PLAYER", "Voices", "32", path.c_str()));
  EXPECT_EQ(slurp(path), "[PLAYER]\nVoices=32\n[ZANTHORP]\namplification=70\n");
  EXPECT_EQ(get_profile_string("player", "VOICES", "", buf, sizeof buf, path.c_str()), 2u);
  EXPECT_STREQ(buf, "32");
  std::remove(path.c_str());
}

TEST(ProfileFile, UnwritableFileFailsQuietly) {
  EXPECT_FALSE(write_profile_string("S", "K", "V", "/nonexistent-dir/zanthgui.ini"));
}
