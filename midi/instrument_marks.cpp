#include "midi/instrument_marks.h"

#include "ctl/control_mode.h"
#include "instruments/instrum.h"

namespace {

bool in_range(int n) { return n >= 0 && n < kBankCount; }

ZT_PER_ENGINE std::vector<MarkedUse> uses;
// Slots already in uses: [is_drum][bank], one bit per slot.
ZT_PER_ENGINE uint64_t recorded[2][kBankCount][2];
ZT_PER_ENGINE int32_t marking_event = 0;
ZT_PER_ENGINE bool may_sound_patches = false;

ToneBank** banks_of(int is_drum) { return is_drum ? instrument_banks.drumset : instrument_banks.tonebank; }

// Whether the slot holds, or may load, an instrument other than a SoundFont's.
bool may_hold_patch(const ToneBankElement& slot) {
  const Instrument* ip = slot.loaded_instrument;
  if (ip != nullptr && !is_load_mark(ip)) return ip->kind != INSTRUMENT_SOUNDFONT;
  return slot.patch_name != nullptr;
}

void mark(int is_drum, int bank, int number) {
  ToneBankElement& slot = banks_of(is_drum)[bank]->slots[number];
  // Loaded or not, the song sounds it (or, failing it, bank 0's).
  if (may_hold_patch(slot) || (bank != 0 && may_hold_patch(banks_of(is_drum)[0]->slots[number])))
    may_sound_patches = true;
  mark_slot_for_loading(instrument_banks, &slot);
  if (!is_load_mark(slot.loaded_instrument)) return;
  uint64_t& word = recorded[is_drum][bank][number >> 6];
  const uint64_t bit = uint64_t{1} << (number & 63);
  if (word & bit) return;
  word |= bit;
  uses.push_back(MarkedUse{marking_event, static_cast<uint8_t>(is_drum), static_cast<uint8_t>(bank),
                           static_cast<uint8_t>(number)});
}

// Control codes that end loading: quit, next, previous, stop.
bool ends_loading(int code) { return code == 1 || is_stop_code(code); }

int poll_for_command() {
  if (instrument_banks.instrument_poll_hook) return instrument_banks.instrument_poll_hook();
  if (ctl == nullptr || ctl->read_command == nullptr) return CMD_NONE;
  int32_t value = 0;
  return ctl->read_command(ctl, &value);
}

// One slot as load_marked_instruments loads it; false when a command ended loading.
bool load_one(int is_drum, int n, int i, int* progress, bool* loaded) {
  ToneBankElement& slot = banks_of(is_drum)[n]->slots[i];
  if (!is_load_mark(slot.loaded_instrument)) return true;
  const char* kind_name = is_drum ? "drum set" : "tone bank";
  const int shown_bank = is_drum ? n + instrument_banks.progbase : n;
  const int shown_program = is_drum ? i : i + instrument_banks.progbase;
  if (slot.patch_name != nullptr) {
    if (progress != nullptr) {
      const int code = poll_for_command();
      if (ends_loading(code)) {
        *progress = code;
        return false;
      }
    }
    *loaded = true;
    slot.loaded_instrument = load_slot(instrument_banks, is_drum, n, i);
    if (slot.loaded_instrument == nullptr)
      cmsg(CMSG_ERROR, VERB_NORMAL, "Couldn't load instrument %s (%s %d, program %d)", slot.patch_name, kind_name,
           shown_bank, shown_program);
    return true;
  }
  *loaded = true;
  slot.loaded_instrument = load_slot(instrument_banks, is_drum, n, i);
  if (slot.loaded_instrument == nullptr) {
    cmsg(CMSG_WARNING, n == 0 ? VERB_NORMAL : VERB_VERBOSE, "No instrument mapped to %s %d, program %d%s", kind_name,
         shown_bank, shown_program, n == 0 ? " - this instrument will not be heard" : "");
    if (n != 0) {
      mark_slot_for_loading(instrument_banks, &banks_of(is_drum)[0]->slots[i]);
      return load_one(is_drum, 0, i, progress, loaded);
    }
  }
  return true;
}

}  // namespace

bool tone_bank_defined(int bank) { return in_range(bank) && instrument_banks.tonebank[bank] != nullptr; }

bool drum_set_defined(int set) { return in_range(set) && instrument_banks.drumset[set] != nullptr; }

void mark_tone_slot(int bank, int program) {
  if (tone_bank_defined(bank)) mark(0, bank, program & 127);
}

void mark_drum_slot(int set, int note) {
  if (drum_set_defined(set)) mark(1, set, note & 127);
}

void map_marked_instrument(int map, int* bank, int* program) {
  if (map >= 0) map_instrument(instrument_banks, map, bank, program);
}

void begin_marked_uses() {
  uses.clear();
  for (auto& per_drum : recorded)
    for (auto& per_bank : per_drum) per_bank[0] = per_bank[1] = 0;
  marking_event = 0;
  may_sound_patches = false;
}

void set_marking_event(int32_t index) { marking_event = index; }

const std::vector<MarkedUse>& marked_uses() { return uses; }

bool song_may_sound_patches() { return may_sound_patches; }

bool load_marked_use(const MarkedUse& use, int* progress, bool* loaded) {
  *loaded = false;
  if (banks_of(use.is_drum)[use.bank] == nullptr) return true;
  return load_one(use.is_drum, use.bank, use.number & 127, progress, loaded);
}
