/*
 * Holds the tone and drum banks, loads their instruments on demand and frees them. A slot starts
 * with a load mark; load_marked_instruments or get_instrument replaces the mark with what
 * load_slot finds, in a SoundFont or a patch file. Patch instruments are also held in a hash cache
 * keyed by name and options, so several slots can share one, and freeing has to visit each
 * instrument once. Song stamps on the slots tell release_unused_instruments which instruments the
 * current song has used.
 */
#include "instruments/instrum.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/patch_loader.h"
#include "instruments/sample_store.h"
#include "instruments/sf_builder.h"

namespace {

}  // namespace

// One patch file loaded with one set of options: the same name with another pan or note is a
// separate entry. The entry owns its copy of the name.
struct PatchCacheEntry {
  char* name;
  int pan, amp, note, loop_handling, env_handling, tail_handling;
  Instrument* ip;
  PatchCacheEntry* next;
};

namespace {

using CacheEntry = PatchCacheEntry;
constexpr int kCacheBuckets = kPatchCacheBuckets;

// Adds the bytes as unsigned, so names beyond ASCII cannot give a negative bucket. "ab" and "ba"
// collide, which is why cache_find still compares the names.
int cache_hash(const char* name) {
  unsigned sum = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) sum += *p;
  return static_cast<int>(sum % kCacheBuckets);
}

const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Control codes that end loading: quit, next, previous, stop.
bool ends_loading(int code) { return code == 1 || is_stop_code(code); }

// The banks' own hook takes precedence over the control interface; with neither, loading runs on
// without interruption.
int poll_for_command(const InstrumentBanks& b) {
  if (b.instrument_poll_hook) return b.instrument_poll_hook();
  if (ctl == nullptr || ctl->read_command == nullptr) return CMD_NONE;
  int32_t value = 0;
  return ctl->read_command(ctl, &value);
}

ToneBank** banks_of(InstrumentBanks& b, int is_drum) { return is_drum ? b.drumset : b.tonebank; }

// Leaves the freed pointers in the slots, so the caller must clear or free the bank straight
// afterwards.
void free_slot_texts(ToneBank* bank) {
  for (auto& slot : bank->slots) {
    std::free(slot.patch_name);
    std::free(slot.comment);
  }
}

// Removes the cache entry holding ip (the instrument itself is not freed).
void cache_remove(InstrumentBanks& b, Instrument* ip) {
  // The instrument does not know its name here, so every bucket is searched. pp points at the link
  // itself, which lets the first entry of a bucket be removed like any other.
  for (auto& head : b.cache_bucket) {
    for (CacheEntry** pp = &head; *pp; pp = &(*pp)->next) {
      if ((*pp)->ip == ip) {
        CacheEntry* e = *pp;
        *pp = e->next;
        std::free(e->name);
        std::free(e);
        return;
      }
    }
  }
}

// owns_pcm decides who gets the buffer back: the heap, the release hook or the sample store.
// Borrowed data is left alone, and since the sample ends up as borrowed with a null pointer, a
// second call frees nothing.
void free_sample_data(InstrumentBanks& b, Sample& s) {
  if (s.owns_pcm == kPcmOwned) std::free(s.pcm);
  if (s.owns_pcm == kPcmShared && b.shared_pcm_release_hook != nullptr) b.shared_pcm_release_hook(b, s.pcm);
  if (s.owns_pcm == kPcmStored) sample_store_release(s.pcm);
  s.pcm = nullptr;
  s.owns_pcm = kPcmBorrowed;
}

void free_special_patch(InstrumentBanks& b, SpecialPatch* sp) {
  if (sp == nullptr) return;
  std::free(sp->label);
  for (int i = 0; i < sp->sample_count; i++) free_sample_data(b, sp->sample_list[i]);
  std::free(sp->sample_list);
  std::free(sp);
}

// Bytes of one sample's buffer: its frames and the two guard frames.
uint64_t sample_bytes(const Sample& s) {
  if (s.pcm == nullptr || s.length <= 0) return 0;
  // length is fixed point, so the shift gives whole frames: 1000 frames make 1002 * 2 = 2004
  // bytes.
  return (static_cast<uint64_t>(s.length >> kFracBits) + 2) * sizeof(int16_t);
}

