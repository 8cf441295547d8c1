#include "core/settings.h"

#include <cstring>

int amplification;
int buffer_fragments;
int control_ratio;
ChannelSet drumchannels;
ChannelSet drumchannel_mask;
ChannelSet default_drumchannels;
ChannelSet default_drumchannel_mask;
int adjust_panning_immediately;
int default_program[kMaxChannels];
char default_patch_name[256];
ChannelSet quietchannels;
int modify_release;
int allocate_cache_size;
int free_instruments_afterwards;
long long instrument_memory_limit;
char wrdt_open_opts[256];
int antialiasing_allowed;
int presence_balance;
double presence_delay_msec;
int fast_decay;
int opt_realtime_playing;
int noise_shap_type;
int ns_tap[4];
int voices;
int do_reverb_flag;
int output_rate;
char output_text_code[64];
int opt_rcpcv_dll;
char rcpcv_library_name[256];
int opt_modulation_wheel;
int opt_portamento;
int opt_nrpn_vibrato;
int opt_reverb_control;
int opt_chorus_control;
int opt_channel_pressure;
int opt_trace_text_meta_event;
int opt_overlap_voice_allow;
int opt_interpolation;
int opt_default_mid;
int default_tonebank;
int special_tonebank;
char audio_device_name[256];

namespace {
struct Defaults {
  Defaults() { reset_settings(); }
} defaults_at_start;
}  // namespace

void reset_settings() {
  amplification = 70;
  buffer_fragments = -1;
  control_ratio = 0;
  drumchannels = 1u << 9 | 1u << 25;
  drumchannel_mask = 0;
  default_drumchannels = drumchannels;
  default_drumchannel_mask = 0;
  adjust_panning_immediately = 0;
  std::memset(default_program, 0, sizeof default_program);
  default_patch_name[0] = '\0';
  quietchannels = 0;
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
