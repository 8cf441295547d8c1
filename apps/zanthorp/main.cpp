// zanthorp: the command-line player and renderer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "apps/zanthorp/live_ctl.h"
#include "apps/zanthorp/song_loop.h"
#include "apps/zanthorp/tty_ctl.h"
#include "player/config_file.h"
#include "player/live_loop.h"
#include "player/options.h"
#include "player/play_driver.h"
#include "player/song_names.h"
#include "player/sf_setup.h"
#include "player/startup.h"
#include "core/drivers.h"
#include "core/memory.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "output/output.h"
#include "wrd/wrd_tracers.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSongFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultRate = 44100;

void usage_hint() { std::fprintf(stderr, "Usage: zanthorp [options] song...  (zanthorp -h for help)\n"); }

// Where the instruments come from, after -h.
void exit_after_help(int status) {
  if (!startup_instrument_choice().empty()) std::printf("\n%s\n", startup_instrument_choice().c_str());
  std::exit(status);
}

// Folders stand for the songs inside them. A lone "-" ends the options (and
// is taken); when nothing follows it, it is the song on standard input.
std::vector<std::string> song_names(const StartupResult& start, bool* empty_folder) {
  // Names keep the order of the arguments, with a folder's songs put in its place. An empty folder
  // is reported and flagged, but the arguments after it are still expanded.
  std::vector<std::string> names;
  for (const std::string& a : start.arguments) {
    std::vector<std::string> found = expand_song_name(a.c_str());
    if (found.empty()) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: no songs in this folder", a.c_str());
      *empty_folder = true;
    }
    for (std::string& n : found) names.push_back(std::move(n));
  }
  // With "zanthorp -" no arguments remain and ended_by_dash is set, so standard input becomes the
  // song. An empty folder still counts as an argument, so it does not make the player wait on
  // standard input.
  if (names.empty() && start.arguments.empty() && start.ended_by_dash)
    names.push_back("-");
  return names;
}

}  // namespace

// Set by --force: audio goes to standard output even when that is a terminal.
static bool force_output = false;

// Sets the default interface and output mode, lets start_player apply the options through the two
// callbacks below, then either runs live or renders the songs. The callbacks capture locals by
// reference: names, live and output_request are filled inside start_player, and names and live are
// read again after it returns.
static int run(int argc, char** argv) {
  add_control_mode(&tty_control_mode);
  add_control_mode(&live_control_mode);
  ctl = &tty_control_mode;
  play_mode = play_mode_list[0];
  wrdt = find_wrd_tracer('-');
  program_name = "zanthorp";
  option_exit_hook = exit_after_help;

  OutputRequest output_request;
  std::vector<std::string> names;
  bool empty_folder = false;
  StartupPlan plan;
  plan.kind = ProgramKind::kCommandLine;
  plan.default_configs = command_line_config_candidates(argv[0]);
  plan.default_rate = kDefaultRate;
  LiveRequest live;
  // The plan's default rate has to be settled before start_player parses the options, so live mode
  // is looked for here first. The prefix tests also accept "--live=" with a value and anything
  // that begins with "-il".
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--live") == 0 || std::strncmp(argv[i], "--live=", 7) == 0 ||
        std::strncmp(argv[i], "-il", 3) == 0)
      plan.default_rate = kLiveDefaultRate;
  // Offers a long option to the live options first, then --force, then the output options. A
  // nonzero result means it was taken, and index must then have moved past it. When apply is false
  // the option is recognised but must change nothing, which is why force_output is set only under
  // that test.
  plan.long_option = [&](int count, char** args, int& index, bool apply) {
    if (const int r = take_live_long_option(count, args, index, live, apply)) return r;
    if (std::strcmp(args[index], "--force") == 0) {
      if (apply) force_output = true;
      index++;
      return 1;
    }
    return take_output_long_option(count, args, index, output_request, apply);
  };
  // Settles the songs and the output once the options are known. Zero lets the start go on; any
  // other value is the exit code to stop with.
  plan.before_drivers = [&](StartupResult& start) {
    names = song_names(start, &empty_folder);
    if (!option_output_name.empty()) play_mode->output_name = option_output_name.c_str();
    // Live mode can be asked for through live.wanted or by choosing its interface. These lines
    // make the two agree, because the code after start_player tests only live.wanted.
    if (live.wanted) ctl = &live_control_mode;
    if (ctl == &live_control_mode) {
      // Live: no songs; a file output mode (or -o) records what is played.
      live.wanted = true;
      if (!names.empty()) cmsg(CMSG_WARNING, VERB_NORMAL, "zanthorp: songs are not played with --live");
      if (option_output_name == "-" && play_mode->id_character != 'd' && isatty(STDOUT_FILENO) && !force_output) {
        cmsg(CMSG_ERROR, VERB_NORMAL,
             "zanthorp: not writing audio data to a terminal; redirect standard output or add --force");
        return kExitUsage;
      }
      if (prepare_output({}, option_output_name, output_rate, output_request) != 0) return kExitSongFailed;
      start.audio_to_stdout = option_output_name == "-";
      // Here standard input would carry the live source, not a song.
      start.songs_from_stdin = live.source == "-";
      return 0;
    }
    if (names.empty()) {
      // The empty folder has already been reported, so this exits with 1 and no usage hint; giving
      // no song at all exits with 2.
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
    if (prepare_output(names, option_output_name, output_rate, output_request) != 0) return kExitSongFailed;
    // One "-" among the names is enough to set the flag, and later names cannot clear it.
    for (const std::string& n : names) start.songs_from_stdin |= n == "-";
    start.audio_to_stdout = option_output_name == "-";
    return 0;
  };
  const StartupResult start = start_player(plan, argc, argv);
  switch (start.outcome) {
    case StartupResult::kReady: break;
    case StartupResult::kHelpShown: return kExitOk;
    case StartupResult::kUsageError: usage_hint(); return kExitUsage;
    case StartupResult::kStopped: return start.status;
    // This return skips the shared cleanup further down, so the SoundFonts are closed here.
    case StartupResult::kInterfaceFailed: sf_close_all(instrument_banks); return kExitSongFailed;
  }
  tty_set_rate(output_format().rate);
  // The live branch exits with run_live's own status even after a signal, unlike the song branch,
  // which turns the signal into the status.
  if (live.wanted) {
    const int status = run_live(live);
    ctl->close(ctl);
    if (wrdt->close) wrdt->close(wrdt);
    sf_close_all(instrument_banks);
    if (live_interrupt_signal() != 0 && status == 0) return kExitOk;
    return status;
  }

  // A folder without songs passes 1 in as the status even when other names are there to render.
  int status = render_songs(names, empty_folder ? kExitSongFailed : kExitOk);
  ctl->close(ctl);
  if (wrdt->close) wrdt->close(wrdt);
  sf_close_all(instrument_banks);
  // Stopped by Ctrl-C or a termination request: the shell's usual status.
  if (tty_interrupt_signal() != 0) return 128 + tty_interrupt_signal();
  // Reached only when no signal stopped the player; SIGINT, signal 2, has already returned 130
  // above.
  return status;
}

// The guards go in before run makes its first allocation. A bad_alloc thrown on this thread
// unwinds to here and ends through out_of_memory_exit.
int main(int argc, char** argv) {
  install_memory_guards();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    out_of_memory_exit();
  }
}
