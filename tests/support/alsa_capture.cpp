#include "tests/support/alsa_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testing_support {

namespace {

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zt_alsa_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::filesystem::temp_directory_path().string();
  return pattern;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

AlsaCapture::AlsaCapture() : dir_(make_temp_dir()) {
  const std::string config = dir_ + "/asound.conf";
  write_file(config,
             "pcm.!default {\n"
             "    type file\n"
             "    slave.pcm { type null }\n"
             "    file { @func getenv vars [ ALSA_CAPTURE_FILE ] default \"/dev/null\" }\n"
             "    format \"raw\"\n"
             "}\n");
  setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  next_capture();
}

AlsaCapture::~AlsaCapture() {
  unsetenv("ALSA_CAPTURE_FILE");
  unsetenv("ALSA_CONFIG_PATH");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void AlsaCapture::next_capture() {
  capture_ = dir_ + "/capture" + std::to_string(count_++) + ".raw";
  setenv("ALSA_CAPTURE_FILE", capture_.c_str(), 1);
}

std::vector<uint8_t> AlsaCapture::captured() const {
  std::ifstream in(capture_, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

AlsaNoDevices::AlsaNoDevices() : dir_(make_temp_dir()) {
  const std::string config = dir_ + "/asound.conf";
  write_file(config, "# no devices\n");
  setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

AlsaNoDevices::~AlsaNoDevices() {
  unsetenv("ALSA_CONFIG_PATH");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool machine_has_sound_card() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec))
    if (entry.path().filename().string().rfind("controlC", 0) == 0) return true;
  return false;
}

}  // namespace testing_support
