// Whether the first bytes of a file are a mail message, a uuencoded file or
// BinHex text, which the mail reader ("mail:" names) decodes into members:
// files recognised this way need no prefix or special name.
#pragma once

#include <cstddef>

// head: the first n bytes of the file (a few kilobytes are plenty).
bool looks_like_mail_text(const unsigned char* head, size_t n);
