#include "gui/shell/player_shell.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "player/play_driver.h"
#include "core/drivers.h"
#include "core/output_format.h"
#include "ctl/control_mode.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/playlist.h"

std::atomic<int> player_state{PS_STOPPED};
std::atomic<int> gui_pause_flag{0};
ThreadSlot thread_slots[2];
std::atomic<bool> shell_stopping{false};
std::atomic<int> current_slot{0};
ShellView shell_view;
std::function<int(const char*)> shell_play_song = play_song;
std::function<void(const char*)> debug_log_sink = [](const char* text) { std::fputs(text, stderr); };

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <class F>
void call(const F& f) {
  if (f) f();
}

// Song threads still running, counted down as the very last step of each, so
// a wait for them also covers the log line after the finished flag.
std::atomic<int> live_song_threads{0};

// The refreshes of the stopped state each run once until playing clears them.
bool canvas_done = false, panel_done = false, progress_done = false;
int start_counter = 0;
// Songs that failed one after the other; a pass over the whole list of
// failures stops instead of trying again for ever.
std::atomic<int> failures_in_a_row{0};

void start_or_resume();

ThreadSlot& current() { return thread_slots[current_slot.load()]; }
ThreadSlot& spare() { return thread_slots[1 - current_slot.load()]; }

void song_thread_body(int own) {
  debug_log("MidiPlayThread : Start.\n");
  thread_slots[own].finished = 0;
  if (current_item() == nullptr) {
    player_state = PS_STOPPED;
    thread_slots[own].finished = 1;
    return;
  }
  // Wait for the old song thread to see its stop, then a moment more: it
  // closes the device, and quick presses of Next land before the song is
  // chosen. The very first song has nobody to wait for.
  while (thread_slots[1 - own].finished.load() == 0) {
    push_command(CMD_STOP, 0);
    sleep_ms(kHandOverRetryMs);
  }
  if (thread_slots[1 - own].thread_id.load() != 0) sleep_ms(kHandOverRetryMs);

  if (shell_stopping.load()) {
    // The program is ending: this song never starts.
    thread_slots[own].finished = 1;
    return;
  }
  player_state = PS_STARTING;
  current_slot = own;
  clear_commands();

  if (open_output() < 0) {
    cmsg(CMSG_FATAL, VERB_NORMAL, "Couldn't open %s (`%c')", play_mode ? play_mode->id_name : "output",
         play_mode ? play_mode->id_character : '?');
    player_state = PS_STOPPED;
  } else {
    player_state = PS_PLAYING;
    if (gui_pause_flag.exchange(0) == 1) push_command(CMD_TOGGLE_PAUSE, 0);
    call(shell_view.song_start_display);
    std::string name = current_file_name();
    int rc = shell_play_song(name.c_str());
    play_mode->close(play_mode);
    debug_log("MidiPlayThread : rc %d \n", rc);
    if (is_stop_code(rc))
      player_state = PS_STOPPED;
    else if (rc == -1)
      player_state = PS_SONG_FAILED;
    else
      player_state = PS_SONG_DONE;
  }
  thread_slots[own].finished = 1;
  debug_log("MidiPlayThread : End.\n");
}

void song_thread(int own) {
  song_thread_body(own);
  live_song_threads--;
}

}  // namespace

void debug_log(const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (debug_log_sink) debug_log_sink(text);
}

void start_song_thread(int stop_code) {
  if (shell_stopping.load()) return;
  if (spare().finished.load() == 0) return;  // a hand-over is still waiting
  if (current().finished.load() == 0) {
    push_command(stop_code, 0);
    if (current().finished.load() == 1) player_state = PS_STOPPED;
  }
  refresh_list_window();
  int own = 1 - current_slot.load();
  thread_slots[own].finished = 0;
  live_song_threads++;
  std::thread t(song_thread, own);
  thread_slots[own].thread_id = std::hash<std::thread::id>{}(t.get_id());
  t.detach();
}

void supervisor_enter(bool start_at_first) {
  if (!start_at_first) return;
  set_current_item(first_item());
  refresh_positions();
  player_state = current_item() ? PS_START_PENDING : PS_STOPPED;
}

int supervisor_step() {
  switch (player_state.load()) {
    case PS_STOPPED:
      if (!canvas_done) {
        canvas_done = true;
        call(shell_view.idle_canvas);
      }
      if (!panel_done) {
        panel_done = true;
        call(shell_view.idle_panel);
      }
      if (!progress_done) {
        progress_done = true;
        call(shell_view.update_progress);
      }
      start_counter = 0;
      return kIdlePollMs;
    case PS_PLAYING:
      if (!(shell_view.canvas_is_logo && shell_view.canvas_is_logo())) {
        call(shell_view.update_canvas);
        canvas_done = false;
      }
      call(shell_view.refresh_panel);
      call(shell_view.update_progress);
      call(shell_view.update_volume);
      panel_done = progress_done = false;
      return kBusyPollMs;
    case PS_STARTING:
      return kIdlePollMs;
    case PS_START_PENDING:
      if (shell_stopping.load()) return kIdlePollMs;
      start_counter++;
      player_state = PS_STARTING;
      start_or_resume();
      if (shell_view.show_pause) shell_view.show_pause(false);
      return kBusyPollMs;
    case PS_SONG_DONE:
      failures_in_a_row = 0;
      if (playlist_would_change(1)) {
        playlist_step(1);
        refresh_positions();
        player_state = PS_START_PENDING;
      } else if (playlist_would_change(-1)) {
        player_state = PS_STOPPED;
      } else {
        player_state = PS_START_PENDING;  // a list of one item plays again
      }
      return kBusyPollMs;
    case PS_SONG_FAILED: {
      int dir = playlist_last_direction();
      if (++failures_in_a_row >= playlist_length()) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "No song of the list could be played: stopped.");
        failures_in_a_row = 0;
        player_state = PS_STOPPED;
      } else if (playlist_would_change(dir)) {
        playlist_step(dir);
        refresh_positions();
        player_state = PS_START_PENDING;
      } else {
        player_state = PS_STOPPED;
      }
      return kBusyPollMs;
    }
    default:
      return kIdlePollMs;
  }
}