// One loaded instrument as the release pass sees it: the newest song stamp
// of the slots holding it, and whether it lives in the patch cache.
struct Held {
  Instrument* ip;
  uint32_t last_song;
  bool cached;
};

// Every loaded instrument once (slots first, then the patch cache),
// without the default instrument.
std::vector<Held> held_instruments(InstrumentBanks& b) {
  std::vector<Held> out;
  std::unordered_map<Instrument*, size_t> at;
  // at maps each instrument to its index in out. Meeting it again merges the two: the newest stamp
  // wins, and cached stays set once seen. The default instrument is left out, so the release pass
  // cannot unload it.
  auto add = [&](Instrument* ip, uint32_t stamp, bool cached) {
    if (ip == nullptr || is_load_mark(ip) || ip == b.default_instrument) return;
    auto [it, fresh] = at.emplace(ip, out.size());
    if (fresh) {
      out.push_back(Held{ip, stamp, cached});
    } else {
      Held& h = out[it->second];
      h.last_song = std::max(h.last_song, stamp);
      h.cached = h.cached || cached;
    }
  };
  for (int is_drum = 0; is_drum < 2; is_drum++)
    for (int n = 0; n < kBankCount; n++)
      if (ToneBank* bank = banks_of(b, is_drum)[n])
        for (ToneBankElement& slot : bank->slots) add(slot.loaded_instrument, slot.last_song, false);
  // Cache entries come with stamp 0, which never beats a slot's stamp; an instrument that no slot
  // holds therefore counts as the oldest.
  for (CacheEntry* head : b.cache_bucket)
    for (CacheEntry* e = head; e != nullptr; e = e->next) add(e->ip, 0, true);
  return out;
}

// Frees one loaded instrument and empties every slot holding it.
void unload(InstrumentBanks& b, const Held& h) {
  // Slots and cache entry let go before the instrument is freed, or they would keep a dangling
  // pointer. The slots become null, not marked, so get_instrument does not reload them until they
  // are marked again.
  for (int is_drum = 0; is_drum < 2; is_drum++)
    for (int n = 0; n < kBankCount; n++)
      if (ToneBank* bank = banks_of(b, is_drum)[n])
        for (ToneBankElement& slot : bank->slots)
          if (slot.loaded_instrument == h.ip) slot.loaded_instrument = nullptr;
  if (h.cached) cache_remove(b, h.ip);
  free_instrument(b, h.ip);
}

// Parses the leading decimal digits of text; *end is set past them. No digits: 0.
int leading_number(const char* text, const char** end) {
  long v = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9') {
    // Further digits are passed over once v reaches 100000, so it cannot overflow: "1234567890"
    // gives 123456, still far above any note number.
    if (v < 100000) v = v * 10 + (*p - '0');
    p++;
  }
  *end = p;
  return static_cast<int>(v);
}

// The ends may come in either order. After clamping, a range wholly above 127, such as 200 to 300,
// has a > b and adds nothing. Each word holds 32 notes: note 60 is bit 28 of word 1.
void add_note_range(AltGroup* g, int a, int b) {
  if (a > b) std::swap(a, b);
  if (a < 0) a = 0;
  if (b > 127) b = 127;
  for (int n = a; n <= b; n++) g->notes[n >> 5] |= 1u << (n & 31);
}

}  // namespace

ZT_PER_ENGINE InstrumentBanks instrument_banks;

// Creates the bank on first use, zeroed so that its slots hold no instruments or texts; an
// existing bank is returned unchanged. A number out of range gives null.
ToneBank* ensure_bank(InstrumentBanks& b, int is_drum, int number) {
  if (number < 0 || number >= kBankCount) return nullptr;
  ToneBank** banks = banks_of(b, is_drum);
  if (banks[number] == nullptr) {
    auto* bank = static_cast<ToneBank*>(guarded_malloc(sizeof(ToneBank)));
    std::memset(bank, 0, sizeof(ToneBank));
    banks[number] = bank;
  }
  return banks[number];
}

void set_map_entry(InstrumentBanks& b, int map, int from_bank, int from_program, int to_bank, int to_program) {
  if (map < 0 || map >= kInstrumentMapCount) return;
  if (from_bank < 0 || from_bank >= kBankCount || from_program < 0 || from_program >= kSlotCount)
    return;
  MapEntry*& table = b.instrument_map[map].table[from_bank];
  if (table == nullptr) {
    table = static_cast<MapEntry*>(guarded_malloc(sizeof(MapEntry) * kSlotCount));
    // The first entry for a bank creates the table for all its programs, and those not set
    // afterwards map to bank 0, program 0.
    std::memset(table, 0, sizeof(MapEntry) * kSlotCount);
  }
  table[from_program].bank = to_bank;
  table[from_program].program = to_program;
}

