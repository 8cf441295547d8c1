// Reads and compiles generated Recomposer songs and prints events per second
// side by side: 18 tracks of short notes at two sizes (twice the records
// should take about twice the time), and the larger size again with every
// note held long and thousands sounding at once (the note queue must not
// make it slower per event).
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "tests/support/rcp_writer.h"

namespace {

using testing_support::rcp_command;
using testing_support::rcp_note;

std::vector<uint8_t> make_song(int notes_per_track, bool long_notes) {
  testing_support::RcpSong song;
  song.newer = true;  // 16-bit gates
  for (int t = 0; t < 18; t++) {
    testing_support::RcpTrack track;
    track.channel = t % 16;
    for (int i = 0; i < notes_per_track; i++) {
      // Long notes: a new key every record, each held for thousands of ticks.
      if (long_notes && i % 128 == 0) track.records.push_back(rcp_command(230, 0, 1 + (i / 128) % 250));
      const int key = long_notes ? i % 128 : 40 + (i + t) % 40;
      track.records.push_back(rcp_note(key, 2, long_notes ? 20000 + (i * 7919) % 40000 : 1, 100));
    }
    track.records.push_back(rcp_command(0xFE, 0));
    song.tracks.push_back(track);
  }
  return write_rcp(song);
}

double seconds_to_read(const std::vector<uint8_t>& bytes, int* events) {
  const auto start = std::chrono::steady_clock::now();
  InputFile* f = open_input_memory(bytes.data(), long(bytes.size()), 2);
  MidiEventList* list = read_song(engine_song, f, "bench.g36");
  close_input_file(f);
  const auto stop = std::chrono::steady_clock::now();
  *events = list ? list->count : 0;
  free_event_list(list);
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main() {
  reset_settings();
  static PlayMode mode = null_play_mode;
  mode.sample_rate = 44100;
  play_mode = &mode;
  settle_output_format();
  last_opened_name[0] = '\0';
  null_control_mode.verbosity = 0;  // keep the figures alone on the screen

  const struct {
    int notes;
    bool long_notes;
  } cases[3] = {{5000, false}, {10000, false}, {10000, true}};
  double best[3] = {1e9, 1e9, 1e9};
  int events[3] = {0, 0, 0};
  for (int round = 0; round < 5; round++)
    for (int s = 0; s < 3; s++) {
      const std::vector<uint8_t> bytes = make_song(cases[s].notes, cases[s].long_notes);
      const double t = seconds_to_read(bytes, &events[s]);
      if (t < best[s]) best[s] = t;
    }
  std::printf("%-12s %12s %12s %12s\n", "", "small", "large", "long notes");
  std::printf("%-12s %12d %12d %12d\n", "events", events[0], events[1], events[2]);
  std::printf("%-12s %12.4f %12.4f %12.4f\n", "seconds", best[0], best[1], best[2]);
  std::printf("%-12s %12.0f %12.0f %12.0f\n", "events/s", events[0] / best[0], events[1] / best[1],
              events[2] / best[2]);
  std::printf("time ratio large/small: %.2f (events ratio %.2f)\n", best[1] / best[0], double(events[1]) / events[0]);
  std::printf("events/s ratio long notes/large: %.2f\n", (events[2] / best[2]) / (events[1] / best[1]));
  return 0;
}
