/*
 * Reads a WRD script from memory into the engine's shared collector and copies the resulting
 * ME_WRD and ME_EOT events out for a test to compare. The constructor replaces whatever the
 * collector held and the destructor empties it, so two WrdScript objects must not be in use at
 * once.
 */
#include "tests/support/wrd_fixture.h"

#include "midi/event_collector.h"
#include "midi/midi_event.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "wrd/wrd_reader.h"

namespace testing_support {

WrdScript::WrdScript(const std::string& script, int32_t division, int32_t last_tick) {
  free_song_texts(engine_song.collector);
  collector_release(engine_song.collector);
  collector_reset(engine_song.collector);
  if (last_tick > 0) collector_add(engine_song.collector, MidiEvent{last_tick, ME_NOTEON, 0, 60, 100});
  InputFile* f = open_input_memory(script.data(), static_cast<long>(script.size()), 0);
  read_wrd_stream(engine_song.collector, f, division);
  close_input_file(f);
  for (EventNode* n = engine_song.collector.head; n != nullptr; n = n->next) {
    // The value joins the two data bytes, low byte first: a = 5 and b = 1 give 261.
    if (n->event.type == ME_WRD)
      events.push_back(WrdEvent{n->event.time, n->event.channel, n->event.a + 256 * n->event.b});
    if (n->event.type == ME_EOT) eot_times.push_back(n->event.time);
  }
  if (song_text_count(engine_song.collector) > 0) freeze_song_texts(engine_song.collector);
}

WrdScript::~WrdScript() {
  collector_release(engine_song.collector);
  free_song_texts(engine_song.collector);
}

std::string WrdScript::text(const WrdEvent& e) const {
  const char* t = event_text(engine_song.collector, e.value);
  // The empty check comes first because t + 1 would otherwise point past the terminator.
  return t != nullptr && t[0] != '\0' ? std::string(t + 1) : std::string();
}

std::vector<WrdEvent> WrdScript::of_code(int code) const {
  std::vector<WrdEvent> out;
  for (const WrdEvent& e : events)
    if (e.code == code) out.push_back(e);
  return out;
}

}  // namespace testing_support
