// Every corpus song with GS or XG System Exclusive messages marks exactly the
// drum notes and programs its messages and bank selects ask for. What they
// ask for is worked out here, from the file's bytes, by a model of the sound
// modules' conventions that shares nothing with the song reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/smf_walker.h"
#include "tests/support/song_fixture.h"

namespace fs = std::filesystem;
using testing_support::SongEnvironment;
using testing_support::WalkedEvent;
using testing_support::WalkedSong;
using Marks = std::set<std::pair<int, int>>;

namespace {

enum Mode { kNone, kGm, kGs, kXg };

// tone pairs a bank with a program, drum a drum set with a key. Being sets, they count a sound
// once however many notes use it.
struct Expected {
  Marks tone, drum;
  uint32_t drum_channels = 0;  // at the end of the song
  bool has_gs_or_xg = false;
};

bool starts(const std::vector<uint8_t>& d, std::initializer_list<int> head) {
  if (d.size() < head.size()) return false;
  size_t i = 0;
  for (int b : head)
    if (d[i++] != b) return false;
  return true;
}

// What the song asks for, as a GS / XG / GM module would read it.
Expected work_out(const WalkedSong& song) {
  Expected x;
  int manufacturer = 0;
  for (const WalkedEvent& e : song.events) {
    if (e.status != 0xF0 || e.data.empty()) continue;
    // The first manufacturer byte stays, except that the universal IDs 0x7E and 0x7F give way to a
    // later message. A song that opens with GM on (0x7E) and then sends a GS reset (0x41) counts
    // as GS; an XG message after that changes nothing.
    if (manufacturer == 0 || manufacturer >= 0x7E) manufacturer = e.data[0];
    if (e.data[0] == 0x41 || e.data[0] == 0x43) x.has_gs_or_xg = true;
  }
  const Mode song_mode = manufacturer == 0x41 ? kGs : manufacturer == 0x43 ? kXg : manufacturer == 0x7E ? kGm : kNone;

  // Port meta events put later channels on 16.. (the file's own numbering),
  // then channels of port 1 fold onto free channels of port 0.
  struct Ch {
    int bank = 0, program = 0, msb = -1, lsb = -1;
  };
  // SysEx entries carry 1000 + port in place of a channel, which keeps them out of used[] and lets
  // the second pass recover the port. Ports are masked to 0..15, so a channel is at most 15 + 16 *
  // 15 = 255 and fits the 256-entry tables.
  std::vector<std::pair<int, const WalkedEvent*>> timeline;  // (reader channel, event)
  std::map<int, int> port_of_track;
  bool used[256] = {};
  for (const WalkedEvent& e : song.events) {
    if (e.status == 0xFF && e.meta_type == 0x21 && !e.data.empty()) port_of_track[e.track] = e.data[0] & 0x0F;
    const int port = port_of_track.count(e.track) ? port_of_track[e.track] : 0;
    int c = -1;
    if (e.status >= 0x80 && e.status < 0xF0) c = (e.status & 0x0F) + 16 * port;
    if (e.status == 0xF0) c = 1000 + port;  // SysEx: remember the port
    if (c >= 0 && c < 256) used[c] = true;
    timeline.push_back({c, &e});
  }
  int fold[256];
  for (int c = 0; c < 256; c++) fold[c] = c < 16 && used[c] ? c : -1;
  // Channel 25 moves to 9 if the song leaves 9 unused, and otherwise stays put, as 25 % 32 is 25.
  // Channel 41 tries 9, then 25, and falls back to 41 % 32 = 9. used[] must be complete before
  // this, since a late event can still occupy a target.
  for (int c = 16; c < 256; c++) {
    if (!used[c]) continue;
    for (int j = c % 16; j < c && j < 32 && fold[c] < 0; j += 16)
      if (!used[j] && fold[j] < 0) fold[c] = j;
    if (fold[c] < 0) fold[c] = c % 32;
  }

  uint32_t drums = 1u << 9 | 1u << 25;
  // A moved channel brings its own drum bit along, replacing the bit of the channel it lands on.
  for (int c = 16; c < 32; c++)
    if (used[c] && fold[c] != c) {
      if ((drums >> c) & 1u)
        drums |= 1u << fold[c];
      else
        drums &= ~(1u << fold[c]);
    }
  auto is_drum = [&](int c) { return ((drums >> c) & 1u) != 0; };
  Mode mode = song_mode;
  Ch ch[32];
  // A reset clears banks, programs and stored bank selects but leaves drums alone: a part switched
  // to rhythm before it stays a drum part.
  auto reset = [&]() {
    for (Ch& k : ch) k = Ch{};
  };
  for (const auto& [reader_channel, e] : timeline) {
    if (e->status == 0xF0) {
      const std::vector<uint8_t>& d = e->data;
      const int port = reader_channel - 1000;
      if (d.size() >= 10 && d[0] == 0x41 && (d[1] == 0x10 || d[1] == 0x7F) && d[2] == 0x42 && d[3] == 0x12) {
        const int part = d[5] & 0x0F;
        // Part 0 is channel 9, parts 1 to 9 are channels 0 to 8, and parts 10 to 15 keep their
        // number. Part 0 on port 1 gives 9 + 16 = 25, which then goes through fold as a note's
        // channel does.
        const int target = (part == 0 ? 9 : part <= 9 ? part - 1 : part) + 16 * port;
        if (d[4] == 0x40 && (d[5] & 0xF0) == 0x10 && d[6] == 0x15) {
          const int c = target < 256 && fold[target] >= 0 ? fold[target] & 31 : target & 31;
          if (d[7]) drums |= 1u << c; else drums &= ~(1u << c);
        }
        if ((d[4] == 0x40 || d[4] == 0x00) && d[5] == 0x00 && d[6] == 0x7F) {
          mode = kGs;
          reset();
        }
      } else if (d.size() >= 8 && starts(d, {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E})) {
        mode = kXg;
        reset();
      } else if (d.size() >= 5 && (d[0] == 0x7E || d[0] == 0x7F) && d[2] == 0x09) {
        mode = d[3] ? kGm : song_mode;
        reset();
      }
      continue;
    }
    if (reader_channel < 0) continue;
    const int c = (fold[reader_channel] >= 0 ? fold[reader_channel] : reader_channel) & 31;
    const int kind = e->status >> 4;
    Ch& k = ch[c];
    // Bank selects are only stored here; they take effect at the next program change.
    if (kind == 0xB && e->data.size() == 2) {
      if (e->data[0] == 0) k.msb = e->data[1];
      if (e->data[0] == 32) k.lsb = e->data[1];
    } else if (kind == 0xC && e->data.size() == 1) {
      const int p = e->data[0];
      int r = is_drum(c) ? k.program : k.bank;
      // In XG the drum bit is settled before k.bank is set, so after MSB 127 the program number is
      // already the drum set: program 25 and key 40 mark {25, 40}. Outside XG the MSB is the bank,
      // so MSB 8 and program 5 on a melodic channel mark {8, 5}.
      if (mode == kXg) {
        if (k.msb == 0 || k.msb == 64) drums &= ~(1u << c);
        if (k.msb == 126 || k.msb == 127) drums |= 1u << c;
        if (k.lsb >= 0) r = k.lsb;
      } else if (k.msb >= 0) {
        r = k.msb;
      }
      k.bank = is_drum(c) ? p : r;
      // A note-on with velocity 0 is a note-off and marks nothing.
      k.program = p;
    } else if (kind == 0x9 && e->data.size() == 2 && e->data[1] > 0) {
      if (is_drum(c))
        x.drum.insert({k.bank, e->data[0]});
      else
        x.tone.insert({k.bank, k.program});
    }
  }
  x.drum_channels = drums;
  return x;
}

std::vector<fs::path> corpus_songs(const char* root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext == ".mid" || ext == ".MID" || ext == ".kar" || ext == ".smf") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SysExCorpus, SongsWithGsOrXgMessagesMarkTheDrumsAndBanksTheirMessagesAskFor) {
  const char* root = std::getenv("ZANTHORP_CORPUS");
  if (root == nullptr || !fs::is_directory(root)) GTEST_SKIP() << "ZANTHORP_CORPUS is not set to the corpus directory";
  int checked = 0;
  for (const fs::path& path : corpus_songs(root)) {
    const std::vector<uint8_t> bytes = testing_support::read_file_bytes(path.string());
    WalkedSong song;
    if (!testing_support::walk_smf(bytes, &song) || song.format == 2) continue;
    const Expected want = work_out(song);
    if (!want.has_gs_or_xg) continue;
    SCOPED_TRACE(path.filename().string());
    testing_support::CaptureCtl quiet(0);
    SongEnvironment env;
    for (int b = 0; b < 128; b++) {  // every bank exists, so every mark shows its bank
      env.define_tone_bank(b);
      env.define_drum_set(b);
    }
    MidiEventList* list = testing_support::read_song_bytes(bytes, path.filename().string());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(env.tone_marks(), want.tone);
    EXPECT_EQ(env.drum_marks(), want.drum);
    EXPECT_EQ(engine_song.drum_channels, want.drum_channels);
    std::printf("%-45s mode %d: %zu programs, %zu drum notes, drum channels %08x\n", path.filename().c_str(),
                engine_song.midi_system_mode, env.tone_marks().size(), env.drum_marks().size(), engine_song.drum_channels);
    free_event_list(list);
    // engine_song is shared by all rounds, so its mode is cleared before the next song is read.
    engine_song.midi_system_mode = SYSTEM_MODE_NONE;
    checked++;
  }
  // Without this, an empty or wrong directory would pass with nothing compared.
  EXPECT_GE(checked, 4) << "the corpus holds at least four GS or XG songs";
}
