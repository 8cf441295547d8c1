// Archive opening and closing, member streams and their decoders.
#include "streams/archive_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "ctl/control_mode.h"
#include "streams/archive_lzh_decode.h"
#include "streams/deflate.h"
#include "streams/inflate.h"
#include "streams/input_file.h"
#include "streams/url_decode.h"

namespace {

// Compares only the last bytes of the first len characters, so text need not end at len: for
// "A.TAR#x" with len 5, ".tar" is compared with the four characters from index 1. The len >= n
// test comes first to keep the start of the comparison inside the text.
bool ends_with_nocase(const char* text, size_t len, const char* suffix) {
  size_t n = std::strlen(suffix);
  return len >= n && strncasecmp(text + len - n, suffix, n) == 0;
}

// The raw bytes of one member: a window of a stream that other members may
// share, so every read puts the stream where this member stands.
struct UrlMember : Url {
  Url* stream;
  long start;
  long size;
  // Relative to start, not to the stream: the next byte comes from stream position start + pos.
  long pos;
  // Nonzero when closing the member must also close stream; zero when the stream belongs to
  // someone else, such as the archive.
  int close_stream;
};

// Clips the request to the window, then moves the stream only if it isn't already in place. With
// start 1000, size 300 and pos 250, a request for 100 bytes becomes 50, read from stream position
// 1250. Returns 0 at the end of the window and -1 when the seek fails; pos advances only by what
// was really read.
long member_read(Url* url, void* buffer, long n) {
  UrlMember* u = static_cast<UrlMember*>(url);
  long left = u->size - u->pos;
  if (left <= 0) return 0;
  if (n > left) n = left;
  if (url_tell(u->stream) != u->start + u->pos && url_seek(u->stream, u->start + u->pos, 0) < 0) return -1;
  long got = url_read(u->stream, buffer, n);
  if (got > 0) u->pos += got;
  return got;
}

long member_tell(Url* url) { return static_cast<UrlMember*>(url)->pos; }

void member_close(Url* url) {
  UrlMember* u = static_cast<UrlMember*>(url);
  if (u->close_stream) url_close(u->stream);
  url_free(url);
}

Url* member_open(Url* stream, long start, long size, int close_stream) {
  UrlMember* u = static_cast<UrlMember*>(url_alloc(sizeof(UrlMember), URL_ARCHIVE_MEMBER));
  u->stream = stream;
  u->start = start;
  // A negative size becomes an empty window, so the first read reports the end.
  u->size = size < 0 ? 0 : size;
  u->close_stream = close_stream;
  u->read = member_read;
  u->tell = member_tell;
  u->close = member_close;
  return u;
}

// An LHA-compressed member: the decoder pulls from the raw window.
struct UrlLzh : Url {
  Url* raw;
  LzhDecoder* decoder;
  // Decoded bytes handed out so far. This is the position lzh_url_tell reports, since the position
  // of raw counts compressed bytes.
  long delivered;
};

// The decoder's input callback; context is the UrlLzh passed to lzh_open. A read error is turned
// into 0 bytes, so the decoder never sees a negative count.
long lzh_pull(char* buffer, long size, void* context) {
  long got = url_read(static_cast<UrlLzh*>(context)->raw, buffer, size);
  return got < 0 ? 0 : got;
}

long lzh_url_read(Url* url, void* buffer, long n) {
  UrlLzh* u = static_cast<UrlLzh*>(url);
  long got = lzh_read(u->decoder, static_cast<char*>(buffer), n);
  if (got > 0) u->delivered += got;
  return got;
}

long lzh_url_tell(Url* url) { return static_cast<UrlLzh*>(url)->delivered; }

void lzh_url_close(Url* url) {
  UrlLzh* u = static_cast<UrlLzh*>(url);
  lzh_close(u->decoder);
  url_close(u->raw);
  url_free(url);
}

// Indexed by method - ARCHIVEC_LZHED_FIRST, so the order must follow the method numbers: method 21
// gives index 5, "-lh5-". Index 8, "-lz4-", is also named by number in archive_open_member.
const char* const kLzhNames[] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                 "-lzs-", "-lz5-", "-lz4-", "-lhd-", "-lh6-", "-lh7-"};

