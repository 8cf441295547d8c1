/*
 * Picks a SoundFont when asked for a fallback and hands the collected SoundFont records to the
 * instrument banks. The work has two stages: add_fallback_soundfont() only queues a record, or
 * notes that nothing was found, and open_configured_soundfonts() later applies the queue and opens
 * the files. The missing-instruments warning waits for the second stage, since other records may
 * have supplied a SoundFont by then.
 */
#include "player/sf_setup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "player/config_file.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"

namespace fs = std::filesystem;

namespace {

// Set when no configuration named instruments and no SoundFont was found:
// said once the SoundFonts are opened, when songs are about to play.
ZT_PER_ENGINE bool nothing_found = false;

// The error code overload keeps a missing or forbidden path from throwing; it just counts as not
// readable. Symbolic links are followed, so a link to a regular file passes.
bool readable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), R_OK) == 0;
}

// Banks the search takes: SoundFonts, plain (.sf2) or compressed (.sf3).
bool has_soundfont_extension(const fs::path& p) {
  // Lower-cased first, so "BANK.SF2" is taken as well.
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".sf2" || ext == ".sf3";
}

}  // namespace

std::vector<std::string> system_soundfont_dirs() { return {"/usr/share/sounds/sf2", "/usr/share/soundfonts"}; }

// Reads the link Linux keeps to the running executable, so the result does not depend on the
// current directory or on how the program was called.
std::string program_directory() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

// With "/opt/z/bin" the first two entries are "/opt/z/bin" and "/opt/z/share/zanthorp"; an empty
// program_dir leaves both out.
std::vector<std::string> builtin_soundfont_dirs(const std::string& program_dir) {
  std::vector<std::string> dirs;
  if (!program_dir.empty()) {
    dirs.push_back(program_dir);
    dirs.push_back((fs::path(program_dir).parent_path() / "share" / "zanthorp").string());
  }
#ifdef ZANTHORP_DATADIR
  dirs.push_back(ZANTHORP_DATADIR);
#endif
  return dirs;
}

std::string find_fallback_soundfont(const std::vector<std::string>& system_dirs, const std::string& program_dir) {
  // Only the first directory is asked for this name; in a later one the file competes by sorted
  // name like the rest.
  if (!system_dirs.empty() && readable(fs::path(system_dirs.front()) / "default-GM.sf2"))
    return (fs::path(system_dirs.front()) / "default-GM.sf2").string();
  for (const std::string& dir : system_dirs) {
    std::error_code ec;
    std::vector<fs::path> found;
    // A missing or unreadable directory sets ec, which skips the loop, and the search moves on to
    // the next one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (has_soundfont_extension(it->path()) && readable(it->path())) found.push_back(it->path());
    // Directory order is unspecified, so sorting makes the choice repeatable: "a.sf3" wins over
    // "b.sf2".
    std::sort(found.begin(), found.end());
    if (!found.empty()) return found.front().string();
  }
  for (const std::string& dir : builtin_soundfont_dirs(program_dir))
    if (readable(fs::path(dir) / kBuiltinSoundFontName)) return (fs::path(dir) / kBuiltinSoundFontName).string();
  return "";
}

int add_fallback_soundfont() {
  const std::string path = find_fallback_soundfont(system_soundfont_dirs(), program_directory());
  if (path.empty()) {
    nothing_found = true;
    return 1;
  }
  cmsg(CMSG_INFO, VERB_NOISY, "No configuration file: instruments from the SoundFont %s", path.c_str());
  SoundFontRecord rec{SoundFontRecord::kAdd, path};
  soundfont_records.push_back(rec);
  return 0;
}

// Records are applied in the order they were read, so a remove acts on the adds before it. The
// list is cleared afterwards, so a second call does not apply them again.
void open_configured_soundfonts() {
  for (const SoundFontRecord& r : soundfont_records) {
    switch (r.kind) {
      case SoundFontRecord::kAdd: sf_configure(instrument_banks, r.file.c_str(), r.order, r.cutoff, r.resonance, r.amp); break;
      case SoundFontRecord::kRemove: sf_remove(instrument_banks, r.file.c_str()); break;
      case SoundFontRecord::kExclude:
        if (sf_exclude(instrument_banks, r.bank, r.preset, r.key) != 0) cmsg(CMSG_ERROR, VERB_NORMAL, "No soundfont is given");
        break;
      case SoundFontRecord::kOrder:
        if (sf_set_order(instrument_banks, r.order, r.bank, r.preset, r.key) != 0) cmsg(CMSG_ERROR, VERB_NORMAL, "No soundfont is given");
        break;
    }
  }
  clear_soundfont_records();
  sf_open_all(instrument_banks);
  // Which instruments were chosen is said by the start-up, once.
  if (sf_open_count(instrument_banks) == 0 && nothing_found) {
    cmsg(CMSG_WARNING, VERB_NORMAL,
         "No configuration file and no SoundFont found: notes will not sound. Install a General MIDI SoundFont "
         "(Debian package fluid-soundfont-gm) or name instruments in a configuration file");
  }
  // Reset even when no warning was due, so a later call does not act on an old search.
  nothing_found = false;
}
