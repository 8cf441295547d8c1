/*
 * Gathers a song's events into a linked list ordered by tick, then turns that list into a flat
 * array timed in sample frames. Insertion starts from a cursor at the last added event, and a map
 * from tick to last node saves long walks while the list is sorted. Texts sit in a table of their
 * own, and events carry only an index split over two bytes. Compilation folds high channels into
 * low ones, replays bank and program changes to mark the instruments the notes need, and adds up
 * time in 16.16 fixed point. A successful compile releases the event list but leaves the texts.
 */
#include "midi/event_collector.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "midi/instrument_marks.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"

namespace {

void reset_tick_index(EventCollector& collector) {
  collector.last_of_tick.clear();
  collector.tick_index_valid = true;
}

void clear_chorus_state(EventCollector& collector) {
  collector.chorus_text = false;
  std::memset(collector.voice_reserve, 0, sizeof collector.voice_reserve);
  std::memset(collector.chorus_params, 0, sizeof collector.chorus_params);
}

// Nodes live in the collector's pool and go all at once when it is released, so head, cursor, tail
// and the tick index must be replaced or cleared along with it.
EventNode* new_node(EventCollector& collector, const MidiEvent& event) {
  auto* node = static_cast<EventNode*>(pool_alloc(&collector.pool, sizeof(EventNode)));
  node->event = event;
  node->next = nullptr;
  return node;
}

}  // namespace

void collector_reset(EventCollector& collector) {
  pool_release(&collector.pool);
  // A placeholder at tick 0 heads the list, so insertion has a node to go behind and needs no
  // empty-list case. It is included in count, which therefore starts at 1.
  collector.head = collector.cursor = collector.tail = new_node(collector, MidiEvent{0, ME_NONE, 0, 0, 0});
  collector.count = 1;
  reset_tick_index(collector);
  collector.last_of_tick[0] = collector.head;
  collector.overflowed = false;
  free_song_texts(collector);
  std::memset(collector.portamento_msb, 0, sizeof collector.portamento_msb);
  std::memset(collector.portamento_lsb, 0, sizeof collector.portamento_lsb);
  collector.karaoke_state = 0;
  collector.karaoke_words_track = 2;
  collector.karaoke_by_name = false;
  collector.had_karaoke_title = false;
  collector.current_track = 0;
  collector.port = 0;
  clear_chorus_state(collector);
  collector.wrd_active = false;
  collector.keep_leading_silence = false;
}

// Leaves the texts alone, unlike collector_reset. The null head makes the next collector_add start
// over with a reset.
void collector_release(EventCollector& collector) {
  pool_release(&collector.pool);
  collector.head = collector.cursor = collector.tail = nullptr;
  collector.count = 0;
  collector.last_of_tick.clear();
  collector.tick_index_valid = false;
}

// Chooses where the next track's events go in and returns the tick there: the head to merge a
// parallel track from tick 0, or the tail to append after what is already collected. Karaoke moves
// at most one state per call: from 1 to 2 on track 2, from 2 to 3 on the track after the words
// track.
int32_t collector_set_track(EventCollector& collector, int track, bool rewind) {
  collector.current_track = track;
  clear_chorus_state(collector);
  collector.port = 0;
  if (collector.karaoke_state == 1 && track == 2)
    collector.karaoke_state = 2;
  else if (collector.karaoke_state == 2 && track == collector.karaoke_words_track + 1)
    collector.karaoke_state = 3;
  if (collector.head == nullptr) return 0;
  collector.cursor = rewind ? collector.head : collector.tail;
  return collector.cursor->event.time;
}

