/*
 * Gives configuration tests a private directory for their files and a reset of the global state
 * they change.
 */
#include "tests/support/config_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "player/config_file.h"
#include "player/options.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "streams/url.h"

namespace testing_support {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zt_config_XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name. If it fails, files go
  // straight into the shared temporary directory.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  else path_ = std::filesystem::temp_directory_path().string();
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The comparison keeps that shared directory from being deleted, and ec keeps remove_all from
  // throwing inside a destructor.
  if (path_ != std::filesystem::temp_directory_path().string()) std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& text) const {
  std::string full = path_ + "/" + name;
  std::ofstream out(full, std::ios::binary);
  out << text;
  return full;
}

void reset_configuration_state() {
  reset_settings();
  release_instrument_banks(instrument_banks);
  clear_soundfont_records();
  url_register_builtin_kinds();
  release_search_path(search_path);
  reset_option_scanner();
  option_output_name.clear();
  config_files_given = 0;
}

}  // namespace testing_support
