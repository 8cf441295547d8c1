#include "tests/support/include_graph.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

struct Target {
  std::string folder;  // relative to the root, "/"-separated
  std::set<std::string> deps;
  std::vector<fs::path> files;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string rel(const fs::path& p, const fs::path& root) { return fs::relative(p, root).generic_string(); }

// Sources straight in `dir` (a library globs its own folder, not below it).
std::vector<fs::path> sources_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) out.push_back(e.path());
  }
  return out;
}

// Targets of one CMakeLists.txt: zt_library(NAME DEPS ...), add_library(NAME ...),
// add_executable(NAME src...), and their target_link_libraries.
void read_targets(const fs::path& cmake, const fs::path& root, std::map<std::string, Target>& targets) {
  std::string text = read_file(cmake);
  text = std::regex_replace(text, std::regex("#[^\n]*"), "");
  const fs::path dir = cmake.parent_path();
  static const std::regex call(R"((zt_library|add_library|add_executable|target_link_libraries)\s*\(([^)]*)\))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string kind = (*it)[1];
    const auto args = words((*it)[2]);
    if (args.empty() || args[0].find('$') != std::string::npos) continue;
    const std::string& name = args[0];
    if (kind == "target_link_libraries") {
      auto t = targets.find(name);
      if (t == targets.end()) continue;
      for (size_t i = 1; i < args.size(); i++) t->second.deps.insert(args[i]);
      continue;
    }
    Target t;
    t.folder = rel(dir, root);
    if (kind == "zt_library") {
      for (size_t i = 1; i < args.size(); i++)
        if (args[i] != "DEPS") t.deps.insert(args[i]);
    }
    if (kind == "add_executable" && args.size() > 1) {
      // A program's folder is its first source's.
      const fs::path first = dir / args[1];
      t.folder = rel(first.parent_path(), root);
      for (size_t i = 1; i < args.size(); i++) t.files.push_back(dir / args[i]);
    } else {
      t.files = sources_in(dir);
    }
    targets[name] = t;
  }
}

}  // namespace

std::vector<std::string> include_graph_violations(const std::string& root_name) {
  const fs::path root = fs::canonical(root_name);
  std::map<std::string, Target> targets;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name == "tests" || name == "fuzz" || name == "bench" ||
                               name[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (name == "CMakeLists.txt" && it->path().parent_path() != root) read_targets(it->path(), root, targets);
  }
  // The folder of a library, and the library of each folder.
  std::map<std::string, std::string> folder_target;
  for (const auto& [name, t] : targets)
    if (!folder_target.count(t.folder) || name.rfind("zt_", 0) == 0) folder_target[t.folder] = name;

  auto reachable = [&](const std::string& from) {
    std::set<std::string> seen;
    std::vector<std::string> todo{from};
    while (!todo.empty()) {
      std::string n = todo.back();
      todo.pop_back();
      // A library's per-thread twin (zt_engine_twin, for the shared library)
      // has the sources and dependencies of the library it copies.
      constexpr std::string_view kTwin = "_engine";
      if (!targets.count(n) && n.size() > kTwin.size() && n.ends_with(kTwin))
        n.erase(n.size() - kTwin.size());
      if (!seen.insert(n).second) continue;
      if (auto t = targets.find(n); t != targets.end())
        for (const auto& d : t->second.deps) todo.push_back(d);
    }
    return seen;
  };

  std::vector<std::string> out;
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto& [name, t] : targets) {
    const auto allowed = reachable(name);
    for (const auto& file : t.files) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string header = m[1];
        // The deepest folder holding a target that the header lies in.
        std::string folder = fs::path(header).parent_path().generic_string();
        while (!folder.empty() && !folder_target.count(folder))
          folder = fs::path(folder).parent_path().generic_string();
        if (folder.empty()) continue;
        const std::string& owner = folder_target[folder];
        if (folder == t.folder || allowed.count(owner)) continue;
        out.push_back(rel(file, root) + ": includes " + header + " (folder " + folder + ", not a dependency of " +
                      name + ")");
      }
    }
  }
  return out;
}