void supervise_player(bool start_at_first) {
  supervisor_enter(start_at_first);
  for (;;) sleep_ms(supervisor_step());
}

int consecutive_failures() { return failures_in_a_row.load(); }

namespace {

void start_or_resume() {
  if (player_state.load() == PS_PLAYING) {
    if (gui_pause_flag.exchange(0) == 1) push_command(CMD_TOGGLE_PAUSE, 0);
  } else if (thread_slots[0].finished.load() == 1 || thread_slots[1].finished.load() == 1) {
    start_song_thread(CMD_STOP);
  }
}

// A jump from the heard position; the song's end moves on to the next song.
void seek_by(int seconds) {
  if (player_state.load() != PS_PLAYING || play_mode == nullptr) return;
  int32_t heard_cs;
  {
    std::lock_guard<std::mutex> g(panel_lock);
    heard_cs = panel_data.current_time.centiseconds;
  }
  const int64_t rate = output_format().rate;  // the rate the song plays at
  int64_t target = (int64_t)heard_cs * rate / 100 + (int64_t)seconds * rate;
  if (target < 0) target = 0;
  if (target > INT32_MAX) target = INT32_MAX;
  push_command(CMD_JUMP, (int32_t)target);
}

}  // namespace

void transport_action(int id) {
  switch (id) {
    case IDM_PLAY:
      // The user's choice: a list that failed through is tried again.
      failures_in_a_row = 0;
      start_or_resume();
      break;
    case IDM_REWIND:
      seek_by(-kSeekStepSeconds);
      return;
    case IDM_FORWARD:
      seek_by(kSeekStepSeconds);
      return;
    case IDM_STOP:
      push_command(CMD_STOP, 0);
      if (current().finished.load() == 1) player_state = PS_STOPPED;
      break;
    case IDM_PAUSE:
      if (player_state.load() == PS_PLAYING) {
        gui_pause_flag = 1 - gui_pause_flag.load();
        push_command(CMD_TOGGLE_PAUSE, 0);
      } else {
        gui_pause_flag = 0;
      }
      if (shell_view.show_pause) shell_view.show_pause(gui_pause_flag.load() == 1);
      return;
    case IDM_NEXT:
      failures_in_a_row = 0;
      if (current_item()) {
        playlist_step(1);
        refresh_positions();
      }
      start_song_thread(CMD_NEXT);
      break;
    case IDM_PREV:
      failures_in_a_row = 0;
      if (current_item()) {
        playlist_step(-1);
        refresh_positions();
      }
      start_song_thread(CMD_PREVIOUS);
      break;
    default:
      return;
  }
  if (shell_view.show_pause) shell_view.show_pause(false);
}

std::vector<std::string> split_command_line(const std::string& program_path, const std::string& text) {
  std::vector<std::string> args{program_path};
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && text[i] == ' ') i++;
    if (i >= n) break;
    std::string token;
    while (i < n && text[i] != ' ') {
      if (text[i] == '"' || text[i] == '\'') {
        token.clear();  // what came before the opening quote is dropped
        i++;
        while (i < n && text[i] != '"' && text[i] != '\'') token += text[i++];
        if (i < n) i++;  // the closing quote
        break;
      }
      token += text[i++];
    }
    args.push_back(token);
  }
  return args;
}

void shell_shutdown() {
  // From here every song thread sees a stop at each poll (a hand-over in
  // progress cannot clear it) and no new one starts.
  shell_stopping = true;
  push_command(CMD_STOP, 0);
  if (current().finished.load() == 1) player_state = PS_STOPPED;
  // Song threads end cooperatively: they see the stop, close the output and
  // finish; the wait is bounded so a stuck device cannot hold the exit.
  wait_for_song_threads(3000);
  if (play_mode != nullptr && play_mode->handle != -1) {
    if (play_mode->purge) play_mode->purge(play_mode);
    play_mode->close(play_mode);
  }
  if (ctl != nullptr && ctl->close) ctl->close(ctl);
  if (wrdt != nullptr && wrdt->close) wrdt->close(wrdt);
}

bool wait_for_song_threads(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (thread_slots[0].finished.load() == 1 && thread_slots[1].finished.load() == 1 &&
        live_song_threads.load() == 0)
      return true;
    sleep_ms(5);
  }
  return false;
}

void reset_shell_for_tests() {
  shell_stopping = false;
  player_state = PS_STOPPED;
  gui_pause_flag = 0;
  thread_slots[0].finished = 1;
  thread_slots[1].finished = 1;
  current_slot = 0;
  canvas_done = panel_done = progress_done = false;
  start_counter = 0;
  failures_in_a_row = 0;
  clear_commands();
  shell_view = ShellView{};
  shell_play_song = play_song;
}
