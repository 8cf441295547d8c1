// Script text through the WRD reader over a collector holding one note, then
// every event it made through the three drawing tracers. The list must stay
// in time order and the console's cursor inside its window.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/drivers.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "midi/event_collector.h"
#include "midi/midi_event.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "streams/url.h"
#include "wrd/wrd_reader.h"
#include "wrd/wrd_tracers.h"

namespace {

void setup_engine() {
  install_quiet_interface();
  reset_settings();
  url_register_builtin_kinds();
  static std::FILE* sink = std::fopen("/dev/null", "w");
  wrd_output = sink;
  for (WrdTracer* t : {&console_wrd_tracer, &tty_wrd_tracer, &dumb_wrd_tracer}) (void)t->open(t, "");
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  setup_engine();
  // The first byte picks the division, so that tiny and odd ones are tried.
  const int32_t division = size > 0 ? (data[0] % 4 == 0 ? 480 : data[0] * 3 - 100) : 480;
  collector_reset(engine_song.collector);
  collector_add(engine_song.collector, MidiEvent{4 * 480 * 8, ME_NOTEON, 0, 60, 100});
  InputFile* f = open_input_memory(data, static_cast<long>(size), 0);
  if (f == nullptr) return 0;
  read_wrd_stream(engine_song.collector, f, division);
  close_input_file(f);
  if (song_text_count(engine_song.collector) > 0) freeze_song_texts(engine_song.collector);
  int32_t previous = INT32_MIN;
  for (EventNode* n = engine_song.collector.head; n != nullptr; n = n->next) {
    if (n->event.time < previous) std::abort();
    previous = n->event.time;
    if (n->event.type != ME_WRD) continue;
    for (WrdTracer* t : {&console_wrd_tracer, &tty_wrd_tracer, &dumb_wrd_tracer})
      t->apply(t, n->event.channel, n->event.a + 256 * n->event.b);
  }
  const WrdScreen& s = wrd_console_screen();
  if (s.cursor_column() < 1 || s.cursor_column() > s.columns() || s.cursor_row() < 1 || s.cursor_row() > s.rows())
    std::abort();
  for (WrdTracer* t : {&console_wrd_tracer, &tty_wrd_tracer, &dumb_wrd_tracer}) t->end(t);
  collector_release(engine_song.collector);
  free_song_texts(engine_song.collector);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
