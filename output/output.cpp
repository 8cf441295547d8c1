#include "output/output.h"

namespace {
int null_open() {
  null_play_mode.handle = 0;
  return 0;
}
void null_close() { null_play_mode.handle = -1; }
int null_output_data(int32_t*, int32_t) { return 0; }
int null_drain() { return 0; }
void null_purge() {}
int32_t null_current_samples() { return -1; }
int null_output_busy() { return 0; }
}  // namespace

PlayMode null_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, 16, {0, 0, 0, 0}, "No output", 'n', nullptr,
    null_open, null_close, null_output_data, null_drain, null_purge, null_current_samples, null_output_busy,
};

PlayMode* play_mode_list[] = {&null_play_mode, nullptr};

PlayMode* find_play_mode(char letter) {
  for (int i = 0; play_mode_list[i] != nullptr; i++)
    if (play_mode_list[i]->id_character == letter) return play_mode_list[i];
  return nullptr;
}
