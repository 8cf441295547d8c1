// Configuration tests: a scratch directory for configuration files and a
// clean start (settings, banks, maps, SoundFont records, search path).
#pragma once

#include <string>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Writes text to name inside the directory; returns the full path.
  std::string write(const std::string& name, const std::string& text) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Puts every setting, bank, map and the configuration reader's records back
// to the start-up state.
void reset_configuration_state();

}  // namespace testing_support
