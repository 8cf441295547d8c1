/*
 * Drives Url streams through their function pointers and adds what the kinds leave out: counting
 * in nread, keeping to readlimit, and fallbacks for null operations. url_open picks a kind from
 * the registry; url_read is then the base of the retrying, full-length and skipping reads.
 * Repositioning with url_seek or url_rewind restarts nread, so a read limit counts from the new
 * position. The registry and the search path both keep their newest entry in front.
 */
#include "streams/url.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"

ZT_PER_ENGINE char last_opened_name[kLastOpenedNameSize];

// Skipping on a stream that cannot seek reads in pieces of this size.
constexpr long kSkipPiece = 512;

Url* url_alloc(size_t size, int kind) {
  // The generic functions use the Url fields of whatever record they get, so a smaller size is
  // raised to hold them.
  if (size < sizeof(Url)) size = sizeof(Url);
  Url* url = static_cast<Url*>(guarded_malloc(size));
  std::memset(static_cast<void*>(url), 0, size);
  url->kind = kind;
  url->nread = 0;
  url->readlimit = kUrlNoLimit;
  return url;
}

void url_free(Url* url) { std::free(url); }

// ---------------------------------------------------------------------------
// Kind registry

constexpr int kMaxUrlKinds = 16;
ZT_PER_ENGINE static UrlKind* url_kinds[kMaxUrlKinds];
ZT_PER_ENGINE static int url_kind_count = 0;

void url_add_kind(UrlKind* kind) {
  for (int i = 0; i < url_kind_count; i++)
    if (url_kinds[i] == kind) return;
  // A full registry drops the new kind without a report.
  if (url_kind_count == kMaxUrlKinds) return;
  std::memmove(url_kinds + 1, url_kinds, sizeof(url_kinds[0]) * url_kind_count);
  url_kinds[0] = kind;
  url_kind_count++;
}

void url_register_builtin_kinds() {
  url_add_kind(&url_file_kind);
  url_add_kind(&url_dir_kind);
}