void collector_add(EventCollector& collector, const MidiEvent& event) {
  if (collector.head == nullptr) collector_reset(collector);
  // Further events are dropped, with one message until the next reset. The flag also ends the loop
  // in insert_beat_steps.
  if (collector.count >= kMaxCollectedEvents) {
    if (!collector.overflowed) {
      collector.overflowed = true;
      cmsg(CMSG_ERROR, VERB_NORMAL, "Maxmum number of events is exceeded");
    }
    return;
  }
  EventNode* node = new_node(collector, event);
  EventNode* at = collector.cursor;
  // In a sorted list the walk from the cursor ends at the last node whose
  // tick is at most the event's, which the index names directly.
  if (collector.tick_index_valid && at->event.time <= event.time) {
    // With events at ticks 0, 10, 10 and 20, a new one at 10 finds the entry for 20, steps back to
    // the entry for 10 and lands behind the second of the two. Events on the same tick thus keep
    // the order in which they were added.
    auto it = collector.last_of_tick.upper_bound(event.time);
    if (it != collector.last_of_tick.begin()) at = std::prev(it)->second;
  } else {
    // An event earlier than the cursor goes right behind it when the list was sorted so far, which
    // breaks the order the index relies on. Plain walks from the cursor serve from then on, until
    // collector_reset.
    collector.tick_index_valid = false;
  }
  while (at->next != nullptr && at->next->event.time <= event.time) {
    at = at->next;
    collector.walk_steps++;
  }
  node->next = at->next;
  at->next = node;
  if (node->next == nullptr) collector.tail = node;
  if (collector.tick_index_valid) collector.last_of_tick[event.time] = node;
  collector.cursor = node;
  collector.count++;
}

long collector_walk_steps(const EventCollector& collector) { return collector.walk_steps; }

// Puts the value in a and picks the type by controller number. A number without a type of its own
// comes back as ME_NONE, which add_control_event turns into a general controller event. The
// sustain and portamento switches become 0 or 1, with 64 the first value that counts as on.
MidiEvent controller_event(int32_t time, int channel, int number, int value, uint8_t& porta_msb,
                           uint8_t& porta_lsb) {
  MidiEvent ev{time, ME_NONE, static_cast<uint8_t>(channel), static_cast<uint8_t>(value), 0};
  switch (number) {
    case 0: ev.type = ME_TONE_BANK_MSB; break;
    case 1: ev.type = ME_MODULATION_WHEEL; break;
    // Either half of the portamento time sends both, the other half coming from the caller's
    // stored bytes: controller 37 with 5 and then controller 5 with 3 ends in a = 5, b = 3.
    case 5:
      porta_msb = static_cast<uint8_t>(value);
      ev.type = ME_PORTAMENTO_TIME;
      ev.a = porta_lsb;
      ev.b = porta_msb;
      break;
    case 6: ev.type = ME_DATA_ENTRY_MSB; break;
    case 7: ev.type = ME_MAINVOLUME; break;
    case 10: ev.type = ME_PAN; break;
    case 11: ev.type = ME_EXPRESSION; break;
    case 32: ev.type = ME_TONE_BANK_LSB; break;
    case 37:
      porta_lsb = static_cast<uint8_t>(value);
      ev.type = ME_PORTAMENTO_TIME;
      ev.b = porta_msb;
      break;
    case 64: ev.type = ME_SUSTAIN; ev.a = value >= 64; break;
    case 65: ev.type = ME_PORTAMENTO; ev.a = value >= 64; break;
    case 91: ev.type = ME_REVERB_EFFECT; break;
    case 93: ev.type = ME_CHORUS_EFFECT; break;
    case 96: ev.type = ME_RPN_INC; break;
    case 97: ev.type = ME_RPN_DEC; break;
    case 98: ev.type = ME_NRPN_LSB; break;
    case 99: ev.type = ME_NRPN_MSB; break;
    case 100: ev.type = ME_RPN_LSB; break;
    case 101: ev.type = ME_RPN_MSB; break;
    case 120: ev.type = ME_ALL_SOUNDS_OFF; break;
    case 121: ev.type = ME_RESET_CONTROLLERS; break;
    case 123: ev.type = ME_ALL_NOTES_OFF; break;
    case 126: ev.type = ME_MONO; break;
    case 127: ev.type = ME_POLY; break;
    default: break;
  }
  return ev;
}

