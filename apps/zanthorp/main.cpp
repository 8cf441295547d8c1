// zanthorp: the command-line player and renderer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "apps/zanthorp/tty_ctl.h"
#include "player/config_file.h"
#include "player/options.h"
#include "player/play_driver.h"
#include "player/song_names.h"
#include "player/sf_setup.h"
#include "core/drivers.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/sf_builder.h"
#include "output/output.h"
#include "wrd/wrd_tracers.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSongFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultRate = 44100;

void usage_hint() { std::fprintf(stderr, "Usage: zanthorp [options] song...  (zanthorp -h for help)\n"); }

bool readable_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec) && access(path.c_str(), R_OK) == 0;
}

// The configuration read when no -c is given: the first that exists.
std::string default_config_path(const char* argv0) {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("ZANTHORP_CONFIG"); env && *env) candidates.push_back(env);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    candidates.push_back(std::string(xdg) + "/zanthorp/zanthorp.cfg");
  else if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(std::string(home) + "/.config/zanthorp/zanthorp.cfg");
  candidates.push_back("/etc/zanthorp.cfg");
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  candidates.push_back((self.parent_path() / "zanthorp.cfg").string());
  for (const std::string& path : candidates)
    if (readable_file(path)) return path;
  return "";
}

// Whether the options name a configuration file, without applying them.
bool options_name_config(int argc, char** argv) {
  option_error_flag = 0;
  reset_option_scanner();
  bool found = false;
  for (int c; (c = next_option(argc, argv, kOptionString)) != -1 && c != '?';) found |= c == 'c';
  option_error_flag = 1;
  reset_option_scanner();
  return found;
}

// Where the instruments come from, for -h.
std::string instrument_choice;

void exit_after_help(int status) {
  if (!instrument_choice.empty()) std::printf("\n%s\n", instrument_choice.c_str());
  std::exit(status);
}

// Says which instruments the default configuration chose.
std::string describe_choice(const std::string& config_path) {
  if (!config_path.empty()) return "Instruments: as configured in " + config_path;
  for (auto it = soundfont_records.rbegin(); it != soundfont_records.rend(); ++it)
    if (it->kind == SoundFontRecord::kAdd) return "Instruments: SoundFont " + it->file + " (no configuration file found)";
  return "Instruments: none found (no configuration file, no SoundFont); install a General MIDI SoundFont, "
         "e.g. the Debian package fluid-soundfont-gm";
}

}  // namespace

// Set by --force: audio goes to standard output even when that is a terminal.
static bool force_output = false;

static int run(int argc, char** argv) {
  add_control_mode(&tty_control_mode);
  ctl = &tty_control_mode;
  play_mode = play_mode_list[0];
  wrdt = wrdt_list[0];
  program_name = "zanthorp";

  init_player();
  finish_settings();

  // Without -c the default configuration comes first, so that the command
  // line overrides its "opt" lines; -c files are read where they stand.
  if (!options_name_config(argc, argv)) {
    std::string path = default_config_path(argv[0]);
    if (!path.empty())
      read_config_file(path.c_str(), 0);
    else
      read_builtin_config();
    instrument_choice = describe_choice(path);
  }
  option_exit_hook = exit_after_help;

  for (;;) {
    if (option_position == 0 && option_index < argc) {
      if (std::strcmp(argv[option_index], "--help") == 0) {
        print_usage();
        return kExitOk;
      }
      if (std::strcmp(argv[option_index], "--version") == 0) {
        std::printf("zanthorp %s\n", kProgramVersion);
        return kExitOk;
      }
      if (std::strcmp(argv[option_index], "--force") == 0) {
        force_output = true;
        option_index++;
        continue;
      }
    }
    int letter = next_option(argc, argv, kOptionString);
    if (letter == -1) break;
    if (apply_option(letter, option_argument) != 0) {
      usage_hint();
      return kExitUsage;
    }
  }
  // Folders stand for the songs inside them. A lone "-" ends the options (and
  // is taken); when nothing follows it, it is the song on standard input.
  std::vector<std::string> names;
  bool empty_folder = false;
  for (int a = option_index; a < argc; a++) {
    std::vector<std::string> found = expand_song_name(argv[a]);
    if (found.empty()) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: no songs in this folder", argv[a]);
      empty_folder = true;
    }
    for (std::string& n : found) names.push_back(std::move(n));
  }
  if (names.empty() && option_index == argc && option_index > 1 && std::strcmp(argv[option_index - 1], "-") == 0)
    names.push_back("-");
  std::vector<char*> songs;
  for (std::string& n : names) songs.push_back(n.data());

  play_mode->sample_rate = output_rate != 0 ? output_rate : kDefaultRate;
  if (!option_output_name.empty()) play_mode->output_name = option_output_name.c_str();
  if (songs.empty()) {
    if (empty_folder) return kExitSongFailed;
    usage_hint();
    return kExitUsage;
  }
  // Binary audio on a terminal is noise at best and terminal commands at
  // worst; like the compressors, refuse unless told otherwise.
  if (option_output_name == "-" && play_mode->id_character != 'd' && isatty(STDOUT_FILENO) && !force_output) {
    cmsg(CMSG_ERROR, VERB_NORMAL,
         "zanthorp: not writing audio data to a terminal; redirect standard output or add --force");
    return kExitUsage;
  }
  // SoundFont recipes are worked out for the output rate, so after the options.
  open_configured_soundfonts();

  bool using_stdin = false;
  for (char* s : songs) using_stdin |= std::strcmp(s, "-") == 0;
  if (ctl->open(using_stdin, option_output_name == "-") != 0) {
    sf_close_all();
    return kExitSongFailed;
  }
  tty_set_rate(play_mode->sample_rate);

  int status = empty_folder ? kExitSongFailed : kExitOk;
  size_t i = 0;
  while (i < songs.size()) {
    if (play_mode->open() < 0) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Couldn't open %s", play_mode->id_name);
      status = kExitSongFailed;
      break;
    }
    int code = play_song(songs[i]);
    if (code != -1 && !is_stop_code(code) && play_mode->drain) code = play_mode->drain();
    if (is_stop_code(code) && play_mode->purge) play_mode->purge();
    play_mode->close();
    if (code == -1) status = kExitSongFailed;
    if (tty_quit_requested()) break;
    if (code == CMD_PREVIOUS) {
      if (i > 0) i--;
    } else {
      i++;
    }
  }
  ctl->close();
  if (wrdt->close) wrdt->close();
  sf_close_all();
  // Stopped by Ctrl-C or a termination request: the shell's usual status.
  if (tty_interrupt_signal() != 0) return 128 + tty_interrupt_signal();
  return status;
}

int main(int argc, char** argv) {
  install_memory_guards();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    out_of_memory_exit();
  }
}
