// The start-up of both programs: initialisation, the configuration, the
// options, the settings round trip, the interface, the WRD tracer, the
// SoundFonts, the default instrument and the trace mode, in one order, so
// that every option and configuration line acts the same in both.
// thread: the core thread (the command-line player's main thread), once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ctl/control_mode.h"

enum class ProgramKind {
  kCommandLine,  // a bad option is a usage error; --help and --version
  kWindowed,     // a bad option and everything after it are song names
};

struct StartupResult;

struct StartupPlan {
  ProgramKind kind = ProgramKind::kCommandLine;
  // Configuration files tried in order when no -c, named configuration or
  // $ZANTHORP_CONFIG names one; the first readable one is read.
  std::vector<std::string> default_configs;
  // A configuration the user named outside the options (the windowed
  // program's ConfigFile setting when it differs from its default); "" none.
  std::string named_config;
  // The output rate when neither -s nor the configuration set one; 0 keeps
  // the output mode's own rate (22050 when it has none).
  int default_rate = 0;
  // The windowed program's settings file: read over the values, written back.
  std::function<void()> settings_round_trip;
  // The command-line program's own long options, tried before the letters:
  // 1 when argv[index] was one (index moved past it and its value), 0 when
  // not, -1 after a message for a bad one (a usage error). With apply false
  // it only steps over the option, silently: the look for -c before the
  // options are applied must not take an option's value for the end of them.
  std::function<int(int argc, char** argv, int& index, bool apply)> long_option;
  // The program's own step once the settings are final and before any driver
  // opens (song names, output name). Non-zero stops start-up with that value
  // as the result's status.
  std::function<int(StartupResult&)> before_drivers;
  // Opens the SoundFonts the configuration named (tests replace it).
  std::function<void()> open_soundfonts;
  // The message level that says which instruments were chosen: the
  // command-line player says it at -itv, the windowed one in its console.
  int choice_level = VERB_NOISY;
  // Where the WRD tracer's failure to open is told (the windowed program's
  // debug window); null: a warning through the control interface.
  void (*debug_log)(const char* format, ...) = nullptr;
};

struct StartupResult {
  enum Outcome {
    kReady,           // drivers open, songs to play
    kHelpShown,       // --help or --version printed: exit 0
    kUsageError,      // a bad option (command-line program): exit 2
    kStopped,         // before_drivers said stop (status holds its value)
    kInterfaceFailed  // the control interface did not open
  } outcome = kReady;
  int status = 0;
  // The arguments after the options, as given.
  std::vector<std::string> arguments;
  // The options ended at a lone "-" (not one that was an option's argument,
  // as in "-o -").
  bool ended_by_dash = false;
  // For the control interface's open: songs come from standard input, audio
  // goes to standard output (set by before_drivers).
  bool songs_from_stdin = false;
  bool audio_to_stdout = false;
};

StartupResult start_player(const StartupPlan& plan, int argc, char** argv);

// The configuration files read (in order), "" entries never; empty when the
// automatic choice applies.
const std::vector<std::string>& startup_config_files();
// Which instruments start-up chose, one line: the configuration, or the
// automatic SoundFont, or none. Known once the configuration was read.
const std::string& startup_instrument_choice();

// The default configuration candidates of the command-line program:
// $XDG_CONFIG_HOME (or ~/.config)/zanthorp/zanthorp.cfg, /etc/zanthorp.cfg,
// zanthorp.cfg beside the program (argv0 when /proc does not say).
std::vector<std::string> command_line_config_candidates(const char* argv0);
