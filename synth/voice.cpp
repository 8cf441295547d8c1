/*
 * Turns note, pedal and pressure events into changes of the voice table. A note-on picks the
 * samples, takes a slot for each, applies the exclusive classes, then starts the voices and may
 * add chorus copies; start_voice reads the sample and base frequency that the selection left in
 * the slot, so the selection comes first. Note-offs move playing voices to held or releasing,
 * depending on the pedal, and cuts send voices into a fade. The recompute functions derive pitch
 * and loudness afresh from the voice, its sample and its channel, and an amplitude change is
 * followed by update_mix_levels so the mixer sees it. highest_voice bounds the event scans, so
 * taking a slot beyond it must raise it.
 */
#include "synth/voice.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "synth/envelope.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/resample.h"
#include "synth/reverb.h"
#include "synth/modulator.h"
#include "synth/sf_voice.h"
#include "synth/synth_engine.h"

// Equal-tempered pitches in thousandths of a hertz, indexed by MIDI key: key 69 is 440000.
// Samples' pitch_freq and key limits are compared with these values directly, so they must share
// the unit.
const int32_t freq_table[128] = {
    8176, 8662, 9177, 9723, 10301, 10913, 11562, 12250,
    12978, 13750, 14568, 15434, 16352, 17324, 18354, 19445,
    20602, 21827, 23125, 24500, 25957, 27500, 29135, 30868,
    32703, 34648, 36708, 38891, 41203, 43654, 46249, 48999,
    51913, 55000, 58270, 61735, 65406, 69296, 73416, 77782,
    82407, 87307, 92499, 97999, 103826, 110000, 116541, 123471,
    130813, 138591, 146832, 155563, 164814, 174614, 184997, 195998,
    207652, 220000, 233082, 246942, 261626, 277183, 293665, 311127,
    329628, 349228, 369994, 391995, 415305, 440000, 466164, 493883,
    523251, 554365, 587330, 622254, 659255, 698456, 739989, 783991,
    830609, 880000, 932328, 987767, 1046502, 1108731, 1174659, 1244508,
    1318510, 1396913, 1479978, 1567982, 1661219, 1760000, 1864655, 1975533,
    2093005, 2217461, 2349318, 2489016, 2637020, 2793826, 2959955, 3135963,
    3322438, 3520000, 3729310, 3951066, 4186009, 4434922, 4698636, 4978032,
    5274041, 5587652, 5919911, 6271927, 6644875, 7040000, 7458620, 7902133,
    8372018, 8869844, 9397273, 9956063, 10548082, 11175303, 11839822, 12543854,
};

// Fractions of a semitone in 256 steps: entry 128 is 2^(1/24), half a semitone up.
double bend_fine[256];
// Whole semitones: entry 12 is 2.0, one octave. A fine and a coarse entry multiplied together give
// the full ratio.
double bend_coarse[128];