// Returns 1 when the bank has a table of its own and 0 when nothing applies. 2 means that another
// bank than 0 had no table: bank 0's is used if there is one, otherwise both values stay as they
// were.
int map_instrument(const InstrumentBanks& b, int map, int* bank, int* program) {
  if (map < 0 || map >= kInstrumentMapCount) return 0;
  if (*bank < 0 || *bank >= kBankCount || *program < 0 || *program >= kSlotCount) return 0;
  const InstrumentMap& m = b.instrument_map[map];
  if (const MapEntry* t = m.table[*bank]) {
    const MapEntry e = t[*program];
    *bank = e.bank;
    *program = e.program;
    return 1;
  }
  if (*bank == 0) return 0;
  if (const MapEntry* t0 = m.table[0]) {
    const MapEntry e = t0[*program];
    *bank = e.bank;
    *program = e.program;
  }
  return 2;
}

Instrument* get_instrument(InstrumentBanks& b, int is_drum, int bank, int number) {
  if (number < 0 || number >= kSlotCount) return nullptr;
  ToneBank** banks = banks_of(b, is_drum);
  // An unknown or missing bank plays from bank 0, which must therefore exist for both tones and
  // drums; it is read without a check.
  if (bank < 0 || bank >= kBankCount || banks[bank] == nullptr) bank = 0;
  ToneBankElement& slot = banks[bank]->slots[number];
  slot.last_song = b.instrument_song_stamp;
  // The result replaces the mark even when it is null, so a failed load is not tried again at
  // every note.
  if (is_load_mark(slot.loaded_instrument)) slot.loaded_instrument = load_slot(b, is_drum, bank, number);
  Instrument* ip = slot.loaded_instrument;
  if (ip != nullptr || bank == 0) return ip;

  ToneBankElement& base = banks[0]->slots[number];
  base.last_song = b.instrument_song_stamp;
  if (is_load_mark(base.loaded_instrument)) base.loaded_instrument = load_slot(b, is_drum, 0, number);
  ip = base.loaded_instrument;
  // Storing bank 0's instrument here makes the next lookup direct. From then on only this slot
  // gets new stamps, which is why held_instruments takes the newest stamp over all slots sharing
  // an instrument.
  if (ip != nullptr) slot.loaded_instrument = ip;
  return ip;
}

// Tries three sources in order: the SoundFont hook with 0, the slot's patch file, then the hook
// again with 1. The first instrument found wins; null means that none had it.
Instrument* load_slot(InstrumentBanks& b, int is_drum, int bank, int number) {
  if (number < 0 || number >= kSlotCount || bank < 0 || bank >= kBankCount) return nullptr;
  ToneBank* tb = banks_of(b, is_drum)[bank];
  if (tb == nullptr) return nullptr;
  const ToneBankElement& slot = tb->slots[number];

  // SoundFont banks keep percussion in bank 128, with the drum set as preset and the note as key:
  // set 0, note 38 asks for 128, 0, 38. A tone bank passes its own numbers and key -1.
  const int sf_bank = is_drum ? 128 : bank;
  const int sf_preset = is_drum ? bank : number;
  const int sf_key = is_drum ? number : -1;
  if (b.soundfont_instrument_hook) {
    if (Instrument* ip = b.soundfont_instrument_hook(b, 0, sf_bank, sf_preset, sf_key)) return ip;
  }

  char description[64];
  // progbase shifts the set number for drums but the program number for tones. With progbase 1,
  // set 0 and note 38 read "Drumset 1 38(D)".
  if (is_drum)
    std::snprintf(description, sizeof description, "Drumset %d %d(%s)", bank + b.progbase, number,
                  kNoteNames[number % 12]);
  else
    std::snprintf(description, sizeof description, "Tonebank %d %d", bank, number + b.progbase);

  // The slot's own settings come first. Without them a drum is fixed to its own note number and
  // gets 1 for loop and envelope handling, while a tone gets -1 for all three.
  const int note = slot.fixed_note != kNoFixedNote ? slot.fixed_note : (is_drum ? number : -1);
  const int loop = slot.loop_handling != HANDLING_DEFAULT ? slot.loop_handling : (is_drum ? 1 : -1);
  const int env = slot.env_handling != HANDLING_DEFAULT ? slot.env_handling : (is_drum ? 1 : -1);
  // The default (255) never strips the tail; -1 keeps it apart from the
  // default instrument's explicit 0 in the cache.
  const int tail = slot.tail_handling != HANDLING_DEFAULT ? slot.tail_handling : -1;
  const int pan = slot.pan != kNoPan ? slot.pan : -1;
  const int amp = slot.amp;

  Instrument* ip = nullptr;
  if (slot.patch_name != nullptr)
    ip = load_patch(b, slot.patch_name, pan, amp, note, loop, env, tail, description);
  if (ip == nullptr && b.soundfont_instrument_hook) ip = b.soundfont_instrument_hook(b, 1, sf_bank, sf_preset, sf_key);
  return ip;
}

