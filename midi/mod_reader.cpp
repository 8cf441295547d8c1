#include "midi/mod_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/memory.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "midi/event_collector.h"
#include "midi/instrument_marks.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace {

constexpr int kTitleSize = 20;
constexpr int kSampleHeaderSize = 30;
constexpr int kSampleCount = 31;
constexpr int kOrderCount = 128;
constexpr int kRows = 64;
constexpr int kCellSize = 4;
constexpr long kMacBinaryHeaderSize = 128;
constexpr int kTicksPerQuarter = 24;
// Sample positions are 20.12 fixed point.
constexpr int32_t kFrac = 1 << 12;

// The sample rate at which a module sample sounds its own pitch at note 60
// comes out as 133,814 / 16 = 8,363.375 frames per second against note 108.
constexpr int32_t kSampleRate = 133814;
constexpr int32_t kNote108Freq = 4186009;
constexpr int kPeriodTable[60] = {
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 906, 856, 808, 762,
    720,  678,  640,  604,  570,  538,  508,  480,  453,  428,  404, 381, 360, 339, 320,
    302,  285,  269,  254,  240,  226,  214,  202,  190,  180,  170, 160, 151, 143, 135,
    127,  120,  113,  107,  101,  95,   90,   85,   80,   75,   71,  67,  63,  60,  56};
constexpr int kLowestPeriod = 56;
constexpr int kHighestPeriod = 1712;

struct Signature {
  char text[5];
  int channels;
};
constexpr Signature kSignatures[] = {
    {"M.K.", 4}, {"M!K!", 4}, {"M&K!", 4}, {"FLT4", 4}, {"FLT8", 8}, {"4CHN", 4}, {"6CHN", 6}, {"8CHN", 8},
    {"CD81", 8}, {"OKTA", 8}, {"OCTA", 8}, {"FA04", 4}, {"FA06", 6}, {"FA08", 8}, {"16CN", 16}, {"32CN", 32},
    {"    ", 4},
};

// Channels of a signature: the named ones, "xCHN" and "xxCH" (2..32), else 0.
int signature_channels(const char* sig) {
  for (const Signature& s : kSignatures)
    if (std::memcmp(sig, s.text, 4) == 0) return s.channels;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int n = 0;
  if (digit(sig[0]) && std::memcmp(sig + 1, "CHN", 3) == 0) n = sig[0] - '0';
  if (digit(sig[0]) && digit(sig[1]) && sig[2] == 'C' && sig[3] == 'H') n = (sig[0] - '0') * 10 + (sig[1] - '0');
  return n >= 2 && n <= 32 ? n : 0;
}

struct ModSampleHeader {
  char name[22];
  int32_t length;  // bytes
  int finetune;
  int volume;
  int32_t loop_start, loop_length;  // bytes
};

// Events are timed in sub-ticks: a tracker tick is kSubTicks of them, so
// volume changes can be ramped within a tick.
constexpr int kSubTicks = 16;
// A volume change is spread over this many sub-ticks (5 ms at 125 BPM), in
// as many steps, so no level jumps within one sample.
constexpr int kRampSteps = 4;
constexpr int kMinSlidePeriod = 113, kMaxSlidePeriod = 856;
// Pattern loops can nest past any sensible length (or, with silent rows,
// loop without end): the walk stops after this many tracker ticks, hours of
// music at any speed.
constexpr int32_t kMaxWalkTicks = 1000000;

// ProTracker's vibrato and tremolo sine: a half wave in 32 steps.
constexpr uint8_t kSine[32] = {0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212, 224, 235, 244, 250, 253,
                               255, 253, 250, 244, 235, 224, 212, 197, 180, 161, 141, 120, 97,  74,  49,  24};

