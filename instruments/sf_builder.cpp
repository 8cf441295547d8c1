#include "instruments/sf_builder.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sample_store.h"
#include "instruments/sf_reader.h"
#include "instruments/sf_vorbis.h"
#include "instruments/sf_zone.h"
#include "streams/input_file.h"

namespace {

// File systems whose files another machine may cut short under a mapping:
// their fonts are read, not mapped.
bool remote_file_system(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x73757245UL:  // Coda
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x47504653UL:  // GPFS
    case 0x0BD00BD0UL:  // Lustre
      return true;
    default:
      return false;
  }
}

// What identifies one copy of sample data: where it lies in the file and,
// for compressed data, which decoded frames; with the load-time low-pass
// also the rate it filters for.
struct SharedKey {
  uint32_t pos, bytes;
  int64_t vorbis_start, vorbis_end;
  int32_t filter_rate;
  bool operator<(const SharedKey& o) const {
    return std::tie(pos, bytes, vorbis_start, vorbis_end, filter_rate) <
           std::tie(o.pos, o.bytes, o.vorbis_start, o.vorbis_end, o.filter_rate);
  }
};

// The same in the sample store's terms; the filter's output rate joins it
// there, as engines at other rates share the store.
SampleDataKey store_key(const SharedKey& k, int32_t output_rate) {
  SampleDataKey d;
  d.position = k.pos;
  d.bytes = k.bytes;
  d.from = k.vorbis_start;
  d.to = k.vorbis_end;
  d.source_rate = k.filter_rate;
  d.output_rate = k.filter_rate != 0 ? output_rate : 0;
  return d;
}

struct SoundFontEntry;

// The engine's hold on one copy from the sample store, which all its
// instruments naming the same data share: the last of them to let go gives
// the copy back to the store.
struct LocalShare {
  int32_t refs;
  uint64_t bytes;         // the frames and the two guard frames
  SoundFontEntry* owner;  // null once the font is closed
  SharedKey key;
};

constexpr int kGenCount = 59;
constexpr int kBuckets = 127;
constexpr int kDrumBank = 128;
// Lengths are 20.12 fixed point in 32 bits; keep room for loop fractions.
constexpr int64_t kMaxSampleFrames = (int64_t{1} << 19) - 3;
constexpr int64_t kMaxEnvRate = int64_t{255} << kEnvLevelShift;
// Attenuation beyond the format's largest value (144 dB) is silence.
constexpr int kSilentAttenuation = 1440;

enum Gen : int {
  G_START = 0, G_END = 1, G_LOOP_START = 2, G_LOOP_END = 3, G_START_COARSE = 4,
  G_VIB_LFO_TO_PITCH = 6, G_CUTOFF = 8, G_Q = 9, G_MOD_ENV_TO_CUTOFF = 11, G_END_COARSE = 12,
  G_MOD_LFO_TO_VOLUME = 13, G_PAN = 17, G_MOD_LFO_FREQ = 22, G_VIB_LFO_FREQ = 24,
  G_VOL_ATTACK = 34, G_VOL_HOLD = 35, G_VOL_DECAY = 36, G_VOL_SUSTAIN = 37, G_VOL_RELEASE = 38,
  G_INSTRUMENT = 41, G_KEY_RANGE = 43, G_VEL_RANGE = 44, G_LOOP_START_COARSE = 45, G_KEY = 46,
  G_ATTENUATION = 48, G_LOOP_END_COARSE = 50, G_COARSE_TUNE = 51, G_FINE_TUNE = 52, G_SAMPLE = 53,
  G_SAMPLE_MODES = 54, G_V1_TUNING = 55, G_SCALE_TUNING = 56, G_ROOT_KEY = 58,
};

// How a preset value combines with the instrument value.
enum Merge : char { ADD = 'A', REPLACE = 'R', INTERSECT = 'I', UNLESS_SET = 'U' };

struct GenInfo {
  char merge;
  int8_t v1_conversion;  // 0: none
  int16_t default_value;
};

constexpr int16_t kFullRange = 127 << 8;  // 0..127

constexpr GenInfo kGenTable[kGenCount] = {
    {ADD, 0, 0},          {ADD, 0, 0},        {ADD, 0, 0},        {ADD, 0, 0},        // 0-3
    {ADD, 0, 0},          {ADD, 14, 0},       {ADD, 14, 0},       {ADD, 14, 0},       // 4-7
    {ADD, 5, 13500},      {ADD, 6, 0},        {ADD, 15, 0},       {ADD, 15, 0},       // 8-11
    {ADD, 0, 0},          {ADD, 16, 0},       {ADD, 0, 0},        {ADD, 7, 0},        // 12-15
    {ADD, 7, 0},          {ADD, 8, 0},        {ADD, 0, 0},        {ADD, 0, 0},        // 16-19
    {ADD, 0, 0},          {ADD, 11, -12000},  {ADD, 13, 0},       {ADD, 11, -12000},  // 20-23
    {ADD, 13, 0},         {ADD, 11, -12000},  {ADD, 11, -12000},  {ADD, 11, -12000},  // 24-27
    {ADD, 11, -12000},    {ADD, 17, 0},       {ADD, 11, -12000},  {ADD, 12, 0},       // 28-31
    {ADD, 12, 0},         {ADD, 11, -12000},  {ADD, 11, -12000},  {ADD, 11, -12000},  // 32-35
    {ADD, 11, -12000},    {ADD, 18, 0},       {ADD, 11, -12000},  {ADD, 12, 0},       // 36-39
    {ADD, 12, 0},         {UNLESS_SET, 0, 0}, {ADD, 0, 0},        {INTERSECT, 0, kFullRange},  // 40-43
    {INTERSECT, 0, kFullRange}, {ADD, 0, 0},  {REPLACE, 0, -1},   {REPLACE, 0, -1},   // 44-47
    {ADD, 9, 0},          {ADD, 0, 0},        {ADD, 0, 0},        {ADD, 0, 0},        // 48-51
    {ADD, 0, 0},          {UNLESS_SET, 0, 0}, {REPLACE, 0, 0},    {REPLACE, 0, 0},    // 52-55
    {ADD, 10, 100},       {REPLACE, 0, 0},    {REPLACE, 0, -1},                       // 56-58
};

// The generator values of one layer while merging; set 0 unset, 1 from a
// global zone or inherited, 2 from the layer itself.
struct LayerValues {
  int16_t val[kGenCount];
  uint8_t set[kGenCount];
};

void apply_layer(LayerValues& lv, const SfLayer* layer, uint8_t flag) {
  if (layer == nullptr) return;
  for (const SfGenerator& g : *layer) {
    if (g.oper >= kGenCount) continue;
    lv.val[g.oper] = g.amount;
    lv.set[g.oper] = flag;
  }
}

bool has_gen(const SfLayer& layer, int oper) {
  for (const SfGenerator& g : layer)
    if (g.oper == oper) return true;
  return false;
}

int range_low(int16_t v) { return static_cast<uint16_t>(v) & 0xFF; }
int range_high(int16_t v) { return (static_cast<uint16_t>(v) >> 8) & 0xFF; }
int16_t make_range(int lo, int hi) { return static_cast<int16_t>(static_cast<uint16_t>((hi << 8) | lo)); }

bool range_valid(int16_t v) {
  const int lo = range_low(v), hi = range_high(v);
  return lo <= 127 && hi <= 127 && hi >= lo;
}
bool ranges_valid(const LayerValues& lv) { return range_valid(lv.val[G_KEY_RANGE]) && range_valid(lv.val[G_VEL_RANGE]); }

int16_t clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

void merge_preset_into(LayerValues& inst, const LayerValues& pre, int version) {
  for (int i = 0; i < kGenCount; i++) {
    if (pre.set[i] == 0) continue;
    if (version == 1) {
      if (inst.set[i] == 0 || i == G_KEY_RANGE || i == G_VEL_RANGE) inst.val[i] = pre.val[i];
    } else {
      switch (kGenTable[i].merge) {
        case ADD: inst.val[i] = clamp16(int64_t{inst.val[i]} + pre.val[i]); break;
        case REPLACE: inst.val[i] = pre.val[i]; break;
        case INTERSECT:
          if (inst.set[i] == 0) {
            inst.val[i] = pre.val[i];
          } else {
            inst.val[i] = make_range(std::max(range_low(inst.val[i]), range_low(pre.val[i])),
                                     std::min(range_high(inst.val[i]), range_high(pre.val[i])));
          }
          break;
        default:  // UNLESS_SET
          if (inst.set[i] == 0) inst.val[i] = pre.val[i];
          break;
      }
    }
    inst.set[i] = 2;
  }
}