MarkedLoad load_marked_slot(InstrumentBanks& b, int is_drum, int n, int i, int* progress) {
  ToneBankElement& slot = banks_of(b, is_drum)[n]->slots[i];
  if (!is_load_mark(slot.loaded_instrument)) return MarkedLoad::not_marked;
  const char* kind_name = is_drum ? "drum set" : "tone bank";
  const int shown_bank = is_drum ? n + b.progbase : n;
  const int shown_program = is_drum ? i : i + b.progbase;
  if (slot.patch_name != nullptr) {
    // Commands are polled only when the caller passed progress, and before the load starts. On an
    // ending code the slot keeps its mark, so a later pass can still load it.
    if (progress != nullptr) {
      const int code = poll_for_command(b);
      if (ends_loading(code)) {
        *progress = code;
        return MarkedLoad::ended;
      }
    }
    slot.loaded_instrument = load_slot(b, is_drum, n, i);
    if (slot.loaded_instrument != nullptr) return MarkedLoad::loaded;
    cmsg(CMSG_ERROR, VERB_NORMAL, "Couldn't load instrument %s (%s %d, program %d)", slot.patch_name, kind_name,
         shown_bank, shown_program);
    return MarkedLoad::failed;
  }
  // Without a patch name only the SoundFont hook can supply the instrument.
  slot.loaded_instrument = load_slot(b, is_drum, n, i);
  if (slot.loaded_instrument != nullptr) return MarkedLoad::loaded;
  // Louder for bank 0, because there is no further bank to fall back on.
  cmsg(CMSG_WARNING, n == 0 ? VERB_NORMAL : VERB_VERBOSE, "No instrument mapped to %s %d, program %d%s", kind_name,
       shown_bank, shown_program, n == 0 ? " - this instrument will not be heard" : "");
  if (n != 0) {
    // Marks the same program in bank 0, so that the fallback in get_instrument has something to
    // return.
    mark_slot_for_loading(b, &banks_of(b, is_drum)[0]->slots[i]);
    return MarkedLoad::failed_to_bank_0;
  }
  return MarkedLoad::failed;
}

int load_marked_instruments(InstrumentBanks& b, int* progress) {
  int failures = 0;
  // Banks run from the highest down to 0, so slots that load_marked_slot marks in bank 0 are still
  // loaded in this same pass. Such a slot counts as a failure even if bank 0 then succeeds.
  for (int n = kBankCount - 1; n >= 0; n--)
    for (int is_drum = 0; is_drum < 2; is_drum++) {
      if (banks_of(b, is_drum)[n] == nullptr) continue;
      for (int i = 0; i < kSlotCount; i++) {
        const MarkedLoad r = load_marked_slot(b, is_drum, n, i, progress);
        if (r == MarkedLoad::ended) return failures;
        if (r == MarkedLoad::failed || r == MarkedLoad::failed_to_bank_0) failures++;
      }
    }
  return failures;
}

// Cancels pending loads; instruments already loaded stay in their slots.
void clear_load_marks(InstrumentBanks& b) {
  for (int is_drum = 0; is_drum < 2; is_drum++)
    for (int n = 0; n < kBankCount; n++)
      if (ToneBank* bank = banks_of(b, is_drum)[n])
        for (auto& slot : bank->slots)
          if (is_load_mark(slot.loaded_instrument)) slot.loaded_instrument = nullptr;
}