// Takes over raw only on success, when lzh_url_close will close it. On null the caller still owns
// raw and must close it.
Url* lzh_member_open(Url* raw, const ArchiveEntry* e) {
  UrlLzh* u = static_cast<UrlLzh*>(url_alloc(sizeof(UrlLzh), URL_ARCHIVE_MEMBER));
  u->raw = raw;
  u->decoder = lzh_open(lzh_pull, kLzhNames[e->method - ARCHIVEC_LZHED_FIRST], e->compressed_size,
                        e->uncompressed_size, u);
  if (u->decoder == nullptr) {
    url_free(u);
    return nullptr;
  }
  u->read = lzh_url_read;
  u->tell = lzh_url_tell;
  u->close = lzh_url_close;
  return u;
}

// The MemBuffer objects lie in the archive's pool along with the entries, but their contents are
// released through membuf_free, so this has to run before the pool goes.
void free_entries(Archive* a) {
  for (ArchiveEntry* e = a->first; e != nullptr; e = e->next)
    if (e->data != nullptr) {
      membuf_free(e->data);
      e->data = nullptr;
    }
}

// A reader over an entry's MemBuffer with a cursor of its own, so that two
// opens of one member never move each other.
struct UrlNodes : Url {
  MemBuffer* buffer;
  MemBufferNode* node;
  uint32_t offset;  // within node
  long pos;
};

// Copies across node borders: with nodes of 100 and 50 bytes, a read of 120 takes 100 from the
// first and 20 from the second, leaving offset at 20. A null out moves the cursor without copying,
// which nodes_seek relies on. The count falls short of n only when the nodes run out.
long nodes_read(Url* url, void* out, long n) {
  UrlNodes* u = static_cast<UrlNodes*>(url);
  long done = 0;
  char* dst = static_cast<char*>(out);
  while (done < n && u->node != nullptr) {
    // Stepping on is left until more bytes are wanted; the loop then checks the next node afresh,
    // so an empty node is passed over and a null one ends the read.
    if (u->offset == u->node->size) {
      u->node = u->node->next;
      u->offset = 0;
      continue;
    }
    long take = static_cast<long>(u->node->size - u->offset);
    if (take > n - done) take = n - done;
    if (dst != nullptr) std::memcpy(dst + done, u->node->data + u->offset, static_cast<size_t>(take));
    u->offset += static_cast<uint32_t>(take);
    done += take;
  }
  u->pos += done;
  return done;
}

// Returns the position before the move, not the new one. A target below 0 is clamped to 0, and one
// past the end stops at the end because nodes_read runs out of nodes.
long nodes_seek(Url* url, long offset, int whence) {
  UrlNodes* u = static_cast<UrlNodes*>(url);
  long previous = u->pos;
  long target = whence == 1 ? u->pos + offset : whence == 2 ? u->buffer->total_size + offset : offset;
  if (target < 0) target = 0;
  // Nodes are followed only through next, so going back means starting again at the head: from 700
  // to 100, the cursor resets to 0 and walks 100 bytes forward.
  if (target < u->pos) {
    u->node = u->buffer->head;
    u->offset = 0;
    u->pos = 0;
  }
  nodes_read(u, nullptr, target - u->pos);
  return previous;
}

long nodes_tell(Url* url) { return static_cast<UrlNodes*>(url)->pos; }

void nodes_close(Url* url) { url_free(url); }

}  // namespace

Url* archive_window_open(Url* stream, long start, long size, int close_stream) {
  return member_open(stream, start, size, close_stream);
}

// The "mail:" and "mime:" prefixes are tested before any extension, so "mail:x.zip" is a MIME
// archive. Otherwise just the part before "#" counts: "songs.tgz#a.mid" is judged by its first 9
// characters.
int archive_kind(const char* name) {
  if (name == nullptr) return -1;
  if (std::strncmp(name, "mail:", 5) == 0 || std::strncmp(name, "mime:", 5) == 0) return ARCHIVE_MIME;
  const char* hash = std::strchr(name, '#');
  size_t len = hash != nullptr ? static_cast<size_t>(hash - name) : std::strlen(name);
  if (ends_with_nocase(name, len, ".tar")) return ARCHIVE_TAR;
  if (ends_with_nocase(name, len, ".tar.gz") || ends_with_nocase(name, len, ".tgz")) return ARCHIVE_TGZ;
  if (ends_with_nocase(name, len, ".zip")) return ARCHIVE_ZIP;
  if (ends_with_nocase(name, len, ".lzh") || ends_with_nocase(name, len, ".lha")) return ARCHIVE_LZH;
  if (ends_with_nocase(name, len, ".mime")) return ARCHIVE_MIME;
  if (len > 0 && name[len - 1] == '/') return ARCHIVE_DIR;
  if (len >= 4 && strncasecmp(name, "dir:", 4) == 0) return ARCHIVE_DIR;
  return -1;
}

