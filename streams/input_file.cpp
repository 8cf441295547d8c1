#include "streams/input_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "ctl/control_mode.h"

void url_register_builtin_kinds() {}

InputFile* open_input_file(const char* name, int, int noise) {
  FILE* fp = std::strcmp(name, "-") == 0 ? stdin : std::fopen(name, "rb");
  if (fp == nullptr) {
    if (noise) cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", name, std::strerror(errno));
    return nullptr;
  }
  auto* f = static_cast<InputFile*>(guarded_malloc(sizeof(InputFile)));
  f->fp = fp;
  f->name = guarded_strdup(name);
  return f;
}

void close_input_file(InputFile* file) {
  if (file == nullptr) return;
  if (file->fp != stdin) std::fclose(file->fp);
  std::free(file->name);
  std::free(file);
}
