// Texts in the output text code (Shift-JIS unless -t says otherwise) as UTF-8,
// for the windowed player and for UTF-8 terminals.
// thread: any.
#pragma once

#include <string>

// Decodes text from the output text code with the C library's iconv; plain
// ASCII and valid UTF-8 pass as they are, and anything iconv refuses is
// read as Latin-1.
std::string output_text_to_utf8(const char* text);
