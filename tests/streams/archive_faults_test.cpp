// Archive readers on the wrappers and records real archives carry: a ZIP
// behind a MacBinary header, tar pax and GNU long-name records, and archives
// that exist but hold nothing readable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/song_names.h"
#include "streams/archive_list.h"
#include "streams/input_file.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/archive_writer.h"

using namespace testing_support;

namespace {

class ArchiveFaults : public ArchiveFolderTest {
 protected:
  static std::string read_all(const std::string& name) { return read_member(name, 1, 300); }
};

std::vector<uint8_t> macbinary_wrapped(std::vector<uint8_t> bytes) {
  std::vector<uint8_t> out(128, 0);
  out[1] = 8;  // the length of the Macintosh file name that follows
  for (int i = 0; i < 8; i++) out[2 + i] = static_cast<uint8_t>("song.zip"[i]);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

TEST_F(ArchiveFaults, AZipBehindAMacBinaryHeaderIsRead) {
  write_file(path("mac.zip"), macbinary_wrapped(make_zip({{"a.mid", "first song", false}, {"b.mid", "second", true}})));
  const std::vector<std::string> names = expand_song_name(path("mac.zip").c_str());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(read_all(names[0]), "first song");
  EXPECT_EQ(read_all(names[1]), "second");
}
