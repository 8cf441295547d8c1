// The windowed player's core thread: start-up of the core (options,
// configuration, settings file, drivers, playlist), then the supervisor.
// thread: its own; started by the GUI after every window exists.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The configuration file the core thread reads (the ConfigFile setting).
extern std::string gui_config_file;
// Its default (beside the program, or in the user's configuration folder):
// read when it exists; any other value is a configuration the user chose.
extern std::string gui_default_config_file;
// The settings-file round trip; empty until the settings file is linked in.
extern std::function<void()> settings_round_trip;
// Opens the SoundFonts the configuration named; empty until they exist.
extern std::function<void()> open_soundfonts;

// Runs the start-up steps and returns the song names (tests stop here).
std::vector<std::string> gui_core_startup(int argc, char** argv);
// Start-up, then the supervisor; never returns.
[[noreturn]] void gui_core_thread(int argc, char** argv);
