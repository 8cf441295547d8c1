// The windowed player's settings file: the PLAYER section (GuiSettings) and
// the ZANTHORP section (EngineSettings), read and written key by key in table
// order with the private-profile rules.
// thread: the GUI thread (PLAYER, at start-up) and the core thread.
#pragma once

#include <cstdint>
#include <string>

struct GuiSettings {
  int32_t InitMinimizeFlag, DebugWndStartFlag, ConsoleWndStartFlag, ListWndStartFlag, TracerWndStartFlag,
      DocWndStartFlag, WrdWndStartFlag;
  int32_t DebugWndFlag, ConsoleWndFlag, ListWndFlag, TracerWndFlag, DocWndFlag, WrdWndFlag, SoundSpecWndFlag;
  int32_t SubWindowMax;
  char ConfigFile[292], PlaylistFile[292], PlaylistHistoryFile[292], MidiFileOpenDir[292], ConfigFileOpenDir[292],
      PlaylistFileOpenDir[292];
  int32_t ProcessPriority, PlayerThreadPriority, MidiPlayerThreadPriority, MainThreadPriority, TracerThreadPriority,
      WrdThreadPriority;
  char SystemFont[256], PlayerFont[256], WrdFont[256], DocFont[256], ListFont[256], TracerFont[256];
  int32_t SystemFontSize, PlayerFontSize, WrdFontSize, DocFontSize, ListFontSize, TracerFontSize;
  int32_t WrdGraphicFlag, TraceGraphicFlag, DocMaxSize;
  char DocFileExt[256];
  // Where the main window was at the last exit; kNoWindowPosition before.
  int32_t MainWndX, MainWndY;
};

constexpr int32_t kNoWindowPosition = -32768;

struct EngineSettings {
  int32_t free_instruments_afterwards, quietchannels, presence_balance, presence_delay_msec, do_reverb_flag;
  int32_t drumchannels, drumchannel_mask, default_drumchannels, default_drumchannel_mask;
  char play_mode_id_character;
  int32_t play_mode_encoding;
  char pmp_id_character;
  char OutputName[292];
  int32_t antialiasing_allowed, fast_decay, adjust_panning_immediately, output_rate;
  int32_t default_program[32];
  int32_t amplification, control_ratio, voices, modify_release, view_soundspec_flag, allocate_cache_size;
  char allocate_chace_size_string[64];
  int32_t ctl_verbosity;
  char ctl_id_character;
  int32_t ctl_trace_playing, buffer_fragments;
  char output_text_code[64];
  int32_t opt_modulation_wheel, opt_portamento, opt_nrpn_vibrato, opt_reverb_control, opt_chorus_control;
  int32_t opt_chorus_control2[32];
  int32_t opt_channel_pressure, opt_trace_text_meta_event, opt_overlap_voice_allow, opt_default_mid;
  char opt_default_mid_str[256];
  int32_t default_tonebank, special_tonebank, opt_realtime_playing, opt_rcpcv_dll;
  char wrdt_id;
  char wrdt_open_opts[64];
  int32_t noise_shap_type;
  int32_t ns_tap[4];
};

// The GUI's own variables: what apply_gui_settings sets and fill reads.
extern GuiSettings gui_settings;
// Paths: the settings file and the default configuration file.
extern std::string settings_file_path;

// Sets the two paths from the settings directory (created when missing).
// With no folder to keep them in, the settings path is empty and nothing is
// read or written.
void init_settings_paths();
// The settings folder by the XDG rules, empty when there is none.
std::string settings_folder(const char* xdg_config_home, const char* home, const char* passwd_home);
// Replaces the settings file with text: written to a temporary file in the
// same folder and renamed over the old one only when every byte was
// written. False (after one console message per run) when it could not be.
bool write_settings_text(const std::string& text);
// The settings remembered at exit: both sections filled from what is in
// force and written.
void save_settings_at_exit();
// The built-in values of the GUI variables.
void default_gui_settings(GuiSettings* s);

void load_settings(GuiSettings* gui, EngineSettings* engine);
void save_settings(const GuiSettings* gui, const EngineSettings* engine);
// One section only (the GUI thread reads PLAYER before the windows exist).
void load_gui_section(GuiSettings* gui);

void fill_gui_settings(GuiSettings* s);
void apply_gui_settings(const GuiSettings* s);
void fill_engine_settings(EngineSettings* s);
void apply_engine_settings(EngineSettings* s);

// The start-up round trip of the core thread: fill both, read both over them,
// apply both, keep copies, write both back.
void settings_file_round_trip();
extern GuiSettings saved_gui_settings;
extern EngineSettings saved_engine_settings;