void add_control_event(EventCollector& collector, int32_t tick, int channel, int controller, int value) {
  // The second modulo brings negative values into range as well: -1 becomes 127, 130 becomes 2.
  value = ((value % 128) + 128) % 128;
  const int slot = channel & 0xFF;
  MidiEvent ev = controller_event(tick, channel, controller, value, collector.portamento_msb[slot],
                                  collector.portamento_lsb[slot]);
  if (ev.type == ME_MONO) cmsg(CMSG_INFO, VERB_DEBUG, "Mono channel %d (%d)", channel, value);
  if (ev.type == ME_POLY) cmsg(CMSG_INFO, VERB_DEBUG, "Poly channel %d", channel);
  if (ev.type == ME_NONE) {
    // Kept for the SoundFont modulators, which may read any controller.
    cmsg(CMSG_INFO, VERB_DEBUG, "(Control ch=%d %d: %d)", channel, controller, value);
    // The number must fit the 7-bit controller range, as it is stored in b beside the value in a;
    // others make no event.
    if (controller < 0 || controller > 127) return;
    ev.type = ME_CONTROL_CHANGE;
    ev.b = static_cast<uint8_t>(controller);
  }
  collector_add(collector, ev);
}

// Stores the text behind a leading type byte and writes its table index into the event, low byte
// in a, high byte in b. The returned pointer is to the stored entry, type byte included. When the
// table is full it returns null, and the event keeps index 0.
char* make_text_event(EventCollector& collector, MidiEvent* event, int type, const char* text, bool convert) {
  StringTable& texts = collector.texts;
  *event = MidiEvent{0, static_cast<uint8_t>(type), 0, 0, 0};
  // Index 0 is given to an empty entry, so the first real text gets 1 and 0 can mean no text:
  // event_text answers it with an empty string, and compile_events drops such text events.
  if (texts.count == 0) strtab_add(&texts, "", 0);
  if (texts.count >= kMaxSongTexts) return nullptr;
  if (text == nullptr) text = "";
  const size_t len = std::strlen(text);
  // The conversion's worst case: JIS output spends a 3-byte shift and a
  // 2-byte character on each half-width katakana between ASCII letters, and
  // a final shift back; a shorter buffer cuts the text inside an escape.
  constexpr size_t kMostBytesPerByte = 5;
  std::vector<char> entry(kMostBytesPerByte * len + 8);
  entry[0] = static_cast<char>(type);
  if (convert)
    convert_text(text, entry.data() + 1, entry.size() - 1, nullptr, nullptr);
  else
    std::memcpy(entry.data() + 1, text, len + 1);
  const int index = texts.count;
  StringTableNode* node = strtab_add(&texts, entry.data(), static_cast<int>(std::strlen(entry.data() + 1) + 1));
  event->a = static_cast<uint8_t>(index & 0xFF);
  event->b = static_cast<uint8_t>(index >> 8);
  return node->text;
}

// Apart from index 0, texts can be looked up only after freeze_song_texts; before that, or out of
// range, the answer is null.
const char* event_text(const EventCollector& collector, int index) {
  if (index == 0) return "";
  if (collector.frozen_texts == nullptr || index < 0 || index >= collector.frozen_count) return nullptr;
  return collector.frozen_texts[index];
}

bool freeze_song_texts(EventCollector& collector) {
  if (collector.texts.count == 0) return false;
  // Read before the table is handed over, so the count does not depend on what strtab_to_array
  // leaves in it.
  const int count = collector.texts.count;
  collector.frozen_texts = strtab_to_array(&collector.texts);
  collector.frozen_count = collector.frozen_texts != nullptr ? count : 0;
  return collector.frozen_texts != nullptr;
}

