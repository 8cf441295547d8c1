// Module bytes through read_song under a module name: the tracker reader, its
// fall-back to the MIDI reader, and compilation. Whatever is read must
// compile to a list that starts with ME_NONE, ends with ME_EOT and never goes
// back in time, and every installed sample must keep its loop inside itself.
#include <cstdint>
#include <cstdlib>

#include "player/play_driver.h"
#include "core/drivers.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "instruments/instrum.h"
#include "midi/instrument_marks.h"
#include "midi/midi_event.h"
#include "midi/mod_reader.h"
#include "midi/smf_reader.h"
#include "midi/song_reader.h"
#include "midi/song_record.h"
#include "output/output.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace {

void setup_engine() {
  install_quiet_interface();
  install_fuzz_output(44100);
  reset_settings();
  url_register_builtin_kinds();
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  setup_engine();
  last_opened_name[0] = '\0';
  InputFile* f = open_input_memory(data, static_cast<long>(size), 0);
  if (f == nullptr) return 0;
  MidiEventList* list = read_song(engine_song, f, "fuzz.mod");
  close_input_file(f);
  // Into the banks as playing the song does (a failed song's too, so that
  // every sample read is checked).
  install_song_instruments(engine_song.instruments, instrument_banks);
  for (int slot = 0; slot < kSpecialPatchSlots; slot++) {
    const SpecialPatch* sp = instrument_banks.special_patch[slot];
    if (sp == nullptr) continue;
    const Sample& s = sp->sample_list[0];
    if (s.pcm == nullptr || s.length <= 0 || s.loop_to > s.length || s.loop_from > s.loop_to) std::abort();
    // The guard frame after the data is read by the interpolator.
    if (s.pcm[s.length >> 12] != 0) std::abort();
  }
  release_special_patches(instrument_banks, -1);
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
