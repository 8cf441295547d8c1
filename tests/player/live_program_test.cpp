// The live synthesizer end to end through the real zanthorp: raw MIDI bytes
// written into a FIFO (or piped to standard input) at known times, recorded
// into a WAVE file as they arrive. The note sounds at its arrival, in tune,
// and is released by its note-off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/config_fixture.h"
#include "tests/support/gf1_writer.h"
#include "tests/support/program_render.h"
#include "tests/support/synth_signal.h"

extern char** environ;

namespace fs = std::filesystem;
using testing_support::ScratchDir;

namespace {

constexpr int kRate = 48000;

std::string program() {
  const char* bin = std::getenv("ZANTHORP_BIN_DIR");
  if (bin == nullptr || *bin == '\0') return "";
  const fs::path p = fs::path(bin) / "apps" / "zanthorp";
  return fs::is_regular_file(p) ? p.string() : "";
}

// A looped sine of exactly 100 frames a period at 44100 Hz whose root is
// 441 Hz, so note 69 plays 440 Hz; a quick attack and a short release.
std::string write_bank(const ScratchDir& dir) {
  testing_support::Gf1Sample s;
  std::vector<int16_t> pcm(4000);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * i / 100.0)));
  s.data = testing_support::pcm16_bytes(pcm);
  s.loop_start = 1000 * 2;
  s.loop_end = 3000 * 2;
  s.root_freq = 441000;
  s.modes = 0x01 | 0x04 | 0x20 | 0x40;
  testing_support::Gf1Patch patch;
  patch.samples.push_back(s);
  testing_support::write_bytes_file(dir.path() + "/sine.pat", testing_support::write_gf1(patch));
  return dir.write("live.cfg", "dir " + dir.path() + "\nbank 0\n0 sine.pat\n");
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log, const std::string& stdin_path = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!stdin_path.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 300; i++) {  // 30 s at most, then it is stopped
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

double rms(const std::vector<float>& x, double from_s, double to_s) {
  const size_t a = static_cast<size_t>(from_s * kRate), b = std::min(x.size(), static_cast<size_t>(to_s * kRate));
  double s = 0;
  for (size_t i = a; i < b; i++) s += double(x[i]) * x[i];
  return b > a ? std::sqrt(s / double(b - a)) : 0;
}

TEST(LiveProgram, FifoBytesSoundAtTheirArrivalInTuneAndReleaseAtTheirNoteOff) {
  const std::string bin = program();
  if (bin.empty()) GTEST_SKIP() << "the zanthorp program is not built (ZANTHORP_BIN_DIR unset)";
  ScratchDir dir;
  const std::string cfg = write_bank(dir);
  const std::string fifo = dir.path() + "/in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir.path() + "/out.wav";
  const pid_t pid = spawn({bin, "-c", cfg, "-Ow", "-o", out, "--live", fifo}, dir.path() + "/log");
  ASSERT_GT(pid, 0);
  // The player opens the FIFO as its clock starts; our open returns then.
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const auto opened = std::chrono::steady_clock::now();
  auto write_at = [&](double seconds, std::vector<uint8_t> bytes) {
    std::this_thread::sleep_until(opened + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  write_at(0.25, {0xB0, 7, 127, 0xF8});    // volume, a clock byte
  write_at(0.40, {0x90, 69});              // the note-on split over two writes,
  write_at(0.40, {0xFE, 110});             // an active-sensing byte inside it
  write_at(0.90, {69, 0});                 // note-off by running status
  write_at(1.00, {0xF0, 0x7E, 0x7F});      // a GM reset split over writes
  write_at(1.01, {0x09, 0x01, 0xF7});
  close(fd);
  ASSERT_EQ(wait_exit(pid), 0);
  testing_support::Audio audio;
  ASSERT_TRUE(testing_support::read_wav(out, &audio)) << out;
  ASSERT_EQ(audio.rate, kRate);
  const std::vector<double> on = testing_support::onsets(audio);
  ASSERT_EQ(on.size(), 1u);
  // Where the bytes arrived, within the scheduling of two busy processes.
  EXPECT_NEAR(on[0], 0.40, 0.03);
  // In tune over the held part.
  const size_t a = static_cast<size_t>((on[0] + 0.05) * kRate), b = static_cast<size_t>((on[0] + 0.45) * kRate);
  std::vector<int32_t> held;
  for (size_t i = a; i < b; i++) held.push_back(static_cast<int32_t>(audio.mono[i] * 32768));
  EXPECT_NEAR(cents(measured_frequency(held, kRate), 440.0), 0.0, 1.0);
  // Released: 0.3 s after the note-off the level is far down, and the
  // recording ends once the sound has gone.
  const double level = rms(audio.mono, on[0] + 0.1, on[0] + 0.4);
  EXPECT_GT(level, 0.01);
  EXPECT_LT(rms(audio.mono, 1.2, 1.3), level * 0.01);
  EXPECT_LT(audio.seconds(), 1.0 + 1.0 + 0.5);
}

TEST(LiveProgram, SigUsr1IsPanicAllSoundStopsAtOnce) {
  const std::string bin = program();
  if (bin.empty()) GTEST_SKIP() << "the zanthorp program is not built (ZANTHORP_BIN_DIR unset)";
  ScratchDir dir;
  const std::string cfg = write_bank(dir);
  const std::string fifo = dir.path() + "/in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir.path() + "/out.wav";
  const pid_t pid = spawn({bin, "-c", cfg, "-Ow", "-o", out, "--live", fifo}, dir.path() + "/log");
  ASSERT_GT(pid, 0);
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const auto opened = std::chrono::steady_clock::now();
  auto at = [&](double s) { std::this_thread::sleep_until(opened + std::chrono::microseconds(int64_t(s * 1e6))); };
  // A sustained chord (pedal down): only Panic stops it before the end.
  const std::vector<uint8_t> chord{0xB0, 64, 127, 0x90, 60, 100, 64, 100, 69, 100, 0x80, 60, 0, 64, 0, 69, 0};
  at(0.2);
  ASSERT_EQ(write(fd, chord.data(), chord.size()), static_cast<ssize_t>(chord.size()));
  at(0.7);
  kill(pid, SIGUSR1);
  at(1.5);
  close(fd);
  ASSERT_EQ(wait_exit(pid), 0);
  testing_support::Audio audio;
  ASSERT_TRUE(testing_support::read_wav(out, &audio));
  const double level = rms(audio.mono, 0.3, 0.6);
  EXPECT_GT(level, 0.01);
  // Silent from a few periods after the signal to the end of the input.
  EXPECT_LT(rms(audio.mono, 0.78, 1.45), level * 0.001);
}

TEST(LiveProgram, StandardInputPlaysAtOnceAndItsEndReleasesTheNotes) {
  const std::string bin = program();
  if (bin.empty()) GTEST_SKIP() << "the zanthorp program is not built (ZANTHORP_BIN_DIR unset)";
  ScratchDir dir;
  const std::string cfg = write_bank(dir);
  const std::string out = dir.path() + "/out.wav";
  const std::string cmd = bin + " -c " + cfg + " -Ow -o " + out + " --live - 2>" + dir.path() + "/log";
  FILE* pipe = popen(cmd.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  // A chord by running status, then the end of the input with no note-off.
  const uint8_t chord[] = {0x90, 60, 100, 64, 100, 67, 100};
  ASSERT_EQ(fwrite(chord, 1, sizeof chord, pipe), sizeof chord);
  fflush(pipe);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(pclose(pipe), 0);
  testing_support::Audio audio;
  ASSERT_TRUE(testing_support::read_wav(out, &audio));
  // The notes sound from the start; the end of the input lets them go, and
  // the recording ends after their release and a second of silence.
  float peak = 0;
  for (size_t i = 0; i < audio.mono.size() && i < kRate / 4; i++) peak = std::max(peak, std::fabs(audio.mono[i]));
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(audio.seconds(), 3.0);
}

}  // namespace