ArchiveEntry* archive_add_entry(Archive* a, const char* name, int method) {
  ArchiveEntry* e = static_cast<ArchiveEntry*>(pool_alloc(&a->pool, sizeof(ArchiveEntry)));
  // Zeroing makes a new entry an in-memory one with no data and no error; an entry reader then
  // fills in what differs.
  std::memset(e, 0, sizeof *e);
  e->method = method;
  e->uncompressed_size = -1;
  e->name = pool_strdup(&a->pool, name);
  // Names inside archives use "\" between folders.
  for (char* p = e->name; *p != '\0'; p++)
    if (*p == '/' && a->kind != ARCHIVE_DIR) *p = '\\';
  if (a->last != nullptr)
    a->last->next = e;
  else
    a->first = e;
  a->last = e;
  a->count++;
  return e;
}

ZT_PER_ENGINE long archive_memory_limit = kArchiveMemoryLimit;

namespace {
ZT_PER_ENGINE int live_archives = 0;
}

int archive_live_count() { return live_archives; }

// The entry stays in the list, so the indexes of the others don't shift. Its size is kept for the
// message that archive_open_member prints.
void archive_refuse_entry(Archive*, ArchiveEntry* e, long size) {
  e->where = 0;
  e->data = nullptr;
  e->compressed_size = 0;
  e->uncompressed_size = size;
  e->error = EFBIG;
}

bool archive_keep_data(Archive* a, ArchiveEntry* e, Url* url, long n) {
  // Subtracting what is held, rather than adding n to it, keeps a huge n from overflowing the sum.
  // With a limit of 256 MiB and 200 MiB held, a member of 60 MiB is refused because only 56 MiB
  // remain.
  if (n > archive_memory_limit - a->memory_held) {
    archive_refuse_entry(a, e, n);
    url_skip(url, n);
    return false;
  }
  MemBuffer* data = static_cast<MemBuffer*>(pool_alloc(&a->pool, sizeof(MemBuffer)));
  new (data) MemBuffer{};
  char piece[512];
  long len = 0;
  while (len < n) {
    long want = n - len < 512 ? n - len : 512;
    long got = url_read(url, piece, want);
    // Input that ends early is not a failure: the entry keeps what arrived, and compressed_size
    // records that length.
    if (got <= 0) break;
    membuf_append(data, piece, got);
    len += got;
  }
  e->where = 0;
  e->data = data;
  e->compressed_size = len;
  a->memory_held += len;
  return true;
}

bool archive_keep_deflated(Archive* a, ArchiveEntry* e, Url* url, long n) {
  MemBuffer* data = static_cast<MemBuffer*>(pool_alloc(&a->pool, sizeof(MemBuffer)));
  new (data) MemBuffer{};
  long produced = 0;
  long read = deflate_into(url, n, data, 6, &produced);
  // The compressed size is known only after the whole member has been deflated, so the limit is
  // checked afterwards and against the compressed bytes. By then the input has been consumed, so
  // on refusal the caller must not skip the data again, unlike a caller that refuses before
  // reading.
  if (produced > archive_memory_limit - a->memory_held) {
    membuf_free(data);
    archive_refuse_entry(a, e, n);
    return false;
  }
  e->where = 0;
  e->method = ARCHIVEC_DEFLATED;
  e->data = data;
  e->compressed_size = produced;
  // The count actually read, which lets the tar reader notice a truncated member by comparing it
  // with the header's size.
  e->uncompressed_size = read;
  a->memory_held += produced;
  return true;
}

