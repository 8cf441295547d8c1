// The process-wide settings: built-in defaults, changed by options, by `opt`
// lines of the configuration file and by the settings file.
#pragma once

#include <cstdint>

using ChannelSet = uint32_t;  // bit n is channel n + 1

constexpr int kMaxChannels = 32;

inline bool channel_in_set(ChannelSet set, int channel0) { return (set >> channel0) & 1u; }
inline void add_channel(ChannelSet& set, int channel0) { set |= 1u << channel0; }
inline void remove_channel(ChannelSet& set, int channel0) { set &= ~(1u << channel0); }

extern int amplification;          // -A, 0..800
extern int buffer_fragments;       // -B, -1 when not given
extern int control_ratio;          // -C, 1..255, 0 = derived
extern ChannelSet drumchannels;    // -D
extern ChannelSet drumchannel_mask;
extern ChannelSet default_drumchannels;
extern ChannelSet default_drumchannel_mask;
extern int adjust_panning_immediately;  // -F
extern int default_program[kMaxChannels];  // -I
extern char default_patch_name[256];       // -P
extern ChannelSet quietchannels;           // -Q
extern int modify_release;                 // -R n stored as n + 1
extern int allocate_cache_size;            // -S
extern int free_instruments_afterwards;    // -U
extern long long instrument_memory_limit;  // -M: bytes of sample data kept loaded, 0 = no limit
extern char wrdt_open_opts[256];           // -W option text
extern int antialiasing_allowed;           // -a
extern int presence_balance;               // -b
extern double presence_delay_msec;         // -b
extern int fast_decay;                     // -f
extern int opt_realtime_playing;           // -j
extern int noise_shap_type;                // -n
extern int ns_tap[4];
extern int voices;                         // -p
extern int do_reverb_flag;                 // -r
extern int output_rate;                    // -s, 0 when not given
extern char output_text_code[64];          // -t
extern int opt_rcpcv_dll;                  // -w
extern char rcpcv_library_name[256];       // -wr=NAME: the converter library (default librcpcv.so)
extern int opt_modulation_wheel;           // -E w/W
extern int opt_portamento;                 // -E p/P
extern int opt_nrpn_vibrato;               // -E v/V
extern int opt_reverb_control;             // -E r/R
extern int opt_chorus_control;             // -E c/C
extern int opt_channel_pressure;           // -E s/S
extern int opt_trace_text_meta_event;      // -E t/T
extern int opt_overlap_voice_allow;        // -E o/O
// Resampling: 0 linear, 1 cubic (4 points), 2 windowed sinc (16 points); -E il/ic/is.
enum : int { INTERP_LINEAR = 0, INTERP_CUBIC = 1, INTERP_SINC = 2 };
extern int opt_interpolation;
extern int opt_default_mid;                // -E m
extern int default_tonebank;               // -E b
extern int special_tonebank;               // -E B
extern char audio_device_name[256];        // device of output mode d ("default")

// Puts every setting back to its built-in default (tests start from here).
void reset_settings();
