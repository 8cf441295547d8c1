#include "gui/shell/player_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/drivers.h"
#include "ctl/control_mode.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/playlist.h"
#include "output/output.h"

namespace {

// Guards the two logs below, which song threads append to while the test thread reads them.
std::mutex log_lock;
std::vector<std::string> played;
std::vector<int> first_commands;

void record(const char* name) {
  std::lock_guard<std::mutex> g(log_lock);
  played.push_back(name);
}

// Plays until a stop-like command arrives, noting the first command seen.
int blocking_song(const char* name) {
  record(name);
  bool first = true;
  for (;;) {
    int32_t v;
    int code = pop_command(&v);
    // The command is noted before the stop test, so a song whose very first command is a stop
    // still leaves an entry.
    if (code != CMD_NONE && first) {
      std::lock_guard<std::mutex> g(log_lock);
      first_commands.push_back(code);
      first = false;
    }
    if (is_stop_code(code)) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Polls every 2 ms until at least n songs have started. At the time limit it returns false, so a
// song that never starts fails the case instead of hanging it. The lock is released before each
// sleep, or record could not get in.
bool wait_played(size_t n, int ms = 3000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> g(log_lock);
      if (played.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits without running the supervisor, so it suits changes made by song threads or actions. It
// samples every 2 ms and can miss a state that lasts for less than that.
bool wait_state(int state, int ms = 3000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (player_state.load() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class PlayerShell : public testing::Test {
 protected:
  void SetUp() override {
    reset_shell_for_tests();
    playlist_clear_for_tests();
    play_mode = &null_play_mode;
    debug_log_sink = [](const char*) {};
    played.clear();
    first_commands.clear();
  }
  void TearDown() override {
    // The stop ends a blocking_song that is still polling. The wait has to come before the resets,
    // because a running thread still uses the queue, the list and the case's callbacks.
    push_command(CMD_STOP, 0);
    wait_for_song_threads(3000);
    reset_shell_for_tests();
    playlist_clear_for_tests();
  }
  // The names are taken by value because add_songs wants writable char pointers, and the strings
  // have to live until it returns. The array starts with a song, not with a program name.
  void add(std::vector<std::string> names) {
    std::vector<char*> argv;
    for (auto& n : names) argv.push_back(n.data());
    add_songs((int)argv.size(), argv.data(), false);
  }
  // Runs supervisor passes until the state is reached, without its sleeps.
  bool supervise_until(int state, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      // The state is tested before the step. A passing state such as PS_SONG_FAILED is thus
      // reported while it still holds, and the caller can check what the next step makes of it.
      if (player_state.load() == state) return true;
      supervisor_step();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

}  // namespace

TEST_F(PlayerShell, WithNoSongsTheSupervisorIdlesAndPlayFindsNothing) {
  int progress_updates = 0;
  shell_view.update_progress = [&] { progress_updates++; };
  // Entering with an empty list leads to PS_STOPPED. With songs in the list the same call gives
  // PS_START_PENDING.
  supervisor_enter(true);
  EXPECT_EQ(player_state.load(), PS_STOPPED);
  EXPECT_EQ(supervisor_step(), kIdlePollMs);
  EXPECT_EQ(supervisor_step(), kIdlePollMs);
  EXPECT_EQ(progress_updates, 1);  // the stopped refreshes run once
  transport_action(IDM_PLAY);
  ASSERT_TRUE(wait_for_song_threads(1000));
  EXPECT_EQ(player_state.load(), PS_STOPPED);
}

TEST_F(PlayerShell, AOneItemListRepeatsUntilItFails) {
  // The counter is atomic because the callback runs on song threads. Calls 1 and 2 report a normal
  // end, so the list steps round to the same song; call 3 fails, and with no other song to skip to
  // the player stops.
  std::atomic<int> calls{0};
  shell_play_song = [&](const char* name) {
    record(name);
    return ++calls < 3 ? CMD_SONG_END : -1;
  };
  add({"one.mid"});
  supervisor_enter(true);
  EXPECT_EQ(player_state.load(), PS_START_PENDING);
  ASSERT_TRUE(supervise_until(PS_SONG_FAILED, 5000));
  supervisor_step();
  EXPECT_EQ(player_state.load(), PS_STOPPED);
  EXPECT_EQ(played, (std::vector<std::string>{"one.mid", "one.mid", "one.mid"}));
}

TEST_F(PlayerShell, AFailingSongIsSkippedInTheLastDirection) {
  shell_play_song = [](const char* name) {
    record(name);
    return std::string(name) == "b.mid" ? -1 : CMD_STOP;
  };
  add({"a.mid", "b.mid", "c.mid"});
  // The step to c is made just to record the forward direction. Going back to b by position leaves
  // that direction in place, so after b fails the shell goes on to c. A backward direction would
  // have led to a.
  set_current_by_position(1);
  playlist_step(1);  // last direction forward, now c
  set_current_by_position(1);
  player_state = PS_START_PENDING;
  ASSERT_TRUE(supervise_until(PS_STOPPED, 5000));
  ASSERT_TRUE(wait_for_song_threads(2000));
  EXPECT_EQ(played, (std::vector<std::string>{"b.mid", "c.mid"}));
}

TEST_F(PlayerShell, NextHandsOverToTheFollowingSong) {
  shell_play_song = blocking_song;
  add({"a.mid", "b.mid", "c.mid"});
  supervisor_enter(true);
  // One step is enough to start the thread for a.mid. After that the case relies on Next itself to
  // hand over, with no further supervisor pass.
  supervisor_step();
  ASSERT_TRUE(wait_state(PS_PLAYING));
  transport_action(IDM_NEXT);
  // The list moves inside transport_action, so the new name can be checked at once. The thread for
  // b starts later and has to be awaited.
  EXPECT_EQ(current_file_name(), "b.mid");
  ASSERT_TRUE(wait_played(2));
  EXPECT_EQ(player_state.load(), PS_PLAYING);
  std::lock_guard<std::mutex> g(log_lock);
  EXPECT_EQ(played, (std::vector<std::string>{"a.mid", "b.mid"}));
}

TEST_F(PlayerShell, NextTwiceQuicklyMovesTwiceButStartsOneThread) {
  shell_play_song = blocking_song;
  add({"a.mid", "b.mid", "c.mid"});
  supervisor_enter(true);
  supervisor_step();
  ASSERT_TRUE(wait_state(PS_PLAYING));
  transport_action(IDM_NEXT);
  transport_action(IDM_NEXT);
  EXPECT_EQ(current_file_name(), "c.mid");
  // The wait gives a wrongly started extra thread time to show up in the log. The second Next
  // comes before b has started, so b is passed over and never logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::lock_guard<std::mutex> g(log_lock);
  EXPECT_EQ(played, (std::vector<std::string>{"a.mid", "c.mid"}));
}

TEST_F(PlayerShell, PauseThenNextUnpausesAtTheStartOfTheNewSong) {
  shell_play_song = blocking_song;
  std::vector<bool> pause_shown;
  shell_view.show_pause = [&](bool on) { pause_shown.push_back(on); };
  add({"a.mid", "b.mid"});
  supervisor_enter(true);
  supervisor_step();
  ASSERT_TRUE(wait_state(PS_PLAYING));
  transport_action(IDM_PAUSE);
  EXPECT_EQ(gui_pause_flag.load(), 1);
  // The song polls every 2 ms, so 20 ms let song a take the pause from the queue before Next
  // follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  transport_action(IDM_NEXT);
  ASSERT_TRUE(wait_played(2));
  // A song is logged before it first polls the queue, so wait_played does not prove that b has
  // seen its command. The extra 50 ms cover that gap.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gui_pause_flag.load(), 0);
  std::lock_guard<std::mutex> g(log_lock);
  ASSERT_EQ(first_commands.size(), 2u);
  EXPECT_EQ(first_commands[0], CMD_TOGGLE_PAUSE);  // the pause reached song a
  EXPECT_EQ(first_commands[1], CMD_TOGGLE_PAUSE);  // and the new song is told to resume
  // Play shows it unchecked, Pause checked, Next unchecked again.
  EXPECT_EQ(pause_shown, (std::vector<bool>{false, true, false}));
}

TEST_F(PlayerShell, StopEndsPlayingAndTheSupervisorRests) {
  shell_play_song = blocking_song;
  add({"a.mid", "b.mid"});
  supervisor_enter(true);
  supervisor_step();
  ASSERT_TRUE(wait_state(PS_PLAYING));
  transport_action(IDM_STOP);
  ASSERT_TRUE(wait_state(PS_STOPPED));
  ASSERT_TRUE(wait_for_song_threads(1000));
  // Stop leaves the list where it was: the supervisor just idles, and a.mid is still the current
  // song.
  EXPECT_EQ(supervisor_step(), kIdlePollMs);
  EXPECT_EQ(current_file_name(), "a.mid");
}

TEST_F(PlayerShell, AnOutputThatWillNotOpenStopsPlaying) {
  // The copy is static because play_mode still points at it after the case body has ended, while
  // TearDown runs.
  static PlayMode broken = null_play_mode;
  broken.open = [](PlayMode*) { return -1; };
  play_mode = &broken;
  shell_play_song = [](const char* name) {
    record(name);
    return CMD_SONG_END;
  };
  add({"a.mid"});
  supervisor_enter(true);
  supervisor_step();
  ASSERT_TRUE(wait_for_song_threads(2000));
  EXPECT_EQ(player_state.load(), PS_STOPPED);
  // The output is opened before the song is played, so a failed open means that the callback is
  // never reached.
  EXPECT_TRUE(played.empty());
}

TEST(SplitCommandLine, CutsAtSpacesAndKeepsQuotedSpaces) {
  // The program name comes first in each result. Text directly before a quote is dropped, so
  // pre'quoted part' gives "quoted part". Either quote character closes a quoted part: in the
  // mixed case the double quote ends "mixed ", the word close is dropped before the next quote,
  // and that one opens " y", which runs to the end of the text.
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"prog"}},
      {"  a  b ", {"prog", "a", "b"}},
      {"-A100 \"my song.mid\" x", {"prog", "-A100", "my song.mid", "x"}},
      {"pre'quoted part' z", {"prog", "quoted part", "z"}},
      {"'mixed \" close' y", {"prog", "mixed ", " y"}},
      {"\"unclosed to the end", {"prog", "unclosed to the end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line("prog", c.text), c.want) << c.text;
}

// A list whose every song fails is tried once through, then the player stops
// (it used to go round for ever).
TEST_F(PlayerShell, AnAllFailingListStopsAfterOnePass) {
  shell_play_song = [](const char* name) {
    record(name);
    return -1;
  };
  add({"a.mid", "b.mid", "c.mid"});
  supervisor_enter(true);
  // Each failure moves the list on by one. After the third, no song is left untried and the state
  // becomes PS_STOPPED instead of wrapping round to a.mid.
  ASSERT_TRUE(supervise_until(PS_STOPPED, 5000));
  ASSERT_TRUE(wait_for_song_threads(2000));
  for (int i = 0; i < 5; i++) supervisor_step();  // resting stays resting
  EXPECT_EQ(player_state.load(), PS_STOPPED);
  std::lock_guard<std::mutex> g(log_lock);
  EXPECT_EQ(played, (std::vector<std::string>{"a.mid", "b.mid", "c.mid"}));
}

// After shutdown no song starts, and a playing one sees a stop at every poll.
TEST_F(PlayerShell, AfterShutdownNoSongStarts) {
  shell_play_song = [](const char* name) {
    record(name);
    return CMD_STOP;
  };
  add({"a.mid"});
  shell_stopping = true;
  transport_action(IDM_PLAY);
  // With no thread started there is nothing to wait for, so this returns true. The callback would
  // log and return at once, so a thread that did start would show in the log.
  EXPECT_TRUE(wait_for_song_threads(1000));
  std::lock_guard<std::mutex> g(log_lock);
  EXPECT_TRUE(played.empty());
}