int16_t convert_v1(int gen, int type, int v) {
  double r = v;
  switch (type) {
    case 5: r = v == 127 ? 14400 : v * 59 + 4366; break;
    case 6: r = v * 3 / 2; break;
    case 7: r = v * 1000 / 256; break;
    case 8: r = v * 1000 / 127 - 500; break;
    case 9: r = v == 0 ? 1000 : std::trunc(std::log10(v / 127.0) * -200 * 10); break;
    case 10: r = v != 0 ? 50 : 100; break;
    case 11: r = std::trunc(std::log2(std::max(v, 1) * 0.001) * 1200); break;
    case 12: r = std::trunc(v * 5.55); break;
    case 13:
      if (v == 0) r = gen == G_MOD_LFO_FREQ ? -725 : -15600;
      else r = std::trunc(std::log10(std::abs(v)) * 1200 / std::log10(2.0) - 7925);
      break;
    case 14: r = (v * 1200 / 64 + 1) / 2; break;
    case 15: r = gen == 10 ? v * 3600 / 64 : v * 7200 / 64; break;
    case 16: r = v * 120 / 64; break;
    case 17: r = v >= 96 ? 0 : (96 - v) * 1000 / 96; break;
    case 18: r = v >= 96 ? 0 : (2000 - 21 * v) / 2; break;
    default: break;
  }
  if (!std::isfinite(r)) r = 0;
  return clamp16(static_cast<int64_t>(r));
}

// The key frequencies the engine compares sample ranges with, milli-Hertz.
struct KeyFreqs {
  int32_t f[128];
  KeyFreqs() {
    for (int n = 0; n < 128; n++) f[n] = static_cast<int32_t>(std::lround(440000.0 * std::pow(2.0, (n - 69) / 12.0)));
  }
};
const KeyFreqs& key_freqs() {
  static const KeyFreqs k;
  return k;
}

struct Conversion {
  int32_t rate;           // output rate
  int32_t control_ratio;  // output samples per control update
};

Conversion current_conversion() {
  const OutputFormat f = output_format();
  return Conversion{f.rate, f.control_ratio};
}

struct SampleRecipe {
  Sample sample;
  uint32_t data_pos;    // byte offset of the first frame in the file
  uint32_t data_bytes;
  int scale_tuning, root_key, tune, low_key, high_key;
  SfZone zone;          // what the voice model plays
  // Compressed samples: data_pos and data_bytes are the Ogg Vorbis stream;
  // where the sample and its loop lie is known once it is decoded: frames
  // from the decoded start (start, loop) and from its end (end, negative).
  bool vorbis;
  int64_t vorbis_start, vorbis_end, vorbis_loop_start, vorbis_loop_end;
};

// Puts the loop (frames from the sample's start) into the sample of
// `frames` frames; a loop outside it is dropped.
void place_loop(Sample& sp, int64_t ls, int64_t le, int64_t frames, const std::string& file, const std::string& name) {
  if (le > frames) le = frames;
  const bool looping = (sp.flags & SAMPLE_LOOP) != 0;
  if (ls < 0 || ls >= le) {
    if (looping)
      cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: sample %s: loop lies outside the sample, played without looping",
           file.c_str(), name.c_str());
    sp.flags &= static_cast<uint8_t>(~SAMPLE_LOOP);
    ls = le = std::clamp<int64_t>(le, 0, frames);
  }
  // Mode 3 plays on past the loop after the release: the whole sample stays.
  sp.length = static_cast<int32_t>(frames << kFracBits);
  sp.loop_from = static_cast<int32_t>(ls << kFracBits);
  sp.loop_to = static_cast<int32_t>(le << kFracBits);
}

struct SfInstrumentRecord {
  int preset, bank, key;
  int preset_index;
  int order;
  std::vector<SampleRecipe> recipes;  // ascending by data_pos
};

struct FontRule {
  int bank, preset, key, order;
  bool matches(int b, int p, int k) const { return bank == b && (preset == -1 || preset == p) && (key == -1 || key == k); }
};

struct SoundFontEntry {
  InstrumentBanks* banks = nullptr;  // the engine's record this entry belongs to
  std::string file_name;  // empty: removed, may be reused
  bool in_use = false;
  bool indexed = false;
  InputFile* file = nullptr;
  bool seekable = false;
  const void* memory = nullptr;  // memory entries read from here
  long memory_size = 0;
  int order = 0;
  // The directive's cutoff= and resonance=: -1 not given (the voice filter
  // follows the file), 0 off, 1 on.
  int cutoff_setting = -1, resonance_setting = -1;
  int version = 0, minor = 0;
  uint32_t sample_data_pos = 0, sample_data_size = 0;
  std::string bank_name;
  std::vector<std::string> preset_names;
  std::vector<SfInstrumentRecord> index[kBuckets];
  std::vector<FontRule> exclusions, order_overrides;
  double amp_factor = 1.0;
  // The whole file mapped read-only (plain files on local disks): 16-bit
  // samples play from it in place. map_size is the file's size when mapped;
  // a file that changes size is read from then on.
  const uint8_t* map = nullptr;  // from the sample store
  size_t map_size = 0;
  bool map_refused = false;
  // What the sample store knows the file by (unique when it is not a plain
  // file, so that no other engine takes its data).
  SampleFileIdentity identity = unique_sample_identity();
  // Copies of sample data (compressed, filtered, not mappable) shared by
  // every instrument of this font.
  std::map<SharedKey, int16_t*> shared;
  // The distinct modulator lists of the zones (SfZone.mods), by their bytes.
  std::unordered_map<std::string, std::unique_ptr<SfModulator[]>> mod_lists;
  // The file's tables, kept from start-up: a preset is indexed into recipes
  // when a song first asks for its bank and number (preset_done).
  std::unique_ptr<SoundFontFile> tables;
  std::vector<uint8_t> preset_done;

  void unmap() {
    sample_store_unmap(map);
    map = nullptr;
    map_size = 0;
    map_refused = false;
  }
  void clear();
  bool excludes(int bank, int preset, int key) const {
    for (const FontRule& r : exclusions)
      if (r.matches(bank, preset, key)) return true;
    return false;
  }
};

}  // namespace

// The SoundFont builder's part of the engine's record.
struct SoundFontList {
  std::list<SoundFontEntry> entries;  // newest first
  SoundFontEntry* current_entry = nullptr;
  // -1: not decided yet (the environment decides at the first font).
  int mapping_setting = -1;
  // The copies the engine's instruments hold, by their frames.
  std::unordered_map<const int16_t*, LocalShare> shares;
};

