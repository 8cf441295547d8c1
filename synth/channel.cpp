/*
 * Keeps the MIDI state of the channels and applies channel events to it. apply_channel_event
 * stores an event's value in eng.channel, has the voice code recompute or release sounding notes
 * where the event affects them, and reports to the interface through ctl unless the silent pass is
 * running. Bank and parameter selections are only stored on arrival: program_change later turns
 * the bank bytes into a tone bank or drum kit, while data_entry and parameter_step look up the
 * selected number and hand its slot to apply_parameter. The set of drum channels is the global
 * drumchannels, not part of eng.
 */
#include "synth/channel.h"

#include <cstring>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "midi/sysex.h"
#include "synth/envelope.h"
#include "synth/playmidi.h"
#include "synth/presence.h"
#include "synth/reverb.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace {

// number is 256 * MSB + LSB, or the MSB alone when msb_only is set. index is the slot in
// Channel::param_values and the case in apply_parameter.
struct ParamKey {
  int number;
  bool msb_only;
  int index;
};

// The msb_only rows match whatever the LSB is, because there the LSB carries a drum note number,
// as the PARAM_DRUM_PAN case reads it.
constexpr ParamKey kNrpnTable[] = {
    {0x0108, false, 0},  {0x0109, false, 1},  {0x010A, false, 2},  {0x0120, false, 3},
    {0x0121, false, 4},  {0x0163, false, 5},  {0x0164, false, 6},  {0x0166, false, 7},
    {0x14, true, 8},     {0x15, true, 9},     {0x16, true, 10},    {0x17, true, 11},
    {0x18, true, 12},    {0x19, true, 13},    {0x1A, true, 14},    {0x1C, true, 15},
    {0x1D, true, 16},    {0x1E, true, 17},    {0x1F, true, 18},
};
constexpr ParamKey kRpnTable[] = {
    {0x0000, false, 19}, {0x0001, false, 20}, {0x0002, false, 21}, {0x7F7F, false, 22}, {0xFFFF, false, 23},
};

// A set that is out of range or not loaded falls back to set 0. The result is null when that is
// missing too or has no groups.
const AltGroup* drum_set_groups(int set) {
  const ToneBank* b = (set >= 0 && set < kBankCount) ? instrument_banks.drumset[set] : nullptr;
  if (b == nullptr) b = instrument_banks.drumset[0];
  return b ? b->alt_groups : nullptr;
}

// The resample cache's silent pass replays channel events without telling
// the interface.
bool reporting(SynthEngine& eng) { return !eng.prescan_silent; }

// -1 tells the interface that the wheel is centred but modulation is on. A bend away from 8192 is
// reported as it is, even with modulation.
int reported_bend(SynthEngine& eng, int ch) {
  const Channel& cp = eng.channel[ch];
  return (cp.bend == 8192 && cp.modulation_depth > 0) ? -1 : cp.bend;
}

void report_program(SynthEngine& eng, int ch) {
  if (reporting(eng) && ctl->program) ctl->program(ctl, ch, eng.channel[ch].program_number);
}

// Writing a drum parameter makes the channel a drum part. The program is then applied again,
// because the same number now names a kit instead of a tone. A channel whose drum state is fixed
// is left alone.
void drum_request(SynthEngine& eng, int ch, int immediate) {
  if (set_drum_state(ch, 1) && immediate) {
    program_change(eng, ch, eng.channel[ch].program_number);
    report_program(eng, ch);
  }
}

// Records are made on first use and belong to song_pool, so they are not freed one by one. The
// reference p is the slot itself, so the assignment stores the new record. A pan of -1 means none
// was set, since 0 is a real position.
DrumNoteParams* drum_note_record(SynthEngine& eng, int ch, int note) {
  DrumNoteParams*& p = eng.channel[ch].drum_notes[note & 127];
  if (p == nullptr) {
    p = static_cast<DrumNoteParams*>(pool_alloc(&song_pool, sizeof(DrumNoteParams)));
    std::memset(p, 0, sizeof *p);
    p->pan = -1;
  }
  return p;
}

}  // namespace

