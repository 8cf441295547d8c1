// The tick-sorted list that every song reader fills, the song texts, and
// compilation of the list into a MidiEventList in output samples.
// thread: the song thread only; one song is collected at a time into a
// collector.
#pragma once

#include <cstdint>
#include <map>

#include "core/memory.h"
#include "midi/midi_event.h"

// At most this many nodes, the head included.
constexpr int32_t kMaxCollectedEvents = 0x7FFFF;
// At most this many song texts, the placeholder included.
constexpr int kMaxSongTexts = 32766;

struct EventNode {
  MidiEvent event;
  EventNode* next;
};

struct EventCollector {
  EventNode* head = nullptr;
  EventNode* cursor = nullptr;
  int32_t count = 0;
  bool overflowed = false;
  MemBlockPool pool;

  // Per-song reader state shared by the readers.
  int current_track = 0;
  int port = 0;
  int karaoke_state = 0;  // 0 none, 1 "@KMIDI" seen in track 1, 2 reading the words track, 3 later
  int karaoke_words_track = 2;
  bool karaoke_by_name = false;  // a .kar file whose track 1 has not shown the "@KMIDI" mark yet
  bool had_karaoke_title = false;
  bool chorus_text = false;
  uint8_t voice_reserve[18] = {};
  uint8_t chorus_params[8][3] = {};
  uint8_t portamento_msb[256] = {};
  uint8_t portamento_lsb[256] = {};
  bool wrd_active = false;
  // Modules start at their first row, sounding or not: no leading silence is cut.
  bool keep_leading_silence = false;

  EventNode* tail = nullptr;  // the last node, so format-2 tracks start without a walk
  // The last node of each tick, so that a track starting again from the head
  // finds its place in log n instead of walking every earlier track's events
  // (65,535 tracks made the merge quadratic). Valid while the list is sorted,
  // which it is unless an event is added earlier than the cursor; from then
  // on the walk is used.
  std::map<int32_t, EventNode*> last_of_tick;
  bool tick_index_valid = false;
  long walk_steps = 0;

  // The song texts: filled while reading, frozen into an array for playing.
  StringTable texts{};
  char** frozen_texts = nullptr;
  int frozen_count = 0;

  int64_t sample_increment = 0;  // samples per tick, 16.16
};

struct SongRecord;

void collector_reset(EventCollector& collector);
// The tick at which the track starts (see the format-2 rule in the reader).
int32_t collector_set_track(EventCollector& collector, int track, bool rewind);
void collector_add(EventCollector& collector, const MidiEvent& event);
// Nodes this collector's collector_add has stepped over in its life (tests:
// merging tracks must not walk the whole list for every track).
long collector_walk_steps(const EventCollector& collector);
void add_control_event(EventCollector& collector, int32_t tick, int channel, int controller, int value);
// The engine event of controller `number` set to `value` (0..127) on
// `channel`; type ME_NONE for a controller the engine has no event of its
// own for. The portamento time comes in two controllers (5 and 37): the last
// byte of each is kept in porta_msb and porta_lsb. Songs, live input and the
// library's direct events all map controllers through this one table.
MidiEvent controller_event(int32_t time, int channel, int number, int value, uint8_t& porta_msb,
                           uint8_t& porta_lsb);

// Stores a text (converted to the output text code when convert is set) and
// fills event with its index; the stored entry (type byte, then the text) or
// null when the table is full.
char* make_text_event(EventCollector& collector, MidiEvent* event, int type, const char* text, bool convert);
// The stored entry of a played text event: index 0 is the empty text; null
// outside the frozen table.
const char* event_text(const EventCollector& collector, int index);
// Freezes the text table into the array event_text answers from; false when
// nothing could be frozen.
bool freeze_song_texts(EventCollector& collector);
void free_song_texts(EventCollector& collector);
int song_text_count(const EventCollector& collector);

// Samples per tick in 16.16 fixed point for tempo (microseconds per quarter).
void set_tempo_rate(EventCollector& collector, int32_t tempo, int32_t divisions);
// The last value set_tempo_rate computed (integer part << 16 | fraction).
int64_t current_sample_increment(const EventCollector& collector);
// A beat-step event at every quarter note of the song's divisions.
void insert_beat_steps(SongRecord& song);
// Rewrites channels above 15 onto the 32 synthesis channels; the highest
// channel used afterwards.
int fold_channels(EventCollector& collector);
// Compiles song's collector (then released) under its song info and system
// mode. Null on failure (reported).
MidiEventList* compile_events(SongRecord& song, int32_t divisions);
// Gives back the collected events; the texts stay for playing.
void collector_release(EventCollector& collector);

// The output rate compilation uses: the settled output format's.
int32_t compile_sample_rate();
