// Every module of the shared corpus against the peer module player
// (openmpt123, from Debian): the song's length within 1 % and the chroma of
// the two renders alike (>= 0.85). Skipped without the corpus or the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/program_render.h"
#include "tests/support/song_fixture.h"

namespace fs = std::filesystem;
using testing_support::Audio;

namespace {

// Runs the command through the shell and gathers its standard output in pieces of at most 511
// characters. A pipe that can't be opened gives an empty string and the exit status is dropped, so
// the caller has to judge by the text.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// The peer's "Duration...: mm:ss.mmm", -1 when it gives none.
double peer_duration(const std::string& path) {
  // The peer's error output is folded in with 2>&1, and the quotes keep a path with spaces in one
  // argument.
  const std::string info = command_output("openmpt123 --info '" + path + "' 2>&1");
  const size_t at = info.find("Duration...: ");
  if (at == std::string::npos) return -1;
  int minutes = 0;
  double seconds = 0;
  // The label is 13 characters long, so the scan starts at the minutes: "03:25.500" gives 3 and
  // 25.5, which is 205.5 seconds. Both numbers must be read, or the answer is -1.
  if (std::sscanf(info.c_str() + at + 13, "%d:%lf", &minutes, &seconds) != 2) return -1;
  return minutes * 60 + seconds;
}

double peak(const Audio& a) {
  double p = 0;
  for (float v : a.mono) p = std::max(p, double(std::fabs(v)));
  return p;
}

}  // namespace

TEST(ModPeer, EveryCorpusModuleLastsAndSoundsAsThePeerPlaysIt) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set; no corpus to read";
  if (testing_support::run_command("command -v openmpt123 > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "openmpt123 is not installed (apt-get install openmpt123)";
  const std::string program = testing_support::zanthorp_program();
  if (program.empty()) GTEST_SKIP() << "zanthorp is not built (ZANTHORP_BIN_DIR unset)";
  // The process id keeps test runs going on at the same time out of each other's directory;
  // whatever an earlier process with the same id left there is removed first.
  const fs::path dir = fs::temp_directory_path() / ("zt_mod_peer_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<fs::path> modules;
  for (auto& e : fs::directory_iterator(fs::path(root) / "mod"))
    if (e.is_regular_file()) modules.push_back(e.path());
  // A directory is listed in no particular order; sorting keeps the printed table the same from
  // run to run.
  std::sort(modules.begin(), modules.end());
  int compared = 0;
  for (const fs::path& path : modules) {
    const std::string base = path.filename().string();
    const double peer_seconds = peer_duration(path.string());
    double ours = 0;
    {
      testing_support::SongEnvironment env(44100);
      testing_support::CaptureCtl quiet(0);
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      MidiEventList* list = testing_support::read_song_bytes(bytes, base);
      // A module that can't be read leaves 0 seconds, which passes below only if the peer finds no
      // song either.
      if (list != nullptr) ours = double(list->samples) / 44100;
      free_event_list(list);
      release_special_patches(instrument_banks, -1);
    }
    // Renders at one rate; the peer's copy is named after the file it read.
    const fs::path copy = dir / base, ours_wav = dir / (base + ".ours.wav"), peer_wav = dir / (base + ".wav");
    // The peer writes its render beside the file it reads, so it gets a copy and the corpus
    // directory stays untouched.
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    testing_support::run_command("openmpt123 --render --samplerate 44100 --no-float --force --output-type wav -q '" +
                                 copy.string() + "' > /dev/null 2>&1");
    testing_support::run_command(program + " -Ow -s 44100 -o '" + ours_wav.string() + "' '" + copy.string() +
                                 "' > /dev/null 2>&1");
    Audio a, b;
    const bool have = testing_support::read_wav(ours_wav.string(), &a) && testing_support::read_wav(peer_wav.string(), &b);
    // A render that is missing or unreadable counts as similarity 0 and so fails the chroma check
    // instead of being passed over.
    const double similarity =
        have ? testing_support::chroma_similarity(testing_support::chroma(a), testing_support::chroma(b)) : 0;
    std::printf("%-38s ours %8.3f s  peer %8.3f s  (%+.2f %%)  chroma %.3f\n", base.c_str(), ours, peer_seconds,
                peer_seconds > 0 ? 100 * (ours - peer_seconds) / peer_seconds : 0.0, similarity);
    if (peer_seconds <= 0) {
      // A module the peer finds no song in has none here either.
      EXPECT_LT(ours, 0.5) << base;
      continue;
    }
    compared++;
    EXPECT_NEAR(ours, peer_seconds, peer_seconds * 0.01) << base;
    // Renders that are both silent agree (a module whose samples hold no data).
    if (have && peak(a) < 1e-4 && peak(b) < 1e-4) continue;
    EXPECT_GE(similarity, 0.85) << base;
  }
  fs::remove_all(dir);
  // At least ten modules must have got as far as the length check, or a nearly empty corpus would
  // pass without testing much.
  EXPECT_GE(compared, 10);
}
