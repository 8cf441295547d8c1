// Checks that every product folder includes only folders its CMake
// dependencies give it, read from the tree's own CMakeLists.txt files.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// One include that its folder's libraries do not allow, as
// "<file>: includes <header> (folder <f>, not a dependency of <target>)".
// An empty list means the graph is as the build declares it.
std::vector<std::string> include_graph_violations(const std::string& root);

// Circles among the headers straight in `folder` (relative to root) through
// their `#include "<folder>/..."` lines, each as
// "<folder>/a.h -> <folder>/b.h -> <folder>/a.h", starting at its
// alphabetically first header. An empty list means the headers include each
// other in one direction only.
std::vector<std::string> header_include_cycles(const std::string& root, const std::string& folder);

// Names a header of `folder` declares at file scope (functions, and
// variables declared extern) that its own .cpp beside it does not define,
// each as "<folder>/x.h: name (not defined in <folder>/x.cpp)". Headers
// without a .cpp of their own are not read. Read from the text: a
// declaration or definition starts at the beginning of its line.
std::vector<std::string> header_foreign_declarations(const std::string& root, const std::string& folder);

}  // namespace testing_support