struct ModChannel {
  int sample = -1;     // the sample the channel's patch is set to, 0-based
  int next_sample = -1;  // the sample of the last sample number, for the next note
  int key = -1;        // the sounding note, -1 none
  int period = 0;      // the base period
  int finetune = 0;    // -8..7, eighths of a semitone
  int volume = 64;     // the base volume
  int sent_level = -1; // the expression last sent
  int sent_bend = 0;
  int effect = 0, param = 0;
  int porta_target = 0, porta_speed = 0;
  bool glissando = false;
  int vib_speed = 0, vib_depth = 0, vib_pos = 0, vib_wave = 0;
  int trem_speed = 0, trem_depth = 0, trem_pos = 0, trem_wave = 0;
  int offset_memory = 0, pending_offset = 0, sent_offset = 0;
  int loop_row = 0, loop_count = 0;
  int delay_tick = -1, delayed_period = 0;  // EDx: the note waits until this tick
  int next_finetune = 0;  // of the last sample number: the next note takes it
  int32_t note_start = 0;  // sub-tick of the sounding note's start
  int32_t cut_at = -1;     // sub-tick where a swap to an empty sample silences it
  int vib_offset = 0;   // this tick's vibrato, in periods
  int trem_offset = 0;  // this tick's tremolo, in volume steps
  int arp_semitones = 0;
};

int read_u16be(const uint8_t* p) { return p[0] << 8 | p[1]; }

// Events of the tick being walked, ramps reaching a little ahead included;
// they go to the collector in time order at the tick's end, since the
// collector only searches forward from its last insertion.
ZT_PER_ENGINE std::vector<MidiEvent> tick_events;