bool is_drum_channel(int ch) { return channel_in_set(drumchannels, ch); }

// Leaves the program, bank, pan and RPN/NRPN values as they are; reset_all_channels resets those
// itself.
void reset_controllers(SynthEngine& eng, int ch) {
  Channel& cp = eng.channel[ch];
  cp.main_volume = engine_song.midi_system_mode == SYSTEM_MODE_XG ? 100 : 90;
  cp.expression_level = 127;
  cp.sustain_value = 0;
  cp.bend = 8192;
  cp.bend_factor = 0.0;
  cp.modulation_depth = 0;
  cp.slide_time = 0x0A00;
  cp.slide_ratio = 0;
  cp.portamento_switch = 0;
  cp.last_note = -1;
  // Existing records are emptied and kept, so the pointers stay valid and the pool does not grow
  // with each reset.
  for (DrumNoteParams* p : cp.drum_notes) {
    if (p == nullptr) continue;
    std::memset(p, 0, sizeof *p);
    p->pan = -1;
  }
  cp.nrpn_vib_ratio = cp.nrpn_vib_depth = cp.nrpn_vib_delay = 0;
  portamento_parameters(eng, ch);
  clear_reverb_level(eng, ch);
  // A setting above 1 is a forced chorus level and so survives the reset.
  cp.chorus_level = static_cast<int8_t>(opt_chorus_control > 1 ? opt_chorus_control : 0);
  cp.mono_mode = 0;
  std::memset(cp.controllers, 0, sizeof cp.controllers);
}

void report_controllers(SynthEngine& eng, int ch) {
  const Channel& cp = eng.channel[ch];
  if (reporting(eng) && ctl->volume) ctl->volume(ctl, ch, cp.main_volume);
  if (reporting(eng) && ctl->expression) ctl->expression(ctl, ch, cp.expression_level);
  if (reporting(eng) && ctl->sustain) ctl->sustain(ctl, ch, cp.sustain_value);
  if (reporting(eng) && ctl->pitch_bend) ctl->pitch_bend(ctl, ch, reported_bend(eng, ch));
  report_program(eng, ch);
}

// The system mode must be set before this runs, because the default volume and the map are chosen
// from it. fade selects how sounding voices end: cut_all_voices when set, reset_voices otherwise.
void reset_all_channels(SynthEngine& eng, int fade) {
  // The song's own drum channels first, so that every channel below is set up
  // for the drum state the song starts with.
  if (engine_song.current_song_info != nullptr) {
    drumchannels = engine_song.current_song_info->drum_channels;
    drumchannel_mask = engine_song.current_song_info->fixed_drum_mask;
  } else {
    drumchannels = default_drumchannels;
    drumchannel_mask = default_drumchannel_mask;
  }
  for (int i = 0; i < kChannelCount; i++) {
    Channel& cp = eng.channel[i];
    reset_controllers(eng, i);
    cp.program_number = static_cast<int8_t>(default_program[i]);
    cp.pan_position = -1;
    if (is_drum_channel(i)) {
      cp.bank = 0;
      cp.alt_groups = drum_set_groups(0);
    } else {
      // A special_tonebank of zero or more overrides the default bank, as it also does in
      // program_change.
      cp.bank = static_cast<int8_t>(special_tonebank >= 0 ? special_tonebank : default_tonebank);
      cp.alt_groups = nullptr;
    }
    // -1 means no bank select was received; program_change then keeps the current bank.
    cp.bank_msb = cp.bank_lsb = -1;
    // Also lifts the data entry lock, which is shared by the whole engine.
    apply_parameter(eng, i, PARAM_RESET, 0);
    cp.special_patch = 0;
    cp.key_shift = 0;
    // Outside XG mode no map is chosen yet. A GS song gets one in program_change, from the bank
    // LSB.
    if (engine_song.midi_system_mode == SYSTEM_MODE_XG)
      cp.map_id = is_drum_channel(i) ? XG_DRUM_MAP : XG_NORMAL_MAP;
    else
      cp.map_id = -1;
    cp.reverb_send = nullptr;
    cp.chorus_pan_counter = 0;
  }
  if (fade)
    cut_all_voices(eng);
  else
    reset_voices(eng);
  presence_clear(eng.presence);
  eng.song_master_volume = 65535;
  update_master_gain(eng);
}

