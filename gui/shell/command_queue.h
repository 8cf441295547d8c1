// Commands from the GUI to the playing song: a ring of 64 entries that keeps
// only the newest stop-like command, so a burst of clicks acts once.
// thread: push from the GUI and song threads, pop from the song thread.
#pragma once

#include <cstdint>
#include <mutex>

class CommandQueue {
 public:
  static constexpr int kSize = 64;

  void push(int32_t code, int32_t value);
  // The oldest entry; code CMD_NONE when empty.
  int32_t pop(int32_t* value);
  void clear();
  int size() const;

 private:
  struct Entry {
    int32_t code, value;
  };
  mutable std::mutex lock_;
  Entry ring_[kSize] = {};
  int r_ = 0, w_ = 0;  // entries at r+1 .. w
};

extern CommandQueue command_queue;
void push_command(int32_t code, int32_t value);
int32_t pop_command(int32_t* value);
void clear_commands();
