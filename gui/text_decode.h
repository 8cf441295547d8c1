// Song texts and messages arrive in the output text code (Shift-JIS unless
// -t says otherwise); Qt wants Unicode.
// thread: any.
#pragma once

#include <QString>

// Decodes text from the output text code (core/utf8_text.h).
QString decode_output_text(const char* text);
