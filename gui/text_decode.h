// Song texts and messages arrive in the output text code (Shift-JIS unless
// -t says otherwise); Qt wants Unicode.
// thread: any.
#pragma once

#include <QString>

// Decodes text from the output text code with iconv; plain ASCII and valid
// UTF-8 pass as they are, and anything iconv refuses is read as Latin-1.
QString decode_output_text(const char* text);
