// The process-wide settings: built-in defaults, changed by options, by `opt`
// lines of the configuration file and by the settings file.
#pragma once

#include <cstdint>

using ChannelSet = uint32_t;  // bit n is channel n + 1

constexpr int kMaxChannels = 32;

inline bool channel_in_set(ChannelSet set, int channel0) { return (set >> channel0) & 1u; }
inline void add_channel(ChannelSet& set, int channel0) { set |= 1u << channel0; }
inline void remove_channel(ChannelSet& set, int channel0) { set &= ~(1u << channel0); }

ZT_PER_ENGINE extern int amplification;          // -A, 0..800
ZT_PER_ENGINE extern int buffer_fragments;       // -B, -1 when not given
ZT_PER_ENGINE extern int control_ratio;          // -C, 1..255, 0 = derived
ZT_PER_ENGINE extern ChannelSet drumchannels;    // -D
ZT_PER_ENGINE extern ChannelSet drumchannel_mask;
ZT_PER_ENGINE extern ChannelSet default_drumchannels;
ZT_PER_ENGINE extern ChannelSet default_drumchannel_mask;
ZT_PER_ENGINE extern int adjust_panning_immediately;  // -F
ZT_PER_ENGINE extern int default_program[kMaxChannels];  // -I
ZT_PER_ENGINE extern char default_patch_name[256];       // -P
ZT_PER_ENGINE extern ChannelSet quietchannels;           // -Q
ZT_PER_ENGINE extern int modify_release;                 // -R n stored as n + 1
ZT_PER_ENGINE extern int allocate_cache_size;            // -S
ZT_PER_ENGINE extern int free_instruments_afterwards;    // -U
ZT_PER_ENGINE extern long long instrument_memory_limit;  // -M: bytes of sample data kept loaded, 0 = no limit
ZT_PER_ENGINE extern char wrdt_open_opts[256];           // -W option text
ZT_PER_ENGINE extern int antialiasing_allowed;           // -a
ZT_PER_ENGINE extern int presence_balance;               // -b
ZT_PER_ENGINE extern double presence_delay_msec;         // -b
ZT_PER_ENGINE extern int fast_decay;                     // -f
ZT_PER_ENGINE extern int opt_realtime_playing;           // -j
ZT_PER_ENGINE extern int noise_shap_type;                // -n
ZT_PER_ENGINE extern int ns_tap[4];
ZT_PER_ENGINE extern int voices;                         // -p
ZT_PER_ENGINE extern int do_reverb_flag;                 // -r
ZT_PER_ENGINE extern int output_rate;                    // -s, 0 when not given
ZT_PER_ENGINE extern char output_text_code[64];          // -t
ZT_PER_ENGINE extern int opt_rcpcv_dll;                  // -w
ZT_PER_ENGINE extern char rcpcv_library_name[256];       // -wr=NAME: the converter library (default librcpcv.so)
ZT_PER_ENGINE extern int opt_modulation_wheel;           // -E w/W
ZT_PER_ENGINE extern int opt_portamento;                 // -E p/P
ZT_PER_ENGINE extern int opt_nrpn_vibrato;               // -E v/V
ZT_PER_ENGINE extern int opt_reverb_control;             // -E r/R
ZT_PER_ENGINE extern int opt_chorus_control;             // -E c/C
ZT_PER_ENGINE extern int opt_channel_pressure;           // -E s/S
ZT_PER_ENGINE extern int opt_trace_text_meta_event;      // -E t/T
ZT_PER_ENGINE extern int opt_overlap_voice_allow;        // -E o/O
// Resampling: 0 linear, 1 cubic (4 points), 2 windowed sinc (16 points); -E il/ic/is.
enum : int { INTERP_LINEAR = 0, INTERP_CUBIC = 1, INTERP_SINC = 2 };
ZT_PER_ENGINE extern int opt_interpolation;
ZT_PER_ENGINE extern int opt_default_mid;                // -E m
ZT_PER_ENGINE extern int default_tonebank;               // -E b
ZT_PER_ENGINE extern int special_tonebank;               // -E B
ZT_PER_ENGINE extern char audio_device_name[256];        // device of output mode d ("default")

// Puts every setting back to its built-in default (tests start from here).
void reset_settings();
