// The windowed player's threads: the supervisor on the core thread, one song
// thread per song, the hand-over between an old and a new song thread, and
// the transport actions the GUI thread performs.
// thread: as each function says; the shared integers are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum : int {
  PS_STOPPED = 1,
  PS_PLAYING = 3,
  PS_STARTING = 4,
  PS_START_PENDING = 5,
  PS_SONG_DONE = 6,
  PS_SONG_FAILED = 7,
};

// Command identifiers shared by the toolbar, the menu and the system menu.
enum : int {
  IDM_STOP = 12501,
  IDM_PAUSE = 12502,
  IDM_PREV = 12503,
  IDM_REWIND = 12504,
  IDM_PLAY = 12505,
  IDM_FORWARD = 12506,
  IDM_NEXT = 12507,
};

// The seek step of the rewind and forward buttons and keys.
constexpr int kSeekStepSeconds = 10;
// Failed songs in a row after which the supervisor stops (every song of the
// list failed once).
int consecutive_failures();

constexpr int kIdlePollMs = 1000;
constexpr int kBusyPollMs = 50;
constexpr int kHandOverRetryMs = 200;

extern std::atomic<int> player_state;
extern std::atomic<int> gui_pause_flag;
// Set once by shell_shutdown: the playing song stops and no other starts.
extern std::atomic<bool> shell_stopping;

struct ThreadSlot {
  std::atomic<int> finished{1};
  std::atomic<unsigned long> thread_id{0};
};
extern ThreadSlot thread_slots[2];
extern std::atomic<int> current_slot;  // the other one is the spare

// What the shell asks of the windows; every hook may be empty (tests, start-up).
struct ShellView {
  std::function<void()> idle_canvas;        // reset panel data (idle), reset/update/paint the canvas
  std::function<void()> idle_panel;         // reset panel data (idle), force, refresh and draw the panel
  std::function<void()> update_progress;    // progress bar (disabled when nothing plays)
  std::function<bool()> canvas_is_logo;
  std::function<void()> update_canvas;
  std::function<void()> refresh_panel;
  std::function<void()> update_volume;
  std::function<void()> song_start_display; // reset panel data (song start), canvas and panel
  std::function<void(bool)> show_pause;     // the Pause button's checked state
};
extern ShellView shell_view;

// Plays one song: play_song unless a test replaces it.
extern std::function<int(const char*)> shell_play_song;
// Where debug_log text goes (the debug window); standard error by default.
extern std::function<void(const char*)> debug_log_sink;
void debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// thread: GUI or core thread. Hands playing over to a new song thread.
void start_song_thread(int stop_code);
// thread: core thread. One pass of the supervisor; returns the sleep in ms.
int supervisor_step();
// thread: core thread. Never returns.
[[noreturn]] void supervise_player(bool start_at_first);
void supervisor_enter(bool start_at_first);

// thread: GUI thread. The transport actions by command identifier.
void transport_action(int id);

// Splits a command-line text: argument 0 is program_path, then tokens cut at
// spaces, with quotes (' or ") keeping spaces.
std::vector<std::string> split_command_line(const std::string& program_path, const std::string& text);

// thread: GUI thread, at the end. Stops playing and closes the drivers.
void shell_shutdown();

// Waits until no song thread is running (tests).
bool wait_for_song_threads(int timeout_ms);
// Back to the start state (tests).
void reset_shell_for_tests();
