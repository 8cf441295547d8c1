/*
 * Hands codes and their values from push to pop, oldest first, through a ring guarded by one
 * mutex. r_ rests on the slot last read and w_ on the slot last written, so equal indices mean
 * empty and at most 63 entries can wait. The free functions at the end work on the one shared
 * queue.
 */
#include "gui/shell/command_queue.h"

#include "ctl/control_mode.h"

CommandQueue command_queue;

namespace {
bool compacts(int32_t code) {
  return code == CMD_NEXT || code == CMD_TOGGLE_PAUSE || code == CMD_PREVIOUS || code == CMD_STOP;
}
}  // namespace

void CommandQueue::push(int32_t code, int32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  int next = (w_ + 1) % kSize;
  if (next == r_) r_ = (r_ + 1) % kSize;  // full: drop the oldest
  w_ = next;
  ring_[w_] = {code, value};
  // From the newest back, the first stop-like entry becomes the whole queue.
  for (int i = w_; i != r_; i = (i + kSize - 1) % kSize) {
    if (compacts(ring_[i].code)) {
      Entry keep = ring_[i];
      r_ = 0;
      w_ = 1;
      ring_[1] = keep;
      break;
    }
  }
}

int32_t CommandQueue::pop(int32_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (r_ == w_) return CMD_NONE;
  // Steps before reading, since r_ names a slot that is already used up.
  r_ = (r_ + 1) % kSize;
  if (value) *value = ring_[r_].value;
  return ring_[r_].code;
}

void CommandQueue::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  r_ = w_ = 0;
}

int CommandQueue::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return (w_ - r_ + kSize) % kSize;
}

void push_command(int32_t code, int32_t value) { command_queue.push(code, value); }
int32_t pop_command(int32_t* value) { return command_queue.pop(value); }
void clear_commands() { command_queue.clear(); }