namespace {

// The constructor of the one object below fills both tables during static initialisation, so they
// are ready when main starts, but another source file's static initialiser cannot count on them.
struct PitchTables {
  PitchTables() {
    for (int i = 0; i < 256; i++) bend_fine[i] = std::pow(2.0, i / 3072.0);
    for (int i = 0; i < 128; i++) bend_coarse[i] = std::pow(2.0, i / 12.0);
  }
} pitch_tables_init;

// A double that may be out of range (or not a number) to int32, truncating.
int32_t clamp_to_int32(double x) {
  // A NaN differs from itself. It has to be caught here because it would pass both range tests
  // below, and casting it to an integer is undefined.
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// Steps above this would overflow the 20.12 position within one block; no
// real note needs more than a few hundred source frames per output frame.
constexpr int32_t kMaxIncrement = 1 << 24;

bool sample_loops(const Sample* s) { return (s->flags & SAMPLE_LOOP) != 0; }
bool sample_has_envelope(const Sample* s) { return (s->flags & SAMPLE_ENVELOPE) != 0; }

// Ranks voices when one must give up its slot. Outside stereo panning a voice keeps its level in
// left_mix alone, so right_mix is left out there.
float loudness(const Voice& vp) {
  if (vp.pan_mode == PAN_STEREO) return vp.left_mix > vp.right_mix ? vp.left_mix : vp.right_mix;
  return vp.left_mix;
}

bool in_batch(int v, const int* batch, int count) {
  for (int i = 0; i < count; i++)
    if (batch[i] == v) return true;
  return false;
}

// The state changes before the report, so that the interface finds the slot idle when it looks.
void make_idle_reported(SynthEngine& eng, Voice& vp) {
  vp.state = V_IDLE;
  report_voice(eng, vp);
}

// Clamped to 1..kMaxVoices, so a setting of 0 still leaves one slot to play in and the slots from
// the limit up stay inside the table.
int polyphony_limit() { return voices < 1 ? 1 : (voices > kMaxVoices ? kMaxVoices : voices); }

// Takes a sounding voice's slot for a new note. Dropping the old sound at once
// would click, so it moves to a spare slot above the polyphony limit (there
// are always kFadeSlots of them) and fades out there over 5 ms. With every
// spare slot fading, the fade nearest its end gives way.
void steal_slot(SynthEngine& eng, int v) {
  int w = -1;
  for (int i = polyphony_limit(); i < kVoiceSlots; i++) {
    // Slots from highest_voice up count as free without a look at their state.
    if (i >= eng.highest_voice || eng.voice[i].state == V_IDLE) {
      w = i;
      break;
    }
    if (w < 0 || eng.voice[i].control_counter < eng.voice[w].control_counter) w = i;
  }
  if (w >= 0) {
    const bool fading = eng.voice[v].state == V_FADING;
    // The whole record is copied, position and levels included, so the fade goes on from the point
    // the sound had reached.
    eng.voice[w] = eng.voice[v];
    if (eng.highest_voice <= w) eng.highest_voice = w + 1;
    if (!fading) start_fade(eng.voice[w]);  // a fade already under way carries on
    report_voice(eng, eng.voice[w]);
  }
  // From here the slot belongs to the caller, which fills it with the new voice.
  make_idle_reported(eng, eng.voice[v]);
}

// Frees a slot for a new voice. The cutting rules run once per note-on (cut
// set); later layers of the same note only need a slot. Slots already taken by
// this note-on (batch) are never stolen. -1 when every slot is in the batch.
int allocate_voice(SynthEngine& eng, const MidiEvent& ev, bool cut, const int* batch, int batch_count) {
  const int ch = ev.channel;
  const int id = note_identity(eng, ev);
  const int limit = polyphony_limit();
  const int scan = eng.highest_voice < limit ? eng.highest_voice : limit;

  if (cut) {
    // With overlapping allowed, a repeated note cuts its held and releasing voices and leaves the
    // playing ones to sound together; otherwise the mask 255 matches the note in any of its
    // states.
    const int cut_mask = opt_overlap_voice_allow ? (V_HELD | V_RELEASING) : 255;
    const AltGroup* group = nullptr;
    if (eng.channel[ch].alt_groups != nullptr)
      group = find_alt_group(const_cast<AltGroup*>(eng.channel[ch].alt_groups), id);
    for (int i = 0; i < eng.highest_voice; i++) {
      Voice& vp = eng.voice[i];
      if (vp.state == V_IDLE || vp.channel != ch) continue;
      // Mono mode makes a hit of each voice still sounding on the channel, whatever its note.
      bool hit = ((vp.state & cut_mask) && vp.note == id) || eng.channel[ch].mono_mode;
      if (!hit && group != nullptr) {
        if (vp.note == id) {
          hit = true;
        } else {
          // Walks from the group that holds the new note through those linked after it, stopping
          // at the first that also holds this voice's note.
          for (const AltGroup* g = group; g != nullptr && !hit; g = g->next) hit = alt_group_has(g, vp.note);
        }
      }
      if (hit) cut_voice(eng, eng.voice[i]);
    }
  }

  // Slots at or above the limit only ever hold fading voices.
  for (int i = 0; i < scan; i++)
    if (eng.voice[i].state == V_IDLE && !in_batch(i, batch, batch_count)) return i;
  // With no idle slot below highest_voice, the table grows by one. With slots 0 to 4 busy and a
  // limit of 32, slot 5 is returned and highest_voice becomes 6.
  if (eng.highest_voice < limit) return eng.highest_voice++;

  // First choice for stealing: the quietest voice that is held or releasing, since its key is
  // already up. The strict comparison gives a tie to the lower slot.
  int best = -1;
  for (int i = 0; i < limit; i++) {
    const Voice& vp = eng.voice[i];
    if (vp.state == V_PLAYING || vp.state == V_FADING || in_batch(i, batch, batch_count)) continue;
    if (best < 0 || loudness(vp) < loudness(eng.voice[best])) best = i;
  }
  if (best >= 0) {
    eng.cut_notes++;
    steal_slot(eng, best);
    return best;
  }
  // Nothing but playing or fading voices is left, so the quietest of those goes, and it is counted
  // as a lost note instead of a cut one.
  for (int i = 0; i < limit; i++) {
    if (in_batch(i, batch, batch_count)) continue;
    if (best < 0 || loudness(eng.voice[i]) < loudness(eng.voice[best])) best = i;
  }
  if (best < 0) return -1;
  eng.lost_notes++;
  steal_slot(eng, best);
  return best;
}

// Takes a slot for one layer and appends it to out. A count of 0 marks the note's first layer,
// which runs the cutting rules. When no slot can be had the count comes back unchanged, which is
// how callers know to stop.
int new_layer(SynthEngine& eng, const MidiEvent& ev, const Sample* s, int32_t freq, int* out, int count) {
  const int v = allocate_voice(eng, ev, count == 0, out, count);
  if (v < 0) return count;
  Voice& vp = eng.voice[v];
  vp.sample = s;
  vp.base_frequency = freq;
  // Marked as playing at once, before start_voice runs, so that later searches during the same
  // note-on see the slot as taken.
  vp.state = V_PLAYING;
  vp.channel = ev.channel;
  vp.note = static_cast<uint8_t>(note_identity(eng, ev));
  // Drops the link left by the slot's previous voice; find_note_voices sets a new one if a
  // resampled copy exists.
  vp.cache_entry = nullptr;
  out[count] = v;
  return count + 1;
}

int select_samples(SynthEngine& eng, const MidiEvent& ev, const Instrument* ip, int pitch_note, int* out) {
  if (ip->sample_count <= 0 || ip->sample_list == nullptr) return 0;
  const int32_t f = freq_table[pitch_note];
  // A lone sample plays whatever the velocity and pitch, with no range test.
  if (ip->sample_count == 1) return new_layer(eng, ev, &ip->sample_list[0], f, out, 0);
  int n = 0;
  const int vel = ev.b;
  for (int i = 0; i < ip->sample_count && n < kMaxVoices; i++) {
    const Sample* s = &ip->sample_list[i];
    // Both ranges include their ends, so samples whose ranges overlap sound together as layers.
    if (vel >= s->vel_low && vel <= s->vel_high && f >= s->key_low_freq && f <= s->key_high_freq) {
      const int before = n;
      n = new_layer(eng, ev, s, f, out, n);
      if (n == before) break;
    }
  }
  if (n > 0) return n;
  // No range held the note, so the sample with the nearest pitch_freq plays instead; the earlier
  // one wins a tie. For 440000, a sample at 400000 (distance 40000) beats one at 500000 (60000).
  const Sample* best = &ip->sample_list[0];
  int64_t best_diff = -1;
  for (int i = 0; i < ip->sample_count; i++) {
    const Sample* s = &ip->sample_list[i];
    // Subtracting in 64 bits keeps the distance from overflowing.
    const int64_t d = s->pitch_freq > f ? int64_t{s->pitch_freq} - f : int64_t{f} - s->pitch_freq;
    if (best_diff < 0 || d < best_diff) {
      best_diff = d;
      best = s;
    }
  }
  return new_layer(eng, ev, best, f, out, 0);
}

// A shifted note outside 0..127 plays at the nearest octave that fits, never
// wrapped round to the other end of the keyboard.
int fold_note(int n) {
  while (n < 0) n += 12;
  while (n > 127) n -= 12;
  // 130 becomes 118 and -3 becomes 9: the note name stays, the octave moves.
  return n;
}

// SoundFont instruments: every zone whose key and velocity ranges hold the
// note sounds (stereo pairs, velocity layers), and nothing when none does.
int select_soundfont_zones(SynthEngine& eng, const MidiEvent& ev, const Instrument* ip, int key, int* out) {
  int n = 0;
  for (int i = 0; i < ip->sample_count && n < kMaxVoices; i++) {
    const Sample* s = &ip->sample_list[i];
    if (!sf_zone_matches(s, key, ev.b)) continue;
    const int before = n;
    n = new_layer(eng, ev, s, freq_table[key & 127], out, n);
    // No slot was left for this zone, so the rest are dropped too; the zones already placed still
    // sound.
    if (n == before) break;
  }
  return n;
}

// The tone-bank element a held voice's timeout comes from; null when none.
const ToneBankElement* hold_element(SynthEngine& eng, int ch, int note) {
  const Channel& cp = eng.channel[ch];
  if (is_drum_channel(ch)) {
    // A negative bank counts as bank 0, and a bank that is not installed falls back to bank 0 as
    // well. Drums are then looked up by note, melodic channels by program.
    int bank = cp.bank >= 0 ? cp.bank : 0;
    const ToneBank* b = instrument_banks.drumset[bank] ? instrument_banks.drumset[bank] : instrument_banks.drumset[0];
    return b ? &b->slots[note & 127] : nullptr;
  }
  // A negative program means the default instrument is playing, which has no tone-bank element and
  // so no timeout.
  if (cp.program_number < 0) return nullptr;
  int bank = cp.bank >= 0 ? cp.bank : 0;
  const ToneBank* b = instrument_banks.tonebank[bank] ? instrument_banks.tonebank[bank] : instrument_banks.tonebank[0];
  return b ? &b->slots[cp.program_number & 127] : nullptr;
}

void hold_voice(SynthEngine& eng, Voice& vp) {
  vp.state = V_HELD;
  const int ch = vp.channel;
  // Voices of a special patch get no deadline here and keep the -1 that start_voice set.
  if (eng.channel[ch].special_patch == 0) {
    const ToneBankElement* e = hold_element(eng, ch, vp.note);
    // The timeout is in seconds and the deadline in rendered samples. A timeout of 2 at 44100 Hz,
    // tempo ratio 1.0 and position 100000 gives 188200.
    if (e != nullptr && e->timeout > 0)
      vp.hold_deadline = clamp_to_int32(e->timeout * static_cast<double>(output_rate_hz()) * eng.tempo_ratio +
                                        eng.render_position);
  }
  report_voice(eng, vp);
}

// Both rows are cleared together: the pairing of note-offs with note-ons rests on the two counters
// running in step.
void clear_overlap_row(SynthEngine& eng, int ch) {
  std::memset(eng.note_on_count[ch], 0, sizeof eng.note_on_count[ch]);
  std::memset(eng.note_off_count[ch], 0, sizeof eng.note_off_count[ch]);
}

// Adds a second, detuned and delayed voice for the one in slot v. The caller has started v and
// found it playing, so the search for a slot to steal cannot pick v itself.
void make_chorus_duplicate(SynthEngine& eng, int v, int level) {
  const int limit = polyphony_limit();
  int w = -1;
  for (int i = 0; i < limit; i++) {
    if (i != v && eng.voice[i].state == V_IDLE) {
      w = i;
      break;
    }
  }
  if (w >= 0) {
    if (eng.highest_voice <= w) eng.highest_voice = w + 1;
  } else {
    if (eng.highest_voice < limit) eng.highest_voice = limit;
    // An effect may replace the quietest held or releasing voice, but not a playing or fading one;
    // failing that, the note goes without its copy.
    for (int i = 0; i < limit; i++) {
      const Voice& vp = eng.voice[i];
      if (vp.state == V_PLAYING || vp.state == V_FADING) continue;
      if (w < 0 || loudness(vp) < loudness(eng.voice[w])) w = i;
    }
    if (w < 0) return;
    steal_slot(eng, w);
  }

  // Copied before the velocities change, so both voices below scale from the original value.
  eng.voice[w] = eng.voice[v];
  if (sf_is_zone_sample(eng.voice[v].sample)) {
    sf_chorus_copy(eng, eng.voice[v], eng.voice[w], level);
    report_voice(eng, eng.voice[w]);
    return;
  }
  Voice& dup = eng.voice[w];
  Voice& src = eng.voice[v];
  const Channel& cp = eng.channel[src.channel];
  // The two share the loudness instead of doubling it: velocity 101 leaves 70 for the source and
  // 60 for the copy, fractions dropped.
  src.velocity = static_cast<uint8_t>(src.velocity * 0.7);
  dup.velocity = static_cast<uint8_t>(dup.velocity * 0.6);
  // The detune is in 1/256 semitones, so level 64 is a quarter of a semitone. With the bend at its
  // centre, 8192, the copy goes down: 440000 becomes about 433692. It goes up when the bend plus
  // the detune stays below the centre.
  const int c = level & 255;
  if (cp.bend + c < 8192)
    dup.base_frequency = clamp_to_int32(dup.base_frequency * bend_fine[c]);
  else
    dup.base_frequency = clamp_to_int32(dup.base_frequency / bend_fine[c]);
  // The cached copy was resampled for the undetuned pitch.
  dup.cache_entry = nullptr;

  double delay = 0.0;
  if (!output_is_mono()) {
    // pan_mode here is still the source's, copied above; it changes when the amplitudes are
    // recomputed below. The channel's counter spreads successive copies of centred voices over pan
    // 32 to 95.
    if (dup.pan_mode == PAN_CENTRE) {
      dup.panning = eng.channel[src.channel].chorus_pan_counter + 32;
      eng.channel[src.channel].chorus_pan_counter = (eng.channel[src.channel].chorus_pan_counter + 1) % 64;
      delay = 0.003;
    } else {
      const int p = dup.panning;
      // A voice near one edge gets its copy at the opposite edge with the longer delay.
      if (p < 32) {
        dup.panning = 127;
        delay = 0.02;
      } else if (p > 95) {
        dup.panning = 0;
        delay = 0.02;
      } else {
        // In between, the copy goes to the edge on the voice's own side: 80 gives 127 and 40 gives
        // 0.
        dup.panning = p >= 64 ? 127 : 0;
        delay = 0.003;
      }
    }
  }
  // Seconds to output samples: at 44100 Hz, 0.003 gives 132 and 0.02 gives 882. Mono output has no
  // delay.
  dup.start_delay = static_cast<int32_t>(output_rate_hz() * delay);
  // The source is refreshed too because its velocity dropped. In both pairs the amplitude comes
  // first, since it sets the pan mode and the levels that the mix levels build on.
  recompute_amplitude(eng, eng.voice[v]);
  update_mix_levels(eng, eng.voice[v]);
  recompute_amplitude(eng, eng.voice[w]);
  update_mix_levels(eng, eng.voice[w]);
  recompute_pitch(eng, eng.voice[w]);
  report_voice(eng, eng.voice[w]);
}

}  // namespace

// Turns a shift in 1/8192 semitones into a frequency ratio. Bits 5 to 12 pick the fine entry, the
// seven bits above them the semitone, and the lowest five are dropped: 16384 is two semitones,
// about 1.1225.
double pitch_factor(int32_t x) {
  if (x >= 0) return bend_fine[(x >> 5) & 255] * bend_coarse[(x >> 13) & 127];
  // Negated in 64 bits because the lowest int32_t has no positive counterpart. The reciprocal
  // makes a shift down the exact inverse of the same shift up.
  const int64_t y = -int64_t{x};
  return 1.0 / (bend_fine[(y >> 5) & 255] * bend_coarse[(y >> 13) & 127]);
}

int32_t output_rate_hz() { return output_format().rate; }

bool output_is_mono() { return output_format().channels == 1; }

void report_voice(SynthEngine& eng, const Voice& vp) {
  const int v = voice_index(eng, vp);
  // The fade slots are not voices an interface shows.
  if (!eng.prescan_silent && ctl->note && v < kMaxVoices) ctl->note(ctl, v);
}

// The note number that voices are stored and matched under. Melodic notes include the channel's
// key shift; drums keep their key, which names the sound. The engine's transpose is left out, so
// it changes pitch without affecting which note-off finds which voice.
int note_identity(SynthEngine& eng, const MidiEvent& ev) {
  if (is_drum_channel(ev.channel)) return ev.a & 127;
  return fold_note(ev.a + eng.channel[ev.channel].key_shift);
}

int find_note_voices(SynthEngine& eng, const MidiEvent& ev, int* out) {
  const int ch = ev.channel;
  const Channel& cp = eng.channel[ch];
  int n = 0;
  const Sample* first = nullptr;

  // A special patch takes precedence over the drum and melodic lookups, even on a drum channel.
  if (cp.special_patch != 0) {
    const SpecialPatch* sp = instrument_banks.special_patch[cp.special_patch];
    if (sp == nullptr) {
      cmsg(CMSG_WARNING, VERB_VERBOSE, "Strange: Special patch %d is not installed", (int)cp.special_patch);
      return 0;
    }
    n = select_samples(eng, ev, sp, ev.a & 127, out);
    if (sp->sample_count > 0) first = &sp->sample_list[0];
  } else if (is_drum_channel(ch)) {
    int bank = cp.bank;
    int note = ev.a & 127;
    // The mapping may change bank and note for the lookup, while the pitch below still follows the
    // key that was struck.
    map_instrument(instrument_banks, cp.map_id, &bank, &note);
    const Instrument* ip = get_instrument(instrument_banks, 1, bank, note);
    if (ip == nullptr || ip->sample_count <= 0 || ip->sample_list == nullptr) return 0;
    // Returning here keeps SoundFont voices out of the resample cache at the end.
    if (sf_is_zone_sample(&ip->sample_list[0])) return select_soundfont_zones(eng, ev, ip, ev.a & 127, out);
    if (ip->kind == INSTRUMENT_PATCH && ip->sample_count > 1)
      cmsg(CMSG_WARNING, VERB_VERBOSE, "Strange: percussion instrument with %d samples!", ip->sample_count);
    first = &ip->sample_list[0];
    const int pitch_note = first->fixed_note ? first->fixed_note & 127 : ev.a & 127;
    n = new_layer(eng, ev, first, freq_table[pitch_note], out, 0);
  } else {
    const Instrument* ip = nullptr;
    if (cp.program_number < 0) {
      ip = instrument_banks.default_instrument;
    } else {
      int bank = cp.bank;
      int program = cp.program_number;
      map_instrument(instrument_banks, cp.map_id, &bank, &program);
      ip = get_instrument(instrument_banks, 0, bank, program);
    }
    if (ip == nullptr || ip->sample_count <= 0 || ip->sample_list == nullptr) return 0;
    if (sf_is_zone_sample(&ip->sample_list[0])) return select_soundfont_zones(eng, ev, ip, note_identity(eng, ev), out);
    first = &ip->sample_list[0];
    // A key shift moves the pitch with the note identity (the resample cache
    // keys its copies by that identity too).
    const int pitch_note = fold_note((first->fixed_note ? first->fixed_note : note_identity(eng, ev)) + eng.transpose);
    // With key 60, key shift 2 and transpose 5 the voice is stored as note 62 but sounds at pitch
    // 67, unless the sample's fixed note replaces the 62.
    n = select_samples(eng, ev, ip, pitch_note, out);
  }

  // A cached copy holds one fixed pitch, so a channel with portamento on does not use it.
  if (!eng.prescan_silent && !opt_realtime_playing && allocate_cache_size > 0 && !cp.portamento_switch && first) {
    const int cache_note = first->fixed_note ? first->fixed_note & 127 : note_identity(eng, ev);
    for (int i = 0; i < n; i++) {
      Voice& vp = eng.voice[out[i]];
      CacheEntry* e = cache_lookup(eng.resample_cache, vp.sample, cache_note);
      if (e != nullptr && e->resampled != nullptr) {
        // Swapped before start_voice runs, which takes its loop, vibrato and envelope settings
        // from whichever sample the voice then has.
        vp.sample = e->resampled;
        vp.cache_entry = e;
      }
    }
  }
  return n;
}

// Fills in the voice that new_layer reserved. remaining counts the layers still to come; at 0,
// work meant once per note is done.
void start_voice(SynthEngine& eng, const MidiEvent& ev, Voice& vp, int overlap_index, int remaining) {
  const int ch = ev.channel;
  Channel& cp = eng.channel[ch];
  const Sample* s = vp.sample;
  const int id = note_identity(eng, ev);

  vp.state = V_PLAYING;
  vp.channel = static_cast<uint8_t>(ch);
  vp.note = static_cast<uint8_t>(id);
  vp.velocity = ev.b;

  vp.position = 0;
  if (cp.special_patch != 0 && instrument_banks.special_patch[cp.special_patch] != nullptr) {
    // The offset is widened to 64 bits before scaling to the fixed-point position, so that the
    // comparisons below see its true size.
    const int64_t pos = int64_t{instrument_banks.special_patch[cp.special_patch]->start_offset} * kFracOne;
    if (sample_loops(s)) {
      // An offset past the loop's end starts at the loop's beginning.
      vp.position = pos > s->loop_to ? s->loop_from : static_cast<int32_t>(pos);
    } else if (pos > s->length) {
      // An unlooped sample that ends before the offset has nothing to play; note_on's test for
      // V_PLAYING then skips the chorus.
      vp.state = V_IDLE;
      return;
    } else {
      vp.position = static_cast<int32_t>(pos);
    }
  }

  // recompute_pitch keeps the sign of the old increment, so this must be cleared first or a reused
  // slot could start out running backwards.
  vp.increment = 0;
  vp.modulation = cp.modulation_depth;
  vp.start_delay = 0;
  vp.overlap_index = overlap_index;
  vp.trem_phase = 0;
  vp.trem_phase_step = s->trem_phase_step;
  vp.trem_sweep_step = s->trem_sweep_step;
  vp.trem_sweep_position = 0;
  vp.trem_volume = 1.0;
  vp.vib_sweep_step = s->vib_sweep_step;
  vp.vib_sweep_position = 0;

  // The channel's NRPN vibrato replaces the sample's while its depth is set;
  // the note keeps that rate as its own so pitch refreshes do not drop it.
  if (opt_nrpn_vibrato && cp.nrpn_vib_ratio != 0 && cp.nrpn_vib_depth > 0) {
    vp.vib_ratio = cp.nrpn_vib_ratio;
    vp.vib_depth = cp.nrpn_vib_depth;
    vp.vib_delay = cp.nrpn_vib_delay;
  } else {
    vp.vib_ratio = s->vib_ratio;
    vp.vib_depth = s->vib_depth;
    vp.vib_delay = 0;
  }
  vp.note_vib_ratio = vp.vib_ratio;
  vp.vib_phase = 0;
  vp.vib_counter = 0;
  std::memset(vp.vib_increments, 0, sizeof vp.vib_increments);

  // The drum note's own pan wins, then the channel's, then the sample's; -1 means not set.
  if (is_drum_channel(ch) && cp.drum_notes[id] != nullptr && cp.drum_notes[id]->pan != -1)
    vp.panning = cp.drum_notes[id]->pan;
  else if (cp.pan_position != -1)
    vp.panning = cp.pan_position;
  else
    vp.panning = s->pan;

  vp.porta_ratio = 0;
  vp.porta_counter = 0;
  vp.porta_step = 0;
  vp.porta_offset = 0;
  // The slide's parameters are worked out when first needed; if they still come to nothing,
  // portamento is switched off for the channel.
  if (cp.portamento_switch && cp.slide_ratio == 0) {
    portamento_parameters(eng, ch);
    if (cp.slide_ratio == 0) cp.portamento_switch = 0;
  }
  if (cp.portamento_switch && cp.slide_ratio != 0) {
    // The first note has nothing to slide from, so it just becomes the starting point for the
    // next.
    if (cp.last_note < 0) {
      cp.last_note = id * 256;
      cp.slide_ratio = 0;
    } else {
      vp.porta_ratio = cp.slide_ratio;
      vp.porta_step = cp.slide_step;
      // The distance back to the previous note in 1/256 semitones: from 60 to 64 it is -1024,
      // which recompute_pitch scales by 32 to -32768, four semitones down.
      vp.porta_offset = cp.last_note - id * 256;
      if (vp.porta_offset == 0) vp.porta_ratio = 0;
    }
  }
  // Left to the last layer, so that the layers before it slide from the previous note as well.
  if (remaining == 0) cp.last_note = id * 256;

  // Needs the vibrato, modulation and portamento fields set above, just as the amplitude needs the
  // velocity and panning.
  recompute_pitch(eng, vp);
  recompute_amplitude(eng, vp);

  vp.control_counter = 0;
  if (sample_has_envelope(s)) {
    vp.env_stage = 0;
    vp.env_volume = 0;
    envelope_enter_next(eng, vp);
    update_mix_levels(eng, vp);
  } else {
    vp.env_increment = 0;
    update_mix_levels(eng, vp);
  }
  // -1 stands for no deadline; hold_voice may set one when the pedal holds the note.
  vp.hold_deadline = -1;
  if (sf_is_zone_sample(s)) sf_voice_start(eng, vp, ev);
  if (remaining == 0) reverb_note_started(eng, ch);
  report_voice(eng, vp);
}

void note_on(SynthEngine& eng, const MidiEvent& ev) {
  int vs[kMaxVoices];
  const int n = find_note_voices(eng, ev, vs);
  if (n == 0) return;
  // Done before the new voices start, while their slots already carry the sample, channel and note
  // that the exclusive classes are judged by.
  sf_exclusive_cut(eng, vs, n);
  int overlap = 0;
  if (opt_overlap_voice_allow) {
    const int id = note_identity(eng, ev);
    // The count before this note-on numbers its voices, the same for each layer. Two strikes of
    // one key get 0 and 1, and the first note-off releases 0.
    overlap = eng.note_on_count[ev.channel][id];
    eng.note_on_count[ev.channel][id]++;
  }
  const int level = eng.channel[ev.channel].chorus_level;
  for (int i = 0; i < n; i++) {
    const int v = vs[i];
    start_voice(eng, ev, eng.voice[v], overlap, n - 1 - i);
    // A copy cannot take the slot of a layer still waiting in vs, because those are already marked
    // as playing. A sample with rate 0 is skipped, as recompute_pitch does not retune it.
    if (level != 0 && eng.voice[v].state == V_PLAYING && eng.voice[v].sample->rate != 0 &&
        (!sf_is_zone_sample(eng.voice[v].sample) || sf_voice_chorus_send(eng.voice[v]) > 0.0))
      make_chorus_duplicate(eng, v, level);
  }
}

void note_off(SynthEngine& eng, const MidiEvent& ev) {
  const int ch = ev.channel;
  const int id = note_identity(eng, ev);
  int index = 0;
  if (opt_overlap_voice_allow) {
    // Equal counters mean each counted note-on has had its note-off, so there is nothing to
    // release.
    if (eng.note_off_count[ch][id] == eng.note_on_count[ch][id]) {
      cmsg(CMSG_WARNING, VERB_DEBUG_SILLY, "channel=%d, note=%d: Voice is already OFF", ch, id);
      return;
    }
    index = eng.note_off_count[ch][id]++;
  }
  for (int i = 0; i < eng.highest_voice; i++) {
    Voice& vp = eng.voice[i];
    // Chorus copies carry the same note and overlap index as their source, so they are released
    // with it. Without overlapping, index and overlap_index are both 0 and every playing voice of
    // the note matches.
    if (vp.state != V_PLAYING || vp.channel != ch || vp.note != id || vp.overlap_index != index) continue;
    if (eng.channel[ch].sustain_value)
      hold_voice(eng, vp);
    else
      release_voice(eng, vp);
  }
}

void key_pressure(SynthEngine& eng, const MidiEvent& ev) {
  const int ch = ev.channel;
  const int id = note_identity(eng, ev);
  // Recorded even when no voice is playing the note.
  sf_note_key_pressure(eng, ch, id, ev.b);
  for (int i = 0; i < eng.highest_voice; i++) {
    Voice& vp = eng.voice[i];
    if (vp.state != V_PLAYING || vp.channel != ch || vp.note != id) continue;
    // Pressure takes the place of the strike's velocity, so the loudness follows it from here on.
    vp.velocity = ev.b;
    recompute_amplitude(eng, vp);
    update_mix_levels(eng, eng.voice[i]);
  }
}

void channel_pressure(SynthEngine& eng, const MidiEvent& ev) {
  // Recorded ahead of the option test, which governs just the velocity change below.
  sf_note_channel_pressure(eng, ev.channel, ev.a);
  if (!opt_channel_pressure) return;
  for (int i = 0; i < eng.highest_voice; i++) {
    Voice& vp = eng.voice[i];
    if (vp.state != V_PLAYING || vp.channel != ev.channel) continue;
    vp.velocity = ev.a;
    recompute_amplitude(eng, vp);
    update_mix_levels(eng, eng.voice[i]);
  }
}

void all_notes_off(SynthEngine& eng, int ch) {
  cmsg(CMSG_INFO, VERB_DEBUG, "All notes off on channel %d", ch);
  for (int i = 0; i < eng.highest_voice; i++) {
    if (eng.voice[i].state != V_PLAYING || eng.voice[i].channel != ch) continue;
    // The pedal is respected here: with it down the voices are held, as after ordinary note-offs.
    if (eng.channel[ch].sustain_value)
      hold_voice(eng, eng.voice[i]);
    else
      release_voice(eng, eng.voice[i]);
  }
  clear_overlap_row(eng, ch);
}

void all_sounds_off(SynthEngine& eng, int ch) {
  for (int i = 0; i < eng.highest_voice; i++) {
    Voice& vp = eng.voice[i];
    // Ignores the pedal, and passes over fading voices so that their fades are not started again.
    if (vp.channel == ch && vp.state != V_IDLE && vp.state != V_FADING) cut_voice(eng, vp);
  }
  clear_overlap_row(eng, ch);
}

void sustain_released(SynthEngine& eng, int ch) {
  for (int i = 0; i < eng.highest_voice; i++)
    if (eng.voice[i].state == V_HELD && eng.voice[i].channel == ch) release_voice(eng, eng.voice[i]);
}

void release_voice(SynthEngine& eng, Voice& vp) {
  if (sf_is_zone_sample(vp.sample)) {
    sf_voice_release(vp);
    report_voice(eng, vp);
  } else if (vp.sample != nullptr && sample_has_envelope(vp.sample)) {
    vp.state = V_RELEASING;
    // Set to the stage before the release, so that entering the next one begins it.
    vp.env_stage = 3;
    envelope_enter_next(eng, vp);
    update_mix_levels(eng, vp);
    // Without an envelope just the state changes; the test keeps a repeated release from being
    // reported twice.
    report_voice(eng, vp);
  } else if (vp.state != V_RELEASING) {
    vp.state = V_RELEASING;
    report_voice(eng, vp);
  }
}

void cut_voice(SynthEngine& eng, Voice& vp) {
  start_fade(vp);
  report_voice(eng, vp);
}

void cut_all_voices(SynthEngine& eng) {
  for (int i = 0; i < eng.highest_voice; i++)
    if (eng.voice[i].state != V_IDLE && eng.voice[i].state != V_FADING) cut_voice(eng, eng.voice[i]);
  std::memset(eng.note_on_count, 0, sizeof eng.note_on_count);
  std::memset(eng.note_off_count, 0, sizeof eng.note_off_count);
}

// Empties the table at once, spare slots included, with no fade and no report; cut_all_voices is
// the gentle counterpart.
void reset_voices(SynthEngine& eng) {
  for (Voice& vp : eng.voice) vp.state = V_IDLE;
  sf_reset_pressure(eng);
  eng.highest_voice = 0;
  std::memset(eng.note_on_count, 0, sizeof eng.note_on_count);
  std::memset(eng.note_off_count, 0, sizeof eng.note_off_count);
}

// Derives the frequency and step from base_frequency afresh, so repeated calls do not accumulate
// bends.
void recompute_pitch(SynthEngine& eng, Voice& vp) {
  const Sample* s = vp.sample;
  if (s == nullptr || s->rate == 0) return;
  Channel& cp = eng.channel[vp.channel];
  if (!opt_modulation_wheel) vp.modulation = 0;
  if (!opt_portamento) vp.porta_ratio = 0;

  // Restored first because the modulation wheel may have replaced it on an earlier call.
  vp.vib_ratio = vp.note_vib_ratio;
  if (vp.vib_ratio != 0 || vp.modulation > 0) {
    if (vp.modulation > 0) {
      // The wheel overrides the note's own vibrato rate and starts without delay; at 44100 Hz this
      // comes to 114.
      vp.vib_ratio = output_rate_hz() / 6 / 64;
      vp.vib_delay = 0;
    }
    // The stored increments belong to the old pitch, and a cached copy has no vibrato in it.
    std::memset(vp.vib_increments, 0, sizeof vp.vib_increments);
    vp.cache_entry = nullptr;
  }

  // In 1/8192 semitones, with 64 as the neutral value: a coarse step is 8192, one semitone, and a
  // fine step is 128.
  const int32_t tuning =
      ((cp.param_values[PARAM_FINE_TUNING] - 64) + (cp.param_values[PARAM_COARSE_TUNING] - 64) * 64) * 128;
  const int32_t range = cp.param_values[PARAM_BEND_RANGE];
  if (vp.porta_ratio == 0) {
    if (tuning == 0 && cp.bend == 8192) {
      vp.frequency = vp.base_frequency;
    } else {
      // The factor is shared by the channel's voices, and 0.0 marks it as not worked out, so a
      // change of bend, range or tuning has to reset it. Range 2 with bend 12288 gives 8192, one
      // semitone: 440000 becomes 466163.
      if (cp.bend_factor == 0.0) cp.bend_factor = pitch_factor(range * (cp.bend - 8192) + tuning);
      vp.frequency = clamp_to_int32(vp.base_frequency * cp.bend_factor);
      if (vp.frequency != vp.base_frequency) vp.cache_entry = nullptr;
    }
  } else {
    // A sliding voice has an offset of its own, so the channel's shared factor does not fit it.
    const int32_t x = range * (cp.bend - 8192) + vp.porta_offset * 32 + tuning;
    vp.frequency = clamp_to_int32(vp.base_frequency * pitch_factor(x));
    vp.cache_entry = nullptr;
  }

  // Source frames per output frame in fixed point, rounded by the 0.5. A 22050 Hz sample played an
  // octave above its own pitch into 44100 Hz output steps exactly one frame. A sample without a
  // pitch gets a step of 0.
  double inc = 0.0;
  if (s->pitch_freq > 0)
    inc = static_cast<double>(s->rate) * vp.frequency / (static_cast<double>(s->pitch_freq) * output_rate_hz()) *
              kFracOne + 0.5;
  int32_t a = clamp_to_int32(inc);
  if (a > kMaxIncrement) a = kMaxIncrement;
  // Keeps the direction of a voice that is running backwards.
  vp.increment = vp.increment < 0 ? -a : a;
}

void recompute_amplitude(SynthEngine& eng, Voice& vp) {
  if (sf_is_zone_sample(vp.sample)) {
    // SoundFont voices work out their levels as they mix; these only keep
    // the shared level code from taking them for silent.
    vp.pan_mode = PAN_STEREO;
    vp.left_amp = vp.right_amp = 1.0;
    return;
  }
  const Channel& cp = eng.channel[vp.channel];
  const double gain = vp.sample ? vp.sample->gain : 0.0;
  // Velocity, volume and expression each bring a factor of up to 127, and the shifts below divide
  // by 128 for each. With all three at 127 and both gains at 1, the centre level is about 0.977.
  const double a = vp.velocity * eng.master_gain * gain * cp.main_volume * cp.expression_level;
  if (output_is_mono()) {
    vp.pan_mode = PAN_CENTRE;
    vp.left_amp = std::ldexp(a, -21);
    return;
  }
  const int p = vp.panning;
  // Pans 61 to 67 count as centre, which needs one level instead of two.
  if (p >= 61 && p <= 67) {
    vp.pan_mode = PAN_CENTRE;
    vp.left_amp = std::ldexp(a, -21);
  } else if (p < 5) {
    vp.pan_mode = PAN_LEFT;
    // Twice the centre level, since one side carries the whole sound.
    vp.left_amp = std::ldexp(a, -20);
  } else if (p > 123) {
    vp.pan_mode = PAN_RIGHT;
    vp.left_amp = std::ldexp(a, -20);
  } else {
    vp.pan_mode = PAN_STEREO;
    // The sides share that doubled level in 128ths: at pan 32 the left gets 95/64 of the centre
    // level and the right 32/64.
    vp.left_amp = std::ldexp(a, -27) * (127 - p);
    vp.right_amp = std::ldexp(a, -27) * p;
  }
}

void recompute_channel_pitch(SynthEngine& eng, int ch) {
  // Covers releasing and fading voices as well, so a bend still moves a note's tail.
  for (int i = 0; i < eng.highest_voice; i++)
    if (eng.voice[i].state != V_IDLE && eng.voice[i].channel == ch) recompute_pitch(eng, eng.voice[i]);
}

void recompute_channel_amplitude(SynthEngine& eng, int ch) {
  for (int i = 0; i < eng.highest_voice; i++) {
    // Releasing and fading voices are left out and keep the levels they had.
    if (!(eng.voice[i].state & (V_PLAYING | V_HELD)) || eng.voice[i].channel != ch) continue;
    recompute_amplitude(eng, eng.voice[i]);
    update_mix_levels(eng, eng.voice[i]);
  }
}

void recompute_channel_pan(SynthEngine& eng, int ch) {
  const int pan = eng.channel[ch].pan_position;
  for (int i = 0; i < eng.highest_voice; i++) {
    if (!(eng.voice[i].state & (V_PLAYING | V_HELD)) || eng.voice[i].channel != ch) continue;
    // With no channel pan set, each voice keeps its own panning and just has its levels refreshed.
    if (pan >= 0) eng.voice[i].panning = pan;
    recompute_amplitude(eng, eng.voice[i]);
    update_mix_levels(eng, eng.voice[i]);
  }
}

void recompute_all_amplitude(SynthEngine& eng, int state_mask) {
  for (int i = 0; i < eng.highest_voice; i++) {
    // States are bits, so the caller can combine several in the mask.
    if (!(eng.voice[i].state & state_mask)) continue;
    recompute_amplitude(eng, eng.voice[i]);
    update_mix_levels(eng, eng.voice[i]);
  }
}