void add_event(int32_t tick, uint8_t type, int channel, int a, int b) {
  tick_events.push_back(
      MidiEvent{tick, type, static_cast<uint8_t>(channel), static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
}

void flush_events(EventCollector& collector) {
  std::stable_sort(tick_events.begin(), tick_events.end(),
                   [](const MidiEvent& x, const MidiEvent& y) { return x.time < y.time; });
  for (const MidiEvent& e : tick_events) collector_add(collector, e);
  tick_events.clear();
}

void add_tempo(int32_t tick, int32_t tempo) {
  add_event(tick, ME_TEMPO, tempo & 0xFF, (tempo >> 16) & 0xFF, (tempo >> 8) & 0xFF);
}

// 1/256 semitones above note 0 for a period and finetune: period 428 is
// middle C, the pitch goes as 1 / period.
int pitch_of(int period, int finetune) {
  if (period <= 0) return 0;
  return static_cast<int>(std::lround((60.0 + 12.0 * std::log2(428.0 / period)) * 256.0)) + finetune * 32;
}

int wave_value(int wave, int pos) {
  pos &= 63;
  switch (wave & 3) {
    case 1: return pos < 32 ? 255 - pos * 8 : -(pos - 32) * 8;  // ramp down
    case 2: return pos < 32 ? 255 : -255;                        // square
    default: return pos < 32 ? kSine[pos] : -kSine[pos - 32];
  }
}

// The walk through the score: the module's channels and what the rows set.
struct ModWalk {
  const ModSampleHeader* samples;
  ModChannel* chan;
  int channels;
  int song_length;
  int32_t tick = 0;  // in sub-ticks
  int speed = 6;
  int tempo = 125;
  int position = 0;
  int row = 0;
  bool jump_pending = false;
  int jump_to = 0;
  bool break_pending = false;
  int break_row = 0;
  int pattern_delay = 0;
  bool soundtracker = false;  // 15-sample: a break always goes to row 0
  bool loop_pending = false;
  int loop_to = 0;
};

// The level the channel's volume and tremolo ask for, ramped from the last.
void send_level(ModChannel& c, int j, int32_t t) {
  const int v = std::clamp(c.volume + c.trem_offset, 0, 64);
  const int level = std::min(2 * v, 127);
  if (level == c.sent_level) return;
  if (c.sent_level < 0 || c.key < 0) {
    add_event(t, ME_EXPRESSION, j, level, 0);
  } else {
    for (int k = 1; k <= kRampSteps; k++)
      add_event(t + k - 1, ME_EXPRESSION, j, c.sent_level + (level - c.sent_level) * k / kRampSteps, 0);
  }
  c.sent_level = level;
}

void send_bend(ModChannel& c, int j, int32_t t, int x) {
  x = std::clamp(x, -60 * 256, 60 * 256);
  if (x == c.sent_bend) return;
  c.sent_bend = x;
  int32_t v = (x * 32) / 60 + 8192;
  v = std::clamp(v, 1, 16383);
  add_event(t, ME_PITCHWHEEL, j, v & 0x7F, (v >> 7) & 0x7F);
}

// The pitch this tick: base period with vibrato, glissando and arpeggio.
void send_pitch(ModChannel& c, int j, int32_t t) {
  if (c.key < 0 || c.period <= 0) return;
  int pitch = pitch_of(std::max(c.period + c.vib_offset, 1), c.finetune);
  if (c.glissando && c.effect == 3) pitch = (pitch + 128) / 256 * 256;
  pitch += c.arp_semitones * 256;
  send_bend(c, j, t, pitch - c.key * 256);
}

void stop_note(ModChannel& c, int j, int32_t t) {
  if (c.key < 0) return;
  add_event(t, ME_NOTEOFF, j, c.key, 0);
  c.key = -1;
}

void start_note(ModWalk& w, ModChannel& c, int j, int32_t t, int period) {
  stop_note(c, j, t);
  if (c.next_sample < 0) return;
  if (c.next_sample != c.sample) {
    c.sample = c.next_sample;
    add_event(t, ME_SET_PATCH, j, c.sample + 1, 0);
    c.sent_offset = 0;
  }
  if (c.sent_offset != c.pending_offset) {
    c.sent_offset = c.pending_offset;
    add_event(t, ME_PATCH_OFFS, c.sample + 1, c.sent_offset & 0xFF, (c.sent_offset >> 8) & 0xFF);
  }
  c.pending_offset = 0;
  c.period = period;
  c.finetune = c.next_finetune;
  c.note_start = t;
  c.cut_at = -1;
  if (!(c.vib_wave & 4)) c.vib_pos = 0;
  if (!(c.trem_wave & 4)) c.trem_pos = 0;
  const int pitch = pitch_of(period, c.finetune);
  const int key = std::clamp((pitch + 128) / 256, 0, 127);
  c.key = key;
  // The level and wheel are set before the note so it starts at them.
  const int v = std::clamp(c.volume, 0, 64);
  c.trem_offset = 0;
  c.sent_level = std::min(2 * v, 127);
  add_event(t, ME_EXPRESSION, j, c.sent_level, 0);
  c.arp_semitones = 0;
  c.vib_offset = 0;
  send_bend(c, j, t, pitch - key * 256);
  add_event(t, ME_NOTEON, j, key, 127);
  (void)w;
}

int slide_volume(int v, int x) {
  if (x >> 4) return std::min(v + (x >> 4), 64);
  return std::max(v - (x & 0xF), 0);
}

void tone_portamento(ModChannel& c) {
  if (c.porta_target <= 0 || c.period <= 0) return;
  if (c.period > c.porta_target)
    c.period = std::max(c.period - c.porta_speed, c.porta_target);
  else if (c.period < c.porta_target)
    c.period = std::min(c.period + c.porta_speed, c.porta_target);
}

void vibrato(ModChannel& c) {
  c.vib_offset = wave_value(c.vib_wave, c.vib_pos) * c.vib_depth / 128;
  c.vib_pos = (c.vib_pos + c.vib_speed) & 63;
}

void tremolo(ModChannel& c) {
  c.trem_offset = wave_value(c.trem_wave, c.trem_pos) * c.trem_depth / 64;
  c.trem_pos = (c.trem_pos + c.trem_speed) & 63;
}

// The sub-tick where the sounding note's sample next reaches the end of its
// loop (or of its data, unlooped), reckoned at the current period and tempo.
int32_t sample_cycle_end(const ModWalk& w, const ModChannel& c, int32_t now) {
  if (c.sample < 0 || c.period <= 0) return now;
  const ModSampleHeader& h = w.samples[c.sample];
  const double frames_per_second = 8363.375 * 428.0 / c.period * std::exp2(c.finetune / 96.0);
  const double seconds_per_sub_tick = 2.5 / w.tempo / kSubTicks;
  const double played = (now - c.note_start) * seconds_per_sub_tick * frames_per_second;
  const int32_t loop_end = std::min(h.loop_start + h.loop_length, h.length);
  double left;
  if (h.loop_length > 2 && loop_end - h.loop_start > 2) {
    const double loop = loop_end - h.loop_start;
    left = played < loop_end ? loop_end - played : loop - std::fmod(played - h.loop_start, loop);
  } else {
    left = std::max(0.0, h.length - played);
  }
  const double ticks = left / frames_per_second / seconds_per_sub_tick;
  return now + static_cast<int32_t>(std::min(ticks, 1e6));
}

// Tick 0 of a row on one channel: the cell's sample, note and effect.
void row_start(ModWalk& w, int j, const uint8_t* cell, bool repeat) {
  ModChannel& c = w.chan[j];
  const int32_t t = w.tick;
  const int number = (cell[0] & 0xF0) | (cell[2] >> 4);
  int period = ((cell[0] & 0x0F) << 8) | cell[1];
  const int effect = cell[2] & 0x0F;
  const int param = cell[3];
  const int x = param >> 4, y = param & 0xF;
  c.effect = effect;
  c.param = param;
  c.vib_offset = 0;
  c.trem_offset = 0;
  c.arp_semitones = 0;
  c.delay_tick = -1;
  if (repeat) return;  // a pattern delay repeats the row's ticks, not its notes

  if (number != 0) {
    if (number <= kSampleCount && w.samples[number - 1].length != 0) {
      c.next_sample = number - 1;
      c.volume = w.samples[number - 1].volume;
      c.next_finetune = w.samples[number - 1].finetune;
    } else {
      // A missing or empty sample silences the channel: at once with a note,
      // else (swapped in under a sounding note) when the note's sample
      // reaches the end of its loop or of its data, as ProTracker swaps.
      if (period != 0 || c.key < 0)
        stop_note(c, j, t);
      else
        c.cut_at = sample_cycle_end(w, c, t);
      c.next_sample = -1;
      period = 0;
    }
  }
  if (effect == 0xE && x == 5) c.next_finetune = y >= 8 ? y - 16 : y;
  const bool porta = (effect == 3 || effect == 5) && c.key >= 0;
  if (period != 0 && porta) c.porta_target = period;
  if (effect == 3 && param != 0) c.porta_speed = param;
  if (effect == 9) {
    if (param != 0) c.offset_memory = param * 256;
    c.pending_offset = c.offset_memory;
  }

  switch (effect) {
    case 4:
      if (x) c.vib_speed = x;
      if (y) c.vib_depth = y;
      break;
    case 7:
      if (x) c.trem_speed = x;
      if (y) c.trem_depth = y;
      break;
    case 8:
      add_event(t, ME_PAN, j, param >> 1, 0);
      break;
    case 0xB:
      w.jump_pending = true;
      // A jump past the song's end goes on at the next position, as the
      // module players people use do (ProTracker itself would restart).
      w.jump_to = param < w.song_length ? param : w.position + 1;
      // As ProTracker: a jump starts its position at row 0 unless a later
      // channel's break names a row.
      w.break_row = 0;
      break;
    case 0xC:
      c.volume = std::min(param, 64);
      break;
    case 0xD: {
      w.break_pending = true;
      const int r = x * 10 + y;
      w.break_row = r > 63 || w.soundtracker ? 0 : r;
      break;
    }
    case 0xE:
      switch (x) {
        case 3: c.glissando = y != 0; break;
        case 4: c.vib_wave = y; break;
        case 6:
          if (y == 0) {
            c.loop_row = w.row;
          } else if (c.loop_count == 0) {
            c.loop_count = y;
            w.loop_pending = true;
            w.loop_to = c.loop_row;
          } else if (--c.loop_count > 0) {
            w.loop_pending = true;
            w.loop_to = c.loop_row;
          }
          break;
        case 7: c.trem_wave = y; break;
        case 8: add_event(t, ME_PAN, j, y * 127 / 15, 0); break;
        case 0xA: c.volume = std::min(c.volume + y, 64); break;
        case 0xB: c.volume = std::max(c.volume - y, 0); break;
        case 0xC:
          if (y == 0) c.volume = 0;
          break;
        case 0xD:
          if (y > 0 && period != 0) {
            c.delay_tick = y;
            c.delayed_period = period;
            period = 0;
          }
          break;
        case 0xE:
          if (w.pattern_delay == 0) w.pattern_delay = y;
          break;
        default: break;
      }
      break;
    case 0xF:
      if (param < 32) {
        if (param > 0) w.speed = param;
      } else if (param != w.tempo) {
        w.tempo = param;
        add_tempo(t, 60000000 / param);
      }
      break;
    default:
      break;
  }

  if (period != 0 && !porta) start_note(w, c, j, t, period);
  // Fine slides move the period the row's note has just set.
  if (effect == 0xE && x == 1 && c.period > 0) c.period = std::max(c.period - y, kMinSlidePeriod);
  if (effect == 0xE && x == 2 && c.period > 0) c.period = std::min(c.period + y, kMaxSlidePeriod);
}

// Ticks after the first: the running effects.
void row_tick(ModWalk& w, int j, int tick) {
  ModChannel& c = w.chan[j];
  const int32_t t = w.tick;
  const int x = c.param >> 4, y = c.param & 0xF;
  c.vib_offset = 0;
  c.trem_offset = 0;
  c.arp_semitones = 0;
  switch (c.effect) {
    case 0:
      if (c.param != 0) c.arp_semitones = tick % 3 == 1 ? x : tick % 3 == 2 ? y : 0;
      break;
    case 1: c.period = std::max(c.period - c.param, kMinSlidePeriod); break;
    case 2: c.period = std::min(c.period + c.param, kMaxSlidePeriod); break;
    case 3: tone_portamento(c); break;
    case 4: vibrato(c); break;
    case 5:
      tone_portamento(c);
      c.volume = slide_volume(c.volume, c.param);
      break;
    case 6:
      vibrato(c);
      c.volume = slide_volume(c.volume, c.param);
      break;
    case 7: tremolo(c); break;
    case 0xA: c.volume = slide_volume(c.volume, c.param); break;
    case 0xE:
      if (x == 9 && y > 0 && tick % y == 0 && c.key >= 0 && c.period > 0) start_note(w, c, j, t, c.period);
      if (x == 0xC && tick == y) c.volume = 0;
      if (x == 0xD && tick == c.delay_tick) start_note(w, c, j, t, c.delayed_period);
      break;
    default:
      break;
  }
  (void)w;
}

void send_channel(ModWalk& w, int j) {
  ModChannel& c = w.chan[j];
  if (c.cut_at >= 0 && c.cut_at < w.tick + kSubTicks) {
    stop_note(c, j, std::max(c.cut_at, w.tick));
    c.cut_at = -1;
  }
  send_level(c, j, w.tick);
  send_pitch(c, j, w.tick);
}

// The song ends where its last row ends, silent rows included: the marker
// keeps playing going until there.
void add_song_end(ModWalk& w) {
  add_event(w.tick, ME_LAST, 0, 0, 0);
  for (int j = 0; j < w.channels; j++) add_event(w.tick, ME_ALL_NOTES_OFF, j, 0, 0);
}

// Reads the patterns and turns the score into events; false on a short read.
// pair_patterns: FLT8, whose 8-channel patterns are stored as two 4-channel
// ones (the order table names the first of each pair). soundtracker: a
// 15-sample module, whose pattern breaks take no row, as module players
// read them.
bool build_events(SongRecord& song, InputFile* file, const ModSampleHeader* samples, const uint8_t* orders,
                  int channels, int patterns, int song_length, bool pair_patterns, bool soundtracker) {
  EventCollector& collector = song.collector;
  MemBlockPool pool;
  const int stored_channels = pair_patterns ? 4 : channels;
  const size_t stored_bytes = static_cast<size_t>(stored_channels) * kRows * kCellSize;
  auto** stored = static_cast<uint8_t**>(pool_alloc(&pool, sizeof(uint8_t*) * patterns));
  // One pattern at a time, so memory follows the data actually present.
  for (int i = 0; i < patterns; i++) {
    stored[i] = static_cast<uint8_t*>(pool_alloc(&pool, stored_bytes));
    if (input_read(stored[i], 1, static_cast<long>(stored_bytes), file) != static_cast<long>(stored_bytes)) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Pattern %d is cut short", reader_file_name(), i);
      pool_release(&pool);
      return false;
    }
  }
  // The cells of row r, channel j of the pattern at order position p.
  auto cell_at = [&](int p, int r, int j) -> const uint8_t* {
    int index = orders[p];
    if (pair_patterns) {
      index = (index & ~1) + (j >= 4 ? 1 : 0);
      if (index >= patterns) index = patterns - 1;
      j &= 3;
    }
    return stored[index] + (static_cast<size_t>(r) * stored_channels + j) * kCellSize;
  };
  auto* chan = static_cast<ModChannel*>(pool_alloc(&pool, sizeof(ModChannel) * channels));
  // Which rows of each position were played: the song ends at the first
  // return to one, as module players end a looping song.
  auto* played = static_cast<uint8_t*>(pool_alloc(&pool, static_cast<size_t>(kOrderCount) * kRows));
  std::memset(played, 0, static_cast<size_t>(kOrderCount) * kRows);

  collector_set_track(collector, 0, true);
  tick_events.clear();
  collector.keep_leading_silence = true;
  if (song.current_song_info != nullptr) song.current_song_info->divisions = kTicksPerQuarter * kSubTicks;
  ModWalk w;
  w.samples = samples;
  w.chan = chan;
  w.channels = channels;
  w.song_length = song_length;
  w.soundtracker = soundtracker;
  add_tempo(0, 60000000 / w.tempo);
  for (int c = 0; c < channels; c++) {
    new (&chan[c]) ModChannel();
    add_event(0, ME_SET_PATCH, c, 1, 0);
    chan[c].sample = 0;
    // Amiga channels: left, right, right, left.
    add_event(0, ME_PAN, c, ((c & 3) == 1 || (c & 3) == 2) ? 127 : 0, 0);
    add_event(0, ME_MONO, c, 0, 0);
    add_event(0, ME_RPN_LSB, c, 0, 0);
    add_event(0, ME_RPN_MSB, c, 0, 0);
    add_event(0, ME_DATA_ENTRY_MSB, c, 60, 0);
  }

  // A full collector keeps what it has; the rest of the score is not walked.
  while (w.position < song_length && !collector.overflowed) {
    if (w.tick / kSubTicks > kMaxWalkTicks) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: The song goes on past %d ticks; it ends there", reader_file_name(),
           static_cast<int>(kMaxWalkTicks));
      break;
    }
    uint8_t& seen = played[static_cast<size_t>(w.position) * kRows + w.row];
    if (seen) break;
    if (w.row == 0)
      cmsg(CMSG_INFO, VERB_DEBUG, "(MOD position %d, pattern %d, at tick %d)", w.position, orders[w.position],
           static_cast<int>(w.tick / kSubTicks));
    seen = 1;
    for (int repeat = 0; repeat <= w.pattern_delay; repeat++) {
      for (int tick = 0; tick < w.speed; tick++) {
        for (int j = 0; j < channels; j++) {
          if (tick == 0)
            row_start(w, j, cell_at(w.position, w.row, j), repeat > 0);
          else
            row_tick(w, j, tick);
        }
        for (int j = 0; j < channels; j++) send_channel(w, j);
        flush_events(collector);
        w.tick += kSubTicks;
      }
      if (repeat == 0 && w.pattern_delay == 0) break;
    }
    w.pattern_delay = 0;
    // The whole row has played; now the jumps it asked for.
    if (w.loop_pending) {
      w.loop_pending = false;
      // The loop's rows are played again on purpose: not a return.
      for (int r = w.loop_to; r <= w.row; r++) played[static_cast<size_t>(w.position) * kRows + r] = 0;
      w.row = w.loop_to;
      w.jump_pending = w.break_pending = false;
      continue;
    }
    if (w.jump_pending || w.break_pending) {
      w.position = w.jump_pending ? w.jump_to : w.position + 1;
      w.row = w.break_pending ? w.break_row : 0;
      w.jump_pending = w.break_pending = false;
      for (int j = 0; j < channels; j++) chan[j].loop_count = 0;
      continue;
    }
    if (++w.row >= kRows) {
      w.row = 0;
      w.position++;
    }
  }
  add_song_end(w);
  flush_events(collector);
  pool_release(&pool);
  return true;
}

