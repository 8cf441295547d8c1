// Raw MIDI bytes through the live input's parser, in reads of the sizes the
// first byte gives. Every event must be one the engine plays: a known type,
// a synthesis channel, and 7-bit data (the volumes of universal messages excepted).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "midi/midi_byte_parser.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "midi_bytes_fuzz: %s\n", what);
    std::abort();
  }
}

void sink(const MidiEvent& ev, void* context) {
  ++*static_cast<int*>(context);
  check(ev.time == 0, "event with a time");
  check(is_channel_event(ev.type) || ev.type == ME_RESET || ev.type == ME_MASTER_VOLUME, "event the engine does not play");
  check(ev.channel < 32, "channel out of range");
  // A universal device volume arrives as 0..255 (the channel clamps it).
  if (ev.type != ME_MASTER_VOLUME) check((ev.a < 128 || ev.type == ME_MAINVOLUME) && ev.b < 128, "data out of range");
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  install_quiet_interface();
  engine_song.current_song_info = find_song_info(engine_song, "midi_bytes_fuzz.mid", true);
  if (size == 0) return 0;
  MidiByteParser parser(engine_song);
  parser.set_port(data[0] >> 7);
  const size_t read = (data[0] & 0x3F) + 1;
  int events = 0;
  for (size_t at = 1; at < size; at += read) parser.feed(data + at, read < size - at ? read : size - at, sink, &events);
  check(static_cast<size_t>(events) <= size, "more events than bytes");
  engine_song.midi_system_mode = SYSTEM_MODE_NONE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
