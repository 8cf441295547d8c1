// Placeholder of the input-file layer: the stream issue replaces this file.
#pragma once

#include <cstdio>

struct InputFile {
  FILE* fp;
  char* name;
};

// Registers the built-in stream kinds, in list order.
void url_register_builtin_kinds();
InputFile* open_input_file(const char* name, int decompress, int noise);
void close_input_file(InputFile* file);