// The samples go into the song's record; playing the song installs them.
void install_samples(SongRecord& song, InputFile* file, const ModSampleHeader* samples) {
  bool short_data = false;
  for (int i = 0; i < kSampleCount; i++) {
    const ModSampleHeader& h = samples[i];
    if (h.length == 0) continue;
    cmsg(CMSG_INFO, VERB_DEBUG, "MOD Sample %d (%.22s):len=%d ls=%d le=%d tune=%d v=%d", i, h.name, (int)h.length,
         (int)h.loop_start, (int)h.loop_length, (int)static_cast<uint8_t>(h.finetune), h.volume);

    char name[23];
    std::memcpy(name, h.name, 22);
    name[22] = '\0';
    ascii_filter(name, nullptr, 22);
    char* label = name[0] != '\0' ? guarded_strdup(name) : nullptr;

    // Frames plus the zero guard frame the interpolator reads past the end.
    auto* pcm = static_cast<int16_t*>(guarded_malloc(sizeof(int16_t) * (static_cast<size_t>(h.length) + 1)));
    auto* bytes = reinterpret_cast<uint8_t*>(pcm);
    long got = short_data ? 0 : input_read(bytes, 1, h.length, file);
    if (got < 0) got = 0;
    if (got < h.length && !short_data) {
      short_data = true;
      cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: Sample data ends early (sample %d); the rest is silent", reader_file_name(),
           i);
    }
    std::memset(bytes + got, 0, static_cast<size_t>(h.length - got));
    // Expand in place from the last byte down so no byte is overwritten unread.
    for (int32_t k = h.length - 1; k >= 0; k--) pcm[k] = static_cast<int16_t>(static_cast<int8_t>(bytes[k]) * 256);
    pcm[h.length] = 0;

    ModuleSample ms{};
    ms.slot = i + 1;
    ms.label = label;
    ms.pcm = pcm;
    ms.length = h.length * kFrac;
    // A loop reaching past the sample's end is cut at the end; one starting
    // there leaves the sample unlooped.
    int32_t loop_start = h.loop_start, loop_end = h.loop_start + h.loop_length;
    loop_end = std::min(loop_end, h.length);
    const bool loops = h.loop_length > 2 && loop_end - loop_start > 2;
    ms.loop_from = loops ? loop_start * kFrac : 0;
    ms.loop_to = loops ? loop_end * kFrac : 0;
    ms.flags = loops ? 0x04 : 0;
    ms.rate = kSampleRate;
    ms.pitch_freq = kNote108Freq;
    add_module_sample(song.instruments, ms);
  }
}

}  // namespace

