/*
 * Holds the storage for the settings and fills in their built-in values. A static object calls
 * reset_settings during start-up, and tests can call the same function again to return to that
 * state. Other code reads and writes the variables directly, so a new setting needs both a
 * definition here and an assignment in reset_settings.
 */
#include "core/settings.h"

#include <cstring>

ZT_PER_ENGINE int amplification;
ZT_PER_ENGINE int buffer_fragments;
ZT_PER_ENGINE int control_ratio;
ZT_PER_ENGINE ChannelSet drumchannels;
ZT_PER_ENGINE ChannelSet drumchannel_mask;
ZT_PER_ENGINE ChannelSet default_drumchannels;
ZT_PER_ENGINE ChannelSet default_drumchannel_mask;
ZT_PER_ENGINE int adjust_panning_immediately;
ZT_PER_ENGINE int default_program[kMaxChannels];
ZT_PER_ENGINE char default_patch_name[256];
ZT_PER_ENGINE ChannelSet quietchannels;
ZT_PER_ENGINE int modify_release;
ZT_PER_ENGINE int allocate_cache_size;
ZT_PER_ENGINE int free_instruments_afterwards;
ZT_PER_ENGINE long long instrument_memory_limit;
ZT_PER_ENGINE char wrdt_open_opts[256];
ZT_PER_ENGINE int antialiasing_allowed;
ZT_PER_ENGINE int presence_balance;
ZT_PER_ENGINE double presence_delay_msec;
ZT_PER_ENGINE int fast_decay;
ZT_PER_ENGINE int opt_realtime_playing;
ZT_PER_ENGINE int noise_shap_type;
ZT_PER_ENGINE int ns_tap[4];
ZT_PER_ENGINE int voices;
ZT_PER_ENGINE int do_reverb_flag;
ZT_PER_ENGINE int output_rate;
ZT_PER_ENGINE char output_text_code[64];
ZT_PER_ENGINE int opt_rcpcv_dll;
ZT_PER_ENGINE char rcpcv_library_name[256];
ZT_PER_ENGINE int opt_modulation_wheel;
ZT_PER_ENGINE int opt_portamento;
ZT_PER_ENGINE int opt_nrpn_vibrato;
ZT_PER_ENGINE int opt_reverb_control;
ZT_PER_ENGINE int opt_chorus_control;
ZT_PER_ENGINE int opt_channel_pressure;
ZT_PER_ENGINE int opt_trace_text_meta_event;
ZT_PER_ENGINE int opt_overlap_voice_allow;
ZT_PER_ENGINE int opt_interpolation;
ZT_PER_ENGINE int opt_default_mid;
ZT_PER_ENGINE int default_tonebank;
ZT_PER_ENGINE int special_tonebank;
ZT_PER_ENGINE char audio_device_name[256];

namespace {
// The definitions above have no initializers and read as zero until this constructor's call runs;
// voices, for one, would be 0 instead of 256.
struct Defaults {
  Defaults() { reset_settings(); }
} defaults_at_start;
}  // namespace

void reset_settings() {
  amplification = 70;
  buffer_fragments = -1;
  control_ratio = 0;
  // Bit n is channel n + 1, so bits 9 and 25 select channels 10 and 26.
  drumchannels = 1u << 9 | 1u << 25;
  drumchannel_mask = 0;
  // Copies the value set just above, so it must stay after that assignment.
  default_drumchannels = drumchannels;
  default_drumchannel_mask = 0;
  adjust_panning_immediately = 0;
  std::memset(default_program, 0, sizeof default_program);
  default_patch_name[0] = '\0';
  quietchannels = 0;
  // Since -R n is stored as n + 1, 0 can stand for no option while -R 0 gives 1.
  modify_release = 0;
  allocate_cache_size = 2 * 1024 * 1024;
  free_instruments_afterwards = 0;
  instrument_memory_limit = 0;
  wrdt_open_opts[0] = '\0';
  antialiasing_allowed = 0;
  presence_balance = -1;
  presence_delay_msec = 25.0;
  fast_decay = 0;
  opt_realtime_playing = 0;
  noise_shap_type = 0;
  std::memset(ns_tap, 0, sizeof ns_tap);
  voices = 256;
  do_reverb_flag = 0;
  output_rate = 0;
  // Text conversion caches the code derived from this string, so a reset after a conversion also
  // needs reset_output_text_code_cache to take effect.
  std::strcpy(output_text_code, "auto");
  opt_rcpcv_dll = 0;
  std::strcpy(rcpcv_library_name, "librcpcv.so");
  std::strcpy(audio_device_name, "default");
  opt_modulation_wheel = 1;
  opt_portamento = 1;
  opt_nrpn_vibrato = 1;
  opt_reverb_control = 0;
  opt_chorus_control = 0;
  opt_channel_pressure = 0;
  opt_trace_text_meta_event = 0;
  opt_overlap_voice_allow = 1;
  opt_interpolation = INTERP_CUBIC;
  opt_default_mid = 0;
  default_tonebank = 0;
  special_tonebank = -1;
}