// The result says whether the channel may be switched, not whether it changed: asking for the
// state it already has returns 1 too, and 0 means the mask fixes it. Only the set is updated here,
// so callers run program_change afterwards to get a matching bank or kit.
int set_drum_state(int ch, int on) {
  if (channel_in_set(drumchannel_mask, ch)) return 0;
  if (on)
    add_channel(drumchannels, ch);
  else
    remove_channel(drumchannels, ch);
  return 1;
}

// Resolves the stored bank bytes together with the program. In GS mode the LSB picks the map and
// the MSB the bank; in XG mode the MSB picks the map and the drum state, and the LSB the bank. For
// example, in XG mode with MSB 127 on a switchable channel, program 25 turns drums on and selects
// kit 25.
void program_change(SynthEngine& eng, int ch, int program) {
  Channel& cp = eng.channel[ch];
  bool drum = is_drum_channel(ch);
  int b = drum ? cp.program_number : cp.bank;
  if (engine_song.midi_system_mode == SYSTEM_MODE_GS) {
    switch (cp.bank_lsb) {
      case 1: cp.map_id = drum ? SC55_DRUM_MAP : SC55_TONE_MAP; break;
      case 2: cp.map_id = drum ? SC88_DRUM_MAP : SC88_TONE_MAP; break;
      case 3: cp.map_id = drum ? SC88PRO_DRUM_MAP : SC88PRO_TONE_MAP; break;
      default: break;
    }
    if (cp.bank_msb >= 0) b = cp.bank_msb;
  } else if (engine_song.midi_system_mode == SYSTEM_MODE_XG) {
    // These cases can change the drum state, so drum is read again after the switch.
    switch (cp.bank_msb) {
      case 0: set_drum_state(ch, 0); cp.map_id = XG_NORMAL_MAP; break;
      case 64: set_drum_state(ch, 0); cp.map_id = XG_SFX64_MAP; break;
      case 126: set_drum_state(ch, 1); cp.map_id = XG_SFX126_MAP; break;
      case 127: set_drum_state(ch, 1); cp.map_id = XG_DRUM_MAP; break;
      default: break;
    }
    if (cp.bank_lsb >= 0) b = cp.bank_lsb;
    // A drum-kit bank select takes effect with this program change, which
    // names the kit, as song compilation assumed when it marked the kit's
    // notes for loading.
    drum = is_drum_channel(ch);
  } else if (cp.bank_msb >= 0) {
    b = cp.bank_msb;
  }
  if (drum) {
    // For a drum channel, bank holds the kit number, which is the program itself; the b worked out
    // above is not used.
    cp.bank = static_cast<int8_t>(program);
    cp.alt_groups = drum_set_groups(program);
  } else {
    // The override comes last, so it beats any bank the song selected. It applies to melodic
    // channels only.
    if (special_tonebank >= 0) b = special_tonebank;
    cp.bank = static_cast<int8_t>(b);
    cp.alt_groups = nullptr;
  }
  cp.program_number = static_cast<int8_t>(program);
}

// Maps the selected parameter to its slot, or -1 when it is not supported, which makes data entry
// do nothing. NRPN MSB 1 with LSB 8 is 0x0108 and gives 0. NRPN MSB 0x18 gives 12 with any LSB.
int parameter_index(SynthEngine& eng, int ch) {
  const Channel& cp = eng.channel[ch];
  const int number = cp.param_lsb + 256 * cp.param_msb;
  if (cp.param_is_nrpn) {
    for (const ParamKey& k : kNrpnTable)
      if (k.msb_only ? k.number == cp.param_msb : k.number == number) return k.index;
  } else {
    for (const ParamKey& k : kRpnTable)
      if (k.number == number) return k.index;
  }
  return -1;
}