void release_instruments(InstrumentBanks& b) {
  // A SoundFont instrument may sit in several slots (the fallback shares bank
  // 0's); free each one once.
  std::vector<Instrument*> freed;
  for (int is_drum = 0; is_drum < 2; is_drum++) {
    ToneBank** banks = banks_of(b, is_drum);
    for (int n = 0; n < kBankCount; n++) {
      ToneBank* bank = banks[n];
      if (bank == nullptr) continue;
      for (int i = 0; i < kSlotCount; i++) {
        Instrument* ip = bank->slots[i].loaded_instrument;
        // The slot is emptied whatever it held. Only SoundFont instruments are freed in this loop;
        // patch instruments belong to the cache, which is emptied after it, so reading kind here
        // still finds them alive.
        bank->slots[i].loaded_instrument = nullptr;
        if (ip == nullptr || is_load_mark(ip)) continue;
        // Compare before looking inside: a shared one may be freed already.
        bool seen = false;
        for (Instrument* f : freed) seen = seen || f == ip;
        if (seen || ip->kind != INSTRUMENT_SOUNDFONT) continue;
        freed.push_back(ip);
        free_instrument(b, ip);
      }
    }
  }
  for (auto& head : b.cache_bucket) {
    CacheEntry* keep = nullptr;
    for (CacheEntry* e = head; e != nullptr;) {
      CacheEntry* next = e->next;
      // The default instrument outlives this call together with its cache entry, so
      // b.default_instrument stays valid and cache_find can still return it.
      if (e->ip != nullptr && e->ip == b.default_instrument) {
        e->next = nullptr;
        keep = e;
      } else {
        free_instrument(b, e->ip);
        std::free(e->name);
        std::free(e);
      }
      e = next;
    }
    head = keep;
  }
}

// Call before the song looks up its instruments: stamps given earlier then count as old, and
// release_unused_instruments may unload what carries them.
void begin_song_instruments(InstrumentBanks& b) {
  // 0 stays "never used".
  if (++b.instrument_song_stamp == 0) b.instrument_song_stamp = 1;
}

void release_unused_instruments(InstrumentBanks& b) {
  // With both settings on, freeing after each song wins and the memory limit is not looked at.
  // With neither, everything stays loaded.
  if (!free_instruments_afterwards && instrument_memory_limit <= 0) return;
  std::vector<Held> held = held_instruments(b);
  const uint32_t now = b.instrument_song_stamp;
  int freed = 0;
  if (free_instruments_afterwards) {
    for (const Held& h : held)
      if (h.last_song != now) {
        unload(b, h);
        freed++;
      }
  } else {
    // Buffers shared by several instruments count once, and only leave
    // with the last of them.
    std::unordered_map<const int16_t*, int> holders;
    uint64_t total = 0;
    for (const Held& h : held)
      for (int i = 0; i < h.ip->sample_count; i++) {
        const Sample& s = h.ip->sample_list[i];
        // holders counts the samples using each buffer, and only the first adds its size. Two
        // instruments sharing 2004 bytes give a total of 2004; unloading one changes nothing,
        // unloading both takes it to 0.
        if (s.pcm != nullptr && holders[s.pcm]++ == 0) total += sample_bytes(s);
      }
    // Oldest songs first; the stable sort keeps instruments of equal age in slot order.
    std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.last_song < b.last_song; });
    const auto limit = static_cast<uint64_t>(instrument_memory_limit);
    for (const Held& h : held) {
      // Instruments of the current song are never unloaded here, even when they alone exceed the
      // limit.
      if (total <= limit || h.last_song == now) break;
      for (int i = 0; i < h.ip->sample_count; i++) {
        const Sample& s = h.ip->sample_list[i];
        if (s.pcm == nullptr) continue;
        // Another sample of this instrument may hold the same buffer.
        auto it = holders.find(s.pcm);
        if (it != holders.end() && --it->second == 0) {
          // The minimum keeps the unsigned total from wrapping below zero.
          total -= std::min(total, sample_bytes(s));
          holders.erase(it);
        }
      }
      // Comes after the loop over the samples, because it frees the sample list that the loop
      // reads.
      unload(b, h);
      freed++;
    }
  }
  if (freed > 0) cmsg(CMSG_INFO, VERB_NOISY, "%d instruments unloaded", freed);
}