NoteFromPeriod period_to_note(int period) {
  if (period < kLowestPeriod || period > kHighestPeriod) return {-1, 0};
  int lo = 0, hi = 60;
  while (lo < hi) {
    const int mid = (lo + hi) >> 1;
    if (period > kPeriodTable[mid])
      hi = mid;
    else
      lo = mid + 1;
  }
  const int above = kPeriodTable[lo - 1];
  if (period == above) return {lo + 35, 0};
  const int below = kPeriodTable[lo];
  return {lo + 35, static_cast<int>((above - period) * 256.0 / (above - below))};
}

int get_module_type(const char* name) {
  if (name == nullptr) return 0;
  if (has_extension(name, ".mod", 1)) return kModuleTypeMod;
  const char* hash = std::strchr(name, '#');
  const char* s = hash != nullptr ? hash + 1 : name;
  if (std::strncmp(s, "mod.", 4) == 0 || std::strncmp(s, "MOD.", 4) == 0) return kModuleTypeMod;
  return 0;
}

namespace {

void read_sample_header(const uint8_t* b, ModSampleHeader& h) {
  std::memcpy(h.name, b, 22);
  // Counts stay 17 bits wide: a sample of 32,768 words or more keeps its
  // length, so the data of the samples after it are found where they are.
  h.length = read_u16be(b + 22) * 2;
  h.finetune = (b[24] & 0x0F) >= 8 ? (b[24] & 0x0F) - 16 : (b[24] & 0x0F);
  h.volume = std::min<int>(b[25], 64);
  h.loop_start = read_u16be(b + 26) * 2;
  h.loop_length = read_u16be(b + 28) * 2;
}

// A 15-sample (Soundtracker) module has no signature; its header must hold
// together instead: a song length of 1..128, orders below 128, volumes of
// at most 64 and text-like sample names.
bool plausible_15_sample(const uint8_t* header, const ModSampleHeader* samples) {
  const int length = header[kTitleSize + 15 * kSampleHeaderSize];
  if (length < 1 || length > kOrderCount) return false;
  const uint8_t* orders = header + kTitleSize + 15 * kSampleHeaderSize + 2;
  for (int i = 0; i < kOrderCount; i++)
    if (orders[i] >= 64) return false;
  int any = 0;
  for (int i = 0; i < 15; i++) {
    const uint8_t* raw = header + kTitleSize + i * kSampleHeaderSize;
    if (raw[25] > 64) return false;
    for (int k = 0; k < 22; k++)
      if (raw[k] != 0 && (raw[k] < 0x20 || raw[k] > 0x7E)) return false;
    any |= samples[i].length;
  }
  for (int k = 0; k < kTitleSize; k++)
    if (header[k] != 0 && (header[k] < 0x20 || header[k] > 0x7E)) return false;
  return any != 0;
}

}  // namespace

