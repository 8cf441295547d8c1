// URL_INFLATE: DEFLATE data of a source stream, decoded on the way.
#include <cstdlib>

#include "streams/inflate.h"
#include "streams/url.h"

namespace {

struct UrlInflate : Url {
  Url* source;
  // Compressed bytes that may still be taken from source. It keeps the decoder from reading into
  // whatever follows the compressed data there.
  long compressed_left;  // -1: no limit
  InflateDecoder* decoder;
  long delivered;
  int close_source;
};

UrlInflate* as_inflate(Url* url) { return static_cast<UrlInflate*>(url); }

// The decoder's input callback, with the UrlInflate as context. With a limit of 100 and requests
// of 64 bytes it passes on 64, then 36, then returns 0 as the end of input. A failed or empty read
// leaves the limit as it was.
long pull_compressed(char* buffer, long size, void* context) {
  UrlInflate* u = static_cast<UrlInflate*>(context);
  if (u->compressed_left == 0) return 0;
  if (u->compressed_left > 0 && size > u->compressed_left) size = u->compressed_left;
  long got = url_read(u->source, buffer, size);
  if (got > 0 && u->compressed_left > 0) u->compressed_left -= got;
  return got;
}

long inflate_url_read(Url* url, void* buffer, long n) {
  UrlInflate* u = as_inflate(url);
  long got = inflate_read(u->decoder, static_cast<char*>(buffer), n);
  if (got > 0) u->delivered += got;
  return got;
}

long inflate_url_tell(Url* url) { return as_inflate(url)->delivered; }

// The decoder is closed while the source it pulls from is still open.
void inflate_url_close(Url* url) {
  UrlInflate* u = as_inflate(url);
  inflate_close(u->decoder);
  if (u->close_source) url_close(u->source);
  url_free(url);
}

}  // namespace

Url* url_inflate_open(Url* source, long compressed_length, int close_source) {
  if (source == nullptr) return nullptr;
  UrlInflate* u = static_cast<UrlInflate*>(url_alloc(sizeof(UrlInflate), URL_INFLATE));
  u->source = source;
  // Any negative length means no limit. Zero is a real limit: the decoder then gets no input at
  // all.
  u->compressed_left = compressed_length < 0 ? -1 : compressed_length;
  u->close_source = close_source;
  // The callback uses source and compressed_left, so both are set before the decoder is given the
  // stream.
  u->decoder = inflate_open(pull_compressed, u);
  u->read = inflate_url_read;
  u->tell = inflate_url_tell;
  u->close = inflate_url_close;
  return u;
}