namespace {

SoundFontList& list_of(InstrumentBanks& b) {
  if (b.soundfonts == nullptr) b.soundfonts = new SoundFontList;
  return *b.soundfonts;
}

bool mapping_wanted(SoundFontList& l) {
  if (l.mapping_setting < 0) {
    const char* v = std::getenv("ZANTHORP_SF_MAP");
    l.mapping_setting = v != nullptr && std::strcmp(v, "0") == 0 ? 0 : 1;
  }
  return l.mapping_setting == 1;
}

void SoundFontEntry::clear() {
  // Instruments may outlive the font: their shared copies stay theirs.
  if (banks != nullptr && banks->soundfonts != nullptr)
    for (auto& kv : shared) {
      auto it = banks->soundfonts->shares.find(kv.second);
      if (it != banks->soundfonts->shares.end()) it->second.owner = nullptr;
    }
  shared.clear();
  mod_lists.clear();
  tables.reset();
  preset_done.clear();
  unmap();
  if (file != nullptr) close_input_file(file);
  file = nullptr;
  file_name.clear();
  in_use = indexed = seekable = false;
  memory = nullptr;
  memory_size = 0;
  bank_name.clear();
  preset_names.clear();
  for (auto& b : index) b.clear();
  exclusions.clear();
  order_overrides.clear();
  identity = unique_sample_identity();
}

int bucket_of(int bank, int preset, int key) {
  return static_cast<int>((static_cast<uint32_t>(bank) ^ static_cast<uint32_t>(preset) ^ static_cast<uint32_t>(key)) %
                          kBuckets);
}

SoundFontEntry* find_entry(SoundFontList& l, const char* name) {
  for (SoundFontEntry& e : l.entries)
    if (e.in_use && e.file_name == name) return &e;
  return nullptr;
}

void apply_settings(SoundFontEntry& e, int order, int cutoff, int resonance, int amp) {
  if (order >= 0) e.order = order != 0 ? 1 : 0;
  if (cutoff >= 0) e.cutoff_setting = cutoff != 0 ? 1 : 0;
  if (resonance >= 0) e.resonance_setting = resonance != 0 ? 1 : 0;
  if (amp >= 0) e.amp_factor = amp * 0.01;
}

SoundFontEntry& configure(InstrumentBanks& b, const char* file_name, int order, int cutoff, int resonance, int amp) {
  SoundFontList& l = list_of(b);
  SoundFontEntry* e = find_entry(l, file_name);
  if (e == nullptr) {
    for (SoundFontEntry& r : l.entries)
      if (!r.in_use) {
        e = &r;
        break;
      }
    if (e == nullptr) {
      l.entries.emplace_front();
      e = &l.entries.front();
    }
    e->banks = &b;
    e->clear();
    e->file_name = file_name;
    e->in_use = true;
    e->order = 0;
    e->cutoff_setting = e->resonance_setting = -1;
    e->amp_factor = 1.0;
  }
  apply_settings(*e, order, cutoff, resonance, amp);
  l.current_entry = e;
  return *e;
}

InputFile* open_entry_file(SoundFontEntry& e) {
  if (e.memory != nullptr) return open_input_memory(e.memory, e.memory_size, 2);
  return open_input_file(e.file_name.c_str(), 1, 2);
}

// ---------------------------------------------------------------- modulators

using ModList = std::vector<SfModulator>;

// The standard's default modulators (SoundFont 2.04, 8.4): velocity to
// attenuation and to filter cutoff, channel pressure and the modulation
// wheel to vibrato depth, volume, pan and expression, reverb and chorus
// sends, and the pitch wheel scaled by its sensitivity.
const ModList& default_modulators() {
  static const ModList defaults = {
      {0x0502, 48, 960, 0, 0},      // velocity, concave, negative -> attenuation
      {0x0102, 8, -2400, 0, 0},     // velocity, linear, negative -> filter cutoff
      {0x000D, 6, 50, 0, 0},        // channel pressure -> vibrato LFO to pitch
      {0x0081, 6, 50, 0, 0},        // modulation wheel -> vibrato LFO to pitch
      {0x0587, 48, 960, 0, 0},      // controller 7, concave, negative -> attenuation
      {0x028A, 17, 1000, 0, 0},     // controller 10, bipolar -> pan
      {0x058B, 48, 960, 0, 0},      // controller 11, concave, negative -> attenuation
      {0x00DB, 16, 200, 0, 0},      // controller 91 -> reverb send
      {0x00DD, 15, 200, 0, 0},      // controller 93 -> chorus send
      {0x020E, kSfInitialPitch, 12700, 0x0010, 0},  // pitch wheel x sensitivity -> pitch
  };
  return defaults;
}

bool same_modulator(const SfModulator& a, const SfModulator& b) {
  return a.source == b.source && a.dest == b.dest && a.amount_source == b.amount_source && a.transform == b.transform;
}

// Puts the modulators of layer over base: one identical to a base modulator
// replaces it, the others are added. Within the layer the first of
// identical modulators counts.
void override_modulators(ModList& base, const SfModLayer* layer) {
  if (layer == nullptr) return;
  const size_t own_start = base.size();
  for (const SfModulator& m : *layer) {
    bool done = false;
    for (size_t i = 0; i < base.size() && !done; i++) {
      if (!same_modulator(base[i], m)) continue;
      if (i < own_start) base[i] = m;  // an earlier level's modulator is overridden
      done = true;                     // a repeat within this layer is ignored
    }
    if (!done) base.push_back(m);
  }
}

const SfModLayer* mod_layer(const std::vector<SfModLayer>& layers, size_t i) {
  return i < layers.size() ? &layers[i] : nullptr;
}

// ---------------------------------------------------------------- indexing

class Indexer {
 public:
  Indexer(SoundFontEntry& e, const SoundFontFile& sf) : e_(e), sf_(sf), c_(current_conversion()) {}
  void index_preset(int i);

 private:
  // false: nesting too deep, stop indexing this preset.
  bool parse_instrument(const LayerValues& pv, const ModList& pmods, int level);
  void make_recipe(const LayerValues& g, const ModList& mods);
  void convert(SampleRecipe& r, const LayerValues& lv, const SoundFontSample& s);
  void fill_zone(SfZone& z, const LayerValues& lv, const SoundFontSample& s, const ModList& mods);
  int stereo_partner(const LayerValues& iv) const;

  SoundFontEntry& e_;
  const SoundFontFile& sf_;
  Conversion c_;
  int pidx_ = 0, bank_ = 0, preset_ = 0;
};

void Indexer::index_preset(int i) {
  const SfPresetRecord& p = sf_.presets[i];
  pidx_ = i;
  bank_ = p.bank;
  preset_ = p.preset;
  const SfLayer* global = nullptr;
  size_t first = 0;
  if (!p.layers.empty() && !has_gen(p.layers[0], G_INSTRUMENT) && !has_gen(p.layers[0], G_SAMPLE)) {
    global = &p.layers[0];
    first = 1;
  }
  for (size_t l = first; l < p.layers.size(); l++) {
    LayerValues pv{};
    apply_layer(pv, global, 1);
    apply_layer(pv, &p.layers[l], 2);
    if (pv.set[G_INSTRUMENT] == 0) continue;
    if (bank_ == kDrumBank && preset_ != 0 && pv.val[G_INSTRUMENT] == 0) continue;
    // Preset modulators add to the instrument's: the local zone's override
    // the global zone's.
    ModList pmods;
    if (sf_.version != 1) {
      if (global != nullptr) override_modulators(pmods, mod_layer(p.mod_layers, 0));
      override_modulators(pmods, mod_layer(p.mod_layers, l));
    }
    if (!parse_instrument(pv, pmods, 1)) return;
  }
}

bool Indexer::parse_instrument(const LayerValues& pv, const ModList& pmods, int level) {
  if (level >= 3) {
    std::fputs("parse_layer: too deep instrument level\n", stderr);
    return false;
  }
  const int inst = static_cast<uint16_t>(pv.val[G_INSTRUMENT]);
  if (inst + 1 >= static_cast<int>(sf_.instruments.size())) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: preset %d uses instrument %d, which the file does not hold",
         e_.file_name.c_str(), pidx_, inst);
    return true;
  }
  const SfInstrumentHeader& ih = sf_.instruments[inst];
  const SfLayer* global = nullptr;
  size_t first = 0;
  if (!ih.layers.empty() && !has_gen(ih.layers[0], G_INSTRUMENT) && !has_gen(ih.layers[0], G_SAMPLE)) {
    global = &ih.layers[0];
    first = 1;
  }
  // The samples the instrument's zones name: a stereo half whose partner
  // has no zone here brings it along.
  std::vector<int> named;
  for (size_t l = first; l < ih.layers.size(); l++)
    for (const SfGenerator& g : ih.layers[l])
      if (g.oper == G_SAMPLE) named.push_back(static_cast<uint16_t>(g.amount));
  for (size_t l = first; l < ih.layers.size(); l++) {
    LayerValues iv{};
    apply_layer(iv, global, 1);
    apply_layer(iv, &ih.layers[l], 2);
    if (iv.set[G_SAMPLE] != 0) {
      // Instrument modulators override the defaults (the local zone's the
      // global zone's); the preset's are added after them.
      ModList mods = default_modulators();
      if (sf_.version != 1) {
        ModList own;
        if (global != nullptr) override_modulators(own, mod_layer(ih.mod_layers, 0));
        override_modulators(own, mod_layer(ih.mod_layers, l));
        override_modulators(mods, &own);
      }
      mods.insert(mods.end(), pmods.begin(), pmods.end());
      for (int g = 0; g < kGenCount; g++) {
        if (iv.set[g] != 0) continue;
        iv.val[g] = kGenTable[g].default_value;
        if (g == G_MOD_LFO_FREQ || g == G_VIB_LFO_FREQ || g == 29 || g == G_VOL_SUSTAIN)
          iv.val[g] = sf_.version == 1 ? (g == G_MOD_LFO_FREQ ? -725 : g == G_VIB_LFO_FREQ ? -15600 : 1000) : 0;
      }
      // A stereo half (its sample linked to the other half): without a pan
      // of its own it sounds at its side; its partner, when no zone of the
      // instrument names it, plays beside it with the zone's generators at
      // the other side.
      const int partner = stereo_partner(iv);
      if (partner >= 0) {
        const bool left = (sf_.samples[static_cast<uint16_t>(iv.val[G_SAMPLE])].sample_type & 4) != 0;
        if (iv.set[G_PAN] == 0) {
          iv.val[G_PAN] = static_cast<int16_t>(left ? -500 : 500);
          iv.set[G_PAN] = 2;
        }
        if (std::find(named.begin(), named.end(), partner) == named.end()) {
          LayerValues other = iv;
          other.val[G_SAMPLE] = static_cast<int16_t>(partner);
          other.val[G_PAN] = clamp16(-int64_t{iv.val[G_PAN]});
          merge_preset_into(other, pv, sf_.version);
          if (ranges_valid(other)) make_recipe(other, mods);
        }
      }
      merge_preset_into(iv, pv, sf_.version);
      if (sf_.version == 1)
        for (int g = 0; g < kGenCount; g++)
          if (iv.set[g] != 0 && kGenTable[g].v1_conversion != 0) iv.val[g] = convert_v1(g, kGenTable[g].v1_conversion, iv.val[g]);
      if (ranges_valid(iv)) make_recipe(iv, mods);
      continue;
    }
    // A zone without a sample that names no instrument of its own is not a
    // layer of anything (it would inherit the preset's instrument and recurse).
    if (iv.set[G_INSTRUMENT] != 2) continue;
    merge_preset_into(iv, pv, sf_.version);
    if (ranges_valid(iv) && !parse_instrument(iv, pmods, level + 1)) return false;
  }
  return true;
}

