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

}  // namespace testing_support