// Releases both forms, the growing table and the frozen array, so it can be called before or after
// freezing.
void free_song_texts(EventCollector& collector) {
  if (collector.frozen_texts != nullptr) strtab_free_array(collector.frozen_texts);
  collector.frozen_texts = nullptr;
  collector.frozen_count = 0;
  strtab_free(&collector.texts);
}

int song_text_count(const EventCollector& collector) {
  return collector.frozen_texts != nullptr ? collector.frozen_count : collector.texts.count;
}

int32_t compile_sample_rate() { return output_format().rate; }

void set_tempo_rate(EventCollector& collector, int32_t tempo, int32_t divisions) {
  if (divisions <= 0) divisions = 1;
  // Tempo is in microseconds per quarter note, and 0.065536 is 65536 / 1000000, so the result is
  // frames per tick in 16.16 fixed point. At 44100 Hz, tempo 500000 and 480 divisions, a tick is
  // about 45.94 frames: 45 in the upper bits and about 61440 in the lower 16.
  double value = static_cast<double>(tempo) * compile_sample_rate() * 0.065536 / divisions;
  if (value < 0) value = 0;
  // A tick longer than the counter can hold: clamp; compilation then reports
  // the overflow at the first tick that uses it.
  if (value > static_cast<double>(INT32_MAX) * 65536.0) value = static_cast<double>(INT32_MAX) * 65536.0;
  collector.sample_increment = static_cast<int64_t>(value);
  cmsg(CMSG_INFO, VERB_DEBUG, "Samples per delta-t: %d (correction %d)",
       static_cast<int>(collector.sample_increment >> 16), static_cast<int>(collector.sample_increment & 0xFFFF));
}

int64_t current_sample_increment(const EventCollector& collector) { return collector.sample_increment; }

// Adds a step mark on each multiple of the divisions before the last tick, its number split over a
// and b. With 480 divisions and a last event at 1000, marks 0, 1 and 2 go to ticks 0, 480 and 960.
// Rewinding first lets the cursor move forward from mark to mark, which keeps the tick index
// valid.
void insert_beat_steps(SongRecord& song) {
  EventCollector& collector = song.collector;
  if (collector.head == nullptr) return;
  const int64_t last_tick = collector.tail->event.time;
  collector_set_track(collector, 0, true);
  const int64_t d = song.current_song_info != nullptr ? song.current_song_info->divisions : 0;
  if (d <= 0) return;
  for (int64_t k = 0; k * d < last_tick && !collector.overflowed; k++)
    collector_add(collector, MidiEvent{static_cast<int32_t>(k * d), ME_NOTE_STEP, 0, static_cast<uint8_t>(k & 0xFF),
                            static_cast<uint8_t>((k >> 8) & 0xFF)});
}

