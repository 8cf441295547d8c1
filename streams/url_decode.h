// Text-decoding streams for mail attachments: uudecode, Base64 (RFC 2045),
// quoted-printable (RFC 2045) and BinHex 4.0 (data fork only). Each is a Url
// over a source stream; malformed text never fails a read: bad characters
// decode as 0 and the data ends at the format's end marker or the source's end.
// thread: a stream belongs to the thread that opened it.
#pragma once

#include "streams/url.h"

// Undo "&lt;" "&gt;" "&amp;" in uuencoded lines that mail software rewrote
// (on for the whole run once the driver starts).
ZT_PER_ENGINE extern int uudecode_repair_markup;

// Null when `source` is null (then nothing is closed). close_source: the
// source is closed with the filter.
Url* url_uudecode_open(Url* source, int close_source);
Url* url_b64decode_open(Url* source, int close_source);
Url* url_qpdecode_open(Url* source, int close_source);
Url* url_hqxdecode_open(Url* source, int data_fork_only, int close_source);
