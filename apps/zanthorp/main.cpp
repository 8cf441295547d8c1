// zanthorp: the command-line player and renderer.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/zanthorp/tty_ctl.h"
#include "core/driver/play_driver.h"
#include "core/drivers.h"
#include "core/memory.h"
#include "core/play_state.h"
#include "ctl/control_mode.h"
#include "output/output.h"
#include "wrd/wrd_tracers.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitSongFailed = 1;
constexpr int kExitUsage = 2;

void usage_hint() { std::fprintf(stderr, "Usage: zanthorp [options] song...  (zanthorp -h for help)\n"); }

void print_help() {
  std::printf("zanthorp %s: a software MIDI synthesizer and player\n", "0.1.0");
  std::printf("Usage: zanthorp [options] song...\n");
  std::printf("Keys while playing on a terminal: space pause, n next, p previous, q quit,\n"
              "left/right seek 10 s, +/- volume.\n");
}

}  // namespace

int main(int argc, char** argv) {
  add_control_mode(&tty_control_mode);
  ctl = &tty_control_mode;
  play_mode = play_mode_list[0];
  wrdt = wrdt_list[0];
  program_name = "zanthorp";

  init_player();
  finish_settings();

  std::vector<char*> songs;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_help();
      return kExitOk;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zanthorp 0.1.0\n");
      return kExitOk;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "Unknown option %s\n", argv[i]);
      usage_hint();
      return kExitUsage;
    }
    songs.push_back(argv[i]);
  }
  if (songs.empty()) {
    usage_hint();
    return kExitUsage;
  }

  bool using_stdin = false;
  for (char* s : songs) using_stdin |= std::strcmp(s, "-") == 0;
  if (ctl->open(using_stdin, 0) != 0) return kExitSongFailed;
  tty_set_rate(play_mode->sample_rate);

  int status = kExitOk;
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
  return status;
}
