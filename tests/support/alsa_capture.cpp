/*
 * Stages ALSA setups for tests by writing a configuration into a scratch directory and pointing
 * ALSA_CONFIG_PATH at it. Where playback is captured, the configuration reads the target file name
 * from ALSA_CAPTURE_FILE, so the target can change without rewriting the configuration. The
 * variables belong to the whole process, so two of these objects alive together would overwrite
 * each other's settings. The destructors unset them and remove the directory, captures included,
 * so read a capture before its object goes.
 */
#include "tests/support/alsa_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace testing_support {

namespace {

std::string make_temp_dir() {
  // mkdtemp replaces the XXXXXX in place, so the string holds the real directory name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "zt_alsa_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::filesystem::temp_directory_path().string();
  return pattern;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Looks in the alsa-lib folder of each entry in /usr/lib, which covers multiarch directories such
// as x86_64-linux-gnu, then in /usr/lib/alsa-lib itself.
bool pulse_plugin_installed() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec)) {
    const auto candidate = entry.path() / "alsa-lib" / "libasound_module_pcm_pulse.so";
    if (std::filesystem::exists(candidate, ec)) return true;
  }
  return std::filesystem::exists("/usr/lib/alsa-lib/libasound_module_pcm_pulse.so", ec);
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

// Numbers the files capture0.raw, capture1.raw and so on; the constructor takes the first. Earlier
// files stay on disk, but captured() reads just the latest.
void AlsaCapture::next_capture() {
  capture_ = dir_ + "/capture" + std::to_string(count_++) + ".raw";
  setenv("ALSA_CAPTURE_FILE", capture_.c_str(), 1);
}

std::vector<uint8_t> AlsaCapture::captured() const {
  // A capture file that was never created gives an empty vector, not an error.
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

PacedAlsaDevice::PacedAlsaDevice() : dir_(make_temp_dir()) {
  const char* server = "/usr/bin/pulseaudio";
  // Each early return leaves pid_ at -1 and the parent's environment untouched.
  if (access(server, X_OK) != 0 || !pulse_plugin_installed()) return;
  const std::string home = dir_ + "/home";
  const std::string run = dir_ + "/run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(run);
  chmod(run.c_str(), 0700);
  const std::string socket = run + "/native";
  const std::string config = dir_ + "/asound.conf";
  write_file(config,
             "pcm.!default {\n"
             "    type file\n"
             "    slave.pcm { type pulse }\n"
             "    file { @func getenv vars [ ALSA_CAPTURE_FILE ] default \"/dev/null\" }\n"
             "    format \"raw\"\n"
             "}\n");
  capture_ = dir_ + "/capture.raw";

  const pid_t pid = fork();
  if (pid == 0) {
    // Set in the child alone, to keep the server off the user's own settings and sockets.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    const std::string sink = "module-null-sink sink_name=paced rate=44100 format=s16le channels=2";
    const std::string proto = "module-native-protocol-unix socket=" + socket;
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // With -n the default startup script is skipped, so the sink and the socket protocol are
    // loaded explicitly. Without daemonizing, the server keeps the forked pid that the parent
    // waits on and signals.
    execl(server, server, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
          sink.c_str(), "-L", proto.c_str(), static_cast<char*>(nullptr));
    // Reached when execl fails; the parent's polling loop then sees the child exit.
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The socket's appearance is the sign that the server is up. The wait ends early if the child
  // exits, or after 10 seconds.
  while (!std::filesystem::exists(socket)) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  setenv("ALSA_CAPTURE_FILE", capture_.c_str(), 1);
}

std::vector<uint8_t> PacedAlsaDevice::captured() const {
  std::ifstream in(capture_, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PacedAlsaDevice::~PacedAlsaDevice() {
  // Stops the server before its directory is deleted: SIGTERM first, then SIGKILL after 5 seconds.
  // waitpid returns 0 while the child still runs.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  unsetenv("PULSE_SERVER");
  unsetenv("ALSA_CAPTURE_FILE");
  unsetenv("ALSA_CONFIG_PATH");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool machine_has_sound_card() {
  std::error_code ec;
  // A card's control node is named controlC0, controlC1 and so on; rfind at position 0 is a prefix
  // test. Without /dev/snd the loop is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec))
    if (entry.path().filename().string().rfind("controlC", 0) == 0) return true;
  return false;
}

}  // namespace testing_support
