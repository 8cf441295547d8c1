// URL_DIR: the ordinary files of a directory, one name per gets, in the
// order the platform lists them.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "streams/url.h"

namespace {

// The listing is taken once at open and then only read. pos and delivered differ by the NULs: for
// the files "a.mid" and "bc", names_size is 9, and once both names are out pos is 9 but delivered
// is 7.
struct UrlDir : Url {
  char* dir_name;
  char* names;      // NUL-separated entry names
  long names_size;  // bytes of names, NULs included
  long pos;         // next byte of names to deliver
  long delivered;   // name bytes delivered (tell)
};

UrlDir* as_dir(Url* url) { return static_cast<UrlDir*>(url); }

// A name too long for the buffer comes out in pieces, and only the piece that ends it steps over
// its NUL. With size 4, "a.mid" gives "a.m" and then "id", and the call after that starts the next
// name.
char* dir_gets(Url* url, char* buffer, int size) {
  UrlDir* d = as_dir(url);
  if (d->pos >= d->names_size || size < 1) return nullptr;
  const char* rest = d->names + d->pos;
  long len = static_cast<long>(std::strlen(rest));
  long take = len < size - 1 ? len : size - 1;
  std::memcpy(buffer, rest, static_cast<size_t>(take));
  buffer[take] = '\0';
  d->pos += take;
  if (take == len) d->pos++;  // past this entry's NUL: the next call starts the next name
  d->delivered += take;
  return buffer;
}

// One read gives at most one name and at most n - 1 bytes, since dir_gets keeps a byte of the
// buffer for its NUL. The names carry no separator in what the caller gets.
long dir_read(Url* url, void* buffer, long n) {
  int size = n > 0x7fffffffL ? 0x7fffffff : static_cast<int>(n);
  char* line = dir_gets(url, static_cast<char*>(buffer), size);
  return line == nullptr ? 0 : static_cast<long>(std::strlen(line));
}

long dir_tell(Url* url) { return as_dir(url)->delivered; }

void dir_close(Url* url) {
  UrlDir* d = as_dir(url);
  std::free(d->dir_name);
  std::free(d->names);
  url_free(url);
}

bool ends_with_separator(const char* name) {
  size_t len = std::strlen(name);
  return len > 0 && (name[len - 1] == '/' || name[len - 1] == '\\');
}

int dir_name_check(const char* name) { return strncasecmp(name, "dir:", 4) == 0 || ends_with_separator(name); }

// The entry type settles most cases without touching the file. Symbolic links, and file systems
// that report no type, need stat, which follows links: a link to a regular file is listed, a
// dangling one is left out.
bool is_ordinary_file(const std::string& dir, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
  struct stat st;
  std::string path = dir + "/" + entry->d_name;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Url* dir_open(const char* name) {
  if (strncasecmp(name, "dir:", 4) == 0) name += 4;
  // Trailing separators go, but one character is kept so that "/" stays the root. "dir:/songs//"
  // becomes "/songs", and a bare "dir:" becomes ".".
  std::string dir = name;
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  if (dir.empty()) dir = ".";

  std::string names;
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) {
    // A directory that does not exist opens as an empty listing. Other failures, such as missing
    // permission, make the open fail.
    if (errno != ENOENT) return nullptr;
  } else {
    while (const dirent* entry = readdir(handle)) {
      if (!is_ordinary_file(dir, entry)) continue;
      names += entry->d_name;
      names += '\0';
    }
    closedir(handle);
  }

  UrlDir* url = static_cast<UrlDir*>(url_alloc(sizeof(UrlDir), URL_DIR));
  url->dir_name = guarded_strdup(dir.c_str());
  // The extra byte keeps the request above zero when no file was found.
  url->names = static_cast<char*>(guarded_large_malloc(names.size() + 1));
  std::memcpy(url->names, names.data(), names.size());
  url->names_size = static_cast<long>(names.size());
  url->read = dir_read;
  url->gets = dir_gets;
  url->tell = dir_tell;
  url->close = dir_close;
  return url;
}

}  // namespace

ZT_PER_ENGINE UrlKind url_dir_kind = {URL_DIR, dir_name_check, nullptr, dir_open, 0};

// The string belongs to the stream and is freed by dir_close. The kind check must come first,
// because the cast is valid only for a UrlDir.
const char* url_dir_name(Url* url) {
  if (url == nullptr || url->kind != URL_DIR) return nullptr;
  return as_dir(url)->dir_name;
}
