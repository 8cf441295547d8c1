// Recomposer bytes through read_song under each of the four kind names: both
// header layouts, the track records, loops and same-measure references, and
// compilation. Whatever is read must compile to a list that starts with
// ME_NONE, ends with ME_EOT and never goes back in time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "midi/midi_event.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace {

void setup_engine() {
  install_quiet_interface();
  install_fuzz_output(44100);
  reset_settings();
  url_register_builtin_kinds();
}

// The first byte picks the name (and so the kind) and whether comments become
// text events; the rest is the file.
const char* const kNames[4] = {"fuzz.rcp", "fuzz.r36", "fuzz.g18", "fuzz.g36"};

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  setup_engine();
  if (size < 1) return 0;
  const char* name = kNames[data[0] & 3];
  opt_trace_text_meta_event = (data[0] >> 2) & 1;
  last_opened_name[0] = '\0';
  InputFile* f = open_input_memory(data + 1, static_cast<long>(size - 1), 0);
  if (f == nullptr) return 0;
  MidiEventList* list = read_song(engine_song, f, name);
  close_input_file(f);
  if (list == nullptr) return 0;
  if (list->count < 2 || list->events[0].type != ME_NONE || list->events[list->count - 1].type != ME_EOT ||
      list->events[list->count - 1].time != list->samples)
    std::abort();
  for (int i = 1; i < list->count; i++)
    if (list->events[i].time < list->events[i - 1].time) std::abort();
  free_event_list(list);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
