#include "wrd/wrd_tracers.h"

namespace {
int null_open(const char*) { return 0; }
void null_apply(int, int) {}
void null_nothing() {}
}  // namespace

WrdTracer null_wrd_tracer = {"No WRD trace", '-', 0, null_open, null_apply, null_nothing, null_nothing, null_nothing};

WrdTracer* wrdt_list[] = {&null_wrd_tracer, nullptr};

WrdTracer* find_wrd_tracer(char letter) {
  for (int i = 0; wrdt_list[i] != nullptr; i++)
    if (wrdt_list[i]->id_character == letter) return wrdt_list[i];
  return nullptr;
}