int Indexer::stereo_partner(const LayerValues& iv) const {
  if (sf_.version == 1) return -1;
  const size_t self = static_cast<uint16_t>(iv.val[G_SAMPLE]);
  if (self >= sf_.samples.size()) return -1;
  const SoundFontSample& s = sf_.samples[self];
  const int side = s.sample_type & 6;  // 2 right, 4 left
  if (side != 2 && side != 4) return -1;
  const size_t link = s.sample_link;
  if (link == self || link >= sf_.samples.size()) return -1;
  const SoundFontSample& o = sf_.samples[link];
  if ((o.sample_type & 6) != (side ^ 6) || (o.sample_type & kSfRomSample) != 0) return -1;
  // A link to itself through the partner: the pair points at each other.
  if (o.sample_link != self) return -1;
  return static_cast<int>(link);
}

void Indexer::make_recipe(const LayerValues& g, const ModList& mods) {
  const int sample_index = static_cast<uint16_t>(g.val[G_SAMPLE]);
  if (sample_index >= static_cast<int>(sf_.samples.size())) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: preset %d uses sample %d, which the file does not hold",
         e_.file_name.c_str(), pidx_, sample_index);
    return;
  }
  const SoundFontSample& s = sf_.samples[sample_index];
  if (s.sample_type & kSfRomSample) {
    cmsg(CMSG_INFO, VERB_DEBUG, "preset %d is ROM sample: 0x%x", pidx_, s.sample_type);
    return;
  }
  // Where the data lies, checked against the sample data chunk. A
  // compressed sample's start and end are bytes of the chunk; its offsets
  // and loop count decoded frames.
  const bool vorbis = (s.sample_type & kSfVorbisSample) != 0;
  const int64_t start_offset = int64_t{g.val[G_START]} + 32768 * int64_t{g.val[G_START_COARSE]};
  const int64_t end_offset = int64_t{g.val[G_END]} + 32768 * int64_t{g.val[G_END_COARSE]};
  const int64_t total_frames = vorbis ? sf_.sample_data_size : sf_.sample_data_size / 2;
  const int64_t start = vorbis ? int64_t{s.start} : start_offset + s.start;
  int64_t end = vorbis ? int64_t{s.end} : end_offset + s.end;
  if (start < 0 || start >= total_frames || end <= start) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: preset %d: sample %d (%s) lies outside the sample data or is empty, skipped",
         e_.file_name.c_str(), pidx_, sample_index, s.name.c_str());
    return;
  }
  if (end > total_frames) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: preset %d: sample %d (%s) runs past the sample data, cut",
         e_.file_name.c_str(), pidx_, sample_index, s.name.c_str());
    end = total_frames;
  }
  if (s.sample_rate == 0) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: preset %d: sample %d (%s) has no sample rate, skipped",
         e_.file_name.c_str(), pidx_, sample_index, s.name.c_str());
    return;
  }

  // What the sample plays does not depend on the key: made once for every key.
  SampleRecipe base{};
  base.sample.vel_high = 127;
  convert(base, g, s);
  fill_zone(base.zone, g, s, mods);
  const int low_key = range_low(g.val[G_KEY_RANGE]), high_key = range_high(g.val[G_KEY_RANGE]);
  // A drum zone answers for every key it covers, each played at its own note.
  const int first_key = bank_ == kDrumBank ? low_key : -1;
  const int last_key = bank_ == kDrumBank ? high_key : -1;
  for (int key = first_key; key <= last_key; key++) {
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "SF make inst pridx=%d bank=%d preset=%d keynote=%d", pidx_, bank_, preset_, key);
    if (e_.excludes(bank_, preset_, key)) {
      cmsg(CMSG_INFO, VERB_DEBUG_SILLY, " * Excluded");
      continue;
    }
    int order = e_.order;
    for (const FontRule& r : e_.order_overrides)
      if (r.matches(bank_, preset_, key)) {
        order = r.order;
        break;
      }
    std::vector<SfInstrumentRecord>& bucket = e_.index[bucket_of(bank_, preset_, key)];
    SfInstrumentRecord* rec = nullptr;
    for (SfInstrumentRecord& r : bucket)
      if (r.bank == bank_ && r.preset == preset_ && r.key == key) {
        rec = &r;
        break;
      }
    if (rec == nullptr) {
      bucket.push_back(SfInstrumentRecord{preset_, bank_, key, pidx_, order, {}});
      rec = &bucket.back();
    }
    SampleRecipe r = base;
    const int64_t loop_start = int64_t{g.val[G_LOOP_START]} + 32768 * int64_t{g.val[G_LOOP_START_COARSE]};
    const int64_t loop_end = int64_t{g.val[G_LOOP_END]} + 32768 * int64_t{g.val[G_LOOP_END_COARSE]};
    if (vorbis) {
      r.vorbis = true;
      r.vorbis_start = start_offset;
      r.vorbis_end = end_offset;
      r.vorbis_loop_start = loop_start + s.loop_start;
      r.vorbis_loop_end = loop_end + s.loop_end;
      r.data_pos = static_cast<uint32_t>(start + e_.sample_data_pos);
      r.data_bytes = static_cast<uint32_t>(end - start);
    } else {
      // Positions in frames first; 20.12 and bytes below.
      const int64_t frames = std::min<int64_t>(end - start, kMaxSampleFrames);
      if (end - start > kMaxSampleFrames)
        cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: sample %s is longer than %d frames, cut", e_.file_name.c_str(),
             s.name.c_str(), static_cast<int>(kMaxSampleFrames));
      place_loop(r.sample, loop_start + s.loop_start - start, loop_end + s.loop_end - start, frames, e_.file_name,
                 s.name);
      r.data_pos = static_cast<uint32_t>(2 * start + e_.sample_data_pos);
      r.data_bytes = static_cast<uint32_t>(2 * frames);
    }
    // Put in file order once the whole font is indexed (sort_recipes).
    rec->recipes.push_back(r);
  }
}

// R(d, t): the envelope step per control period that covers d levels in t ms.
int32_t envelope_rate(int d, double ms, const Conversion& c) {
  if (d == 0) d = 255;
  double v = d * 4194304.0 / c.rate * c.control_ratio * 1000.0 / std::max(ms, 6.0);
  if (fast_decay) v *= 2;
  return static_cast<int32_t>(std::clamp<double>(v, 1.0, static_cast<double>(kMaxEnvRate)));
}

double timecents_ms(int x) { return std::pow(2.0, x / 1200.0) * 1000.0; }

// The frequency of key k in milli-Hertz, beyond the table by semitones.
double key_frequency(int k) {
  const KeyFreqs& t = key_freqs();
  if (k >= 0 && k <= 127) return t.f[k];
  if (k > 127) return t.f[127] * std::pow(2.0, std::min(k - 127, 127) / 12.0);
  return t.f[0] / std::pow(2.0, std::min(-k, 127) / 12.0);
}

int32_t to_freq(double f) { return static_cast<int32_t>(std::clamp(f, 1.0, 2147483647.0)); }

