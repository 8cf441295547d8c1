// Song bytes through the whole reading path: kind detection, the SMF reader,
// beat steps and compilation. Whatever is read must compile to a list that
// starts with ME_NONE, ends with ME_EOT and never goes back in time. The
// same bytes then go through the playlist's title scan, from a file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "core/drivers.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "midi/midi_event.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace {

void setup_engine() {
  install_quiet_interface()->trace_playing = 1;
  install_fuzz_output(44100);
  reset_settings();
  url_register_builtin_kinds();
}

void scan_title(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/smf_fuzz_title_" + std::to_string(getpid()) + ".mid";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // Into a record of its own, as the playlist may look at one song while
  // another is loaded.
  SongRecord scan;
  get_song_title(scan, path.c_str());
  release_song_record(scan);
  std::remove(path.c_str());
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  setup_engine();
  last_opened_name[0] = '\0';
  // A .kar name changes how the texts are read (the words track), so both names.
  for (const char* name : {"fuzz.mid", "fuzz.kar"}) {
    InputFile* f = open_input_memory(data, static_cast<long>(size), 0);
    if (f == nullptr) return 0;
    MidiEventList* list = read_song(engine_song, f, name);
    close_input_file(f);
    if (list == nullptr) continue;
    if (list->count < 2 || list->events[0].type != ME_NONE || list->events[list->count - 1].type != ME_EOT ||
        list->events[list->count - 1].time != list->samples)
      std::abort();
    for (int i = 1; i < list->count; i++)
      if (list->events[i].time < list->events[i - 1].time) std::abort();
    free_event_list(list);
  }
  scan_title(data, size);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
