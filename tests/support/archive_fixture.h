// Archive tests: a scratch folder per test, the archive list installed, and
// members read back whole through the input-file layer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/capture_ctl.h"

namespace testing_support {

class ArchiveFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Everything the name opens to, read in pieces of `piece` bytes, or
  // "<cannot open>".
  static std::string read_member(const std::string& name, int decompress, size_t piece);
  std::filesystem::path dir_;
  CaptureCtl capture_;
};

}  // namespace testing_support