namespace {

// target[c]: the synthesis channel that receives reader channel c, -1 unused.
int fold_channels_into(EventCollector& collector, int target[256]) {
  for (int i = 0; i < 256; i++) target[i] = -1;
  int highest = -1;
  // The first pass reserves the channels below 16 that have events, so that folding takes only
  // free ones. If nothing lies above 15, the list is left as it is.
  for (EventNode* n = collector.head; n != nullptr; n = n->next) {
    if (!is_channel_event(n->event.type)) continue;
    const int c = n->event.channel;
    if (c > highest) highest = c;
    if (c < 16) target[c] = c;
  }
  if (highest <= 15) return highest;
  highest = -1;
  for (EventNode* n = collector.head; n != nullptr; n = n->next) {
    if (!is_channel_event(n->event.type)) continue;
    int c = n->event.channel;
    if (target[c] != -1) {
      c = target[c];
    } else {
      // Tries the same position in each lower block of 16, up to channel 31: channel 18 tries 2,
      // channel 40 tries 8 and then 24.
      for (int j = c % 16; j < c && j < 32; j += 16) {
        if (target[j] == -1) {
          cmsg(CMSG_INFO, VERB_VERBOSE, "channel %d => %d", c, j);
          target[c] = j;
          c = j;
          break;
        }
      }
      // After a move c is the free lower channel, whose own entry is still -1, so this step also
      // marks it as taken. Once 18 has moved to 2, channel 34 finds 2 occupied and tries 18. A
      // channel above 31 that found no room shares c % 32 with the channel already there.
      if (target[c] == -1) {
        if (c > 31) {
          cmsg(CMSG_WARNING, VERB_VERBOSE, "channel %d => %d (mixed)", c, c % 32);
          target[c] = c % 32;
          c %= 32;
        } else {
          target[c] = c;
        }
      }
    }
    n->event.channel = static_cast<uint8_t>(c);
    if (c > highest) highest = c;
  }
  return highest;
}

// Per-channel bank and program bookkeeping while compiling: what each note
// will sound, so that exactly those instruments are loaded.
struct ChannelBanks {
  int bank;      // tone bank, or drum set on a drum channel
  int program;   // -1 = the default instrument
  int bank_msb;  // 255 = none given since the start or the last reset
  int bank_lsb;
  int map;       // instrument map, -1 = none
};

// Follows each channel's bank, program and map through the song, so that a note can be traced to
// the instrument it needs. The entries of ch start without values: reset and set_default_maps must
// both run before the first note or program change. Drum status is not copied but asked of the
// song each time, as it can change between events.
struct BankState {
  explicit BankState(SongRecord& s) : song(s) {}

  SongRecord& song;  // its mode decides how bank selects read
  ChannelBanks ch[kMaxChannels];
  bool warned_tone[128] = {};
  bool warned_drum[128] = {};

  bool drum(int c) const { return channel_in_set(song.drum_channels, c); }
  static int forced_or_default_bank() { return special_tonebank >= 0 ? special_tonebank : default_tonebank; }