Url* archive_data_open(ArchiveEntry* e) {
  if (e == nullptr || e->data == nullptr) return nullptr;
  UrlNodes* u = static_cast<UrlNodes*>(url_alloc(sizeof(UrlNodes), URL_MEMBUF));
  u->buffer = e->data;
  u->node = e->data->head;
  u->offset = 0;
  u->pos = 0;
  u->read = nodes_read;
  u->seek = nodes_seek;
  u->tell = nodes_tell;
  u->close = nodes_close;
  return u;
}

// Owns url from the call on: every failure path closes it. The kind decides which reader lists the
// entries, and the mode, set before that reader runs, tells it whether members may stay in the
// stream or must be held in memory.
Archive* archive_open(Url* url, int kind) {
  if (url == nullptr) return nullptr;
  if (kind == ARCHIVE_TGZ) {
    if (url->seek == nullptr) url = url_cache_open(url, 1);
    if (gzip_header_check(url) != 4) {
      url_close(url);
      errno = EINVAL;
      return nullptr;
    }
    url_cache_disable(url);
    // From here on url is the decompressed stream, and the mode below is chosen from its seek, not
    // from that of the compressed file.
    url = url_inflate_open(url, -1, 1);
  }
  if (kind == ARCHIVE_DIR && url->kind != URL_DIR) {
    url_close(url);
    errno = ENOTDIR;
    return nullptr;
  }
  // Must come before the mode is chosen, since that choice looks at url->seek.
  if (kind == ARCHIVE_MIME && url->seek == nullptr) url = url_cache_open(url, 1);

  Archive* a = new Archive{};
  live_archives++;
  pool_init(&a->pool);
  a->kind = kind;
  if (kind == ARCHIVE_DIR)
    a->mode = 2;
  else if (url->seek != nullptr) {
    a->mode = 1;
    url_rewind(url);
  } else
    a->mode = 0;

  switch (kind) {
    case ARCHIVE_TAR:
    case ARCHIVE_TGZ:
      archive_read_tar(a, url);
      break;
    case ARCHIVE_ZIP:
      archive_read_zip(a, url);
      break;
    case ARCHIVE_LZH:
      archive_read_lzh(a, url);
      break;
    case ARCHIVE_DIR:
      archive_read_dir(a, url);
      break;
    case ARCHIVE_MIME:
      archive_read_mime(a, url);
      break;
    default:
      break;
  }
  // a->stream is still null here, so archive_close doesn't close url a second time. errno is set
  // last so that the closing calls can't overwrite it.
  if (a->count == 0) {
    url_close(url);
    archive_close(a);
    errno = kArchiveEmptyError;
    return nullptr;
  }
  // Only mode 1 members read from the archive's stream later; otherwise the stream has served its
  // purpose once the entries are listed.
  if (a->mode == 1) {
    if (kind == ARCHIVE_MIME) url_cache_detach(url);
    a->stream = url;
  } else {
    url_close(url);
  }
  return a;
}

Archive* archive_open_name(const char* name) {
  int kind = archive_kind(name);
  if (kind < 0) {
    errno = ENOENT;
    return nullptr;
  }
  // A copy is cut at "#", so "songs.zip#a.mid" opens songs.zip; choosing the member is left to the
  // caller.
  std::string file(name);
  size_t hash = file.find('#');
  if (hash != std::string::npos) file.resize(hash);
  Url* url;
  if (kind == ARCHIVE_MIME) {
    if (file.compare(0, 5, "mail:") == 0 || file.compare(0, 5, "mime:") == 0) file.erase(0, 5);
    url = url_open(file.c_str());
    // Compressed mail is unpacked here because archive_open inflates only for ARCHIVE_TGZ. The
    // size test keeps the offset of the comparison from wrapping below zero.
    if (url != nullptr && file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0) {
      if (url->seek == nullptr) url = url_cache_open(url, 1);
      if (gzip_header_check(url) != 4) {
        url_close(url);
        errno = EINVAL;
        return nullptr;
      }
      url_cache_disable(url);
      url = url_inflate_open(url, -1, 1);
    }
  } else {
    url = url_open(file.c_str());
  }
  if (url == nullptr) return nullptr;
  return archive_open(url, kind);
}