Url* url_open(const char* name) {
  if (name == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  for (int i = 0; i < url_kind_count; i++) {
    UrlKind* kind = url_kinds[i];
    if (!kind->name_check(name)) continue;
    // init runs once, at the first name the kind accepts. Its outcome is kept, so after a failure
    // the kind refuses its names from then on.
    if (kind->init != nullptr && kind->init_state == 0) kind->init_state = kind->init() < 0 ? -1 : 1;
    if (kind->init_state < 0) {
      if (errno == 0) errno = ENOENT;
      return nullptr;
    }
    // The first kind that accepts the name decides: if its open returns null, the kinds behind it
    // are not asked.
    return kind->open(name);
  }
  errno = ENOENT;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Generic operations

long url_read(Url* url, void* buffer, long n) {
  if (n <= 0 || url->nread >= url->readlimit) return 0;
  // With readlimit 100 and nread 90, a request for 50 bytes becomes 10.
  if (n > url->readlimit - url->nread) n = url->readlimit - url->nread;
  long got = url->read(url, buffer, n);
  if (got > 0) url->nread += got;
  return got;
}

long url_safe_read(Url* url, void* buffer, long n) {
  for (;;) {
    errno = 0;
    long got = url_read(url, buffer, n);
    // errno was cleared before the read, so an old EINTR cannot cause an endless retry.
    if (got != -1 || errno != EINTR) return got;
  }
}

long url_nread(Url* url, void* buffer, long n) {
  char* out = static_cast<char*>(buffer);
  long total = 0;
  long last = 0;
  while (total < n) {
    last = url_safe_read(url, out + total, n - total);
    if (last <= 0) break;
    total += last;
  }
  // An error after some bytes is hidden behind the short count; -1 comes back only when nothing
  // was read.
  return total > 0 ? total : last;
}

int url_getc(Url* url) {
  if (url->nread >= url->readlimit) return -1;
  if (url->getc != nullptr) {
    int c = url->getc(url);
    // The kind's own getc bypasses url_read, so its byte is counted here; the fallback below is
    // counted by url_read.
    if (c >= 0) url->nread++;
    return c;
  }
  unsigned char byte;
  if (url_read(url, &byte, 1) <= 0) return -1;
  return byte;
}

char* url_gets(Url* url, char* buffer, int size) {
  if (url->nread >= url->readlimit) return nullptr;
  if (size < 1) return buffer;
  if (size == 1) {
    buffer[0] = '\0';
    return buffer;
  }
  if (url->gets != nullptr) {
    // The extra 1 is for the terminator: readlimit 10 and nread 4 give 7, which is six characters
    // and the zero.
    long room = url->readlimit - url->nread + 1;
    if (size > room) size = static_cast<int>(room);
    char* line = url->gets(url, buffer, size);
    if (line != nullptr) url->nread += static_cast<long>(std::strlen(line));
    return line;
  }
  int len = 0;
  while (len < size - 1) {
    int c = url_getc(url);
    if (c < 0) break;
    buffer[len++] = static_cast<char>(c);
    if (c == kUrlLineEnd) break;
  }
  if (len == 0) return nullptr;
  buffer[len] = '\0';
  return buffer;
}

// Reads and discards up to n bytes; the count actually read.
static long discard(Url* url, long n) {
  char scratch[kSkipPiece];
  long done = 0;
  while (done < n) {
    long piece = n - done < kSkipPiece ? n - done : kSkipPiece;
    long got = url_read(url, scratch, piece);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

long url_seek(Url* url, long offset, int whence) {
  if (url->seek != nullptr) {
    url->nread = 0;
    return url->seek(url, offset, whence);
  }
  long here = url_tell(url);
  long forward = -1;
  if (whence == 1 && offset >= 0)
    forward = offset;
  else if (whence == 0 && offset >= here)
    forward = offset - here;
  // Without a seek operation only forward moves work, since bytes already read cannot be had
  // again.
  if (forward < 0) {
    errno = EPERM;
    return -1;
  }
  // The limit is lifted during the discard; otherwise url_read could stop at it before the target
  // is reached.
  long limit = url->readlimit;
  url->readlimit = kUrlNoLimit;
  discard(url, forward);
  url->readlimit = limit;
  url->nread = 0;
  // This is the position before the move: going from 100 to 150 discards 50 bytes and returns 100.
  return here;
}

long url_tell(Url* url) { return url->tell != nullptr ? url->tell(url) : url->nread; }

void url_skip(Url* url, long n) {
  if (n <= 0) return;
  if (url->seek != nullptr) {
    // Skipped bytes count against the limit, so the step is cut to what remains. The kind's seek
    // is called directly because url_seek would reset nread; if it fails, the bytes are read and
    // discarded instead.
    long step = url->readlimit - url->nread;
    if (n < step) step = n;
    if (url->seek(url, step, 1) != -1) {
      url->nread += step;
      return;
    }
  }
  discard(url, n);
}

void url_rewind(Url* url) {
  // Without seek only the count restarts, and the stream stays where it is.
  if (url->seek != nullptr) url->seek(url, 0, 0);
  url->nread = 0;
}

void url_set_readlimit(Url* url, long limit) {
  url->readlimit = limit < 0 ? kUrlNoLimit : limit;
  url->nread = 0;
}

void url_close(Url* url) {
  if (url == nullptr) return;
  int saved = errno;
  url->close(url);
  errno = saved;
}

// ---------------------------------------------------------------------------
// Search path

ZT_PER_ENGINE SearchPath search_path;

static void ensure_search_path(SearchPath& path) {
  if (path.dirs != nullptr) return;
  path.room = 8;
  path.dirs = static_cast<char**>(guarded_malloc(sizeof(char*) * path.room));
  path.dirs[0] = guarded_strdup(".");
  path.dirs[1] = nullptr;
  path.count = 1;
}

void add_search_dir(SearchPath& path, const char* dir) {
  if (dir == nullptr) return;
  ensure_search_path(path);
  // Room is needed for the new entry and the terminator: with room 8, the list grows to 16 when
  // count is 7.
  if (path.count + 2 > path.room) {
    path.room *= 2;
    path.dirs = static_cast<char**>(guarded_realloc(path.dirs, sizeof(char*) * path.room));
  }
  // Moving count + 1 pointers takes the terminating null along.
  std::memmove(path.dirs + 1, path.dirs, sizeof(char*) * (path.count + 1));
  path.dirs[0] = guarded_strdup(dir);
  path.count++;
}

const char* const* search_path_dirs(SearchPath& path) {
  ensure_search_path(path);
  return path.dirs;
}

void release_search_path(SearchPath& path) {
  if (path.dirs == nullptr) return;
  for (int i = 0; i < path.count; i++) std::free(path.dirs[i]);
  std::free(path.dirs);
  // Clears dirs, which ensure_search_path tests, so the next use builds a new list instead of
  // touching freed memory.
  path = SearchPath{};
}
