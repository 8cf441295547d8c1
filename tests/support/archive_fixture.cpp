/*
 * Gives each archive test an empty archive list and its own scratch folder, then undoes both, and
 * reads members through open_input_file in pieces of a chosen size.
 */
#include "tests/support/archive_fixture.h"

#include <unistd.h>

#include <vector>

#include "streams/archive_list.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace testing_support {

void ArchiveFolderTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps test processes running in parallel out of each other's folders.
  dir_ = std::filesystem::temp_directory_path() /
         ("zt_" + std::string(info->test_suite_name()) + "_" + std::to_string(::getpid()) + "_" + info->name());
  std::filesystem::create_directories(dir_);
  url_register_builtin_kinds();
  archive_list_clear();
  archive_list_install();
}

void ArchiveFolderTest::TearDown() {
  archive_list_clear();
  // Clears the global hook so later tests do not open files through it.
  archive_try_open_hook = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ArchiveFolderTest::read_member(const std::string& name, int decompress, size_t piece) {
  InputFile* f = open_input_file(name.c_str(), decompress, 0);
  if (f == nullptr) return "<cannot open>";
  std::string out;
  std::vector<char> buf(piece);
  long got;
  while ((got = input_read(buf.data(), 1, static_cast<long>(piece), f)) > 0) out.append(buf.data(), static_cast<size_t>(got));
  close_input_file(f);
  return out;
}

}  // namespace testing_support
