/*
 * Converts text to a QString by way of UTF-8.
 */
#include "gui/text_decode.h"

#include "core/utf8_text.h"

QString decode_output_text(const char* text) { return QString::fromStdString(output_text_to_utf8(text)); }
