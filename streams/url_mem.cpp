// URL_MEM over a memory area and URL_MEMBUF over a MemBuffer.
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "streams/url.h"

namespace {

// Any whence other than 1 or 2 counts from the start. With size 100 and pos 40, an offset of -50
// from the position gives -10 and is held at 0, and +10 from the end gives 110 and is held at 100.
long clamp_target(long pos, long size, long offset, int whence) {
  long target = offset;
  if (whence == 1)
    target = pos + offset;
  else if (whence == 2)
    target = size + offset;
  if (target < 0) target = 0;
  if (target > size) target = size;
  return target;
}

struct UrlMem : Url {
  char* data;
  long size;
  long pos;
  int free_on_close;
};

UrlMem* as_mem(Url* url) { return static_cast<UrlMem*>(url); }

// A read past the end is shortened to what is left. Zero or negative n ends in the take <= 0 test,
// so memcpy never sees a negative length.
long mem_read(Url* url, void* buffer, long n) {
  UrlMem* m = as_mem(url);
  long take = m->size - m->pos;
  if (n < take) take = n;
  if (take <= 0) return 0;
  std::memcpy(buffer, m->data + m->pos, static_cast<size_t>(take));
  m->pos += take;
  return take;
}

int mem_getc(Url* url) {
  UrlMem* m = as_mem(url);
  if (m->pos >= m->size) return -1;
  // The unsigned cast returns a 0xFF byte as 255, distinct from the -1 for the end.
  return static_cast<unsigned char>(m->data[m->pos++]);
}

// The line end is kept in the result. Without one in reach, the piece stops at size - 1 bytes or
// at the end of the data, so a long line is spread over several calls. The data needs no
// terminating NUL, as the search is bounded by limit.
char* mem_gets(Url* url, char* buffer, int size) {
  UrlMem* m = as_mem(url);
  if (m->pos >= m->size || size < 1) return nullptr;
  long room = m->size - m->pos;
  long limit = size - 1 < room ? size - 1 : room;
  const char* start = m->data + m->pos;
  const void* end = std::memchr(start, kUrlLineEnd, static_cast<size_t>(limit));
  long take = end != nullptr ? static_cast<const char*>(end) - start + 1 : limit;
  std::memcpy(buffer, start, static_cast<size_t>(take));
  buffer[take] = '\0';
  m->pos += take;
  return buffer;
}

// Returns the position before the move, not the new one; mem_tell gives that.
long mem_seek(Url* url, long offset, int whence) {
  UrlMem* m = as_mem(url);
  long previous = m->pos;
  m->pos = clamp_target(m->pos, m->size, offset, whence);
  return previous;
}

long mem_tell(Url* url) { return as_mem(url)->pos; }

void mem_close(Url* url) {
  UrlMem* m = as_mem(url);
  // With free_on_close set, data must come from malloc or a compatible allocator.
  if (m->free_on_close) std::free(m->data);
  url_free(url);
}

struct UrlMemBuf : Url {
  MemBuffer* buffer;
  // Mirrors the read position inside buffer, so nothing else may read or rewind the buffer while
  // the stream is open.
  long pos;
  int free_on_close;
};

UrlMemBuf* as_membuf(Url* url) { return static_cast<UrlMemBuf*>(url); }

long membuf_url_read(Url* url, void* buffer, long n) {
  UrlMemBuf* m = as_membuf(url);
  long got = membuf_read(m->buffer, buffer, n);
  m->pos += got;
  return got;
}

int membuf_url_getc(Url* url) {
  unsigned char byte;
  return membuf_url_read(url, &byte, 1) == 1 ? byte : -1;
}

// The buffer can only rewind or skip forward. Going from 50 to 80 skips 30, while going from 50 to
// 20 rewinds and skips 20. pos grows by what membuf_skip reports, not by what was asked.
long membuf_url_seek(Url* url, long offset, int whence) {
  UrlMemBuf* m = as_membuf(url);
  long previous = m->pos;
  long target = clamp_target(m->pos, m->buffer->total_size, offset, whence);
  if (target < m->pos) {
    membuf_rewind(m->buffer);
    m->pos = 0;
  }
  m->pos += membuf_skip(m->buffer, target - m->pos);
  return previous;
}

long membuf_url_tell(Url* url) { return as_membuf(url)->pos; }

void membuf_url_close(Url* url) {
  UrlMemBuf* m = as_membuf(url);
  if (m->free_on_close) membuf_free(m->buffer);
  url_free(url);
}

}  // namespace

Url* url_mem_open(void* data, long size, int free_on_close) {
  UrlMem* url = static_cast<UrlMem*>(url_alloc(sizeof(UrlMem), URL_MEM));
  url->data = static_cast<char*>(data);
  url->size = size < 0 ? 0 : size;
  url->free_on_close = free_on_close;
  url->read = mem_read;
  url->gets = mem_gets;
  url->getc = mem_getc;
  url->seek = mem_seek;
  url->tell = mem_tell;
  url->close = mem_close;
  return url;
}

Url* url_membuf_open(MemBuffer* buffer, int free_on_close) {
  if (buffer == nullptr) return nullptr;
  // The stream starts at the first byte even if the buffer was partly read before.
  membuf_rewind(buffer);
  UrlMemBuf* url = static_cast<UrlMemBuf*>(url_alloc(sizeof(UrlMemBuf), URL_MEMBUF));
  url->buffer = buffer;
  url->free_on_close = free_on_close;
  url->read = membuf_url_read;
  url->getc = membuf_url_getc;
  url->seek = membuf_url_seek;
  url->tell = membuf_url_tell;
  url->close = membuf_url_close;
  return url;
}
