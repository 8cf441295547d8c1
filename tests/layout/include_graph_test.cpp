// The folders use only the folders their libraries depend on.
#include "tests/support/include_graph.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Checks which folders and headers include which, by running the testing_support checkers on two
// kinds of tree. The fixture writes a small tree of CMakeLists.txt files and sources under the
// temp directory, so the exact reports are known; tests add to it before calling a checker. The
// same checkers then run on the real source tree, where each string returned becomes a failure.
// write() makes missing parent folders and truncates an existing file, so a test can also replace
// a header that SetUp wrote.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class IncludeGraphFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree;
    // remove_all then clears what an earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / ("include_graph_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // The libraries form a chain: zt_sub links zt_high, which depends on zt_low, which depends on
    // nothing. Both zt_library and plain add_library with target_link_libraries have to be
    // understood.
    write(root_ / "low/CMakeLists.txt", "zt_library(zt_low)\n");
    write(root_ / "low/a.h", "#pragma once\n#include <vector>\n");
    write(root_ / "high/CMakeLists.txt", "# above low\nzt_library(zt_high DEPS zt_low)\n");
    write(root_ / "high/b.h", "#pragma once\n#include \"low/a.h\"\n");
    write(root_ / "high/sub/CMakeLists.txt", "add_library(zt_sub STATIC c.cpp)\ntarget_link_libraries(zt_sub PUBLIC zt_high)\n");
    // high/sub/c.h is never written: an include is judged by the folder in its path, so the header
    // need not exist.
    write(root_ / "high/sub/c.cpp", "#include \"high/b.h\"\n#include \"high/sub/c.h\"\n");
    write(root_ / "apps/CMakeLists.txt", "add_executable(prog prog/main.cpp)\ntarget_link_libraries(prog PRIVATE zt_sub)\n");
    // prog links zt_sub alone, so low/a.h is allowed only through zt_sub, zt_high and zt_low in
    // turn.
    write(root_ / "apps/prog/main.cpp", "#include \"high/sub/c.h\"\n#include \"low/a.h\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(IncludeGraphFixture, DownwardIncludesThroughDirectAndIndirectDependenciesPass) {
  EXPECT_TRUE(testing_support::include_graph_violations(root_.string()).empty());
}

TEST_F(IncludeGraphFixture, AnUpwardIncludeIsReportedWithItsFileAndFolder) {
  // The first include stays in its own folder and passes; the second has blanks around the # and
  // must still be recognised.
  write(root_ / "low/d.cpp", "#include \"low/a.h\"\n  #  include \"high/b.h\"\n");
  // A subfolder with a library of its own is not part of the folder above it.
  write(root_ / "high/e.cpp", "#include \"high/sub/c.h\"\n");
  const auto v = testing_support::include_graph_violations(root_.string());
  // An assertion, since indexing v below needs both entries. The reports come in path order, high
  // before low, though low/d.cpp was written first.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "high/e.cpp: includes high/sub/c.h (folder high/sub, not a dependency of zt_high)");
  EXPECT_EQ(v[1], "low/d.cpp: includes high/b.h (folder high, not a dependency of zt_low)");
}

TEST(IncludeGraph, TheProductFoldersIncludeOnlyTheirDependencies) {
  for (const auto& v : testing_support::include_graph_violations(ZANTHORP_SOURCE_DIR)) ADD_FAILURE() << v;
}

}  // namespace

namespace {

// The system's sound libraries stay behind platform/: no other product
// folder includes an ALSA or JACK header.
TEST(IncludeGraph, OnlyThePlatformFolderIncludesAlsaAndJackHeaders) {
  const fs::path root(ZANTHORP_SOURCE_DIR);
  for (const char* folder : {"ctl", "core", "textconv", "streams", "instruments", "midi", "wrd", "synth", "output",
                             "player", "gui", "apps", "api", "include"}) {
    // A folder that does not exist is passed over, because the recursive iterator would throw on
    // it.
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        const bool system_sound = line.find("#include <alsa/") != std::string::npos ||
                                  line.find("#include <jack/") != std::string::npos;
        EXPECT_FALSE(system_sound) << fs::relative(entry.path(), root).string() << ": " << line;
      }
    }
  }
}

}  // namespace