// An LFO frequency generator (absolute cents from 8.176 Hz) in milli-Hertz.
double lfo_mhz(int cents) { return std::pow(2.0, cents / 1200.0) * 8176.0; }

void Indexer::convert(SampleRecipe& r, const LayerValues& lv, const SoundFontSample& s) {
  auto g = [&](int n) { return static_cast<int>(lv.val[n]); };
  auto set = [&](int n) { return lv.set[n] != 0; };
  Sample& sp = r.sample;
  sp.rate = static_cast<int32_t>(std::min<uint32_t>(s.sample_rate, 0x7FFFFFFF));
  sp.flags = SAMPLE_16BIT;

  // Initial attenuation in centibels: 6 dB halves the amplitude.
  double att = 1.0;
  if (set(G_ATTENUATION) && g(G_ATTENUATION) > 0)
    att = g(G_ATTENUATION) >= kSilentAttenuation ? 0.0 : std::pow(10.0, -g(G_ATTENUATION) / 200.0);
  sp.gain = att * e_.amp_factor;

  const int modes = g(G_SAMPLE_MODES);
  const bool env = modes == 1 || modes == 3;
  if (env) sp.flags |= SAMPLE_LOOP | SAMPLE_SUSTAIN;

  r.low_key = set(G_KEY_RANGE) ? range_low(lv.val[G_KEY_RANGE]) : 0;
  r.high_key = set(G_KEY_RANGE) ? range_high(lv.val[G_KEY_RANGE]) : 127;
  sp.key_low_freq = key_freqs().f[r.low_key];
  sp.key_high_freq = key_freqs().f[r.high_key];
  sp.vel_low = 0;
  sp.vel_high = 127;
  if (set(G_VEL_RANGE)) {
    sp.vel_low = static_cast<uint8_t>(range_low(lv.val[G_VEL_RANGE]));
    sp.vel_high = static_cast<uint8_t>(range_high(lv.val[G_VEL_RANGE]));
  }

  const int pan = g(G_PAN);
  sp.pan = static_cast<uint8_t>(pan < -500 ? 0 : pan > 500 ? 127 : (pan + 500) * 127 / 1000);

  // The filter is the voice's own (cutoff and Q follow the envelopes and
  // modulators); the sample data stays unfiltered.

  // Root key and tuning.
  r.scale_tuning = g(G_SCALE_TUNING);
  if (sf_.version == 1 && set(G_V1_TUNING)) {
    const int t = g(G_V1_TUNING);
    r.root_key = t / 100;
    r.tune = -(t % 100);
    if (r.tune <= -50) {
      r.root_key += 1;
      r.tune += 100;
    }
    if (r.scale_tuning == 50) r.tune /= 2;
  } else {
    r.root_key = s.root_key;
    r.tune = s.pitch_correction;
  }
  if (set(G_ROOT_KEY) && g(G_ROOT_KEY) >= 0) r.root_key += g(G_ROOT_KEY) - s.root_key;
  const int64_t tune = std::clamp<int64_t>(
      r.tune + int64_t{g(G_FINE_TUNE)} * r.scale_tuning / 100 + int64_t{r.scale_tuning} * g(G_COARSE_TUNE), -100000,
      100000);
  r.tune = static_cast<int>(tune);
  if (r.root_key >= r.high_key + 60) r.root_key -= 60;

  // Whole semitones of the tuning go into the key, leaving n in -99..0.
  int64_t n = r.tune, k = r.root_key;
  if (n < -99) {
    const int64_t q = -n / 100;
    n += 100 * q;
    k += q;
  }
  if (n > 0) {
    const int64_t q = (n + 99) / 100;
    n -= 100 * q;
    k -= q;
  }
  // The frequency at which the recording sounds: a sharper correction lowers it.
  const int kk = static_cast<int>(std::clamp<int64_t>(k, -254, 254));
  sp.pitch_freq = to_freq(key_frequency(kk) * std::pow(2.0, static_cast<double>(-n * 256 / 100) / 3072.0));

  // Volume envelope.
  if (env) {
    const int sus = g(G_VOL_SUSTAIN);
    int level = sus <= 0 ? 255 : sus >= 1000 ? 1 : static_cast<int>(255 - 0.255 * sus);
    level = std::min(level, 250);
    const double attack = timecents_ms(g(G_VOL_ATTACK)), hold = timecents_ms(g(G_VOL_HOLD));
    const double decay = timecents_ms(g(G_VOL_DECAY)), release = timecents_ms(g(G_VOL_RELEASE));
    const int targets[6] = {255, 250, level, 5, 4, 4};
    sp.env_rate[0] = envelope_rate(255, attack, c_);
    sp.env_rate[1] = envelope_rate(5, hold, c_);
    sp.env_rate[2] = envelope_rate(250 - level, decay, c_);
    sp.env_rate[3] = envelope_rate(255, release, c_);
    sp.env_rate[4] = sp.env_rate[5] = 200 << kEnvLevelShift;
    for (int i = 0; i < 6; i++) sp.env_level[i] = targets[i] << kEnvLevelShift;
    sp.flags |= SAMPLE_ENVELOPE;
  }

  // Tremolo: the engine's phase runs 32768 steps per cycle, advanced once
  // per control period.
  if (set(G_MOD_LFO_TO_VOLUME)) {
    sp.trem_depth = static_cast<uint8_t>(std::clamp(g(G_MOD_LFO_TO_VOLUME) * 128 / 120, -128, 127));
    const double f = lfo_mhz(g(G_MOD_LFO_FREQ));
    sp.trem_phase_step = static_cast<int32_t>(f * 32768.0 * c_.control_ratio / (1000.0 * c_.rate));
    sp.trem_sweep_step = 0;
  }
  // Vibrato: vib_ratio is the output samples per 1/64 of the LFO cycle, as
  // patch files give it.
  if (set(G_VIB_LFO_TO_PITCH)) {
    sp.vib_depth = static_cast<uint8_t>(std::clamp(std::abs(g(G_VIB_LFO_TO_PITCH)) * 256 / 400, 0, 255));
    const double f = lfo_mhz(g(G_VIB_LFO_FREQ));
    sp.vib_ratio = sp.vib_depth == 0 ? 0 : static_cast<int32_t>(std::clamp(c_.rate * 1000.0 / (64.0 * f), 1.0, 1e9));
    sp.vib_sweep_step = 0;
  }
}

void Indexer::fill_zone(SfZone& z, const LayerValues& lv, const SoundFontSample& s, const ModList& mods) {
  std::memset(static_cast<void*>(&z), 0, sizeof z);
  for (int i = 0; i < kSfGenCount; i++) z.gen[i] = i < kGenCount ? lv.val[i] : 0;
  const bool keys = lv.set[G_KEY_RANGE] != 0, vels = lv.set[G_VEL_RANGE] != 0;
  z.low_key = static_cast<uint8_t>(keys ? range_low(lv.val[G_KEY_RANGE]) : 0);
  z.high_key = static_cast<uint8_t>(keys ? range_high(lv.val[G_KEY_RANGE]) : 127);
  z.low_vel = static_cast<uint8_t>(vels ? range_low(lv.val[G_VEL_RANGE]) : 0);
  z.high_vel = static_cast<uint8_t>(vels ? range_high(lv.val[G_VEL_RANGE]) : 127);
  if (!lv.set[G_KEY]) z.gen[G_KEY] = -1;
  if (!lv.set[G_ROOT_KEY]) z.gen[G_ROOT_KEY] = -1;
  if (!lv.set[47]) z.gen[47] = -1;
  if (sf_.version == 1) {
    // Version 1 tuning: the root key and correction the converter worked out.
    const int t = lv.set[G_V1_TUNING] ? lv.val[G_V1_TUNING] : 6000;
    z.sample_root_key = static_cast<uint8_t>(std::clamp(t / 100, 0, 127));
    z.sample_correction = static_cast<int8_t>(std::clamp(-(t % 100), -99, 99));
  } else {
    z.sample_root_key = s.root_key <= 127 ? s.root_key : 60;
    z.sample_correction = s.pitch_correction;
  }
  z.filter_allowed = e_.cutoff_setting != 0;
  z.resonance_allowed = e_.resonance_setting != 0;
  z.amp_factor = e_.amp_factor;
  size_t n = mods.size();
  if (n > kSfZoneModulators) {
    cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: preset %d: more than %d modulators on one zone, the rest ignored",
         e_.file_name.c_str(), pidx_, kSfZoneModulators);
    n = kSfZoneModulators;
  }
  static_assert(sizeof(SfModulator) == 10, "modulator lists are keyed by their bytes");
  std::string key(reinterpret_cast<const char*>(mods.data()), n * sizeof(SfModulator));
  auto it = e_.mod_lists.find(key);
  if (it == e_.mod_lists.end()) {
    auto list = std::make_unique<SfModulator[]>(std::max<size_t>(n, 1));
    std::copy(mods.begin(), mods.begin() + static_cast<std::ptrdiff_t>(n), list.get());
    it = e_.mod_lists.emplace(std::move(key), std::move(list)).first;
  }
  z.mods = it->second.get();
  z.mod_count = static_cast<int16_t>(n);
}