void data_entry(SynthEngine& eng, int ch, int value) {
  // Set once a data entry reaches the null parameter. From then on, values for any channel are
  // ignored until PARAM_RESET clears the lock.
  if (eng.data_entry_locked) return;
  const int index = parameter_index(eng, ch);
  if (index < 0) return;
  eng.channel[ch].param_values[index] = static_cast<uint8_t>(value);
  apply_parameter(eng, ch, index, 1);
}

void parameter_step(SynthEngine& eng, int ch, int up) {
  if (eng.data_entry_locked) return;
  const int index = parameter_index(eng, ch);
  if (index < 0) return;
  // Steps stop at 0 and 127, so the unsigned byte cannot wrap. The parameter is applied again even
  // when the value was already at its limit.
  uint8_t& v = eng.channel[ch].param_values[index];
  if (up) {
    if (v < 127) v++;
  } else if (v > 0) {
    v--;
  }
  apply_parameter(eng, ch, index, 1);
}

// Puts the value already stored in param_values into effect. immediate is 0 only for the reset in
// reset_all_channels; data entry and steps pass 1, so that sounding notes follow where the case
// supports it.
void apply_parameter(SynthEngine& eng, int ch, int index, int immediate) {
  Channel& cp = eng.channel[ch];
  const int v = cp.param_values[index];
  switch (index) {
    case PARAM_VIB_RATE:
      cp.nrpn_vib_ratio = static_cast<int32_t>(output_rate_hz() / 6.0 / (rate128[v] * 2 * 32));
      if (immediate) recompute_channel_pitch(eng, ch);
      break;
    case PARAM_VIB_DEPTH:
      // A quarter of the value with the fraction dropped: 64 gives 16, and 127 gives 31.
      cp.nrpn_vib_depth = static_cast<int32_t>(v * 0.25);
      if (immediate) recompute_channel_pitch(eng, ch);
      break;
    case PARAM_VIB_DELAY:
      cp.nrpn_vib_delay = static_cast<int32_t>(rate128[v]);
      if (immediate) recompute_channel_pitch(eng, ch);
      break;
    case 3: case 4: case 5: case 6: case 7:
      break;
    case 8: case 9: case 10: case 11: case 13:
      // In GS mode these parameters do not turn a channel into a drum part; the ones in the next
      // group do so in any mode.
      if (engine_song.midi_system_mode != SYSTEM_MODE_GS) drum_request(eng, ch, immediate);
      break;
    case 12: case 14: case 16: case 17: case 18:
      drum_request(eng, ch, immediate);
      break;
    case PARAM_DRUM_PAN: {
      const int note = cp.param_lsb & 127;
      DrumNoteParams* p = drum_note_record(eng, ch, note);
      // Value 0 asks for a random position. It is drawn once here and stored, so the record keeps
      // that position until the next change.
      p->pan = v != 0 ? v : random_int(128);
      // Tested before drum_request below, so if this very parameter turns the channel into a drum
      // part, notes already sounding keep their pan.
      if (immediate && is_drum_channel(ch)) {
        for (int i = 0; i < eng.highest_voice; i++) {
          Voice& vp = eng.voice[i];
          if (!(vp.state & (V_PLAYING | V_HELD)) || vp.channel != ch || vp.note != note) continue;
          vp.panning = p->pan;
          recompute_amplitude(eng, vp);
          update_mix_levels(eng, eng.voice[i]);
        }
      }
      drum_request(eng, ch, immediate);
      break;
    }
    case PARAM_BEND_RANGE: case PARAM_FINE_TUNING: case PARAM_COARSE_TUNING:
      // bend_factor depends on the range and tuning, so the old value is dropped, as it is when
      // the bend itself changes. Sounding notes are not recomputed here.
      cp.bend_factor = 0.0;
      break;
    case PARAM_NULL:
      eng.data_entry_locked = true;
      break;
    case PARAM_RESET:
      eng.data_entry_locked = false;
      // The clearing must come before the defaults below: a bend range of 2 and both tunings at
      // 64, the middle of 0..127.
      std::memset(cp.param_values, 0, sizeof cp.param_values);
      cp.param_lsb = cp.param_msb = cp.param_is_nrpn = 0;
      cp.param_values[PARAM_BEND_RANGE] = 2;
      cp.param_values[PARAM_FINE_TUNING] = 64;
      cp.param_values[PARAM_COARSE_TUNING] = 64;
      cp.bend_factor = 0.0;
      break;
    default:
      break;
  }
}