namespace {

// The engine's headers: each declares its own file's names, so they include
// each other in one direction only, down to the shared records.
TEST_F(IncludeGraphFixture, AHeaderCircleIsNamedFromItsFirstHeader) {
  write(root_ / "low/b.h", "#pragma once\n#include \"low/c.h\"\n#include <low/x.h>\n");
  write(root_ / "low/c.h", "#pragma once\n  # include \"low/a.h\"\n#include \"low/b.h\"\n#include \"high/b.h\"\n");
  // Replaces SetUp's a.h, which included no project header, and so closes the circle a, b, c, a.
  write(root_ / "low/a.h", "#pragma once\n#include \"low/b.h\"\n");
  write(root_ / "low/d.h", "#pragma once\n#include \"low/d.h\"\n");
  // Sources and other folders' headers are not part of the graph.
  write(root_ / "low/e.cpp", "#include \"low/a.h\"\n");
  // e.h leads into the circle but no header leads back to it, so it adds no report.
  write(root_ / "low/e.h", "#pragma once\n#include \"low/a.h\"\n");
  const auto v = testing_support::header_include_cycles(root_.string(), "low");
  // c.h closes two circles, one by including a.h and one by including b.h; d.h including itself is
  // the third.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "low/a.h -> low/b.h -> low/c.h -> low/a.h");
  EXPECT_EQ(v[1], "low/b.h -> low/c.h -> low/b.h");
  EXPECT_EQ(v[2], "low/d.h -> low/d.h");
}

TEST_F(IncludeGraphFixture, HeadersIncludingDownwardOnlyHaveNoCircle) {
  write(root_ / "low/b.h", "#pragma once\n#include \"low/a.h\"\n");
  // a.h is reached twice from c.h, directly and through b.h; a header met again on another path is
  // not a circle.
  write(root_ / "low/c.h", "#pragma once\n#include \"low/a.h\"\n#include \"low/b.h\"\n");
  EXPECT_TRUE(testing_support::header_include_cycles(root_.string(), "low").empty());
}

TEST(IncludeGraph, TheSynthHeadersIncludeEachOtherInOneDirection) {
  for (const auto& c : testing_support::header_include_cycles(ZANTHORP_SOURCE_DIR, "synth"))
    ADD_FAILURE() << "include circle: " << c;
}

}  // namespace

namespace {

TEST_F(IncludeGraphFixture, AHeaderNameItsOwnFileDoesNotDefineIsReported) {
  // Of these names, the struct's member f, the commented-out call and the bodies given in the
  // header (kN, twice) need nothing from v.cpp. The rest do, including two names in one
  // declaration and one declaration split over two lines.
  write(root_ / "low/v.h",
        "#pragma once\n"
        "struct V {\n  int f(int x);\n};\n"
        "// not_a_declaration(1);\n"
        "ZT_PER_ENGINE extern V table[4];\n"
        "extern const int first[2], *second;\n"
        "int own(int v);  // 1 when done\n"
        "void elsewhere(int v,\n              int w);\n"
        "extern int stray;\n"
        "constexpr int kN = 4;\n"
        "inline int twice(int v) { return 2 * v; }\n");
  // v.cpp calls elsewhere and declares it again, but neither counts as a definition. stray_count
  // must not pass for stray: names are compared whole.
  write(root_ / "low/v.cpp",
        "#include \"low/v.h\"\n"
        "ZT_PER_ENGINE V table[4];\n"
        "const int first[2] = {1, 2};\n"
        "const int* second = first;\n"
        "int own(int v) {\n  elsewhere(v, v);\n  return 0;\n}\n"
        "void elsewhere(int v, int w);\n"
        "int stray_count = 0;\n");
  // A header without a .cpp of its own holds shared records only.
  write(root_ / "low/w.h", "#pragma once\nint anything(int v);\n");
  const auto v = testing_support::header_foreign_declarations(root_.string(), "low");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "low/v.h: elsewhere (not defined in low/v.cpp)");
  EXPECT_EQ(v[1], "low/v.h: stray (not defined in low/v.cpp)");
}

TEST(IncludeGraph, EachSynthHeaderDeclaresWhatItsOwnFileDefines) {
  for (const auto& d : testing_support::header_foreign_declarations(ZANTHORP_SOURCE_DIR, "synth")) ADD_FAILURE() << d;
}

}  // namespace
