#include "player/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "player/config_file.h"
#include "player/options.h"
#include "player/play_driver.h"
#include "player/sf_setup.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "wrd/wrd_tracers.h"

namespace {

ZT_PER_ENGINE std::vector<std::string> config_files;
ZT_PER_ENGINE std::string instrument_choice;

bool readable_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && access(path.c_str(), R_OK) == 0;
}

// The -c arguments, without applying any option. A windowed program's options
// end at the first bad one, so a -c after it is a song name, not a file.
std::vector<std::string> scan_config_options(const StartupPlan& plan, int argc, char** argv) {
  const int saved_flag = option_error_flag;
  option_error_flag = 0;
  reset_option_scanner();
  std::vector<std::string> found;
  for (;;) {
    if (plan.kind == ProgramKind::kCommandLine && plan.long_option && option_position == 0 && option_index < argc) {
      const int taken = plan.long_option(argc, argv, option_index, false);
      if (taken > 0) continue;
      if (taken < 0) break;
    }
    const int c = next_option(argc, argv, kOptionString);
    if (c == -1 || c == '?') break;
    if (c == 'c' && option_argument != nullptr) found.push_back(option_argument);
  }
  option_error_flag = saved_flag;
  reset_option_scanner();
  return found;
}

std::string describe_choice() {
  if (!config_files.empty()) {
    std::string text = "Instruments: as configured in ";
    for (size_t i = 0; i < config_files.size(); i++) text += (i ? ", " : "") + config_files[i];
    return text;
  }
  for (auto it = soundfont_records.rbegin(); it != soundfont_records.rend(); ++it)
    if (it->kind == SoundFontRecord::kAdd) return "Instruments: SoundFont " + it->file + " (no configuration file found)";
  return "Instruments: none found (no configuration file, no SoundFont); install a General MIDI SoundFont, "
         "e.g. the Debian package fluid-soundfont-gm";
}

// The configuration read before the options when no -c names one: the
// named one, $ZANTHORP_CONFIG, the program's defaults; else the automatic
// choice. Read first so that the command line overrides its "opt" lines.
void read_chosen_config(const StartupPlan& plan) {
  std::vector<std::string> candidates;
  if (!plan.named_config.empty()) candidates.push_back(plan.named_config);
  if (const char* env = std::getenv("ZANTHORP_CONFIG"); env && *env) candidates.push_back(env);
  for (const std::string& c : plan.default_configs) candidates.push_back(c);
  for (const std::string& path : candidates) {
    if (!readable_file(path)) {
      if (path == plan.named_config) cmsg(CMSG_INFO, VERB_NOISY, "Warning: Cannot read %s correctly", path.c_str());
      continue;
    }
    config_files.push_back(path);
    if (read_config_file(path.c_str(), 0) != 0)
      cmsg(CMSG_INFO, VERB_NOISY, "Warning: Cannot read %s correctly", path.c_str());
    return;
  }
  read_builtin_config();
}

// The values the options and the configuration leave that other parts copy
// once: the output rate, the drum channels new songs start from, the
// fragments of the output mode.
void settle_settings(int default_rate) {
  if (play_mode != nullptr) {
    play_mode->sample_rate = output_rate != 0    ? output_rate
                             : default_rate != 0 ? default_rate
                                                 : output_format_of(play_mode, 0).rate;
    if (buffer_fragments != -1) play_mode->fragments = buffer_fragments;
  }
  default_drumchannels = drumchannels;
  default_drumchannel_mask = drumchannel_mask;
}

void open_wrd_tracer(const StartupPlan& plan) {
  if (wrdt == nullptr || wrdt->open(wrdt, wrdt_open_opts) == 0) return;
  if (plan.debug_log)
    plan.debug_log("Couldn't open WRD Tracer: %s (`%c')\n", wrdt->name, wrdt->id_character);
  else
    cmsg(CMSG_WARNING, VERB_NORMAL, "Couldn't open WRD Tracer: %s (`%c')", wrdt->name, wrdt->id_character);
  wrdt = find_wrd_tracer('-');
  wrdt_open_opts[0] = '\0';
  if (wrdt) wrdt->open(wrdt, "");
}

}  // namespace

const std::vector<std::string>& startup_config_files() { return config_files; }
const std::string& startup_instrument_choice() { return instrument_choice; }

