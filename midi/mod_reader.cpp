#include "midi/mod_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "midi/event_collector.h"
#include "midi/smf_reader.h"
#include "midi/song_info.h"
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

// One sample of a module for its special-patch slot. Positions are 20.12
// frames; pcm holds length >> 12 frames plus one zero guard frame.
struct ModuleSample {
  char* label;   // guarded_malloc'ed or null; ownership passes to the slot
  int16_t* pcm;  // guarded_malloc'ed; ownership passes to the slot
  int32_t length, loop_from, loop_to;
  uint8_t flags;  // 0x04: looping
  int32_t rate;
  int32_t pitch_freq;  // milli-Hertz
};

// Puts a module's sample into special-patch slot `slot` (1..31).
void install_module_sample(int slot, const ModuleSample& ms) {
  SpecialPatch* sp = alloc_special_patch(slot);
  if (sp == nullptr) {
    std::free(ms.label);
    std::free(ms.pcm);
    return;
  }
  sp->label = ms.label;
  Sample& s = sp->sample_list[0];
  s.pcm = ms.pcm;
  s.owns_pcm = 1;
  s.length = ms.length;
  s.loop_from = ms.loop_from;
  s.loop_to = ms.loop_to;
  s.flags = ms.flags;
  s.rate = ms.rate;
  s.key_low_freq = 0;
  s.key_high_freq = 2147483647;
  s.pitch_freq = ms.pitch_freq;
  s.gain = 1.0;
  s.pan = 64;
  s.vel_low = 0;
  s.vel_high = 127;
}

// The sample rate at which a module sample sounds its own pitch at note 60
// comes out as 133,814 / 16 = 8,363.375 frames per second against note 108.
constexpr int32_t kSampleRate = 133814;
constexpr int32_t kNote108Freq = 4186009;
// Seconds per sample frame at note 60 (1 / 8363.42).
constexpr double kSecondsPerFrame = 0.00011956826080072602;

constexpr int kPeriodTable[60] = {
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 906, 856, 808, 762,
    720,  678,  640,  604,  570,  538,  508,  480,  453,  428,  404, 381, 360, 339, 320,
    302,  285,  269,  254,  240,  226,  214,  202,  190,  180,  170, 160, 151, 143, 135,
    127,  120,  113,  107,  101,  95,   90,   85,   80,   75,   71,  67,  63,  60,  56};
constexpr int kLowestPeriod = 56;
constexpr int kHighestPeriod = 1712;

// The engine's note frequencies (milli-Hertz) from note 36 to 60, the notes a
// period can give below middle C; the song's tail is measured with them.
constexpr int32_t kLowNoteFreq[25] = {65406,  69296,  73416,  77782,  82407,  87307,  92499,
                                      97999,  103826, 110000, 116541, 123471, 130813, 138591,
                                      146832, 155563, 164814, 174614, 184997, 195998, 207652,
                                      220000, 233082, 246942, 261626};

struct Signature {
  char text[5];
  int channels;
};
constexpr Signature kSignatures[] = {
    {"M.K.", 4}, {"M!K!", 4}, {"FLT4", 4}, {"FLT8", 8}, {"4CHN", 4},  {"6CHN", 6},
    {"8CHN", 8}, {"CD81", 8}, {"OKTA", 8}, {"16CN", 16}, {"32CN", 32}, {"    ", 4},
};

struct ModSampleHeader {
  char name[22];
  int32_t length;  // bytes
  int finetune;
  int volume;
  int32_t loop_start, loop_length;  // bytes
};

struct ModChannel {
  int32_t sample;
  int32_t note;
  int32_t period;
  int32_t effect, param;
  int32_t last_bend;
  int32_t note_fraction;
  int32_t volume;
  int32_t sent_volume;
  int32_t porta_active;
  int32_t sent_offset;
  int32_t pending_offset;
  int32_t porta_target, porta_speed;
};

void reset_channel(ModChannel& c) {
  c = ModChannel{};
  c.note = -1;
  c.volume = 64;
  c.sent_volume = 64;
}

int read_u16be(const uint8_t* p) { return p[0] << 8 | p[1]; }

