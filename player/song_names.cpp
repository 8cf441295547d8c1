#include "player/song_names.h"

#include <algorithm>
#include <filesystem>

#include "core/text_util.h"
#include "streams/archive_list.h"
#include "streams/archive_reader.h"

namespace {

// An archive or mail file stands for its members; one that fails to open
// stays as given, so opening it reports why.
std::vector<std::string> expand_archive(const std::string& name) {
  std::vector<std::string> members = archive_expand_name(name.c_str());
  if (members.empty()) return {name};
  return members;
}

// The folder named by "dir:folder", "folder/" or "folder"; "" when the name
// is no folder.
std::string folder_of(const char* name) {
  std::string text = name;
  if (text.size() > 4 && (text.compare(0, 4, "dir:") == 0 || text.compare(0, 4, "DIR:") == 0)) text.erase(0, 4);
  std::error_code ec;
  return std::filesystem::is_directory(text, ec) ? text : "";
}

}  // namespace

bool is_song_file_name(const std::string& name) {
  for (const char* ext : {".mid", ".smf", ".kar", ".rmi", ".rcp", ".r36", ".g18", ".g36", ".mod"})
    if (has_extension(name.c_str(), ext, 1)) return true;  // also compressed: song.mid.gz
  const int kind = archive_kind(name.c_str());
  return kind >= 0 && kind != ARCHIVE_DIR;
}

std::vector<std::string> expand_song_name(const char* name) {
  const std::string folder = folder_of(name);
  if (folder.empty()) {
    if (archive_kind(name) < 0) return {name};
    return expand_archive(name);
  }
  // One rule for a folder argument and for dir:folder: the song files below
  // it in name order, each archive among them standing for its members.
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && is_song_file_name(it->path().filename().string())) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const std::string& f : files) {
    const int kind = archive_kind(f.c_str());
    if (kind < 0 || kind == ARCHIVE_DIR) {
      out.push_back(f);
      continue;
    }
    for (std::string& m : expand_archive(f)) out.push_back(std::move(m));
  }
  return out;
}