std::vector<std::string> command_line_config_candidates(const char* argv0) {
  std::vector<std::string> candidates;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    candidates.push_back(std::string(xdg) + "/zanthorp/zanthorp.cfg");
  else if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(std::string(home) + "/.config/zanthorp/zanthorp.cfg");
  candidates.push_back("/etc/zanthorp.cfg");
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0 ? argv0 : "";
  candidates.push_back((self.parent_path() / "zanthorp.cfg").string());
  return candidates;
}

StartupResult start_player(const StartupPlan& plan, int argc, char** argv) {
  StartupResult result;
  const bool windowed = plan.kind == ProgramKind::kWindowed;
  init_player();
  finish_settings();

  config_files.clear();
  const std::vector<std::string> named_by_options = scan_config_options(plan, argc, argv);
  if (named_by_options.empty()) read_chosen_config(plan);
  else config_files = named_by_options;
  instrument_choice = describe_choice();

  reset_option_scanner();
  bool option_config_read = false;
  for (;;) {
    if (!windowed && option_position == 0 && option_index < argc) {
      if (plan.long_option) {
        const int taken = plan.long_option(argc, argv, option_index, true);
        if (taken > 0) continue;
        if (taken < 0) {
          result.outcome = StartupResult::kUsageError;
          return result;
        }
      }
      if (std::strcmp(argv[option_index], "--help") == 0) {
        print_usage();
        result.outcome = StartupResult::kHelpShown;
        return result;
      }
      if (std::strcmp(argv[option_index], "--version") == 0) {
        std::printf("%s %s\n", program_name, kProgramVersion);
        result.outcome = StartupResult::kHelpShown;
        return result;
      }
      // Only "--" itself ends the options here: a long option the program
      // does not know is a mistake, and "--job 4 -o x.wav" must not make
      // songs of what follows it.
      if (argv[option_index][0] == '-' && argv[option_index][1] == '-' && argv[option_index][2] != '\0') {
        cmsg(CMSG_ERROR, VERB_NORMAL, "Unknown option %s", argv[option_index]);
        result.outcome = StartupResult::kUsageError;
        return result;
      }
    }
    const bool at_dash = option_position == 0 && option_index < argc && std::strcmp(argv[option_index], "-") == 0;
    const int letter = next_option(argc, argv, kOptionString);
    if (letter == -1) {
      result.ended_by_dash = at_dash;
      break;
    }
    if (windowed && letter == '?') break;  // it and everything after it are song names
    const int failed = apply_option(letter, option_argument);
    if (failed != 0 && !windowed) {
      result.outcome = StartupResult::kUsageError;
      return result;
    }
    if (failed != 0) break;
    option_config_read |= letter == 'c';
  }
  for (int i = option_index; i < argc; i++) result.arguments.push_back(argv[i]);
  // Every -c failed (the windowed program goes on): nothing was configured.
  if (!named_by_options.empty() && !option_config_read) {
    config_files.clear();
    read_builtin_config();
    instrument_choice = describe_choice();
  }

  settle_settings(plan.default_rate);
  if (plan.settings_round_trip) plan.settings_round_trip();

  if (plan.before_drivers) {
    if (int stop = plan.before_drivers(result); stop != 0) {
      result.outcome = StartupResult::kStopped;
      result.status = stop;
      return result;
    }
  }

  if (ctl->open(ctl, result.songs_from_stdin, result.audio_to_stdout) != 0 && !windowed) {
    result.outcome = StartupResult::kInterfaceFailed;
    return result;
  }
  open_wrd_tracer(plan);
  // SoundFont recipes and the default instrument are made for the output
  // format, so it is settled here: after the options, the settings file and
  // the program's own choice of output mode.
  settle_output_format();
  if (plan.open_soundfonts)
    plan.open_soundfonts();
  else
    open_configured_soundfonts();
  // Said once, with the banks that actually opened.
  if (sf_open_count(instrument_banks) > 0) {
    if (config_files.empty())
      instrument_choice = "Instruments: SoundFont " + sf_describe(instrument_banks) + " (no configuration file found)";
    else
      instrument_choice += " (SoundFont " + sf_describe(instrument_banks) + ")";
  }
  cmsg(CMSG_INFO, plan.choice_level, "%s", instrument_choice.c_str());
  if (default_patch_name[0] != '\0' && load_default_instrument(instrument_banks, default_patch_name) == 0)
    for (int& p : default_program) p = -1;
  synth_engine.trace.immediate = ctl->trace_playing == 0;
  return result;
}
