// URL_CACHE: makes a one-pass stream seekable by recording what it reads in
// a MemBuffer, so standard input, decoders and archive members can be
// rewound without temporary files.
#include <cerrno>

#include "core/memory.h"
#include "streams/url.h"

namespace {

// While pos lies inside the recording, bytes come from memb; past its end they come from source.
// The read position of memb has to move together with pos.
struct UrlCache : Url {
  // Null once url_cache_detach has closed it; reads past the recording then deliver 0.
  Url* source;
  int buffering;
  MemBuffer memb;
  long pos;
  int close_source;
};

UrlCache* as_cache(Url* url) { return static_cast<UrlCache*>(url); }

long cache_read(Url* url, void* buffer, long n) {
  UrlCache* c = as_cache(url);
  if (c->buffering) {
    if (c->pos < c->memb.total_size) {
      // A read stops at the end of the recording: with 10 bytes recorded and pos 6, a request for
      // 8 delivers 4, and the next call goes to the source.
      long take = c->memb.total_size - c->pos;
      if (n < take) take = n;
      long got = membuf_read(&c->memb, buffer, take);
      c->pos += got;
      return got;
    }
    if (c->seek == nullptr) {
      // Seeking is off and everything recorded has been read again: stop recording.
      membuf_free(&c->memb);
      c->buffering = 0;
    } else {
      if (c->source == nullptr) return 0;
      long got = url_read(c->source, buffer, n);
      if (got > 0) {
        membuf_append(&c->memb, buffer, got);
        // Moves the read position of memb over the bytes just handed out, so that they are not
        // replayed by the next read.
        membuf_skip(&c->memb, got);
        c->pos += got;
      }
      return got;
    }
  }
  if (c->source == nullptr) return 0;
  long got = url_read(c->source, buffer, n);
  if (got > 0) c->pos += got;
  return got;
}

int cache_getc(Url* url) {
  unsigned char byte;
  return cache_read(url, &byte, 1) == 1 ? byte : -1;
}

long cache_tell(Url* url) { return as_cache(url)->pos; }

// Reads (and records) up to n more bytes from the source; the count read.
long cache_pull(UrlCache* c, long n) {
  char scratch[4096];
  long done = 0;
  while (done < n) {
    long piece = n - done < static_cast<long>(sizeof scratch) ? n - done : static_cast<long>(sizeof scratch);
    // Calling cache_read instead of url_read leaves this stream's own nread and readlimit out of
    // the positioning.
    long got = cache_read(c, scratch, piece);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

long cache_seek(Url* url, long offset, int whence) {
  UrlCache* c = as_cache(url);
  long previous = c->pos;
  long target;
  if (whence == 0) {
    target = offset;
  } else if (whence == 1) {
    target = c->pos + offset;
  } else if (whence == 2) {
    // The end is known only once the source is used up, so the rest is recorded first. With 1000
    // bytes in all, offset -128 gives target 872.
    c->pos += membuf_skip(&c->memb, c->memb.total_size - c->pos);
    cache_pull(c, kUrlNoLimit);
    target = offset + c->memb.total_size;
  } else {
    errno = EPERM;
    return -1;
  }
  if (target < 0) target = 0;
  // A backward move starts again from 0: from 100 to 40, the recording is rewound and 40 bytes are
  // skipped.
  if (target < c->pos) {
    membuf_rewind(&c->memb);
    c->pos = 0;
  }
  c->pos += membuf_skip(&c->memb, target - c->pos);
  // A target past the recording is reached by reading on. If the source ends first, pos stays
  // there and no error is returned.
  if (c->pos < target) cache_pull(c, target - c->pos);
  return previous;
}

void cache_close(Url* url) {
  UrlCache* c = as_cache(url);
  if (c->close_source && c->source != nullptr) url_close(c->source);
  membuf_free(&c->memb);
  // Must come last, because memb and source are fields of the record freed here.
  url_free(url);
}

void cache_reset(UrlCache* c) {
  membuf_free(&c->memb);
  c->buffering = 1;
  c->pos = 0;
  c->nread = 0;
  c->seek = cache_seek;
}

}  // namespace

Url* url_cache_open(Url* url, int close_source) {
  if (url == nullptr) return nullptr;
  if (url->kind == URL_CACHE && close_source) {
    // An owned cache is reused rather than wrapped again. Its recording is dropped, and position 0
    // becomes the place where the source now stands.
    cache_reset(as_cache(url));
    return url;
  }
  UrlCache* c = static_cast<UrlCache*>(url_alloc(sizeof(UrlCache), URL_CACHE));
  // Must precede cache_reset, which begins by freeing memb.
  membuf_init(&c->memb);
  c->source = url;
  c->close_source = close_source;
  c->read = cache_read;
  c->getc = cache_getc;
  c->tell = cache_tell;
  c->close = cache_close;
  cache_reset(c);
  return c;
}

void url_cache_disable(Url* url) {
  // Bytes already recorded are still replayed from pos; after them cache_read frees the recording
  // and reads the source directly.
  if (url != nullptr && url->kind == URL_CACHE) url->seek = nullptr;
}

void url_cache_detach(Url* url) {
  if (url == nullptr || url->kind != URL_CACHE) return;
  UrlCache* c = as_cache(url);
  // Only an owned source is closed; one that belongs to the caller stays attached and is still
  // read.
  if (c->close_source && c->source != nullptr) {
    url_close(c->source);
    c->source = nullptr;
  }
}