// Maps a font that is a plain file on a local disk, holding its sample data
// whole. Only the build step reads through the mapping, and only after
// checking the file still has the size it had here.
void map_entry(SoundFontEntry& e) {
  if constexpr (std::endian::native != std::endian::little) return;
  if (!mapping_wanted(*e.banks->soundfonts) || e.memory != nullptr || e.file == nullptr || e.sample_data_size == 0)
    return;
  const int fd = url_file_descriptor(e.file->url);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || remote_file_system(fd)) return;
  const uint64_t needed = uint64_t{e.sample_data_pos} + e.sample_data_size;
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) < needed) return;
  // Every engine that opens the same file shares one mapping.
  const uint8_t* p = sample_store_map(e.identity, fd, static_cast<size_t>(st.st_size));
  if (p == nullptr) return;
  e.map = p;
  e.map_size = static_cast<size_t>(st.st_size);
}

// The mapping may serve a new instrument: the file has not changed size.
bool map_usable(SoundFontEntry& e) {
  if (e.map == nullptr || e.map_refused) return false;
  struct stat st;
  const int fd = e.file != nullptr ? url_file_descriptor(e.file->url) : -1;
  if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == e.map_size) return true;
  cmsg(CMSG_WARNING, VERB_NORMAL, "%s: the file changed size while open; its samples are read, no longer mapped",
       e.file_name.c_str());
  e.map_refused = true;
  // Copies read from now on come from what the file holds now.
  e.identity = unique_sample_identity();
  return false;
}

// Every record's recipes ascending by data position; equal positions in the
// order they were indexed.
// Sorts (position, index) pairs, so that each large recipe moves once.
void sort_recipes(SoundFontEntry& e, int bank, int preset) {
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (auto& bucket : e.index)
    for (SfInstrumentRecord& rec : bucket) {
      if (rec.bank != bank || rec.preset != preset) continue;
      std::vector<SampleRecipe>& v = rec.recipes;
      order.clear();
      for (size_t i = 0; i < v.size(); i++) order.emplace_back(v[i].data_pos, static_cast<uint32_t>(i));
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      bool in_order = true;
      for (size_t i = 0; i < order.size() && in_order; i++) in_order = order[i].second == i;
      if (in_order) continue;
      std::vector<SampleRecipe> sorted;
      sorted.reserve(v.size());
      for (const auto& o : order) sorted.push_back(v[o.second]);
      v.swap(sorted);
    }
}

// Indexes, in file order, every preset of that bank and number not indexed
// yet (melodic presets the configuration excludes never are).
void index_presets(SoundFontEntry& e, int bank, int preset) {
  if (e.tables == nullptr) return;
  const SoundFontFile& sf = *e.tables;
  std::unique_ptr<Indexer> ix;
  for (size_t i = 0; i < sf.presets.size() && i < e.preset_done.size(); i++) {
    const SfPresetRecord& p = sf.presets[i];
    if (e.preset_done[i] || p.bank != bank || p.preset != preset) continue;
    e.preset_done[i] = 1;
    if (p.bank != kDrumBank && e.excludes(p.bank, p.preset, -1)) continue;
    if (ix == nullptr) ix = std::make_unique<Indexer>(e, sf);
    ix->index_preset(static_cast<int>(i));
  }
  if (ix != nullptr) sort_recipes(e, bank, preset);
}

void index_entry(SoundFontEntry& e) {
  cmsg(CMSG_INFO, VERB_NOISY, "Init soundfonts `%s'", e.file_name.c_str());
  InputFile* f = open_entry_file(e);
  if (f == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Can't open soundfont file %s", e.file_name.c_str());
    e.clear();
    return;
  }
  SoundFontFile sf;
  sf.shown_progbase = e.banks->progbase;
  const int result = read_soundfont(f, &sf, e.file_name.c_str());
  e.banks->sf_table_bytes_read += sf.bytes_read;
  if (result != 0) {
    close_input_file(f);
    e.clear();
    return;
  }
  finish_sample_headers(&sf);
  if (!sf.sample_data_found)
    cmsg(CMSG_WARNING, VERB_NORMAL, "%s: the file holds no sample data", e.file_name.c_str());
  e.banks->soundfonts->current_entry = &e;
  e.version = sf.version;
  e.minor = sf.minor;
  e.sample_data_pos = sf.sample_data_pos;
  e.sample_data_size = sf.sample_data_size;
  e.bank_name = sf.name;

  for (const SfPresetRecord& p : sf.presets) {
    if (p.bank == kDrumBank) {
      if (p.preset < kBankCount) ensure_bank(*e.banks, 1, p.preset);
    } else if (!e.excludes(p.bank, p.preset, -1) && p.bank < kBankCount) {
      ensure_bank(*e.banks, 0, p.bank);
    }
  }
  e.preset_names.reserve(sf.presets.size());
  for (const SfPresetRecord& p : sf.presets) e.preset_names.push_back(p.name);
  // Indexing waits for the first song that asks for a preset (index_presets).
  e.preset_done.assign(sf.presets.size(), 0);
  e.tables = std::make_unique<SoundFontFile>(std::move(sf));

  e.seekable = f->url->seek != nullptr;
  // The file's identity names its data in the sample store.
  if (e.memory == nullptr) sample_file_identity(url_file_descriptor(f->url), e.file_name.c_str(), &e.identity);
  if (e.seekable) {
    e.file = f;
    map_entry(e);
  } else {
    close_input_file(f);
  }
  e.indexed = true;
}

// ---------------------------------------------------------------- building

// Reads bytes at pos into out; the stream's position is tracked in *at.
// Returns the bytes read (fewer when the file ends early).
long read_at(SoundFontEntry& e, InputFile*& f, long* at, uint32_t pos, void* out, uint32_t bytes) {
  if (e.seekable) {
    if (url_seek(f->url, static_cast<long>(pos), SEEK_SET) < 0) return 0;
  } else {
    if (static_cast<long>(pos) < *at) {  // streams only go forward: open again
      close_input_file(f);
      f = open_entry_file(e);
      *at = 0;
      if (f == nullptr) return 0;
    }
    url_skip(f->url, static_cast<long>(pos) - *at);
  }
  const long got = url_nread(f->url, out, static_cast<long>(bytes));
  *at = static_cast<long>(pos) + std::max(got, 0L);
  return std::max(got, 0L);
}

bool pre_resampled(const Sample& s) { return s.fixed_note != 0 && !(s.flags & SAMPLE_LOOP); }

// The engine's copy of that data, or null; taking it counts a holder. A
// copy another engine made for the same file, options and output rate is
// taken from the sample store and counted as the engine's own copy.
int16_t* take_shared(SoundFontEntry& e, const SharedKey& k, bool* from_store) {
  *from_store = false;
  SoundFontList& l = *e.banks->soundfonts;
  auto it = e.shared.find(k);
  if (it != e.shared.end()) {
    l.shares[it->second].refs++;
    e.banks->sf_sample_stats.shared_uses++;
    return it->second;
  }
  int16_t* pcm = sample_store_take(e.identity, store_key(k, current_conversion().rate));
  if (pcm == nullptr) return nullptr;
  *from_store = true;
  const uint64_t bytes = (static_cast<uint64_t>(sample_store_frames(pcm)) + 2) * sizeof(int16_t);
  l.shares[pcm] = LocalShare{1, bytes, &e, k};
  e.shared[k] = pcm;
  e.banks->sf_sample_stats.copies++;
  e.banks->sf_sample_stats.copied_bytes += bytes;
  return pcm;
}

