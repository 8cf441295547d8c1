/*
 * Records which tone and drum slots a song sounds while it is compiled, and carries that record
 * over to a set of instrument banks when the song is to play. begin_marked_uses empties the
 * record, set_marking_event sets the event index that the following marks carry, and the mark
 * functions check slots against the global instrument_banks. install_song_instruments later puts
 * load marks on those slots in the banks it is given and moves the module samples there. After
 * that, load_marked_use can load the recorded slots one by one.
 */
#include "midi/instrument_marks.h"

#include <cstdlib>

#include "instruments/instrum.h"

// in_range admits banks up to kBankCount - 1, and record indexes an array sized by kBanks with
// them, so the two sizes must agree.
static_assert(SongInstruments::kBanks == kBankCount);

namespace {

bool in_range(int n) { return n >= 0 && n < kBankCount; }

ToneBank** banks_of(InstrumentBanks& b, int is_drum) { return is_drum ? b.drumset : b.tonebank; }
ToneBank* const* banks_of(const InstrumentBanks& b, int is_drum) { return is_drum ? b.drumset : b.tonebank; }

// Whether the slot holds, or may load, an instrument other than a SoundFont's.
bool may_hold_patch(const ToneBankElement& slot) {
  const Instrument* ip = slot.loaded_instrument;
  // The pointer may be a load mark instead of an instrument, so that is ruled out before ip->kind
  // is read. A marked or empty slot is judged by whether it names a patch.
  if (ip != nullptr && !is_load_mark(ip)) return ip->kind != INSTRUMENT_SOUNDFONT;
  return slot.patch_name != nullptr;
}

void record(SongInstruments& needs, int is_drum, int bank, int number) {
  // Two 64-bit words cover a bank's 128 numbers: number 70 uses word 1 (70 >> 6) and bit 6 (70 &
  // 63). A bit already set ends the call, so uses keeps the index of the earliest mark.
  uint64_t& word = needs.recorded[is_drum][bank][number >> 6];
  const uint64_t bit = uint64_t{1} << (number & 63);
  if (word & bit) return;
  word |= bit;
  needs.uses.push_back(MarkedUse{needs.marking_event, static_cast<uint8_t>(is_drum), static_cast<uint8_t>(bank),
                                 static_cast<uint8_t>(number)});
}

void free_module_sample(ModuleSample& s) {
  std::free(s.label);
  std::free(s.pcm);
  s.label = nullptr;
  s.pcm = nullptr;
}

// Puts a module's sample into its special-patch slot, which takes over its data.
void install_module_sample(InstrumentBanks& b, ModuleSample& ms) {
  SpecialPatch* sp = alloc_special_patch(b, ms.slot);
  if (sp == nullptr) {
    free_module_sample(ms);
    return;
  }
  sp->label = ms.label;
  Sample& s = sp->sample_list[0];
  s.pcm = ms.pcm;
  s.owns_pcm = kPcmOwned;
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
  // The special patch holds both buffers now; clearing the pointers keeps free_module_sample from
  // freeing them through this entry too.
  ms.label = nullptr;
  ms.pcm = nullptr;
}

// One slot as load_marked_instruments loads it, and bank 0's after it when
// nothing is mapped there; false when a command ended loading.
bool load_one(InstrumentBanks& b, int is_drum, int n, int i, int* progress, bool* loaded) {
  const MarkedLoad r = load_marked_slot(b, is_drum, n, i, progress);
  if (r == MarkedLoad::ended) return false;
  if (r != MarkedLoad::not_marked) *loaded = true;
  // The same number is tried in bank 0 within this call, and that result decides whether loading
  // goes on.
  if (r == MarkedLoad::failed_to_bank_0) return load_one(b, is_drum, 0, i, progress, loaded);
  return true;
}

}  // namespace

// The banks a song is compiled against are the configuration's: only read here.
bool tone_bank_defined(int bank) { return in_range(bank) && instrument_banks.tonebank[bank] != nullptr; }

bool drum_set_defined(int set) { return in_range(set) && instrument_banks.drumset[set] != nullptr; }

void map_marked_instrument(int map, int* bank, int* program) {
  if (map >= 0) map_instrument(instrument_banks, map, bank, program);
}

void begin_marked_uses(SongInstruments& needs) {
  needs.uses.clear();
  for (auto& per_drum : needs.recorded)
    for (auto& per_bank : per_drum) per_bank[0] = per_bank[1] = 0;
  needs.marking_event = 0;
}

void set_marking_event(SongInstruments& needs, int32_t index) { needs.marking_event = index; }

void mark_tone_slot(SongInstruments& needs, int bank, int program) {
  if (tone_bank_defined(bank)) record(needs, 0, bank, program & 127);
}

void mark_drum_slot(SongInstruments& needs, int set, int note) {
  if (drum_set_defined(set)) record(needs, 1, set, note & 127);
}

void add_module_sample(SongInstruments& needs, const ModuleSample& sample) {
  ModuleSample s = sample;
  if (s.slot < 0 || s.slot >= kSpecialPatchSlots) {
    free_module_sample(s);
    return;
  }
  // One sample is kept per slot, so the held one's buffers are freed before its pointers are
  // overwritten.
  for (ModuleSample& held : needs.module_samples)
    if (held.slot == s.slot) {
      free_module_sample(held);
      held = s;
      return;
    }
  needs.module_samples.push_back(s);
}

void release_song_instruments(SongInstruments& needs) {
  begin_marked_uses(needs);
  needs.uses.shrink_to_fit();
  for (ModuleSample& s : needs.module_samples) free_module_sample(s);
  needs.module_samples.clear();
  needs.module_samples.shrink_to_fit();
}

void install_song_instruments(SongInstruments& needs, InstrumentBanks& b) {
  for (const MarkedUse& u : needs.uses)
    if (ToneBank* bank = banks_of(b, u.is_drum)[u.bank]) mark_slot_for_loading(b, &bank->slots[u.number & 127]);
  // This has to precede the loop below, or the samples just installed would be released with the
  // old ones.
  release_special_patches(b, -1);
  for (ModuleSample& s : needs.module_samples) install_module_sample(b, s);
  needs.module_samples.clear();
}

bool song_may_sound_patches(const SongInstruments& needs, const InstrumentBanks& b) {
  for (const MarkedUse& u : needs.uses) {
    ToneBank* const* banks = banks_of(b, u.is_drum);
    if (banks[u.bank] == nullptr) continue;
    const int i = u.number & 127;
    // Loaded or not, the song sounds it (or, failing it, bank 0's).
    if (may_hold_patch(banks[u.bank]->slots[i]) || (u.bank != 0 && may_hold_patch(banks[0]->slots[i]))) return true;
  }
  return false;
}

bool load_marked_use(InstrumentBanks& b, const MarkedUse& use, int* progress, bool* loaded) {
  *loaded = false;
  // An absent bank leaves nothing to load, which is no reason to end loading, so the result is
  // true with *loaded false.
  if (banks_of(b, use.is_drum)[use.bank] == nullptr) return true;
  return load_one(b, use.is_drum, use.bank, use.number & 127, progress, loaded);
}