// Forgets the records without freeing them, because they belong to song_pool. Once that pool is
// released, the old pointers must not be used again.
void clear_drum_note_params(SynthEngine& eng) {
  for (Channel& cp : eng.channel)
    for (DrumNoteParams*& p : cp.drum_notes) p = nullptr;
}

void apply_channel_event(SynthEngine& eng, const MidiEvent& ev) {
  const int ch = ev.channel;
  // Handled before the channel check, since a slot number may lie at or above kChannelCount. The
  // offset is a + 256 * b, so a = 16 and b = 2 give 528; an empty slot is skipped.
  if (ev.type == ME_PATCH_OFFS) {
    // The channel byte names a special-patch slot here, not a channel.
    if (instrument_banks.special_patch[ch] != nullptr) instrument_banks.special_patch[ch]->start_offset = ev.a + 256 * ev.b;
    return;
  }
  if (ch >= kChannelCount) return;
  Channel& cp = eng.channel[ch];
  switch (ev.type) {
    case ME_PROGRAM:
      program_change(eng, ch, ev.a);
      report_program(eng, ch);
      break;
    case ME_PITCHWHEEL:
      // Joins two 7-bit halves: a = 0 with b = 64 gives 8192, the centre.
      cp.bend = ev.a + 128 * ev.b;
      cp.bend_factor = 0.0;
      recompute_channel_pitch(eng, ch);
      if (reporting(eng) && ctl->pitch_bend) ctl->pitch_bend(ctl, ch, reported_bend(eng, ch));
      break;
    case ME_TONE_BANK_MSB:
      // Only remembered here. The sound changes with the next program_change, so both bank bytes
      // can arrive in either order before it.
      cp.bank_msb = static_cast<int8_t>(ev.a);
      break;
    case ME_TONE_BANK_LSB:
      cp.bank_lsb = static_cast<int8_t>(ev.a);
      break;
    case ME_MODULATION_WHEEL:
      cp.controllers[1] = ev.a & 127;
      modulation_wheel_changed(eng, ch, ev.a);
      break;
    case ME_MAINVOLUME:
      // A universal device volume arrives as 0..255; the channel holds 0..127.
      cp.main_volume = static_cast<int8_t>(ev.a > 127 ? 127 : ev.a);
      recompute_channel_amplitude(eng, ch);
      if (reporting(eng) && ctl->volume) ctl->volume(ctl, ch, cp.main_volume);
      break;
    case ME_PAN:
      cp.pan_position = static_cast<int8_t>(ev.a);
      // Without this setting, the new pan is stored but sounding notes are not recomputed here.
      if (adjust_panning_immediately) recompute_channel_pan(eng, ch);
      if (reporting(eng) && ctl->panning) ctl->panning(ctl, ch, ev.a);
      break;
    case ME_EXPRESSION:
      cp.expression_level = static_cast<int8_t>(ev.a);
      recompute_channel_amplitude(eng, ch);
      if (reporting(eng) && ctl->expression) ctl->expression(ctl, ch, ev.a);
      break;
    case ME_SUSTAIN:
      cp.sustain_value = static_cast<int8_t>(ev.a);
      // Only a value of exactly 0 releases the held notes; any other value leaves them held.
      if (ev.a == 0) sustain_released(eng, ch);
      if (reporting(eng) && ctl->sustain) ctl->sustain(ctl, ch, ev.a);
      break;
    case ME_PORTAMENTO_TIME:
      cp.slide_time = ev.a + 128 * ev.b;
      portamento_time_changed(eng, ch);
      break;
    case ME_PORTAMENTO:
      cp.portamento_switch = static_cast<int8_t>(ev.a);
      if (ev.a == 0) portamento_off(eng, ch);
      break;
    case ME_DATA_ENTRY_MSB:
      data_entry(eng, ch, ev.a);
      break;
    case ME_RPN_INC:
      parameter_step(eng, ch, 1);
      break;
    case ME_RPN_DEC:
      parameter_step(eng, ch, 0);
      break;
    case ME_NRPN_LSB:
      // Selecting a parameter changes no sound; the value waits for data entry or a step. The two
      // halves may come in either order, and the latest of the four select events decides between
      // NRPN and RPN.
      cp.param_lsb = ev.a;
      cp.param_is_nrpn = 1;
      break;
    case ME_NRPN_MSB:
      cp.param_msb = ev.a;
      cp.param_is_nrpn = 1;
      break;
    case ME_RPN_LSB:
      cp.param_lsb = ev.a;
      cp.param_is_nrpn = 0;
      break;
    case ME_RPN_MSB:
      cp.param_msb = ev.a;
      cp.param_is_nrpn = 0;
      break;
    case ME_REVERB_EFFECT:
      cp.controllers[91] = ev.a & 127;
      set_reverb_level(eng, ch, ev.a);
      break;
    case ME_CHORUS_EFFECT:
      cp.controllers[93] = ev.a & 127;
      // Setting 0 ignores the event, 1 takes the song's level, and a higher setting replaces that
      // level with itself.
      if (opt_chorus_control)
        cp.chorus_level = static_cast<int8_t>(opt_chorus_control == 1 ? ev.a : opt_chorus_control);
      break;
    case ME_ALL_SOUNDS_OFF:
      all_sounds_off(eng, ch);
      break;
    case ME_RESET_CONTROLLERS:
      reset_controllers(eng, ch);
      // The pedal is up now, so what it held is released; the bend is back
      // at the centre for the notes already sounding too.
      sustain_released(eng, ch);
      recompute_channel_pitch(eng, ch);
      report_controllers(eng, ch);
      break;
    case ME_ALL_NOTES_OFF:
      all_notes_off(eng, ch);
      break;
    case ME_MONO:
      cp.mono_mode = 1;
      all_notes_off(eng, ch);
      break;
    case ME_POLY:
      cp.mono_mode = 0;
      all_notes_off(eng, ch);
      break;
    case ME_RANDOM_PAN:
      cp.pan_position = static_cast<int8_t>(random_int(128));
      if (adjust_panning_immediately) recompute_channel_pan(eng, ch);
      if (reporting(eng) && ctl->panning) ctl->panning(ctl, ch, cp.pan_position);
      break;
    case ME_SET_PATCH:
      cp.special_patch = ev.a;
      // The offset belongs to the patch, not the channel. Selecting the patch clears it for other
      // channels using it too, and an offset event has to come after the selection to count.
      if (instrument_banks.special_patch[ev.a] != nullptr) instrument_banks.special_patch[ev.a]->start_offset = 0;
      report_program(eng, ch);
      break;
    case ME_DRUMPART:
      // The program is applied again because its number means a kit on a drum channel and a tone
      // elsewhere. A channel with a fixed drum state skips this.
      if (set_drum_state(ch, ev.a != 0)) program_change(eng, ch, cp.program_number);
      report_program(eng, ch);
      break;
    case ME_KEYSHIFT:
      // The event carries the shift plus 64, so 76 means 12 semitones up. Sounding notes are
      // stopped only when the shift really changes, and before the new one is stored.
      if (ev.a != cp.key_shift + 64) {
        all_sounds_off(eng, ch);
        cp.key_shift = static_cast<int8_t>(ev.a - 64);
      }
      break;
    case ME_CONTROL_CHANGE:
      cp.controllers[ev.b & 127] = ev.a & 127;
      break;
    case ME_RESET:
      // Must come before the reset, which reads the new mode for its volume and map defaults.
      set_system_mode(engine_song, ev.a);  // 1..3, else from the song's manufacturer ID
      reset_all_channels(eng, 1);
      break;
    default:
      break;
  }
}
