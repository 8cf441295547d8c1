// DEFLATE encoding (RFC 1951), for member data held in memory.
// thread: no shared state.
#pragma once

struct MemBuffer;
struct Url;

// Reads up to n bytes of `source` (less at its end) and appends their raw
// DEFLATE form to `out`; level 1-9 trades speed for size as usual. Returns the
// bytes read; *produced gets the bytes appended.
long deflate_into(Url* source, long n, MemBuffer* out, int level, long* produced);
