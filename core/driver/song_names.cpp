/*
 * Expands a name into song paths. A directory gives the sorted song files found at any depth;
 * another name comes back unchanged, with no look at its extension.
 */
#include "core/driver/song_names.h"

#include <algorithm>
#include <filesystem>

#include "core/text_util.h"

bool is_song_file_name(const std::string& name) {
  for (const char* ext : {".mid", ".smf", ".kar", ".rmi", ".rcp", ".r36", ".g18", ".g36", ".mod", ".lzh", ".zip",
                          ".tar", ".tgz"})
    if (has_extension(name.c_str(), ext, 1)) return true;
  return false;
}

std::vector<std::string> expand_song_name(const char* name) {
  // With an error code, a missing path counts as no directory instead of throwing.
  std::error_code ec;
  std::filesystem::path p(name);
  if (!std::filesystem::is_directory(p, ec)) return {name};
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && is_song_file_name(it->path().filename().string())) out.push_back(it->path().string());
  }
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}
