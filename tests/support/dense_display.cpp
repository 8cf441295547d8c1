/*
 * Imitates a busy song by changing panel_data under panel_lock about once a millisecond until a
 * stop code is popped from the command queue. Other commands are taken off the queue and dropped.
 * It has no end of its own: the shown time wraps instead.
 */
#include "tests/support/dense_display.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "ctl/control_mode.h"
#include "gui/shell/command_queue.h"
#include "gui/shell/gui_ctl.h"

namespace testing_support {

int dense_display_song(const char*) {
  const auto start = std::chrono::steady_clock::now();
  // A fixed seed repeats the same sequence of values on every run.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return seed >> 8;
  };
  {
    std::lock_guard<std::mutex> g(panel_lock);
    panel_data.total_time = split_centiseconds(kDenseSongCentiseconds);
    panel_data.master_volume = 100;
    panel_data.voice_limit = 256;
  }
  for (int tick = 0;; tick++) {
    int32_t value;
    int code = pop_command(&value);
    if (is_stop_code(code)) return code;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // After 190 seconds, 19000 modulo 18500 shows 500.
    const int cs = (int)(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 10) %
                   kDenseSongCentiseconds;
    {
      std::lock_guard<std::mutex> g(panel_lock);
      panel_data.current_time = split_centiseconds(cs);
      panel_data.voices_in_use = 128 + (int)(next() % 128);
      for (int ch = 0; ch < 32; ch++) {
        PanelChannel& c = panel_data.channel[ch];
        // Eight notes per channel move every millisecond.
        for (int k = 0; k < 8; k++) {
          int note = (int)(next() % 128);
          // Note 70 is bit 6 of word 2.
          uint32_t bit = 1u << (note % 32);
          if (next() & 1)
            c.notes[note / 32] |= bit;
          else
            c.notes[note / 32] &= ~bit;
        }
        c.note_state = (next() % 4) ? 2 : 1;
        c.meter = (int16_t)(next() % 128);
      }
    }
    // Sleeps with the lock released, so other threads can reach the panel.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testing_support