int load_mod(SongRecord& song, InputFile* file) {
  // Enough for the 31-sample header and its signature; the 15-sample header
  // is shorter, and its patterns follow it at once.
  constexpr int k31Header = kTitleSize + 31 * kSampleHeaderSize + 2 + kOrderCount;  // 1080
  constexpr int k15Header = kTitleSize + 15 * kSampleHeaderSize + 2 + kOrderCount;  // 600
  uint8_t header[k31Header + 4];
  const long got = input_read(header, 1, sizeof header, file);
  if (got < k15Header) return 1;
  char title_text[20];
  std::memcpy(title_text, header, 19);
  title_text[19] = '\0';

  ModSampleHeader samples[kSampleCount] = {};
  int channels = got == static_cast<long>(sizeof header) ? signature_channels(reinterpret_cast<char*>(header + k31Header)) : 0;
  bool pairs = got == static_cast<long>(sizeof header) && std::memcmp(header + k31Header, "FLT8", 4) == 0;
  int sample_count = kSampleCount;
  const uint8_t* lengths;
  if (channels != 0) {
    for (int i = 0; i < kSampleCount; i++) read_sample_header(header + kTitleSize + i * kSampleHeaderSize, samples[i]);
    lengths = header + kTitleSize + 31 * kSampleHeaderSize;
  } else {
    for (int i = 0; i < 15; i++) read_sample_header(header + kTitleSize + i * kSampleHeaderSize, samples[i]);
    if (!plausible_15_sample(header, samples)) return 1;
    channels = 4;
    pairs = false;
    sample_count = 15;
    lengths = header + kTitleSize + 15 * kSampleHeaderSize;
    // The patterns start right after the shorter header: go back to there.
    url_rewind(file->url);
    input_skip(file, k15Header);
    if (input_tell(file) != k15Header) return 1;
  }
  for (int i = sample_count; i < kSampleCount; i++) samples[i] = ModSampleHeader{};
  uint8_t orders[kOrderCount];
  std::memcpy(orders, lengths + 2, kOrderCount);
  int patterns = 0;
  for (uint8_t o : orders) patterns = std::max(patterns, o + 1);
  // FLT8 names the first pattern of each pair; the pair's second must be read too.
  if (pairs) patterns = (patterns + 1) & ~1;

  if (SongInfo* info = song.current_song_info; info != nullptr) {
    info->song_kind = kModuleTypeMod;
    if (info->sequence_name == nullptr) info->sequence_name = guarded_strdup(title_text);
  }
  // The order table has 128 entries; a longer song length plays them all.
  const int song_length = std::min<int>(lengths[0], kOrderCount);
  if (!build_events(song, file, samples, orders, channels, patterns, song_length, pairs, sample_count == 15)) return 2;
  install_samples(song, file, samples);
  return 0;
}

namespace {

struct ModuleLoader {
  int (*load)(SongRecord& song, InputFile* file);
  int type;
};
constexpr ModuleLoader kLoaders[] = {{load_mod, kModuleTypeMod}};

}  // namespace

int load_module(SongRecord& song, InputFile* file, int type) {
  const ModuleLoader* loader = nullptr;
  for (const ModuleLoader& l : kLoaders)
    if (l.type == type) loader = &l;
  if (loader == nullptr) return 1;
  const int result = loader->load(song, file);
  if (result != 1) return result;
  url_rewind(file->url);
  uint8_t first = 0xFF;
  if (input_read(&first, 1, 1, file) != 1 || first != 0) return 1;
  input_skip(file, kMacBinaryHeaderSize - 1);
  return loader->load(song, file);
}
