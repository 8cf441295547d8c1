// Every song of the shared corpus reads and compiles; its length agrees with
// a tempo map worked out here from the raw bytes by a deliberately simple
// reader of its own.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "midi/event_collector.h"
#include "midi/song_reader.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/song_fixture.h"

namespace fs = std::filesystem;
using testing_support::CaptureCtl;
using testing_support::SongEnvironment;

namespace {

// Files that are no Standard MIDI file at all, or whose header is unusable.
const std::set<std::string> kRefused = {
    "jazz_not-a-midi-file.mid",    // plain text
    "jazz_empty-file.mid",         // zero bytes
    "nfro_MIDIBadHeaderFormat.mid",  // format 3
};

std::vector<fs::path> corpus_songs(const char* root) {
  std::vector<fs::path> out;
  for (const char* sub : {"midi", "kar"}) {
    fs::path dir = fs::path(root) / sub;
    if (!fs::exists(dir)) continue;
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Expected length in samples from the raw file: tempo changes over the ticks
// from the first note-on to the last event that the reader keeps.
double expected_samples(const std::vector<uint8_t>& f, int rate) {
  size_t p = 0;
  if (!f.empty() && f[0] == 0) p = 128;
  if (f.size() > 12 && std::memcmp(f.data(), "RIFF", 4) == 0) {
    // RIFF MIDI: the song is the body of the "data" chunk.
    for (size_t c = 12; c + 8 <= f.size();) {
      const uint32_t size = f[c + 4] | f[c + 5] << 8 | f[c + 6] << 16 | uint32_t(f[c + 7]) << 24;
      if (std::memcmp(&f[c], "data", 4) == 0) {
        p = c + 8;
        break;
      }
      c += 8 + size + (size & 1);
    }
  }
  auto u32 = [&](size_t at) { return uint32_t(f[at]) << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3]; };
  const uint32_t hlen = u32(p + 4);
  const int format = f[p + 8] << 8 | f[p + 9];
  const int tracks = f[p + 10] << 8 | f[p + 11];
  int division = f[p + 12] << 8 | f[p + 13];
  if (division & 0x8000) division = -int8_t(division >> 8) * (division & 0xFF);
  p += 8 + hlen;
  std::map<long, std::vector<long>> tempo_at;  // tick -> tempos in order
  long first_note = -1, last = 0, track_start = 0;
  for (int t = 0; t < (format == 0 ? 1 : tracks) && p + 8 <= f.size(); t++) {
    const size_t end = std::min(f.size(), p + 8 + u32(p + 4));
    size_t q = p + 8;
    long tick = format == 2 ? last : 0;
    track_start = tick;
    int status = 0;
    while (q < end) {
      long delta = 0;
      while (f[q] & 0x80) delta = (delta << 7) | (f[q++] & 0x7F);
      delta = (delta << 7) | f[q++];
      tick += delta;
      int b = f[q];
      if (b == 0xFF) {
        const int type = f[q + 1];
        q += 2;
        long len = 0;
        while (f[q] & 0x80) len = (len << 7) | (f[q++] & 0x7F);
        len = (len << 7) | f[q++];
        if (type == 0x2F) break;
        if (type == 0x51) {
          tempo_at[tick].push_back(f[q] << 16 | f[q + 1] << 8 | f[q + 2]);
          last = std::max(last, tick);
        }
        if (type == 5 || (type == 6 && (format == 0 || t == 0))) last = std::max(last, tick);
        q += len;
        continue;
      }
      if (b == 0xF0 || b == 0xF7) {
        q++;
        long len = 0;
        while (f[q] & 0x80) len = (len << 7) | (f[q++] & 0x7F);
        len = (len << 7) | f[q++];
        q += len;
        continue;
      }
      if (b & 0x80) {
        status = b;
        q++;
      }
      const int kind = status >> 4;
      const int n = (kind == 0xC || kind == 0xD) ? 1 : 2;
      if (kind == 0x9 && f[q + 1] != 0 && (first_note < 0 || tick < first_note)) first_note = tick;
      if (kind != 0xB || f[q] == 0 || f[q] == 7 || f[q] == 10 || f[q] == 11 || f[q] == 64 || f[q] == 1)
        last = std::max(last, tick);
      q += n;
    }
    (void)track_start;
    p = end;
  }
  if (first_note < 0 || last <= first_note) return 0;
  double tempo = 500000, samples = 0;
  long at = 0;
  auto advance_to = [&](long tick) {
    if (tick > first_note) samples += double(tick - std::max(at, first_note)) * tempo * rate / (1e6 * division);
    at = tick;
  };
  for (auto& [tick, list] : tempo_at) {
    if (tick >= last) break;
    if (tick > at) advance_to(std::max(at, std::min(tick, last)));
    tempo = list.back();
  }
  advance_to(last);
  return samples;
}

}  // namespace

TEST(SmfCorpus, EverySongReadsAndCompilesToItsTempoMapLength) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || *root == '\0') GTEST_SKIP() << "ZANTHORP_CORPUS is not set; no corpus to read";
  SongEnvironment env(44100);
  int read = 0;
  for (const fs::path& path : corpus_songs(root)) {
    const std::string base = path.filename().string();
    CaptureCtl cap(0);
    int counts[2] = {0, 0}, lengths[2] = {0, 0};
    for (int pass = 0; pass < 2; pass++) {
      InputFile* f = open_song_file(path.c_str(), 1, 2);
      ASSERT_NE(f, nullptr) << path;
      MidiEventList* list = read_song(f, path.c_str());
      close_input_file(f);
      if (kRefused.count(base)) {
        EXPECT_EQ(list, nullptr) << base;
        EXPECT_FALSE(cap.messages.empty()) << base;
        break;
      }
      ASSERT_NE(list, nullptr) << base << "\n" << cap.all();
      counts[pass] = list->count;
      lengths[pass] = list->samples;
      for (int i = 1; i < list->count; i++) ASSERT_GE(list->events[i].time, list->events[i - 1].time) << base;
      free_event_list(list);
    }
    if (kRefused.count(base)) continue;
    read++;
    EXPECT_EQ(counts[0], counts[1]) << base;
    EXPECT_EQ(lengths[0], lengths[1]) << base;
    bool damaged = false;
    for (auto& m : cap.messages) damaged |= m.kind == CMSG_ERROR;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() + 64, 0);  // the simple reader does not check its bounds
    const double want = damaged ? -1 : expected_samples(bytes, 44100);
    std::printf("%-40s %7d events %9d samples  %d:%02d%s\n", base.c_str(), counts[0], lengths[0],
                lengths[0] / 44100 / 60, lengths[0] / 44100 % 60, damaged ? "  (damaged)" : "");
    if (!damaged) {
      EXPECT_NEAR(lengths[0], want, 2 + want * 1e-5) << base;
    }
  }
  EXPECT_GE(read, 35);
}
