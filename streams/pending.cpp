// Temporary bodies so callers link while the stream layer is written.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "streams/inflate.h"
#include "streams/input_file.h"
#include "streams/url.h"

char last_opened_name[kLastOpenedNameSize];
UrlKind url_file_kind;
UrlKind url_dir_kind;
ArchiveTryOpenHook archive_try_open_hook = nullptr;

// The size must cover at least a Url, since its fields are written whatever was asked for. The
// zero fill leaves the operations null until a kind sets them.
Url* url_alloc(size_t size, int kind) {
  Url* url = static_cast<Url*>(guarded_malloc(size));
  std::memset(url, 0, size);
  url->kind = kind;
  url->readlimit = kUrlNoLimit;
  return url;
}
void url_free(Url* url) { std::free(url); }
// ENOENT makes each open look like a missing file, so a caller that reads errno gets a definite
// reason.
Url* url_open(const char*) { errno = ENOENT; return nullptr; }
// A result of 0 reads as the end of the stream, not as an error.
long url_read(Url*, void*, long) { return 0; }
long url_safe_read(Url*, void*, long) { return 0; }
long url_nread(Url*, void*, long) { return 0; }
int url_getc(Url*) { return -1; }
char* url_gets(Url*, char*, int) { return nullptr; }
// Fails without setting errno, which may therefore still hold an older value.
long url_seek(Url*, long, int) { return -1; }
long url_tell(Url*) { return 0; }
void url_skip(Url*, long) {}
void url_rewind(Url*) {}
void url_set_readlimit(Url*, long) {}
void url_close(Url*) {}
Url* url_mem_open(void*, long, int) { return nullptr; }
Url* url_membuf_open(MemBuffer*, int) { return nullptr; }
Url* url_cache_open(Url*, int) { return nullptr; }
void url_cache_disable(Url*) {}
void url_cache_detach(Url*) {}
const char* url_dir_name(Url*) { return nullptr; }
Url* url_inflate_open(Url*, long, int) { return nullptr; }
void url_add_kind(UrlKind*) {}
void url_register_builtin_kinds() {}
void add_search_dir(const char*) {}
// The result is null itself, not a list holding only the terminator, so it must not be
// dereferenced.
const char* const* search_path_dirs() { return nullptr; }
void reset_search_path_for_tests() {}
InputFile* open_input_file(const char*, int, int) { errno = ENOENT; return nullptr; }
InputFile* open_input_memory(const void*, long, int) { return nullptr; }
void close_input_file(InputFile*) {}
long input_read(void*, long, long, InputFile*) { return 0; }
char* input_gets(char*, int, InputFile*) { return nullptr; }
int input_getc(InputFile*) { return -1; }
void input_skip(InputFile*, long) {}
long input_seek(InputFile*, long, int) { return -1; }
long input_tell(InputFile*) { return 0; }
Url* try_open(const char*, int) { return nullptr; }
InflateDecoder* inflate_open(DecoderReadFn, void*) { return nullptr; }
// Reports bad data; 0 would tell the caller that the last block had finished.
long inflate_read(InflateDecoder*, char*, long) { return -1; }
void inflate_close(InflateDecoder*) {}
// Answers that there is no gzip header and consumes nothing, so the stream stays where it was.
int gzip_header_check(Url*) { return -1; }