std::vector<std::string> header_include_cycles(const std::string& root_name, const std::string& folder) {
  const fs::path dir = fs::path(root_name) / folder;
  const std::string prefix = folder + "/";
  // Header -> the headers of the same folder it includes, all by their
  // include names.
  std::map<std::string, std::vector<std::string>> edges;
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".h") continue;
    auto& out = edges[prefix + e.path().filename().string()];
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, include) && std::string(m[1]).rfind(prefix, 0) == 0 &&
          fs::path(std::string(m[1])).parent_path() == fs::path(folder))
        out.push_back(m[1]);
    }
  }
  // Depth-first walk; an include of a header still on the path closes a
  // circle. Each circle is named once, from its first header.
  std::set<std::string> found;
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  auto walk = [&](auto&& self, const std::string& h) -> void {
    state[h] = 1;
    path.push_back(h);
    for (const auto& next : edges[h]) {
      if (state[next] == 1) {
        std::vector<std::string> circle(std::find(path.begin(), path.end(), next), path.end());
        std::rotate(circle.begin(), std::min_element(circle.begin(), circle.end()), circle.end());
        std::string text;
        for (const auto& c : circle) text += c + " -> ";
        found.insert(text + circle.front());
      } else if (state[next] == 0 && edges.count(next)) {
        self(self, next);
      }
    }
    path.pop_back();
    state[h] = 2;
  };
  for (const auto& [h, _] : edges)
    if (state[h] == 0) walk(walk, h);
  return {found.begin(), found.end()};
}

namespace {

// File-scope names one header line declares: "type name(...": the name; an
// extern line without parentheses: each variable of it.
std::vector<std::string> declared_names(const std::string& raw) {
  const std::string line = raw.substr(0, raw.find("//"));
  if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) || line[0] == '#') return {};
  for (const char* word : {"struct", "constexpr", "enum", "}", "namespace", "inline", "template", "static", "using",
                           "class", "typedef"})
    if (line.rfind(word, 0) == 0) return {};
  static const std::regex external(R"(^(ZT_PER_ENGINE\s+)?extern\s+([^;(]*);)");
  static const std::regex function(R"(^[^(=]*?\b([A-Za-z_]\w*)\s*\()");
  std::smatch m;
  std::vector<std::string> out;
  if (std::regex_search(line, m, external)) {
    // "const int32_t a[128], *b" -> a, b: the type is every word before the first name.
    const std::string decl = std::regex_replace(std::string(m[2]), std::regex(R"(\[[^\]]*\])"), "");
    std::istringstream parts(decl);
    bool first = true;
    for (std::string part; std::getline(parts, part, ',');) {
      auto ws = words(part);
      if (ws.empty()) continue;
      std::string name = first ? ws.back() : ws.front();
      first = false;
      name.erase(0, name.find_first_not_of("*&"));
      out.push_back(name);
    }
  } else if (line.find("extern") == std::string::npos && std::regex_search(line, m, function)) {
    out.push_back(m[1]);
  }
  return out;
}

// The .cpp defines the name at file scope: a line from its first column
// that names it as a function not ending in ';', or as a variable.
bool defines(const std::vector<std::string>& source, const std::string& name) {
  const std::regex as_function("\\b" + name + "\\s*\\(");
  const std::regex as_variable("^[^(]*\\b" + name + "\\s*(\\[|=|;|,|\\{)");
  for (const auto& line : source) {
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '/' || line[0] == '#' ||
        line.rfind("extern", 0) == 0)
      continue;
    const auto last = line.find_last_not_of(" \t");
    if (std::regex_search(line, as_function) && line[last] != ';') return true;
    if (std::regex_search(line, as_variable)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> header_foreign_declarations(const std::string& root_name, const std::string& folder) {
  const fs::path dir = fs::path(root_name) / folder;
  std::vector<fs::path> headers;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".h") headers.push_back(e.path());
  std::sort(headers.begin(), headers.end());
  std::vector<std::string> out;
  for (const auto& h : headers) {
    fs::path cpp = h;
    cpp.replace_extension(".cpp");
    if (!fs::exists(cpp)) continue;
    std::vector<std::string> source;
    {
      std::ifstream in(cpp);
      for (std::string line; std::getline(in, line);) source.push_back(line);
    }
    const std::string hname = folder + "/" + h.filename().string();
    const std::string cname = folder + "/" + cpp.filename().string();
    std::ifstream in(h);
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);)
      for (const auto& name : declared_names(line))
        if (seen.insert(name).second && !defines(source, name))
          out.push_back(hname + ": " + name + " (not defined in " + cname + ")");
  }
  return out;
}

}  // namespace testing_support