LoadedInstrumentStats loaded_instrument_stats(InstrumentBanks& b) {
  std::vector<Held> held = held_instruments(b);
  // held_instruments leaves the default instrument out, so it is added here to be counted.
  if (b.default_instrument != nullptr) held.push_back(Held{b.default_instrument, 0, false});
  LoadedInstrumentStats st{static_cast<int>(held.size()), 0};
  std::unordered_map<const int16_t*, bool> seen;
  for (const Held& h : held)
    for (int i = 0; i < h.ip->sample_count; i++) {
      const Sample& s = h.ip->sample_list[i];
      // emplace reports true only the first time a buffer is seen, so shared sample data is
      // counted once.
      if (s.pcm != nullptr && seen.emplace(s.pcm, true).second) st.sample_bytes += sample_bytes(s);
    }
  return st;
}

// A negative slot releases all of them; one past the end does nothing.
void release_special_patches(InstrumentBanks& b, int slot) {
  if (slot >= kSpecialPatchSlots) return;
  const int first = slot < 0 ? 0 : slot;
  const int last = slot < 0 ? kSpecialPatchSlots - 1 : slot;
  for (int i = first; i <= last; i++) {
    free_special_patch(b, b.special_patch[i]);
    b.special_patch[i] = nullptr;
  }
}

// Only forgets the pointers; the memory is freed by release_special_patches instead.
void clear_special_patches(InstrumentBanks& b) {
  for (auto& sp : b.special_patch) sp = nullptr;
}

SpecialPatch* alloc_special_patch(InstrumentBanks& b, int slot) {
  if (slot < 0 || slot >= kSpecialPatchSlots) return nullptr;
  // Whatever the slot held is freed first, so pointers to the former patch must not be used after
  // this call.
  release_special_patches(b, slot);
  auto* sp = static_cast<SpecialPatch*>(guarded_malloc(sizeof(SpecialPatch)));
  std::memset(static_cast<void*>(sp), 0, sizeof(SpecialPatch));
  sp->kind = INSTRUMENT_SPECIAL;
  sp->sample_count = 1;
  sp->sample_list = static_cast<Sample*>(guarded_malloc(sizeof(Sample)));
  std::memset(sp->sample_list, 0, sizeof(Sample));
  // The zeroed sample would have 0 as its upper velocity bound; 127 is the highest MIDI velocity.
  sp->sample_list->vel_high = 127;
  b.special_patch[slot] = sp;
  return sp;
}

int load_default_instrument(InstrumentBanks& b, const char* name) {
  // Loaded before the old one is dropped, so a name that fails leaves the present default in
  // place.
  Instrument* ip = load_patch(b, name, -1, -1, -1, 0, 0, 0, nullptr);
  if (ip == nullptr) return -1;
  // Loading the same name again may return the very same instrument, which must then not be freed.
  // The old one leaves the cache first, so that no entry points to freed memory.
  if (b.default_instrument != nullptr && b.default_instrument != ip) {
    cache_remove(b, b.default_instrument);
    free_instrument(b, b.default_instrument);
  }
  b.default_instrument = ip;
  for (int& p : default_program) p = -1;
  return 0;
}

// Name and all six options must match exactly, as they were given to cache_add; otherwise the
// result is null.
Instrument* cache_find(const InstrumentBanks& b, const char* name, int pan, int amp, int note, int loop_handling,
                       int env_handling, int tail_handling) {
  if (name == nullptr) return nullptr;
  for (CacheEntry* e = b.cache_bucket[cache_hash(name)]; e != nullptr; e = e->next) {
    if (std::strcmp(e->name, name) != 0) continue;
    if (e->pan == pan && e->amp == amp && e->note == note && e->loop_handling == loop_handling &&
        e->env_handling == env_handling && e->tail_handling == tail_handling)
      return e->ip;
  }
  return nullptr;
}

// Does not look for an equal entry, so call cache_find first. From here on the cache holds the
// instrument and release_instruments frees it through this entry. A null name adds nothing.
void cache_add(InstrumentBanks& b, Instrument* ip, const char* name, int pan, int amp, int note, int loop_handling,
               int env_handling, int tail_handling) {
  if (name == nullptr) return;
  auto* e = static_cast<CacheEntry*>(guarded_malloc(sizeof(CacheEntry)));
  e->name = guarded_strdup(name);
  e->pan = pan;
  e->amp = amp;
  e->note = note;
  e->loop_handling = loop_handling;
  e->env_handling = env_handling;
  e->tail_handling = tail_handling;
  e->ip = ip;
  CacheEntry*& head = b.cache_bucket[cache_hash(name)];
  e->next = head;
  head = e;
}