  void warn_tone(int bank) {
    if (bank < 0 || bank > 127 || warned_tone[bank]) return;
    warned_tone[bank] = true;
    cmsg(CMSG_WARNING, VERB_VERBOSE, "Tone bank %d is undefined", bank);
  }
  void warn_drum(int set) {
    if (set < 0 || set > 127 || warned_drum[set]) return;
    warned_drum[set] = true;
    cmsg(CMSG_WARNING, VERB_VERBOSE, "Drum set %d is undefined", set);
  }
  // Drum channels start on set 0. Other channels start on the forced or default bank, or on bank 0
  // if that one is undefined.
  int start_bank(int c, bool warn) {
    if (drum(c)) return 0;
    const int bank = forced_or_default_bank();
    if (bank >= 0 && bank <= 127 && tone_bank_defined(bank)) return bank;
    if (warn) warn_tone(bank);
    return 0;
  }
  // Leaves the maps alone; set_default_maps fills those.
  void reset(bool warn) {
    for (int c = 0; c < kMaxChannels; c++) {
      ch[c].bank = start_bank(c, warn);
      ch[c].bank_msb = ch[c].bank_lsb = 255;
      ch[c].program = default_program[c];
    }
  }
  void set_default_maps() {
    for (int c = 0; c < kMaxChannels; c++) ch[c].map = default_map(song, c);
  }
  // Marks the drum or tone slot a note will use, after the channel's map has had its chance to
  // redirect it. The lookup works on local copies, so a redirection or a fall back to bank 0 does
  // not alter the channel's state for later notes.
  void note_on(int c, int note) {
    if (drum(c)) {
      int set = ch[c].bank, key = note & 127;
      map_marked_instrument(ch[c].map, &set, &key);
      if (set < 0 || set > 127 || !drum_set_defined(set)) {
        warn_drum(set);
        set = 0;
      }
      mark_drum_slot(song.instruments, set, key & 127);
      return;
    }
    // The default instrument has no bank slot to mark.
    if (ch[c].program < 0) return;
    int bank = ch[c].bank, program = ch[c].program;
    map_marked_instrument(ch[c].map, &bank, &program);
    if (bank < 0 || bank > 127 || !tone_bank_defined(bank)) {
      warn_tone(bank);
      bank = 0;
    }
    mark_tone_slot(song.instruments, bank, program & 127);
  }
  // Bank select as the sound-module family reads it; false when the program
  // change is to be dropped.
  bool program(int c, int p) {
    ChannelBanks& cb = ch[c];
    // From here r is the bank a tone channel will end up with. The bank select byte replaces it if
    // one was given: the LSB in XG mode, the MSB otherwise.
    int r = drum(c) ? cb.program : cb.bank;
    if (song.midi_system_mode == SYSTEM_MODE_GS) {
      const bool d = drum(c);
      // In GS mode the LSB picks only the map and the MSB the bank: on a tone channel, MSB 8 with
      // LSB 3 gives map 4 and bank 8.
      switch (cb.bank_lsb) {
        case 0: break;
        case 1:
          cmsg(CMSG_INFO, VERB_DEBUG, "(GS ch=%d SC-55 MAP)", c);
          cb.map = d ? 1 : 0;
          break;
        case 2:
          cmsg(CMSG_INFO, VERB_DEBUG, "(GS ch=%d SC-88 MAP)", c);
          cb.map = d ? 3 : 2;
          break;
        case 3:
          cmsg(CMSG_INFO, VERB_DEBUG, "(GS ch=%d SC-88Pro MAP)", c);
          cb.map = d ? 5 : 4;
          break;
        default:
          cmsg(CMSG_INFO, VERB_DEBUG, "(GS: ch=%d Strange bank LSB %d)", c, static_cast<int>(static_cast<int8_t>(cb.bank_lsb)));
          break;
      }
      if (cb.bank_msb != 255) r = cb.bank_msb;
    } else if (song.midi_system_mode == SYSTEM_MODE_XG) {
      // In XG mode the MSB decides between tones and drums, so drum(c) has to be asked again below
      // instead of being remembered from above. With MSB 127, program 5 selects drum set 5; with
      // MSB 0 and LSB 3, it is program 5 of bank 3 unless a special bank is forced.
      switch (cb.bank_msb) {
        case 0:
          cmsg(CMSG_INFO, VERB_DEBUG, "(XG ch=%d Normal voice)", c);
          set_drum_channel(song, c, false);
          cb.map = 6;
          break;
        case 64:
          cmsg(CMSG_INFO, VERB_DEBUG, "(XG ch=%d SFX voice)", c);
          set_drum_channel(song, c, false);
          cb.map = 7;
          break;
        case 126:
          cmsg(CMSG_INFO, VERB_DEBUG, "(XG ch=%d SFX kit)", c);
          set_drum_channel(song, c, true);
          cb.map = 8;
          break;
        case 127:
          cmsg(CMSG_INFO, VERB_DEBUG, "(XG ch=%d Drum kit)", c);
          set_drum_channel(song, c, true);
          cb.map = 9;
          break;
        default:
          cmsg(CMSG_INFO, VERB_DEBUG, "(XG: ch=%d Strange bank MSB %d)", c, static_cast<int>(static_cast<int8_t>(cb.bank_msb)));
          break;
      }
      if (cb.bank_lsb != 255) r = cb.bank_lsb;
    } else if (cb.bank_msb != 255) {
      r = cb.bank_msb;
    }
    bool keep = true;
    if (drum(c)) {
      // On a drum channel the program number selects the drum set.
      cb.bank = p;
    } else {
      if (special_tonebank >= 0) r = special_tonebank;
      // A channel still on the default instrument drops its first change.
      keep = cb.program != -1;
      cb.bank = r;
    }
    // Stored even when the event is dropped: the notes that follow mark this program, and the
    // channel's next change is kept.
    cb.program = p;
    return keep;
  }
};

}  // namespace

