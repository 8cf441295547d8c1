#include "instruments/instrum.h"

int load_marked_instruments(int* progress) {
  if (progress) *progress = 0;
  return 0;
}
void clear_load_marks() {}
void release_instruments() {}
void release_special_patches(int) {}
void clear_special_patches() {}
