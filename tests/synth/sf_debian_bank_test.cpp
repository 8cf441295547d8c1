// The Debian General MIDI SoundFont (fluid-soundfont-gm) played by the real
// program: drum notes come out of both speakers, a one-shot preset answers
// its note-off, an open hi-hat is choked by the closed one. Skipped when the
// bank or the built program is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "instruments/sf_zone.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/sf2_writer.h"
#include "tools/smf_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr int kRate = 44100;
constexpr int kTicks = 480;  // per quarter at 120 bpm: 960 ticks a second

struct Stereo {
  std::vector<int16_t> left, right;
};

Stereo read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Stereo out;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = b[at + 4] | (b[at + 5] << 8) | (b[at + 6] << 16) | (static_cast<uint32_t>(b[at + 7]) << 24);
    if (std::string(b.begin() + at, b.begin() + at + 4) == "data") {
      const size_t end = std::min(b.size(), at + 8 + size);
      for (size_t i = at + 8; i + 4 <= end; i += 4) {
        out.left.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
        out.right.push_back(static_cast<int16_t>(b[i + 2] | (b[i + 3] << 8)));
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

double rms(const std::vector<int16_t>& x, double from_s, double to_s) {
  const size_t a = std::min(x.size(), static_cast<size_t>(from_s * kRate));
  const size_t b = std::min(x.size(), static_cast<size_t>(to_s * kRate));
  double s = 0;
  for (size_t i = a; i < b; i++) s += static_cast<double>(x[i]) * x[i];
  return b > a ? std::sqrt(s / static_cast<double>(b - a)) : 0.0;
}

double dbfs(double r) { return 20.0 * std::log10(r / 32768.0 + 1e-12); }

class DebianBank : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZANTHORP_BIN_DIR");
    if (!fs::is_regular_file(kBank)) GTEST_SKIP() << kBank << " is not installed (fluid-soundfont-gm)";
    if (bin == nullptr || !fs::is_regular_file(fs::path(bin) / "apps" / "zanthorp"))
      GTEST_SKIP() << "the program is not built (ZANTHORP_BIN_DIR unset)";
    program_ = (fs::path(bin) / "apps" / "zanthorp").string();
    dir_ = fs::temp_directory_path() / ("zanthorp_debian_bank_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "bank.cfg") << "soundfont " << kBank << "\n";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Renders the track (one at 120 bpm) with the bank; both sides of the WAVE file.
  Stereo render(smfw::Track& track, const std::string& name) {
    smfw::Song song;
    song.division = kTicks;
    track.tempo(0, 500000);
    song.tracks.push_back(track);
    const fs::path mid = dir_ / (name + ".mid"), wav = dir_ / (name + ".wav");
    EXPECT_TRUE(song.write(mid.string()));
    const std::string cmd = "'" + program_ + "' -c '" + (dir_ / "bank.cfg").string() + "' -s 44100 -Ow -o '" +
                            wav.string() + "' '" + mid.string() + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_wav(wav.string());
  }
  std::string program_;
  fs::path dir_;
};

double sample_rms(const Sample& s, double seconds) {
  const int32_t n = std::min<int32_t>(s.length >> 12, static_cast<int32_t>(seconds * s.rate));
  double sum = 0;
  for (int32_t i = 0; i < n; i++) sum += static_cast<double>(s.pcm[i]) * s.pcm[i];
  return n > 0 ? std::sqrt(sum / n) : 0.0;
}

// How the bank itself places a drum key at velocity 100: pan is the zones'
// pan when all lie on one side (0 otherwise); balance the left/right level
// in dB that a stereo pair's own recordings have (0 when not a pair).
struct KeyPlacement {
  int pan = 0;
  double balance = 0.0;
};
KeyPlacement bank_placement(int key) {
  KeyPlacement k;
  Instrument* ip = sf_find_instrument(instrument_banks, 0, 128, 0, key);
  if (ip == nullptr) return k;
  int lo = 0, hi = 0;
  double left = 0, right = 0;
  for (int i = 0; i < ip->sample_count; i++) {
    const SfZone* z = ip->sample_list[i].sf_zone;
    if (z == nullptr || 100 < z->low_vel || 100 > z->high_vel) continue;
    lo = std::min<int>(lo, z->gen[17]);
    hi = std::max<int>(hi, z->gen[17]);
    const double level = sample_rms(ip->sample_list[i], 0.5) * std::pow(10.0, -z->gen[48] / 200.0);
    if (z->gen[17] <= -400) left += level * level;
    if (z->gen[17] >= 400) right += level * level;
  }
  free_instrument(instrument_banks, ip);
  k.pan = lo < 0 && hi > 0 ? 0 : lo + hi;
  if (left > 0 && right > 0) k.balance = 10.0 * std::log10(left / right);
  return k;
}

TEST_F(DebianBank, EveryDrumNoteOfTheStandardKitSoundsFromBothSpeakers) {
  testing_support::CaptureCtl quiet{0};
  url_register_builtin_kinds();
  sf_close_all(instrument_banks);
  sf_configure(instrument_banks, kBank, -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  KeyPlacement placed[128];
  for (int note = 35; note <= 81; note++) placed[note] = bank_placement(note);
  sf_close_all(instrument_banks);
  smfw::Track t;
  for (int note = 35; note <= 81; note++) t.note(static_cast<uint32_t>((note - 35) * 960), 240, 9, note, 100);
  const Stereo s = render(t, "drums");
  for (int note = 35; note <= 81; note++) {
    const double at = (note - 35) * 1.0;
    const double l = rms(s.left, at, at + 0.5), r = rms(s.right, at, at + 0.5);
    // About -70 dBFS: sounding at all, whatever the output level.
    ASSERT_GT(std::max(l, r), 10.0) << "drum note " << note << " is silent";
    const double balance = 20.0 * std::log10(l / r);
    if (std::abs(placed[note].pan) > 50) {
      // A note the kit places to one side comes from that side, yet from both.
      EXPECT_GT(placed[note].pan < 0 ? balance : -balance, 0.5) << "drum note " << note;
      EXPECT_LT(std::fabs(balance), 20.0) << "drum note " << note;
    } else {
      // Centred, or a stereo pair as its recordings stand (a few are
      // recorded off centre).
      EXPECT_LE(std::fabs(balance - placed[note].balance), 3.0)
          << "drum note " << note << ": L " << dbfs(l) << " R " << dbfs(r) << " recorded " << placed[note].balance;
      EXPECT_LE(std::fabs(balance), 6.0) << "drum note " << note;
    }
  }
}

TEST_F(DebianBank, AOneShotPresetIsSilentASecondAfterAShortNote) {
  // Find a program whose samples all play once (no loop) and last longer
  // than 1.5 s, so that only the envelope can end the note in time.
  testing_support::CaptureCtl quiet{0};
  url_register_builtin_kinds();
  sf_close_all(instrument_banks);
  sf_configure(instrument_banks, kBank, -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  int program = -1;
  for (int p = 0; p < 128 && program < 0; p++) {
    Instrument* ip = sf_find_instrument(instrument_banks, 0, 0, p, -1);
    if (ip == nullptr) continue;
    bool one_shot = ip->sample_count > 0;
    for (int i = 0; i < ip->sample_count; i++) {
      const Sample& smp = ip->sample_list[i];
      one_shot = one_shot && !(smp.flags & SAMPLE_LOOP) && (smp.length >> 12) > smp.rate * 3 / 2;
    }
    if (one_shot) program = p;
    free_instrument(instrument_banks, ip);
  }
  sf_close_all(instrument_banks);
  ASSERT_GE(program, 0) << "no one-shot program in the bank";
  smfw::Track t;
  t.program(0, 0, program);
  t.note(96, 96, 0, 60, 100);  // 0.1 s from 0.1 s
  t.note(96 * 30, 10, 0, 60, 1);  // keeps the song going
  const Stereo s = render(t, "oneshot");
  EXPECT_GT(dbfs(rms(s.left, 0.1, 0.2)), -70.0) << "program " << program;
  EXPECT_LT(dbfs(std::max(rms(s.left, 1.2, 1.3), rms(s.right, 1.2, 1.3))), -90.0) << "program " << program;
}

TEST_F(DebianBank, TheClosedHiHatChokesTheOpenOne) {
  // The open hat (46) alone, then with the closed hat (42) 0.5 s later, and
  // the closed hat alone: with the choke, the second render less the third
  // holds nothing of the open hat after the cut.
  smfw::Track open_only, both, closed_only;
  open_only.note(0, 1900, 9, 46, 110);
  both.note(0, 1900, 9, 46, 110).note(480, 100, 9, 42, 110);
  closed_only.note(480, 100, 9, 42, 110);
  // A faint kick at the start and the end of each keeps the three renders
  // aligned (silence before the first note is skipped) and of one length.
  for (smfw::Track* t : {&open_only, &both, &closed_only}) t->note(0, 10, 9, 35, 1).note(2400, 10, 9, 35, 1);
  const Stereo a = render(open_only, "open"), b = render(both, "both"), c = render(closed_only, "closed");
  // The renders run on as long as something sounds; compare what both hold.
  std::vector<int16_t> rest(std::min(b.left.size(), c.left.size()));
  for (size_t i = 0; i < rest.size(); i++) rest[i] = static_cast<int16_t>(b.left[i] - c.left[i]);
  const double open_level = rms(a.left, 0.52, 0.8);
  ASSERT_GT(dbfs(open_level), -70.0) << "the open hi-hat still rings at 0.5 s";
  EXPECT_LT(20.0 * std::log10(rms(rest, 0.52, 0.8) / open_level + 1e-12), -60.0);
}

}  // namespace