// Rewrites the channels in the list itself and returns the highest one left, or -1 without channel
// events.
int fold_channels(EventCollector& collector) {
  int target[256];
  return fold_channels_into(collector, target);
}

// Returns a list the caller owns, or null for bad divisions or a song too long for the sample
// counter. On overflow the collected events stay in the collector, with their channels already
// folded.
MidiEventList* compile_events(SongRecord& song, int32_t divisions) {
  EventCollector& collector = song.collector;
  if (divisions <= 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Can't compile a song of %d divisions", static_cast<int>(divisions));
    return nullptr;
  }
  if (collector.head == nullptr) collector_reset(collector);
  SongInfo* info = song.current_song_info;

  int target[256];
  const int highest = fold_channels_into(collector, target);
  if (info != nullptr) {
    info->highest_channel = highest;
    song.drum_channels = info->drum_channels;
    song.drum_channel_mask = info->fixed_drum_mask;
  } else {
    // A list collected without a song file: the channels the settings give.
    song.drum_channels = drumchannels;
    song.drum_channel_mask = drumchannel_mask;
  }
  // A channel that was moved takes its drum or tone role along, unless the mask fixes the role of
  // its new place: if 25 is a drum channel and folds into 9, channel 9 becomes one too.
  for (int c = 16; c < 32; c++) {
    const int j = target[c];
    if (j < 0 || j == c || channel_in_set(song.drum_channel_mask, j)) continue;
    if (channel_in_set(song.drum_channels, c))
      add_channel(song.drum_channels, j);
    else
      remove_channel(song.drum_channels, j);
  }

  begin_marked_uses(song.instruments);
  auto* banks = new BankState(song);
  banks->reset(true);
  // The reset above may have warned about a default bank. Clearing the flags lets the same bank be
  // reported again when a note really needs it.
  std::memset(banks->warned_tone, 0, sizeof banks->warned_tone);
  std::memset(banks->warned_drum, 0, sizeof banks->warned_drum);
  set_system_mode(song, 0);
  banks->set_default_maps();

  // Half a second per quarter note, the MIDI default, holds until the first tempo event.
  set_tempo_rate(collector, 500000, divisions);
  // Each node yields at most one output event, and the extra place is for the end event added
  // after the loop.
  const size_t capacity = static_cast<size_t>(collector.count) + 1;
  auto* out = static_cast<MidiEvent*>(guarded_large_malloc(capacity * sizeof(MidiEvent)));
  int32_t kept_count = 0;

  int64_t samples = 0, carry = 0;
  int64_t previous_tick = 0;
  int silence = collector.keep_leading_silence ? 0 : 2;  // 2 before the first sound, 1 at it, 0 after
  int pending[32];
  int pending_count = 0;
  const int32_t rate = compile_sample_rate();

  for (EventNode* n = collector.head; n != nullptr; n = n->next) {
    MidiEvent ev = n->event;
    bool kept = true;
    if (is_channel_event(ev.type) && ev.channel >= 32) ev.channel &= 31;
    // Events of quiet channels mark no instruments and do not end the leading silence, but their
    // ticks still count for the time below.
    if (is_channel_event(ev.type) && channel_in_set(quietchannels, ev.channel)) {
      kept = false;
    } else {
      switch (ev.type) {
        case ME_NOTEON:
          if (silence != 0) silence = 1;
          // A note is kept here, so kept_count is the index it will have in the finished list.
          set_marking_event(song.instruments, kept_count);
          banks->note_on(ev.channel, ev.a);
          break;
        case ME_PROGRAM:
          kept = banks->program(ev.channel, ev.a);
          break;
        // Bank selects are only remembered here; they act on the channel at its next program
        // change.
        case ME_TONE_BANK_MSB:
          banks->ch[ev.channel].bank_msb = ev.a;
          break;
        case ME_TONE_BANK_LSB:
          banks->ch[ev.channel].bank_lsb = ev.a;
          break;
        case ME_DRUMPART:
          set_drum_channel(song, ev.channel, ev.a != 0);
          break;
        case ME_RESET: {
          set_system_mode(song, ev.a);
          // Comes after the mode change because default_map is given the song.
          banks->set_default_maps();
          cmsg(CMSG_INFO, VERB_VERBOSE, "MIDI reset at %d sec", static_cast<int>((samples + rate / 2) / rate));
          banks->reset(false);
          break;
        }
        case ME_CHORUS_TEXT:
        case ME_LYRIC:
        case ME_MARKER:
        case ME_INSERT_TEXT:
        case ME_TEXT:
        case ME_KARAOKE_LYRIC:
          // Text without an entry is dropped. When the interface traces playback, real text ends
          // the leading silence just as a note does, so words before the first note keep their
          // timing.
          if (ev.a + 256 * ev.b == 0)
            kept = false;
          else if (silence != 0 && ctl != nullptr && ctl->trace_playing)
            silence = 1;
          break;
        case ME_NOTE_STEP:
          // Before the first sound these marks would all pile up on frame 0.
          if (silence == 2) kept = false;
          break;
        case ME_WRD:
          if (!collector.wrd_active) break;
          // Values collect until an event whose channel field is not 56 closes the group: 56 with
          // 3 and then 22 with 9 calls apply with 3, the first value. Values beyond 32 are
          // dropped, and closing a group also ends the leading silence.
          if (pending_count < 32) pending[pending_count++] = ev.a + 256 * ev.b;
          if (ev.channel == 56) break;
          if (ev.channel == 22 && wrdt != nullptr && wrdt->apply != nullptr && pending_count > 0)
            wrdt->apply(wrdt, 60, pending[0]);
          pending_count = 0;
          if (silence != 0) silence = 1;
          break;
        default:
          break;
      }
    }

    const int64_t tick = n->event.time;
    // Until the first sound no time is added, so whatever precedes it lands on frame 0, and so
    // does that sound, because silence is cleared only after this step.
    if (tick != previous_tick && silence == 0) {
      // Lists are tick-sorted; a reader that went backwards adds no time.
      const int64_t delta = tick > previous_tick ? tick - previous_tick : 0;
      // The fraction is carried from tick to tick so that rounding does not build up. With 45 +
      // 61440/65536 frames per tick, two ticks give 90 frames and a carry of 122880, which becomes
      // one more frame and a carry of 57344.
      carry += delta * (collector.sample_increment & 0xFFFF);
      int64_t advance = delta * (collector.sample_increment >> 16);
      if (carry > 0xFFFF) {
        advance += carry >> 16;
        carry &= 0xFFFF;
      }
      samples += advance;
    }
    // Checked before the count is narrowed to the 32-bit event time.
    if (samples > INT32_MAX) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Overflow the sample counter");
      std::free(out);
      delete banks;
      return nullptr;
    }
    if (silence == 1) silence = 0;
    // Runs after the time up to this tick was added at the old tempo, so the new one holds from
    // here on. The tempo's low byte travels in the channel field: 7, 161 and 32 give 500000.
    if (ev.type == ME_TEMPO) set_tempo_rate(collector, ev.a * 65536 + ev.b * 256 + ev.channel, divisions);
    if (kept) {
      ev.time = static_cast<int32_t>(samples);
      out[kept_count++] = ev;
    }
    // Updated during the leading silence too, so time starts from the first sound's tick and not
    // from 0.
    previous_tick = tick;
  }
  out[kept_count++] = MidiEvent{static_cast<int32_t>(samples), ME_EOT, 0, 0, 0};
  delete banks;
  // Done only on success; collecting again afterwards starts from an empty list.
  collector_release(collector);

  auto* list = static_cast<MidiEventList*>(guarded_malloc(sizeof(MidiEventList)));
  list->events = out;
  list->count = kept_count;
  list->samples = static_cast<int32_t>(samples);
  return list;
}