// A buffer of frames plus two zero guard frames (the interpolator reads one
// past its position): from the sample store (published by share_copy once
// filled) or the sample's own.
int16_t* new_buffer(SoundFontEntry& e, int64_t frames, bool shared, int64_t decoded_from) {
  const size_t bytes = (static_cast<size_t>(frames) + 2) * sizeof(int16_t);
  int16_t* pcm;
  if (shared) {
    pcm = sample_store_new(frames, decoded_from);
  } else {
    pcm = static_cast<int16_t*>(guarded_large_malloc(bytes));
    pcm[frames] = pcm[frames + 1] = 0;
  }
  e.banks->sf_sample_stats.copies++;
  e.banks->sf_sample_stats.copied_bytes += bytes;
  return pcm;
}

// Puts a filled copy into the sample store and registers the engine's hold
// on it; returns the store's copy (another engine's when it was quicker).
int16_t* share_copy(SoundFontEntry& e, const SharedKey& k, int16_t* pcm) {
  const int64_t frames = sample_store_frames(pcm);
  pcm = sample_store_publish(e.identity, store_key(k, current_conversion().rate), pcm);
  const uint64_t bytes = (static_cast<uint64_t>(frames) + 2) * sizeof(int16_t);
  e.banks->soundfonts->shares[pcm] = LocalShare{1, bytes, &e, k};
  e.shared[k] = pcm;
  return pcm;
}

void release_shared(InstrumentBanks& b, int16_t* pcm) {
  if (pcm == nullptr || b.soundfonts == nullptr) return;
  auto it = b.soundfonts->shares.find(pcm);
  if (it == b.soundfonts->shares.end()) return;
  LocalShare& h = it->second;
  if (--h.refs > 0) return;
  if (h.owner != nullptr) h.owner->shared.erase(h.key);
  SfSampleStats& st = b.sf_sample_stats;
  st.copied_bytes -= std::min<uint64_t>(st.copied_bytes, h.bytes);
  b.soundfonts->shares.erase(it);
  sample_store_release(pcm);
}

void set_pcm(Sample& sp, int16_t* pcm, bool shared, InstrumentBanks& b) {
  sp.pcm = pcm;
  sp.owns_pcm = shared ? kPcmShared : kPcmOwned;
  if (shared) b.shared_pcm_release_hook = release_shared;
}

// Reads and decodes a compressed sample and places it and its loop; the
// decoded frames are shared by every sample of the font that names the same.
void decode_compressed(SoundFontEntry& e, InputFile*& f, long* at, const SampleRecipe& r, Sample& sp,
                       const SharedKey& k) {
  bool from_store = false;
  if (int16_t* pcm = take_shared(e, k, &from_store)) {
    const int64_t decoded_from = sample_store_decoded_from(pcm);
    place_loop(sp, r.vorbis_loop_start - decoded_from, r.vorbis_loop_end - decoded_from, sample_store_frames(pcm),
               e.file_name, "(compressed)");
    set_pcm(sp, pcm, true, *e.banks);
    return;
  }
  std::vector<uint8_t> bytes(r.data_bytes);
  const long got = f != nullptr ? read_at(e, f, at, r.data_pos, bytes.data(), r.data_bytes) : 0;
  e.banks->sf_sample_bytes_read += static_cast<uint64_t>(got);
  std::vector<int16_t> decoded;
  const bool ok = sf_decode_vorbis(bytes.data(), static_cast<size_t>(got), kMaxSampleFrames + 32768, &decoded);
  if (!ok || got < static_cast<long>(r.data_bytes))
    cmsg(CMSG_WARNING, VERB_NORMAL, "%s: compressed sample at %u %s", e.file_name.c_str(),
         static_cast<unsigned>(r.data_pos), ok ? "cut short, decoded what was there" : "cannot be decoded, silence");
  const int64_t total = static_cast<int64_t>(decoded.size());
  const int64_t from = std::clamp<int64_t>(r.vorbis_start, 0, total);
  const int64_t to = std::clamp<int64_t>(total + r.vorbis_end, from, total);
  const int64_t frames = std::min<int64_t>(to - from, kMaxSampleFrames);
  const bool shared = !pre_resampled(sp);
  int16_t* pcm = new_buffer(e, frames, shared, from);
  if (frames > 0) std::memcpy(pcm, decoded.data() + from, static_cast<size_t>(frames) * sizeof(int16_t));
  place_loop(sp, r.vorbis_loop_start - from, r.vorbis_loop_end - from, frames, e.file_name, "(compressed)");
  if (antialiasing_allowed && e.banks->antialias_hook != nullptr)
    e.banks->antialias_hook(pcm, static_cast<int32_t>(frames), sp.rate, current_conversion().rate);
  if (shared) pcm = share_copy(e, k, pcm);
  set_pcm(sp, pcm, shared, *e.banks);
}

// Plays 16-bit data in place from the mapped file when the frames after it
// there are the zero guard frames a copy would get, so that the voice reads
// exactly what it would read from a copy.
bool map_sample(SoundFontEntry& e, const SampleRecipe& r, Sample& sp) {
  if (e.map == nullptr || r.data_bytes < 2 || (r.data_pos & 1) != 0) return false;
  const uint64_t end = uint64_t{r.data_pos} + r.data_bytes;
  if (end + 2 * sizeof(int16_t) > e.map_size) return false;
  const auto* d = reinterpret_cast<const int16_t*>(e.map + r.data_pos);
  const uint32_t frames = r.data_bytes / 2;
  if (d[frames] != 0 || d[frames + 1] != 0) return false;
  // Readahead now, so that the first notes do not wait for the disk.
  const uintptr_t page = 4096;
  const uintptr_t from = reinterpret_cast<uintptr_t>(d) & ~(page - 1);
  madvise(reinterpret_cast<void*>(from), reinterpret_cast<uintptr_t>(d + frames + 2) - from, MADV_WILLNEED);
  sp.pcm = const_cast<int16_t*>(d);
  sp.owns_pcm = kPcmBorrowed;
  e.banks->sf_sample_stats.mapped_samples++;
  e.banks->sf_sample_stats.mapped_bytes += r.data_bytes;
  return true;
}

