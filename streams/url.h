// The Url stream: one record of operations plus a position and a read limit,
// behind every byte the program reads. Kinds fill in the operations
// differently: disk files and standard input, directory listings, memory
// areas, MemBuffers, the recording (cache) wrapper, decoders, archive members.
//
// Contract for a kind's operations (any but read and close may be null; the
// url_* functions below then fall back as documented):
//   read   bytes delivered, 0 at the end, -1 on error (errno set)
//   gets   one line up to and including the line end, or null at the end
//   getc   next byte 0..255, or -1 at the end
//   seek   whence 0 start, 1 current, 2 end; -1 on failure
//   tell   current position
//   close  releases the stream and what it owns (the Url record included)
// Callers go through the url_* functions, which keep nread and readlimit.
// thread: a Url belongs to the thread that opened it; the kind registry and
// the search path change only during start-up and configuration reading.
#pragma once

#include <cstddef>

struct MemBuffer;

// Stream kinds.
enum : int {
  URL_NONE = 0,
  URL_FILE = 1,
  URL_DIR = 2,
  URL_MEM = 8,
  URL_CACHE = 10,
  URL_UUDECODE = 11,
  URL_BASE64 = 12,
  URL_QP = 13,
  URL_HQX = 14,
  URL_ARCHIVE_MEMBER = 98,
  URL_INFLATE = 99,
  URL_MEMBUF = 100,
};

// readlimit of a stream without a limit.
constexpr long kUrlNoLimit = 2147483647L;

// The line-end byte of gets.
constexpr int kUrlLineEnd = 10;

struct Url {
  int kind;
  long (*read)(Url* url, void* buffer, long n);
  char* (*gets)(Url* url, char* buffer, int size);
  int (*getc)(Url* url);
  long (*seek)(Url* url, long offset, int whence);
  long (*tell)(Url* url);
  void (*close)(Url* url);
  long nread;      // bytes delivered since open or the last repositioning
  long readlimit;  // at most this many bytes are delivered
};

// A new zero-filled record of `size` bytes (a kind's record begins with a
// Url), with nread 0 and no read limit. Free it with url_free.
Url* url_alloc(size_t size, int kind);
void url_free(Url* url);

// Generic operations.
Url* url_open(const char* name);
long url_read(Url* url, void* buffer, long n);
long url_safe_read(Url* url, void* buffer, long n);
long url_nread(Url* url, void* buffer, long n);
int url_getc(Url* url);
char* url_gets(Url* url, char* buffer, int size);
long url_seek(Url* url, long offset, int whence);
long url_tell(Url* url);
void url_skip(Url* url, long n);
void url_rewind(Url* url);
void url_set_readlimit(Url* url, long limit);
// Leaves errno as it was before the call.
void url_close(Url* url);
// The descriptor under a URL_FILE stream over a disk file, else -1
// (standard input and every other kind).
int url_file_descriptor(Url* url);

// Kind-specific openers.
Url* url_mem_open(void* data, long size, int free_on_close);  // data freed with free()
Url* url_membuf_open(MemBuffer* buffer, int free_on_close);   // membuf_free on close
Url* url_cache_open(Url* url, int close_source);
void url_cache_disable(Url* url);
void url_cache_detach(Url* url);
const char* url_dir_name(Url* url);
// A DEFLATE-decoding stream over `source`; compressed_length -1 is unlimited.
Url* url_inflate_open(Url* source, long compressed_length, int close_source);

// The kind registry: a list searched from the front.
struct UrlKind {
  int kind;
  int (*name_check)(const char* name);  // non-zero: the kind takes the name
  int (*init)();                        // may be null; negative fails opens
  Url* (*open)(const char* name);
  int init_state;                       // 0 not run, 1 done, -1 failed
};
// Puts `kind` at the front of the registry (once; a second call is ignored).
void url_add_kind(UrlKind* kind);
// Registers the file kind, then the directory kind (which is then asked first).
void url_register_builtin_kinds();
ZT_PER_ENGINE extern UrlKind url_file_kind;
ZT_PER_ENGINE extern UrlKind url_dir_kind;

// The name most recently tried by open_input_file; empty when all failed.
constexpr int kLastOpenedNameSize = 1024;
ZT_PER_ENGINE extern char last_opened_name[kLastOpenedNameSize];

// The search path: initially "."; directories added last are searched first.
// Null-terminated, most recently added first, "." last; made on first use.
struct SearchPath {
  char** dirs = nullptr;
  int count = 0;
  int room = 0;
};
// The engine's search path, the one open_input_file searches.
ZT_PER_ENGINE extern SearchPath search_path;
void add_search_dir(SearchPath& path, const char* dir);
// The directories in search order, null-terminated (valid until the next change).
const char* const* search_path_dirs(SearchPath& path);
// Frees the directories (an engine's teardown); the next use starts again from ".".
void release_search_path(SearchPath& path);