// Close open members first: they read from the archive's stream or from buffers its entries hold.
// Nested archives go first, and the pool goes after the entries' buffers because the entries
// themselves live in it.
void archive_close(Archive* a) {
  if (a == nullptr) return;
  for (Archive* n = a->nested; n != nullptr;) {
    // Fetched before the call, which deletes n.
    Archive* next = n->sibling;
    archive_close(n);
    n = next;
  }
  free_entries(a);
  if (a->stream != nullptr) url_close(a->stream);
  pool_release(&a->pool);
  delete a;
  live_archives--;
}

ArchiveEntry* archive_entry(Archive* a, int index) {
  if (a == nullptr || index < 0) return nullptr;
  ArchiveEntry* e = a->first;
  for (int i = 0; e != nullptr && i < index; i++) e = e->next;
  return e;
}

int archive_find_entry(Archive* a, const char* pattern) {
  // A null or empty pattern picks the first entry, or -1 when there is none.
  if (pattern == nullptr || pattern[0] == '\0') return a != nullptr && a->count > 0 ? 0 : -1;
  int i = 0;
  for (ArchiveEntry* e = a != nullptr ? a->first : nullptr; e != nullptr; e = e->next, i++)
    if (wildcard_match(e->name, pattern) == 1) return i;
  return -1;
}

// Settles where the bytes are, wraps them in a raw window, then puts the decoder for the method on
// top. Nested members are passed to the archive that holds them, and file members are opened by
// path without any decoder.
Url* archive_open_member(Archive* a, int index) {
  ArchiveEntry* e = archive_entry(a, index);
  if (e == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  if (e->where == 3) return archive_open_member(e->nested, e->nested_index);
  if (e->where == 2) return url_open(e->path);
  if (e->method == ARCHIVEC_ENCRYPTED) {
    errno = kMemberEncryptedError;
    return nullptr;
  }
  // Tested before the empty check below: a refused entry also has compressed_size 0 and would
  // otherwise be reported as ENOENT.
  if (e->error == EFBIG) {
    cmsg(CMSG_ERROR, VERB_NORMAL,
         "%s: member too large to hold in memory (%ld bytes; an archive read in one pass holds at most %ld)",
         e->name, e->uncompressed_size, archive_memory_limit);
    errno = EFBIG;
    return nullptr;
  }
  if (e->compressed_size == 0) {
    errno = ENOENT;
    return nullptr;
  }
  Url* raw;
  // An in-memory member gets a reader of its own, closed along with the window. A member inside
  // the archive stream shares that stream, so its window must leave it open.
  if (e->where == 0)
    raw = member_open(archive_data_open(e), 0, e->compressed_size, 1);
  else
    raw = member_open(a->stream, e->offset, e->compressed_size, 0);
  switch (e->method) {
    case ARCHIVEC_STORED:
    case ARCHIVEC_LZHED_FIRST:       // -lh0-
    case ARCHIVEC_LZHED_FIRST + 8:  // -lz4-
      return raw;
    case ARCHIVEC_DEFLATED:
      return url_inflate_open(raw, -1, 1);
    case ARCHIVEC_UUENCODED:
      return url_uudecode_open(raw, 1);
    case ARCHIVEC_B64ENCODED:
      return url_b64decode_open(raw, 1);
    case ARCHIVEC_QSENCODED:
      return url_qpdecode_open(raw, 1);
    case ARCHIVEC_HQXENCODED:
      return url_hqxdecode_open(raw, 1, 1);
    default:
      if (e->method > ARCHIVEC_LZHED_FIRST && e->method <= ARCHIVEC_LZHED_LAST) {
        // When no decoder can be made, raw is still open and control falls through to the close
        // and the unsupported-method message below.
        if (Url* u = lzh_member_open(raw, e)) return u;
      }
      break;
  }
  url_close(raw);
  cmsg(CMSG_ERROR, VERB_NORMAL, "%s: can't read this member: its compression method (%d) is not supported", e->name,
       e->method);
  errno = kMemberMethodError;
  return nullptr;
}

Url* archive_open_member_named(Archive* a, const char* pattern) {
  int index = archive_find_entry(a, pattern);
  if (index < 0) {
    errno = ENOENT;
    return nullptr;
  }
  return archive_open_member(a, index);
}
