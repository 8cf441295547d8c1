// The windowed player while a dense song plays: the real engine renders a
// 16-channel song (a new note on every channel every 100 ms, about 64 voices)
// in real time through the GUI control interface into a paced output that
// keeps nothing, the supervisor redraws the panel, canvas and bars every
// 50 ms on its own thread, and the GUI thread runs a 10 ms timer.
// Prints the largest gap between the GUI thread's ticks and what a supervisor
// beat costs (mean, 95th percentile, largest), for the meters and then the
// keyboard.
//
//   gui_bench [seconds]     (default 10; offscreen unless QT_QPA_PLATFORM is set)
// The engine's headers come before Qt's, whose "slots" keyword would
// otherwise rename a member of the tone banks.
#include "core/drivers.h"
#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "tests/support/engine_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "gui/canvas.h"
#include "gui/main_window.h"
#include "gui/secondary_windows.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/gui_ctl.h"
#include "gui/shell/ini_settings.h"
#include "gui/shell/player_shell.h"
#include "gui/shell/playlist.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kRate = 44100;

// ---- an output mode paced to the wall clock, keeping nothing ----
Clock::time_point started;
int64_t frames_written = 0;

int paced_open(PlayMode*) {
  started = Clock::now();
  frames_written = 0;
  return 0;
}
void paced_close(PlayMode*) {}
int paced_output(PlayMode*, int32_t*, int32_t frames) {
  frames_written += frames;
  // A device holds about three blocks: write ahead of the clock by that much.
  const auto due = started + std::chrono::microseconds((frames_written - 3 * 4096) * 1000000 / kRate);
  std::this_thread::sleep_until(due);
  return 0;
}
int paced_drain(PlayMode*) { return 0; }
void paced_purge(PlayMode* self) { paced_open(self); }
int32_t paced_current(PlayMode*) {
  const int64_t heard = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count() *
                        kRate / 1000000;
  return (int32_t)std::min(heard, frames_written);
}
int paced_busy(PlayMode*) { return 0; }

PlayMode paced_mode = {kRate, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "paced", 'b', "",
                       paced_open, paced_close, paced_output, paced_drain, paced_purge, paced_current, paced_busy};

MidiEventList* song_list = nullptr;

int play_dense_song(const char*) {
  resume_position = 0;
  return play_events(synth_engine, song_list, song_list->samples);
}

struct Beats {
  std::mutex lock;
  std::vector<double> ms;
};

void report(const char* what, std::vector<double> ms, qint64 largest_gap) {
  if (ms.empty()) {
    std::printf("%-9s no beats while playing\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-9s GUI thread: largest gap between 10 ms ticks %lld ms | supervisor beat: mean %.3f ms, 95%% %.3f ms, "
              "largest %.3f ms over %zu beats\n",
              what, largest_gap, sum / ms.size(), ms[ms.size() * 95 / 100], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  QApplication app(argc, argv);

  testing_support::EngineEnvironment env;
  for (int p = 0; p < 16; p++) {
    OwnedSample& s = env.tone(p);
    testing_support::make_looping_sine(s);
    testing_support::give_envelope(s, 10, 60);
  }
  env.install();
  voices = 256;
  play_mode = &paced_mode;
  settle_output_format();
  ctl = &gui_control_mode;
  gui_control_mode.verbosity = 0;
  gui_control_mode.trace_playing = 1;
  ctl->open(ctl, 0, 0);
  fill_engine_settings(&saved_engine_settings);

  testing_support::SongBuilder song;
  const int32_t end = (seconds + 2) * kRate;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int ch = 0; ch < 16; ch++) {
    song.add(0, ME_PROGRAM, (uint8_t)ch, (uint8_t)ch);
    song.add(0, ME_MAINVOLUME, (uint8_t)ch, 100);
    for (int32_t t = ch * kRate / 160; t + kRate < end; t += kRate / 10) {
      const int n = 36 + (int)(next() % 60);
      song.note(t, t + kRate * 4 / 10, (uint8_t)ch, (uint8_t)n, (uint8_t)(70 + next() % 57));
    }
  }
  song_list = song.build(end);

  debug_log_sink = [](const char*) {};
  console_sink = [](const char*) {};
  TextWindow console("Console"), debug("Debug");
  ListWindow list;
  MainWindow window(&console, &debug, &list);
  window.install_view_hooks(shell_view);
  window.show();
  shell_play_song = play_dense_song;
  char name[] = "dense.mid";
  char* names[] = {name};
  add_songs(1, names, false);

  std::atomic<bool> stop{false};
  Beats beats;
  std::thread supervisor([&] {
    while (!stop.load()) {
      const bool playing = player_state.load() == PS_PLAYING;
      const auto t0 = Clock::now();
      const int sleep = supervisor_step();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (playing) {
        std::lock_guard<std::mutex> g(beats.lock);
        beats.ms.push_back(ms);
      }
      for (int waited = 0; waited < sleep && !stop.load(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, sleep - waited)));
    }
  });

  window.canvas()->next_mode();  // level meters
  transport_action(IDM_PLAY);
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, largest_gap = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    largest_gap = std::max(largest_gap, now - last);
    last = now;
  });
  auto run_for = [&](int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  };
  // Until the song thread has taken over, then the two canvas modes in turn.
  run_for(600);
  {
    std::lock_guard<std::mutex> g(beats.lock);
    beats.ms.clear();
  }
  int voices_seen = 0;
  for (int mode = 0; mode < 2; mode++) {
    last = clock.elapsed();
    largest_gap = 0;
    tick.start(10);
    run_for(seconds * 1000 / 2);
    tick.stop();
    {
      std::lock_guard<std::mutex> g(panel_lock);
      voices_seen = std::max(voices_seen, (int)panel_data.voices_in_use);
    }
    std::vector<double> ms;
    {
      std::lock_guard<std::mutex> g(beats.lock);
      ms.swap(beats.ms);
    }
    report(mode == 0 ? "meters" : "keyboard", ms, largest_gap);
    if (mode == 0) window.canvas()->next_mode();
  }
  std::printf("voices in use at the end of a half: up to %d; %d s of playing\n", voices_seen, seconds);
  transport_action(IDM_STOP);
  wait_for_song_threads(3000);
  stop = true;
  supervisor.join();
  std::fflush(stdout);
  _exit(0);  // the windows' hooks and the engine environment end with the process
}
