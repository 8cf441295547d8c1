#include "gui/shell/core_thread.h"

#include <cstring>

#include <unistd.h>

#include "player/config_file.h"
#include "player/options.h"
#include "player/play_driver.h"
#include "player/sf_setup.h"
#include "core/drivers.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"
#include "instruments/instrum.h"
#include "synth/playmidi.h"
#include "wrd/wrd_tracers.h"

std::string gui_config_file = "zanthorp.cfg";
std::function<void()> settings_round_trip;
std::function<void()> open_soundfonts = open_configured_soundfonts;

namespace {

std::string program_name_storage;

int32_t no_position() { return -1; }
int never_busy() { return 0; }

}  // namespace

std::vector<std::string> gui_core_startup(int argc, char** argv) {
  const char* arg0 = argc > 0 ? argv[0] : "zanthgui";
  const char* slash = std::strrchr(arg0, '/');
  program_name_storage = slash ? slash + 1 : arg0;
  program_name = program_name_storage.c_str();

  init_player();
  finish_settings();

  // A bad option makes it and everything after it song names.
  reset_option_scanner();
  for (;;) {
    int letter = next_option(argc, argv, kOptionString);
    if (letter == -1 || letter == '?') break;
    if (apply_option(letter, option_argument) != 0) break;
  }
  std::vector<std::string> songs;
  for (int i = option_index; i < argc; i++) songs.push_back(argv[i]);

  if (access(gui_config_file.c_str(), R_OK) != 0)
    read_builtin_config();  // no configuration at all: instruments from a SoundFont
  else if (read_config_file(gui_config_file.c_str(), 0) != 0)
    cmsg(CMSG_INFO, VERB_NOISY, "Warning: Cannot read %s correctly", gui_config_file.c_str());

  if (settings_round_trip) settings_round_trip();

  ctl->open(0, 0);
  if (wrdt != nullptr && wrdt->open(wrdt_open_opts) != 0) {
    debug_log("Couldn't open WRD Tracer: %s (`%c')\n", wrdt->name, wrdt->id_character);
    wrdt = find_wrd_tracer('-');
    wrdt_open_opts[0] = '\0';
    if (wrdt) wrdt->open("");
  }
  if (open_soundfonts) open_soundfonts();
  if (default_patch_name[0] != '\0' && load_default_instrument(default_patch_name) == 0)
    for (int& p : default_program) p = -1;
  trace_immediate = ctl->trace_playing == 0;
  if (play_mode != nullptr) {
    if (play_mode->current_samples == nullptr) play_mode->current_samples = no_position;
    if (play_mode->output_busy == nullptr) play_mode->output_busy = never_busy;
  }

  std::vector<char*> names;
  for (std::string& s : songs) names.push_back(s.data());
  add_songs((int)names.size(), names.data(), true);
  return songs;
}

void gui_core_thread(int argc, char** argv) {
  gui_core_startup(argc, argv);
  supervise_player(true);
}
