#include "player/song_names.h"

#include <algorithm>
#include <filesystem>

#include "core/text_util.h"
#include "streams/archive_list.h"
#include "streams/archive_reader.h"

bool is_song_file_name(const std::string& name) {
  for (const char* ext : {".mid", ".smf", ".kar", ".rmi", ".rcp", ".r36", ".g18", ".g36", ".mod", ".lzh", ".zip",
                          ".tar", ".tgz"})
    if (has_extension(name.c_str(), ext, 1)) return true;
  return false;
}

std::vector<std::string> expand_song_name(const char* name) {
  std::error_code ec;
  std::filesystem::path p(name);
  if (!std::filesystem::is_directory(p, ec)) {
    // An archive or mail file stands for its members; one that fails to open
    // stays as given, so opening it reports why.
    if (archive_kind(name) < 0) return {name};
    std::vector<std::string> members = archive_expand_name(name);
    if (members.empty()) return {name};
    return members;
  }
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && is_song_file_name(it->path().filename().string())) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}