void add_event(int32_t tick, uint8_t type, int channel, int a, int b) {
  collector_add(MidiEvent{tick, type, static_cast<uint8_t>(channel), static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
}

void add_tempo(int32_t tick, int32_t tempo) {
  add_event(tick, ME_TEMPO, tempo & 0xFF, (tempo >> 16) & 0xFF, (tempo >> 8) & 0xFF);
}

int slide(int v, int x) { return std::clamp(v + (x >> 4) - (x & 0xF), 0, 64); }

// The walk through the score: the module's channels and what the rows set.
struct ModWalk {
  const ModSampleHeader* samples;
  ModChannel* chan;
  int channels;
  int song_length;
  int32_t tick = 0;
  int speed = 6;
  int tempo = 125;
  int back_jumps = 0;
  int position = 0;
  bool jump_pending = false;
  int jump_to = 0;
  bool break_pending = false;
  int break_row = 0;
};

void send_volume(ModChannel& c, int j, int32_t t) {
  if (c.volume == c.sent_volume) return;
  c.sent_volume = c.volume;
  add_event(t, ME_EXPRESSION, j, std::min(2 * c.volume, 127), 0);
}

void mod_set_bend(ModChannel& c, int j, int32_t t, int32_t x) {
  if (x == c.last_bend) return;
  c.last_bend = x;
  int32_t v = (x * 32) / 60 + 8192;
  if (v <= 0) v = 1;
  if (v >= 16384) v = 16383;
  add_event(t, ME_PITCHWHEEL, j, v & 0x7F, (v >> 7) & 0x7F);
}

void mod_start_note(ModChannel& c, int j, int32_t t, int period) {
  if (c.note != -1) add_event(t, ME_NOTEOFF, j, c.note, 0);
  if (c.sent_offset != c.pending_offset) {
    c.sent_offset = c.pending_offset;
    add_event(t, ME_PATCH_OFFS, c.sample + 1, c.sent_offset & 0xFF, (c.sent_offset >> 8) & 0xFF);
  }
  const NoteFromPeriod nf = period_to_note(period);
  c.note = nf.note;
  if (nf.note >= 0) {
    add_event(t, ME_NOTEON, j, nf.note, 127);
    c.period = period;
  }
  c.note_fraction = nf.fraction;
  mod_set_bend(c, j, t, nf.fraction);
}

void mod_tick_step(ModChannel& c, int j, int32_t t, int m) {
  if (c.effect == 3) {
    int p = c.period;
    if (c.period > c.porta_target)
      p = std::max(c.period - m * c.porta_speed, c.porta_target);
    else if (c.period < c.porta_target)
      p = std::min(c.period + m * c.porta_speed, c.porta_target);
    if (p == c.period || c.note == -1) return;
    c.period = p;
    const NoteFromPeriod nf = period_to_note(p);
    // A target outside the table's range leaves the wheel where it last was.
    if (nf.note < 0) return;
    mod_set_bend(c, j, t, (nf.note * 256 + nf.fraction) - (c.note * 256 + c.note_fraction));
  } else if (c.effect == 0xA) {
    for (int i = 0; i < m; i++) c.volume = slide(c.volume, c.param);
    send_volume(c, j, t);
  }
}

void process_cell(ModWalk& w, int j, const uint8_t* cell) {
  ModChannel& c = w.chan[j];
  const int32_t t = w.tick;
  const int number = (cell[0] & 0xF0) | (cell[2] >> 4);
  int period = ((cell[0] & 0x0F) << 8) | cell[1];
  const int effect = cell[2] & 0x0F;
  const int param = cell[3];

  if (number != 0) {
    if (number <= kSampleCount && w.samples[number - 1].length != 0) {
      if (number - 1 != c.sample) {
        c.sample = number - 1;
        add_event(t, ME_SET_PATCH, j, number, 0);
        c.sent_offset = 0;
      }
      c.volume = w.samples[number - 1].volume;
    } else {
      if (c.note != -1) {
        add_event(t, ME_NOTEOFF, j, c.note, 0);
        c.note = -1;
      }
      period = 0;
    }
  }
  c.effect = effect;
  c.param = param;
  c.porta_active = 0;

  switch (effect) {
    case 0:
      break;
    case 3:
      if (c.note == -1) {
        c.effect = 0;
        break;
      }
      if (param != 0) c.porta_speed = param;
      if (period != 0) c.porta_target = period;
      c.porta_active = 1;
      break;
    case 9:
      c.pending_offset = param * 256;
      break;
    case 0xA:
      c.volume = slide(c.volume, param);
      break;
    case 0xB:
      if (w.back_jumps < 2 && param < w.song_length) {
        w.jump_pending = true;
        w.jump_to = param;
        if (param <= w.position) w.back_jumps++;
      }
      break;
    case 0xC:
      c.volume = std::min(param, 64);
      break;
    case 0xD: {
      w.break_pending = true;
      const int r = (param >> 4 & 0xF) * 10 + (param & 0xF);
      w.break_row = r > 63 ? 0 : r;
      break;
    }
    case 0xF:
      if (param < 32) {
        if (param > 0) w.speed = param;
      } else if (param != w.tempo) {
        w.tempo = param;
        add_tempo(t, 60000000 / param);
      }
      break;
    default:
      cmsg(CMSG_WARNING, VERB_DEBUG, "Effect V%d 0x%02x 0x%02x period=%d (Ignored)", j, effect, param, period);
      break;
  }

  send_volume(c, j, t);
  if (period != 0 && c.porta_active == 0) mod_start_note(c, j, t, period);
}

void run_tick_steps(ModWalk& w) {
  const int s = w.speed;
  int k = 0;
  while (k < s - 1) {
    for (int j = 0; j < w.channels; j++) mod_tick_step(w.chan[j], j, w.tick, 2);
    w.tick += 2;
    k += 2;
  }
  if (k < s) {
    for (int j = 0; j < w.channels; j++) mod_tick_step(w.chan[j], j, w.tick, 1);
    w.tick += 1;
  }
}

// Frames of a sample divided by the note's frequency relative to note 60, as
// the integer quotient of the two table frequencies.
int note_ratio_to_middle_c(int note) {
  if (note > 60) return 0;
  if (note < 36) return 0;  // periods give no lower note
  return kLowNoteFreq[24] / kLowNoteFreq[note - 36];
}

void add_song_end(ModWalk& w) {
  double longest = 0.0;
  for (int j = 0; j < w.channels; j++) {
    const ModChannel& c = w.chan[j];
    if (c.note == -1) continue;
    const double v = w.samples[c.sample].length * kSecondsPerFrame * note_ratio_to_middle_c(c.note);
    longest = std::max(longest, v);
  }
  const int32_t end = w.tick + static_cast<int32_t>(longest * 100.0);
  for (int j = 0; j < w.channels; j++) add_event(end, ME_ALL_NOTES_OFF, j, 0, 0);
}

// Reads the patterns and turns the score into events; false on a short read.
bool build_events(InputFile* file, const ModSampleHeader* samples, const uint8_t* orders, int channels,
                  int patterns, int song_length) {
  MemBlockPool pool;
  const size_t pattern_bytes = static_cast<size_t>(channels) * kRows * kCellSize;
  auto** pattern = static_cast<uint8_t**>(pool_alloc(&pool, sizeof(uint8_t*) * patterns));
  // One pattern at a time, so memory follows the data actually present.
  for (int i = 0; i < patterns; i++) {
    pattern[i] = static_cast<uint8_t*>(pool_alloc(&pool, pattern_bytes));
    if (input_read(pattern[i], 1, static_cast<long>(pattern_bytes), file) != static_cast<long>(pattern_bytes)) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: Pattern %d is cut short", reader_file_name(), i);
      pool_release(&pool);
      return false;
    }
  }
  auto* chan = static_cast<ModChannel*>(pool_alloc(&pool, sizeof(ModChannel) * channels));

  collector_set_track(0, true);
  if (current_song_info != nullptr) current_song_info->divisions = kTicksPerQuarter;
  ModWalk w;
  w.samples = samples;
  w.chan = chan;
  w.channels = channels;
  w.song_length = song_length;
  add_tempo(0, 60000000 / w.tempo);
  for (int c = 0; c < channels; c++) {
    reset_channel(chan[c]);
    add_event(0, ME_SET_PATCH, c, 1, 0);
    add_event(0, ME_PAN, c, (c & 1) ? 127 : 0, 0);
    add_event(0, ME_MONO, c, 0, 0);
    add_event(0, ME_RPN_LSB, c, 0, 0);
    add_event(0, ME_RPN_MSB, c, 0, 0);
    add_event(0, ME_DATA_ENTRY_MSB, c, 60, 0);
  }

  int row0 = 0;
  // A full collector keeps what it has; the rest of the score is not walked.
  while (w.position < song_length && !collector.overflowed) {
    const uint8_t* pat = pattern[orders[w.position]];
    for (int row = row0; row < kRows; row++) {
      const uint8_t* cells = pat + static_cast<size_t>(row) * channels * kCellSize;
      for (int j = 0; j < channels; j++) {
        process_cell(w, j, cells + j * kCellSize);
        if (w.jump_pending || w.break_pending) break;
      }
      run_tick_steps(w);
      if (w.jump_pending || w.break_pending) break;
    }
    if (w.jump_pending) {
      w.jump_pending = false;
      w.position = w.jump_to;
      row0 = 0;
    } else if (w.break_pending) {
      w.break_pending = false;
      w.position++;
      row0 = w.break_row;
    } else {
      w.position++;
      row0 = 0;
    }
  }
  add_song_end(w);
  pool_release(&pool);
  return true;
}

void install_samples(InputFile* file, const ModSampleHeader* samples) {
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
    install_module_sample(i + 1, ms);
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

int load_mod(InputFile* file) {
  uint8_t title[kTitleSize];
  if (input_read(title, 1, kTitleSize, file) != kTitleSize) return 1;
  char title_text[20];
  std::memcpy(title_text, title, 19);
  title_text[19] = '\0';

  ModSampleHeader samples[kSampleCount];
  for (ModSampleHeader& h : samples) {
    uint8_t b[kSampleHeaderSize];
    if (input_read(b, 1, kSampleHeaderSize, file) != kSampleHeaderSize) return 1;
    std::memcpy(h.name, b, 22);
    // Counts stay 17 bits wide: a sample of 32,768 words or more keeps its
    // length, so the data of the samples after it are found where they are.
    h.length = read_u16be(b + 22) * 2;
    h.finetune = (b[24] & 0x0F) >= 8 ? (b[24] & 0x0F) - 16 : (b[24] & 0x0F);
    h.volume = std::min<int>(b[25], 64);
    h.loop_start = read_u16be(b + 26) * 2;
    h.loop_length = read_u16be(b + 28) * 2;
  }

  uint8_t lengths[2];
  if (input_read(lengths, 1, 2, file) != 2) return 1;
  uint8_t orders[kOrderCount];
  if (input_read(orders, 1, kOrderCount, file) != kOrderCount) return 1;
  int patterns = 0;
  for (uint8_t o : orders) patterns = std::max(patterns, o + 1);

  char sig[4];
  if (input_read(sig, 1, 4, file) != 4) return 1;
  int channels = 0;
  for (const Signature& s : kSignatures)
    if (std::memcmp(sig, s.text, 4) == 0) {
      channels = s.channels;
      break;
    }
  if (channels == 0) return 1;

  if (current_song_info != nullptr) {
    current_song_info->song_kind = kModuleTypeMod;
    if (current_song_info->sequence_name == nullptr) current_song_info->sequence_name = guarded_strdup(title_text);
  }
  // The order table has 128 entries; a longer song length plays them all.
  const int song_length = std::min<int>(lengths[0], kOrderCount);
  if (!build_events(file, samples, orders, channels, patterns, song_length)) return 2;
  install_samples(file, samples);
  return 0;
}

namespace {

struct ModuleLoader {
  int (*load)(InputFile* file);
  int type;
};
constexpr ModuleLoader kLoaders[] = {{load_mod, kModuleTypeMod}};

}  // namespace

int load_module(InputFile* file, int type) {
  const ModuleLoader* loader = nullptr;
  for (const ModuleLoader& l : kLoaders)
    if (l.type == type) loader = &l;
  if (loader == nullptr) return 1;
  const int result = loader->load(file);
  if (result != 1) return result;
  url_rewind(file->url);
  uint8_t first = 0xFF;
  if (input_read(&first, 1, 1, file) != 1 || first != 0) return 1;
  input_skip(file, kMacBinaryHeaderSize - 1);
  return loader->load(file);
}
