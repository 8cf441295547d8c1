// Reads and compiles generated format-1 songs of 16 tracks at two sizes and
// prints events per second for both side by side: merging tracks is linear
// per track, so twice the events should take about twice the time. Then the
// same for songs of many one-note tracks (up to 65,535): the merge must stay
// n log n in the number of tracks too.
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
#include "tools/smf_writer.h"

namespace {

std::vector<uint8_t> make_song(int events) {
  smfw::Song song;
  song.format = 1;
  song.division = 480;
  const int per_track = events / 16;
  for (int t = 0; t < 16; t++) {
    smfw::Track& track = song.add_track();
    track.running_status();
    // Notes of 60 ticks every 120 ticks, offset per track so tracks interleave.
    for (int i = 0; i < per_track / 2; i++) track.note(uint32_t(i) * 120 + t, 60, t, 40 + (i + t) % 40, 100);
  }
  return song.bytes();
}

std::vector<uint8_t> make_many_tracks(int tracks) {
  smfw::Song song;
  song.format = 1;
  song.division = 480;
  for (int t = 0; t < tracks; t++) song.add_track().note(uint32_t(t), 60, t % 16, 60, 100);
  return song.bytes();
}

double seconds_to_read(const std::vector<uint8_t>& bytes, int* events) {
  const auto start = std::chrono::steady_clock::now();
  InputFile* f = open_input_memory(bytes.data(), long(bytes.size()), 2);
  MidiEventList* list = read_song(engine_song, f, "bench.mid");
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

  const int sizes[2] = {250000, 500000};
  double best[2] = {1e9, 1e9};
  int events[2] = {0, 0};
  for (int round = 0; round < 7; round++)
    for (int s = 0; s < 2; s++) {
      const std::vector<uint8_t> bytes = make_song(sizes[s]);
      const double t = seconds_to_read(bytes, &events[s]);
      if (t < best[s]) best[s] = t;
    }
  std::printf("%-12s %12s %12s\n", "", "small", "large");
  std::printf("%-12s %12d %12d\n", "events", events[0], events[1]);
  std::printf("%-12s %12.4f %12.4f\n", "seconds", best[0], best[1]);
  std::printf("%-12s %12.0f %12.0f\n", "events/s", events[0] / best[0], events[1] / best[1]);
  std::printf("time ratio large/small: %.2f (events ratio %.2f)\n", best[1] / best[0], double(events[1]) / events[0]);

  const int track_counts[2] = {16383, 65535};
  double many[2] = {1e9, 1e9};
  for (int round = 0; round < 3; round++)
    for (int s = 0; s < 2; s++) {
      const std::vector<uint8_t> bytes = make_many_tracks(track_counts[s]);
      int n = 0;
      const double t = seconds_to_read(bytes, &n);
      if (t < many[s]) many[s] = t;
    }
  std::printf("\n%-12s %12d %12d\n", "tracks", track_counts[0], track_counts[1]);
  std::printf("%-12s %12.4f %12.4f\n", "seconds", many[0], many[1]);
  std::printf("time ratio %d/%d tracks: %.2f (tracks ratio %.2f; quadratic would be %.1f)\n", track_counts[1],
              track_counts[0], many[1] / many[0], double(track_counts[1]) / track_counts[0],
              double(track_counts[1]) * track_counts[1] / (double(track_counts[0]) * track_counts[0]));
  return 0;
}
