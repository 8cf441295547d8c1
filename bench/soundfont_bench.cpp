// SoundFont start-up cost: the time to open and index a bank and the bytes
// read doing it, then the time and bytes to load one song's instruments.
// Run over the corpus bank and over a generated 150 MB bank, to show that
// opening reads only the tables, whatever the size of the sample data.
//
//   soundfont_bench [bank.sf2 [song.mid]]   (default: $ZANTHORP_CORPUS files)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "player/play_driver.h"
#include "core/drivers.h"
#include "core/memory.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "streams/input_file.h"
#include "tools/sf2_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
// The steady clock can't be moved by a change of system time, so a span is never negative.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A bank of 128 programs over 150 MB of sample data.
std::string make_large_bank() {
  // The name is fixed, so a bank left by an earlier run is used again as it stands. After a change
  // to the generator, that file must be deleted for the change to show.
  const std::string path = (std::filesystem::temp_directory_path() / "zanthorp_bench_150mb.sf2").string();
  if (std::filesystem::exists(path)) return path;
  sf2w::Bank b;
  // 150 MB of 2-byte frames is 78643200, and sharing them among 512 samples gives 153600 frames
  // each.
  const int frames = 150 * 1024 * 1024 / 2 / 512;
  std::vector<int16_t> data(static_cast<size_t>(frames), 1000);
  for (int s = 0; s < 512; s++) b.add_sample("s" + std::to_string(s), data, 44100, 60, 0, 100, frames - 100);
  for (int p = 0; p < 128; p++) {
    std::vector<sf2w::Zone> zones;
    // Four zones of 32 keys cover 0..127: k = 3 gives 96..127. The sample number p * 4 + k runs
    // from 0 to 127 * 4 + 3 = 511, so each of the 512 samples is used by exactly one zone.
    for (int k = 0; k < 4; k++)
      zones.push_back({sf2w::range(sf2w::kKeyRange, k * 32, k * 32 + 31), {sf2w::kSampleModes, 1},
                       {sf2w::kSampleId, static_cast<int16_t>(p * 4 + k)}});
    b.add_preset("p" + std::to_string(p), 0, p, {{{sf2w::kInstrument, static_cast<int16_t>(b.add_instrument("i", zones))}}});
  }
  const std::vector<uint8_t> bytes = b.write();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Measures one bank from a cleared state, in two timed parts: open and index, then the instrument
// load. An empty song, or one that can't be read, ends it after the first part.
void bench(const std::string& bank, const std::string& song) {
  // Clears what the previous call left in the shared instrument_banks, before the clock starts, so
  // that neither the old bank nor this clearing counts in the time.
  sf_close_all(instrument_banks);
  release_instrument_banks(instrument_banks);
  ensure_bank(instrument_banks, 0, 0);
  ensure_bank(instrument_banks, 1, 0);
  const auto t0 = Clock::now();
  sf_configure(instrument_banks, bank.c_str(), -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  const double open_ms = ms_since(t0);
  std::printf("%s (%.1f MB)\n  open and index: %.2f ms, %llu bytes read\n", bank.c_str(),
              std::filesystem::file_size(bank) / 1048576.0, open_ms,
              static_cast<unsigned long long>(instrument_banks.sf_table_bytes_read));
  if (song.empty()) return;
  InputFile* f = open_song_file(engine_song, song.c_str(), 1, 2);
  MidiEventList* list = f ? read_song(engine_song, f, song.c_str()) : nullptr;
  if (f) close_input_file(f);
  if (list == nullptr) return;
  install_song_instruments(engine_song.instruments, instrument_banks);
  // Taken after the song is parsed and its instruments installed, so only the load itself is
  // timed.
  const auto t1 = Clock::now();
  const int failed = load_marked_instruments(instrument_banks, nullptr);
  std::printf("  load %s's instruments: %.2f ms, %llu sample bytes read, %d not found\n",
              std::filesystem::path(song).filename().c_str(), ms_since(t1),
              static_cast<unsigned long long>(instrument_banks.sf_sample_bytes_read), failed);
  release_instruments(instrument_banks);
  free_event_list(list);
  pool_release(&song_pool);
}

}  // namespace

int main(int argc, char** argv) {
  init_player();
  // A copy, so that setting the rate leaves the listed record alone; static, because play_mode
  // keeps pointing at it.
  static PlayMode mode = *play_mode_list[0];
  mode.sample_rate = 44100;
  play_mode = &mode;
  // Must follow the selection above, since it takes the rate and channels from play_mode.
  settle_output_format();
  const char* corpus = std::getenv("ZANTHORP_CORPUS");
  // An argument wins over the corpus; with neither, the name stays empty and this bank is skipped.
  const std::string bank = argc > 1 ? argv[1] : corpus ? std::string(corpus) + "/sf2/TimGM6mb.sf2" : "";
  const std::string song = argc > 2 ? argv[2] : corpus ? std::string(corpus) + "/midi/long/blupi_music003.mid" : "";
  if (!bank.empty()) bench(bank, song);
  bench(make_large_bank(), song);
  return 0;
}
