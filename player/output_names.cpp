/*
 * Decides where rendered songs go: whether the output names a folder, what each song's file is
 * called, and whether an output file is also an input. Song names are shortened to a base and
 * numbered when they collide. Inputs are compared by device and inode, which also finds links and
 * other spellings of a path.
 */
#include "player/output_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool names_output_folder(const std::string& output) {
  if (output.empty() || output == "-") return false;
  if (output.back() == '/') return true;
  struct stat st {};
  return ::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string song_base_name(const std::string& song) {
  if (song == "-") return "stdin";
  std::string name = song;
  if (size_t hash = name.rfind('#'); hash != std::string::npos) name = name.substr(hash + 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // Only the last extension goes, and a leading dot stays: "a.b.mid" gives "a.b", ".mid" remains
  // ".mid".
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.empty() || name == "." || name == "..") name = "song";
  return name;
}

std::vector<std::string> per_song_output_names(const std::vector<std::string>& songs, const std::string& folder,
                                               const std::string& extension) {
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(songs.size());
  for (const std::string& song : songs) {
    const std::string base = song_base_name(song);
    std::string name = prefix + base + extension;
    // The whole name is tested, so a number already used by a song called "a-2.mid" is skipped
    // too.
    for (int n = 2; taken.count(name) != 0; n++) name = prefix + base + "-" + std::to_string(n) + extension;
    taken.insert(name);
    out.push_back(name);
  }
  return out;
}

std::string song_same_as_output(const std::string& output, const std::vector<std::string>& songs) {
  struct stat out {};
  // An output that does not exist yet cannot be an input.
  if (output.empty() || output == "-" || ::stat(output.c_str(), &out) != 0) return "";
  for (const std::string& song : songs) {
    if (song == "-") {
      struct stat in {};
      // Standard input has no path, so its descriptor is compared, and only when it is a regular
      // file.
      if (::fstat(STDIN_FILENO, &in) == 0 && S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return song;
      continue;
    }
    if (same_file(out, song)) return song;
    // A member name: the archive it is read from.
    for (size_t hash = song.find('#'); hash != std::string::npos; hash = song.find('#', hash + 1))
      if (same_file(out, song.substr(0, hash))) return song;
  }
  return "";
}
