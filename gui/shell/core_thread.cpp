/*
 * Brings up the player core for the windowed program, then gives the thread to the supervisor.
 * gui_core_startup turns the configuration names and hooks below into a StartupPlan, has
 * start_player carry it out, and puts the arguments left over on the playlist. The globals are
 * copied into the plan, so they must be set before that call.
 */
#include "gui/shell/core_thread.h"

#include <cstring>

#include <unistd.h>

#include "player/play_driver.h"
#include "player/sf_setup.h"
#include "player/startup.h"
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
std::string gui_default_config_file;
std::function<void()> settings_round_trip;
std::function<void()> open_soundfonts = open_configured_soundfonts;

namespace {

std::string program_name_storage;

int32_t no_position(PlayMode*) { return -1; }
int never_busy(PlayMode*) { return 0; }

}  // namespace

std::vector<std::string> gui_core_startup(int argc, char** argv) {
  const char* arg0 = argc > 0 ? argv[0] : "zanthgui";
  const char* slash = std::strrchr(arg0, '/');
  // Keeps what follows the last slash: /usr/bin/zanthgui gives zanthgui.
  program_name_storage = slash ? slash + 1 : arg0;
  program_name = program_name_storage.c_str();

  StartupPlan plan;
  plan.kind = ProgramKind::kWindowed;
  // The ConfigFile setting is the user's choice only when it is not the default.
  if (gui_config_file != gui_default_config_file) plan.named_config = gui_config_file;
  if (!gui_default_config_file.empty()) plan.default_configs.push_back(gui_default_config_file);
  plan.settings_round_trip = settings_round_trip;
  // Calling an empty std::function throws, so an unset hook becomes one that does nothing.
  plan.open_soundfonts = open_soundfonts ? open_soundfonts : [] {};
  plan.debug_log = debug_log;
  plan.choice_level = VERB_VERBOSE;  // the console shows it without -v
  const StartupResult start = start_player(plan, argc, argv);

  if (play_mode != nullptr) {
    // Fills the gaps of a mode without these calls: -1 as the position, 0 for not busy.
    if (play_mode->current_samples == nullptr) play_mode->current_samples = no_position;
    if (play_mode->output_busy == nullptr) play_mode->output_busy = never_busy;
  }
  std::vector<std::string> songs = start.arguments;
  std::vector<char*> names;
  // These pointers borrow the strings' own buffers, so songs must not change before add_songs
  // returns.
  for (std::string& s : songs) names.push_back(s.data());
  add_songs((int)names.size(), names.data(), true);
  return songs;
}

void gui_core_thread(int argc, char** argv) {
  gui_core_startup(argc, argv);
  supervise_player(true);
}