// Reads words such as "35", "42-46", "-40" (0 to 40) and "100-" (100 to 127) into one new group
// and puts it in front of the list. A leading "clear" frees the old groups first, and alone it
// leaves an empty list. The caller must keep the returned head in place of the one passed in.
AltGroup* parse_alt_groups(AltGroup* list, int word_count, const char* const* words) {
  if (word_count > 0 && std::strcmp(words[0], "clear") == 0) {
    free_alt_groups(list);
    list = nullptr;
    if (word_count == 1) return nullptr;
    words++;
    word_count--;
  }
  auto* g = static_cast<AltGroup*>(guarded_malloc(sizeof(AltGroup)));
  std::memset(g, 0, sizeof(AltGroup));
  for (int w = 0; w < word_count; w++) {
    const char* p = words[w];
    const char* end = nullptr;
    if (*p == '-') {
      add_note_range(g, 0, leading_number(p + 1, &end));
      continue;
    }
    const int a = leading_number(p, &end);
    if (*end != '-') {
      if (a <= 127) add_note_range(g, a, a);
    } else if (end[1] == '\0') {
      add_note_range(g, a, 127);
    } else {
      add_note_range(g, a, leading_number(end + 1, &end));
    }
  }
  g->next = list;
  return g;
}

// New groups go in front, so when several contain the note, the one parsed last is found.
AltGroup* find_alt_group(AltGroup* list, int note) {
  for (AltGroup* g = list; g != nullptr; g = g->next)
    if (alt_group_has(g, note)) return g;
  return nullptr;
}

void free_alt_groups(AltGroup* list) {
  while (list != nullptr) {
    AltGroup* next = list->next;
    std::free(list);
    list = next;
  }
}

// Does not touch the slots or the cache: whoever calls it must drop those references, as unload
// does. Null and load marks are ignored, since neither points to an instrument.
void free_instrument(InstrumentBanks& b, Instrument* ip) {
  if (ip == nullptr || is_load_mark(ip)) return;
  for (int i = 0; i < ip->sample_count; i++) free_sample_data(b, ip->sample_list[i]);
  std::free(ip->sample_list);
  std::free(ip);
}

void release_instrument_banks(InstrumentBanks& b) {
  release_special_patches(b, -1);
  release_instruments(b);
  for (auto& head : b.cache_bucket) {
    // release_instruments left the default instrument's entry behind; this frees it as well, which
    // is why default_instrument is cleared afterwards.
    while (head != nullptr) {
      CacheEntry* next = head->next;
      free_instrument(b, head->ip);
      std::free(head->name);
      std::free(head);
      head = next;
    }
  }
  b.default_instrument = nullptr;
  for (int is_drum = 0; is_drum < 2; is_drum++) {
    ToneBank** banks = banks_of(b, is_drum);
    for (int n = 0; n < kBankCount; n++) {
      ToneBank* bank = banks[n];
      if (bank == nullptr) continue;
      free_slot_texts(bank);
      free_alt_groups(bank->alt_groups);
      // Bank 0 is emptied but kept, because get_instrument and load_marked_slot use it without
      // checking for null. The texts and note groups are freed before, while their pointers are
      // still there.
      if (n == 0)
        std::memset(bank, 0, sizeof(ToneBank));
      else {
        std::free(bank);
        banks[n] = nullptr;
      }
    }
  }
  for (auto& map : b.instrument_map)
    for (auto& table : map.table) {
      std::free(table);
      table = nullptr;
    }
  // After the instruments: the SoundFont copies they held are given back.
  sf_close_all(b);
  // The hooks go last, because free_sample_data above may still need shared_pcm_release_hook.
  b.progbase = 0;
  b.instrument_poll_hook = nullptr;
  b.soundfont_instrument_hook = nullptr;
  b.preresample_hook = nullptr;
  b.antialias_hook = nullptr;
  b.shared_pcm_release_hook = nullptr;
  // Starts at 1, since 0 stands for a slot that was never used.
  b.instrument_song_stamp = 1;
  b.patch_files_opened = 0;
}