Instrument* build(SoundFontEntry& e, SfInstrumentRecord& rec) {
  InputFile* f = e.file;
  if (f == nullptr) {
    f = open_entry_file(e);
    if (f == nullptr) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Can't open soundfont file %s", e.file_name.c_str());
      e.clear();
      return nullptr;
    }
  }
  const std::string& pname =
      rec.preset_index < static_cast<int>(e.preset_names.size()) ? e.preset_names[rec.preset_index] : e.file_name;
  if (rec.bank == kDrumBank)
    cmsg(CMSG_INFO, VERB_NOISY, "Loading SF Drumset %d %d: %s", rec.preset + e.banks->progbase, rec.key, pname.c_str());
  else
    cmsg(CMSG_INFO, VERB_NOISY, "Loading SF Tonebank %d %d: %s", rec.bank, rec.preset + e.banks->progbase,
         pname.c_str());

  const Conversion c = current_conversion();
  const int count = static_cast<int>(rec.recipes.size());
  auto* ip = static_cast<Instrument*>(guarded_malloc(sizeof(Instrument)));
  ip->kind = INSTRUMENT_SOUNDFONT;
  ip->sample_count = count;
  // The zones live behind the samples in the same block, so that freeing
  // the sample list frees them too.
  static_assert(sizeof(Sample) % alignof(SfZone) == 0);
  ip->sample_list =
      static_cast<Sample*>(guarded_large_malloc((sizeof(Sample) + sizeof(SfZone)) * static_cast<size_t>(count)));
  std::memset(static_cast<void*>(ip->sample_list), 0, (sizeof(Sample) + sizeof(SfZone)) * static_cast<size_t>(count));
  auto* zones = reinterpret_cast<SfZone*>(ip->sample_list + count);
  // Filtered data is a copy: the low-pass writes it.
  InstrumentBanks& b = *e.banks;
  const bool filtered = antialiasing_allowed && b.antialias_hook != nullptr;
  const bool mappable = !filtered && map_usable(e);
  long at = 0;
  for (int i = 0; i < count; i++) {
    const SampleRecipe& r = rec.recipes[i];
    Sample& sp = ip->sample_list[i];
    cmsg(CMSG_INFO, VERB_DEBUG, "[%d] Rate=%d LV=%d HV=%d Low=%d Hi=%d Root=%d Pan=%d", static_cast<int>(r.data_pos),
         r.sample.rate, r.sample.vel_low, r.sample.vel_high, r.sample.key_low_freq, r.sample.key_high_freq,
         r.sample.pitch_freq, r.sample.pan);
    sp = r.sample;
    sp.pcm = nullptr;
    sp.owns_pcm = kPcmBorrowed;
    zones[i] = r.zone;
    sp.sf_zone = &zones[i];
    cmsg(CMSG_INFO, VERB_DEBUG_SILLY, "Data: %d %d V=%g, envofs: %d %d %d %d %d %d", static_cast<int>(r.data_pos),
         static_cast<int>(r.data_pos + r.data_bytes), sp.gain, sp.env_level[0] >> kEnvLevelShift,
         sp.env_level[1] >> kEnvLevelShift, sp.env_level[2] >> kEnvLevelShift, sp.env_level[3] >> kEnvLevelShift,
         sp.env_level[4] >> kEnvLevelShift, sp.env_level[5] >> kEnvLevelShift);
    const SharedKey key{r.data_pos, r.data_bytes, r.vorbis ? r.vorbis_start : 0, r.vorbis ? r.vorbis_end : 0,
                        filtered ? sp.rate : 0};
    if (r.vorbis) {
      decode_compressed(e, f, &at, r, sp, key);
      continue;
    }
    // Pre-resampled samples are rewritten at load: always their own copy.
    const bool shared = !pre_resampled(sp);
    if (shared && mappable && map_sample(e, r, sp)) continue;
    if (shared) {
      bool from_store = false;
      if (int16_t* pcm = take_shared(e, key, &from_store)) {
        if (!from_store) cmsg(CMSG_INFO, VERB_DEBUG, " * Cached");
        set_pcm(sp, pcm, true, b);
        continue;
      }
    }
    const uint32_t frames = r.data_bytes / 2;
    int16_t* pcm = new_buffer(e, frames, shared, 0);
    const long got = f != nullptr ? read_at(e, f, &at, r.data_pos, pcm, r.data_bytes) : 0;
    b.sf_sample_bytes_read += static_cast<uint64_t>(got);
    if (got < static_cast<long>(r.data_bytes)) {
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: sample data at %u cut short (%ld of %u bytes), the rest is silence",
           e.file_name.c_str(), static_cast<unsigned>(r.data_pos), got, static_cast<unsigned>(r.data_bytes));
      std::memset(reinterpret_cast<uint8_t*>(pcm) + got, 0, r.data_bytes - static_cast<uint32_t>(got));
    }
    if constexpr (std::endian::native != std::endian::little) {
      for (uint32_t k = 0; k < frames; k++) {
        const auto* b = reinterpret_cast<const uint8_t*>(pcm + k);
        pcm[k] = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
      }
    }
    if (filtered) b.antialias_hook(pcm, static_cast<int32_t>(frames), sp.rate, c.rate);
    if (shared) pcm = share_copy(e, key, pcm);
    set_pcm(sp, pcm, shared, b);
    if (pre_resampled(sp) && b.preresample_hook != nullptr) b.preresample_hook(&sp);
  }
  if (e.seekable) {
    e.file = f;
  } else if (f != nullptr) {
    close_input_file(f);
  }
  return ip;
}

}  // namespace

void sf_configure(InstrumentBanks& b, const char* file_name, int order, int cutoff, int resonance, int amp) {
  if (file_name == nullptr || *file_name == '\0') return;
  configure(b, file_name, order, cutoff, resonance, amp);
}

void sf_configure_memory(InstrumentBanks& b, const char* name, const void* data, long size, int order, int cutoff,
                         int resonance, int amp) {
  SoundFontEntry& e = configure(b, name, order, cutoff, resonance, amp);
  e.memory = data;
  e.memory_size = size;
}

void sf_remove(InstrumentBanks& b, const char* file_name) {
  if (file_name == nullptr || b.soundfonts == nullptr) return;
  SoundFontEntry* e = find_entry(*b.soundfonts, file_name);
  if (e == nullptr) return;
  e->clear();
  if (b.soundfonts->current_entry == e) b.soundfonts->current_entry = nullptr;
}

int sf_exclude(InstrumentBanks& b, int bank, int preset, int key) {
  SoundFontEntry* current = b.soundfonts != nullptr ? b.soundfonts->current_entry : nullptr;
  if (current == nullptr) return 1;
  current->exclusions.push_back(FontRule{bank, preset, key, 0});
  return 0;
}

int sf_set_order(InstrumentBanks& b, int order, int bank, int preset, int key) {
  SoundFontEntry* current = b.soundfonts != nullptr ? b.soundfonts->current_entry : nullptr;
  if (current == nullptr) return 1;
  current->order_overrides.push_back(FontRule{bank, preset, key, order != 0 ? 1 : 0});
  return 0;
}

void sf_open_all(InstrumentBanks& b) {
  if (b.soundfonts == nullptr) return;
  bool any = false;
  for (SoundFontEntry& e : b.soundfonts->entries) {
    if (!e.in_use) continue;
    if (!e.indexed) index_entry(e);
    any = any || e.indexed;
  }
  if (any) b.soundfont_instrument_hook = sf_find_instrument;
}

Instrument* sf_find_instrument(InstrumentBanks& b, int order, int bank, int preset, int key) {
  if (b.soundfonts == nullptr) return nullptr;
  for (SoundFontEntry& e : b.soundfonts->entries) {
    if (!e.in_use || !e.indexed) continue;
    index_presets(e, bank, preset);
    std::vector<SfInstrumentRecord>& bucket = e.index[bucket_of(bank, preset, key)];
    for (SfInstrumentRecord& r : bucket) {
      if (r.preset != preset || r.bank != bank || r.order != order) continue;
      if (key != -1 && r.key != key) continue;
      if (r.recipes.empty()) break;
      if (Instrument* ip = build(e, r)) return ip;
      break;
    }
  }
  return nullptr;
}

int sf_open_count(const InstrumentBanks& b) {
  int n = 0;
  if (b.soundfonts != nullptr)
    for (const SoundFontEntry& e : b.soundfonts->entries) n += e.in_use && e.indexed;
  return n;
}

std::string sf_describe(const InstrumentBanks& b) {
  std::string out;
  if (b.soundfonts == nullptr) return out;
  // The list is newest first; describe in configuration order.
  for (auto it = b.soundfonts->entries.rbegin(); it != b.soundfonts->entries.rend(); ++it) {
    if (!it->in_use || !it->indexed) continue;
    if (!out.empty()) out += ", ";
    if (!it->bank_name.empty()) out += "\"" + it->bank_name + "\" ";
    out += "(" + it->file_name + ")";
  }
  return out;
}

void sf_set_mapping(InstrumentBanks& b, bool on) { list_of(b).mapping_setting = on ? 1 : 0; }

void sf_close_all(InstrumentBanks& b) {
  if (b.soundfonts != nullptr) {
    SoundFontList& l = *b.soundfonts;
    for (SoundFontEntry& e : l.entries) e.clear();
    l.entries.clear();
    l.current_entry = nullptr;
    // Copies still held by instruments go when those instruments do.
    if (l.shares.empty()) {
      delete b.soundfonts;
      b.soundfonts = nullptr;
    }
  }
  b.sf_table_bytes_read = b.sf_sample_bytes_read = 0;
  b.sf_sample_stats = SfSampleStats{};
  if (b.soundfont_instrument_hook == sf_find_instrument) b.soundfont_instrument_hook = nullptr;
}

void sf_lowpass(int16_t* data, int32_t frames, int32_t sample_rate, int32_t cutoff_hz, double resonance) {
  const double F = cutoff_hz, R = sample_rate;
  if (R <= 0 || F > 2.0 * R) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "Lowpass: center must be < data rate*2");
    return;
  }
  const double w = 2.0 * M_PI * F * 2.5 / R;
  double a = 0.8 * w, b = 0.8 * std::exp(-w / R), c = 0.0;
  if (resonance != 0.0) {
    const double g = std::exp(-2.0 * M_PI * (cutoff_hz / 5) / R);
    const double h = std::cos(2.0 * M_PI * F / R) * (-4.0 * g / (1.0 + g));
    const double k = (1.0 - g) * std::sqrt(std::max(0.0, 1.0 - h * h / (4.0 * g)));
    a = a + resonance * k;
    b = b - h;
    c = -g;
  }
  double y1 = 0.0, y2 = 0.0;
  for (int32_t i = 0; i < frames; i++) {
    double y = a * data[i] + b * y1 + c * y2;
    if (!std::isfinite(y)) y = 0.0;
    y = std::clamp(y, -32768.0, 32767.0);
    data[i] = static_cast<int16_t>(std::trunc(0.6 * y));
    y2 = y1;
    y1 = std::trunc(y);
  }
}
