/*
 * Turns a name or a memory area into an InputFile, a small record that owns one Url, and passes
 * reading and positioning on to the url_* functions. open_input_file hands the name to try_open as
 * given, then joined to the search directories in turn, until one attempt yields a stream.
 * try_open asks the archive hook before url_open and puts a decoder over gzip data. errno carries
 * the reason for a failure between these steps, so it is cleared before each attempt, while
 * last_opened_name holds the name being tried.
 */
#include "streams/input_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "ctl/control_mode.h"
#include "streams/inflate.h"

ZT_PER_ENGINE ArchiveTryOpenHook archive_try_open_hook = nullptr;

namespace {

bool ends_with_gz(const char* name) {
  size_t len = std::strlen(name);
  // Case matters: "a.gz" passes, "a.GZ" does not. The length test keeps name + len - 3 inside the
  // string.
  return len > 2 && std::strcmp(name + len - 3, ".gz") == 0;
}

void set_last_opened_name(const char* name) {
  // strncpy adds no terminator when the name has 1023 bytes or more, so the last byte is set by
  // hand; longer names are cut.
  std::strncpy(last_opened_name, name, kLastOpenedNameSize - 1);
  last_opened_name[kLastOpenedNameSize - 1] = '\0';
}

InputFile* wrap(Url* url) {
  auto* file = static_cast<InputFile*>(guarded_malloc(sizeof(InputFile)));
  file->url = url;
  return file;
}

// A name the search path is never combined with: absolute, or with a prefix
// that names its own source.
bool stands_alone(const char* name) {
  return name[0] == '/' || name[0] == '\\' || std::strncmp(name, "file:", 5) == 0 || std::strncmp(name, "mime:", 5) == 0;
}

// "songs" and "a.mid" give "songs/a.mid", while "x.zip#" and "a.mid" give "x.zip#a.mid".
std::string join_search_dir(const char* dir, const char* name) {
  std::string path = dir;
  char last = path.empty() ? '\0' : path.back();
  // A directory ending in "#" is an archive: the name is a member of it.
  if (last != '/' && last != '\\' && last != '#' && name[0] != '#') path += '/';
  path += name;
  return path;
}

// An error that ends the search. A failure without a system reason (0) is
// treated as a missing file, so it never reads "Success".
bool hard_error(int error) { return error != ENOENT && error != 0; }

}  // namespace

const char* open_error_text(int error) {
  switch (error) {
    case kArchiveEmptyError: return "the archive holds no entry that can be read";
    case kMemberEncryptedError: return "the member is encrypted, which is not supported";
    case kMemberMethodError: return "the member's compression method is not supported";
    default: return std::strerror(error);
  }
}

Url* try_open(const char* name, int decompress) {
  Url* url = nullptr;
  if (archive_try_open_hook != nullptr) {
    int handled = 0;
    url = archive_try_open_hook(name, &handled);
    // Null with handled set means a listed archive owns the name and failed; going on to url_open
    // would replace its errno.
    if (url == nullptr && handled) return nullptr;
  }
  if (url == nullptr) url = url_open(name);
  if (url == nullptr) return nullptr;

  if (decompress && ends_with_gz(name)) {
    // The header test consumes bytes, so a stream that cannot seek is recorded and can be replayed
    // if it holds no gzip data.
    if (url->seek == nullptr) url = url_cache_open(url, 1);
    if (gzip_header_check(url) == 4) {
      // The stream already stands behind the header, so recording can end here; the decoder then
      // owns the stream (close_source 1).
      url_cache_disable(url);
      url = url_inflate_open(url, -1, 1);
    } else {
      // The rewind must come before the disable, which clears seek: without seek, url_rewind
      // resets only the count and the tested bytes would be lost.
      url_rewind(url);
      url_cache_disable(url);
    }
  }
  return url;
}

InputFile* open_input_file(const char* name, int decompress, int noise) {
  if (name == nullptr || name[0] == '\0') {
    if (noise) cmsg(CMSG_ERROR, VERB_NORMAL, "Attempted to open nameless file.");
    errno = ENOENT;
    return nullptr;
  }

  set_last_opened_name(name);
  if (noise) cmsg(CMSG_INFO, VERB_DEBUG, "Trying to open %s", last_opened_name);
  errno = 0;
  if (Url* url = try_open(name, decompress)) return wrap(url);
  // With noise 0 this test is skipped, so even a hard error lets the search go on. On this exit
  // last_opened_name keeps the failing name.
  if (noise && hard_error(errno)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", last_opened_name, open_error_text(errno));
    return nullptr;
  }

  if (!stands_alone(name)) {
    for (const char* const* dir = search_path_dirs(search_path); *dir != nullptr; dir++) {
      std::string path = join_search_dir(*dir, name);
      set_last_opened_name(path.c_str());
      if (noise) cmsg(CMSG_INFO, VERB_DEBUG, "Trying to open %s", last_opened_name);
      errno = 0;
      if (Url* url = try_open(path.c_str(), decompress)) return wrap(url);
      if (noise && hard_error(errno)) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", last_opened_name, open_error_text(errno));
        return nullptr;
      }
    }
  }

  // Saved because reporting may change errno, and the caller should get the reason of the last
  // attempt.
  int error = errno;
  last_opened_name[0] = '\0';
  if (noise > 1) cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", name, error != 0 ? open_error_text(error) : "Can't open file");
  errno = error;
  return nullptr;
}

InputFile* open_input_memory(const void* data, long size, int noise) {
  Url* url = url_mem_open(const_cast<void*>(data), size, 0);
  if (url == nullptr) {
    if (noise > 1) cmsg(CMSG_ERROR, VERB_NORMAL, "Can't open.");
    return nullptr;
  }
  return wrap(url);
}

void close_input_file(InputFile* file) {
  if (file == nullptr) return;
  int saved = errno;
  url_close(file->url);
  std::free(file);
  errno = saved;
}

long input_read(void* buffer, long size, long count, InputFile* file) {
  if (size <= 0 || count <= 0) return 0;
  long total;
  if (__builtin_mul_overflow(size, count, &total)) return 0;
  long got = url_nread(file->url, buffer, total);
  // Only whole items count: 10 bytes read with size 4 give 2, although the stream has moved by all
  // 10. An error gives 0, like the end.
  return got <= 0 ? 0 : got / size;
}

char* input_gets(char* buffer, int size, InputFile* file) { return url_gets(file->url, buffer, size); }

int input_getc(InputFile* file) { return url_getc(file->url); }

void input_skip(InputFile* file, long n) { url_skip(file->url, n); }

long input_seek(InputFile* file, long offset, int whence) {
  long result = url_seek(file->url, offset, whence);
  if (result == -1) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "Warning: Can't seek file position");
    return -1;
  }
  return result;
}

long input_tell(InputFile* file) {
  long result = url_tell(file->url);
  if (result == -1) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "Warning: Can't get current file position");
    return file->url->nread;
  }
  return result;
}
