// System Exclusive messages through the interpreter, mixed with channel
// events, then the whole list through compilation with its bank, drum and
// instrument-map bookkeeping.
//
// Input: byte 0 is the port (low nibble); then records: a byte below 0x80
// is the length of a SysEx message whose bytes follow (copied into a buffer
// of exactly that size, so any read past the message is caught); a byte
// 0x80 and above starts a channel event of three more bytes: type (mod 33,
// plus 1), channel, a. Compilation must bring mapped banks back into range,
// and every event must keep a channel below 256 and time order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "fuzz/fuzz_support.h"
#include "midi/event_collector.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "output/output.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sysex_fuzz: %s\n", what);
    std::abort();
  }
}

// Maps that send banks anywhere, as a configuration may: compilation must
// bring what it marks back into range itself. Every input's engine gets its
// own copy of tables worked out once, as set_map_entry would fill them.
void install_wild_maps() {
  static const std::vector<MapEntry> wild = [] {
    std::vector<MapEntry> t(static_cast<size_t>(kInstrumentMapCount) * kBankCount * kSlotCount);
    for (int map = 0; map < kInstrumentMapCount; map++)
      for (int bank = 0; bank < kBankCount; bank++)
        for (int program = 0; program < kSlotCount; program++)
          t[(static_cast<size_t>(map) * kBankCount + bank) * kSlotCount + program] =
              MapEntry{(bank * 37 + map * 11) % 300 - 100, (program + map) % 128};
    return t;
  }();
  for (int map = 0; map < kInstrumentMapCount; map++)
    for (int bank = 0; bank < kBankCount; bank++) {
      MapEntry*& table = instrument_banks.instrument_map[map].table[bank];
      if (table == nullptr) table = static_cast<MapEntry*>(guarded_malloc(sizeof(MapEntry) * kSlotCount));
      std::memcpy(table, &wild[(static_cast<size_t>(map) * kBankCount + bank) * kSlotCount],
                  sizeof(MapEntry) * kSlotCount);
    }
}

// Some banks defined, some not, so the fallbacks to bank 0 are taken too.
void define_some_banks() {
  for (int n = 1; n < kBankCount; n++) {
    if (n % 3 == 0) ensure_bank(instrument_banks, 0, n);
    if (n % 2 == 0) ensure_bank(instrument_banks, 1, n);
  }
}

void setup_engine() {
  install_quiet_interface();
  install_fuzz_output(44100);
  reset_settings();
  define_some_banks();
  install_wild_maps();
}

}  // namespace

static int fuzz_one_input(const uint8_t* data, size_t size) {
  setup_engine();
  if (size == 0) return 0;
  clear_load_marks(instrument_banks);
  release_song_record(engine_song);
  engine_song.current_song_info = find_song_info(engine_song, "sysex_fuzz.mid", true);
  engine_song.current_song_info->divisions = 96;
  drumchannels = engine_song.current_song_info->drum_channels;
  drumchannel_mask = engine_song.current_song_info->fixed_drum_mask = (data[0] & 0x10) ? 1u << 3 : 0;
  collector_reset(engine_song.collector);
  engine_song.collector.port = data[0] & 0x0F;
  special_tonebank = (data[0] & 0x20) ? 5 : -1;

  int32_t tick = 0;
  size_t at = 1;
  while (at < size && !engine_song.collector.overflowed) {
    const uint8_t head = data[at++];
    if (head < 0x80) {
      const size_t n = head < size - at ? head : size - at;
      auto* message = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
      if (n > 0) std::memcpy(message, data + at, n);
      at += n;
      MidiEvent ev{};
      if (interpret_sysex(engine_song, message, static_cast<int32_t>(n), &ev)) {
        check(ev.time == 0, "SysEx event with a time");
        check(ev.type != ME_NONE, "SysEx event without a type");
        if (ev.type == ME_RESET) check(ev.a <= SYSTEM_MODE_XG, "reset to an unknown mode");
        ev.time = tick;
        collector_add(engine_song.collector, ev);
      }
      std::free(message);
    } else {
      if (size - at < 3) break;
      const uint8_t type = static_cast<uint8_t>(data[at] % 33 + 1);
      collector_add(engine_song.collector, MidiEvent{tick, type, data[at + 1], static_cast<uint8_t>(data[at + 2] & 0x7F), 64});
      at += 3;
      tick += head & 0x0F;
    }
  }
  collector_add(engine_song.collector, MidiEvent{tick, ME_NOTEON, 0, 60, 100});
  freeze_song_texts(engine_song.collector);
  MidiEventList* list = compile_events(engine_song, 96);
  if (list != nullptr) {
    check(list->count >= 2 && list->events[0].type == ME_NONE, "list without its head");
    check(list->events[list->count - 1].type == ME_EOT, "list without its end");
    for (int32_t i = 1; i < list->count; i++) {
      check(list->events[i].time >= list->events[i - 1].time, "list goes back in time");
      if (is_channel_event(list->events[i].type)) check(list->events[i].channel < 32, "channel not folded");
    }
    free_event_list(list);
  }
  collector_release(engine_song.collector);
  free_song_texts(engine_song.collector);
  engine_song.midi_system_mode = SYSTEM_MODE_NONE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
