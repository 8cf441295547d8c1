// URL_FILE: a disk file read through the standard library's buffered stream,
// or standard input for the name "-".
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "streams/url.h"

namespace {

struct UrlFile : Url {
  FILE* fp;
};

UrlFile* as_file(Url* url) { return static_cast<UrlFile*>(url); }

long file_read(Url* url, void* buffer, long n) {
  FILE* fp = as_file(url)->fp;
  size_t got = std::fread(buffer, 1, static_cast<size_t>(n), fp);
  if (got == 0 && std::ferror(fp)) return -1;
  return static_cast<long>(got);
}

char* file_gets(Url* url, char* buffer, int size) { return std::fgets(buffer, size, as_file(url)->fp); }

int file_getc(Url* url) {
  int c = std::fgetc(as_file(url)->fp);
  return c == EOF ? -1 : c;
}

long file_seek(Url* url, long offset, int whence) {
  return std::fseek(as_file(url)->fp, offset, whence) == 0 ? 0 : -1;
}

long file_tell(Url* url) { return std::ftell(as_file(url)->fp); }

void file_close(Url* url) {
  FILE* fp = as_file(url)->fp;
  if (fp == stdin) {
    // Standard input stays open for whoever reads it next.
    std::clearerr(fp);
    std::rewind(fp);
  } else {
    std::fclose(fp);
  }
  url_free(url);
}

int file_name_check(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return 1;
  if (strncasecmp(name, "file:", 5) == 0) return 1;
  bool letter = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
  if (letter && name[1] == ':') return 1;
  // Refuse scheme://... names; anything else is a file name.
  const char* p = std::strpbrk(name, ":/");
  if (p == nullptr || *p == '/') return 1;
  return p[1] != '/';
}

Url* file_open(const char* name) {
  FILE* fp = nullptr;
  if (std::strcmp(name, "-") == 0) {
    fp = stdin;
  } else {
    if (strncasecmp(name, "file:", 5) == 0) name += 5;
    if (name[0] == '\0') {
      errno = ENOENT;
      return nullptr;
    }
    fp = std::fopen(name, "rb");
    if (fp == nullptr) return nullptr;
    // Linux opens directories for reading; refuse them here so that the
    // search path goes on and the message names the real reason.
    struct stat st;
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::fclose(fp);
      errno = EISDIR;
      return nullptr;
    }
  }
  UrlFile* url = static_cast<UrlFile*>(url_alloc(sizeof(UrlFile), URL_FILE));
  url->fp = fp;
  url->read = file_read;
  url->gets = file_gets;
  url->getc = file_getc;
  url->close = file_close;
  if (fp != stdin) {
    url->seek = file_seek;
    url->tell = file_tell;
  }
  return url;
}

}  // namespace

ZT_PER_ENGINE UrlKind url_file_kind = {URL_FILE, file_name_check, nullptr, file_open, 0};

int url_file_descriptor(Url* url) {
  if (url == nullptr || url->kind != URL_FILE || url->close != file_close) return -1;
  FILE* fp = as_file(url)->fp;
  return fp == stdin ? -1 : fileno(fp);
}
