// Archives and mail files as collections of members: tar, gzip-compressed
// tar, ZIP, LZH, directories and MIME mail. An archive is listed once when
// opened; members are then opened as streams through the right decoder.
// Member names use "\" as the directory separator once read.
// thread: an archive belongs to the thread that reads songs.
#pragma once

#include "core/memory.h"  // MemBlockPool
#include "streams/url.h"

enum : int {
  ARCHIVE_TAR = 0,
  ARCHIVE_TGZ = 1,
  ARCHIVE_ZIP = 2,
  ARCHIVE_LZH = 3,
  ARCHIVE_DIR = 4,
  ARCHIVE_MIME = 5,
};

// Member methods.
enum : int {
  ARCHIVEC_ENCRYPTED = -3,  // a ZIP member with the encryption flag: listed, never opened
  ARCHIVEC_TOKENIZED = -1,
  ARCHIVEC_STORED = 0,
  ARCHIVEC_DEFLATED = 4,
  ARCHIVEC_SHRUNK = 5,
  ARCHIVEC_REDUCED1 = 6,
  ARCHIVEC_REDUCED4 = 9,
  ARCHIVEC_IMPLODED_LIT8 = 11,
  ARCHIVEC_IMPLODED_LIT4 = 12,
  ARCHIVEC_IMPLODED_NOLIT8 = 13,
  ARCHIVEC_IMPLODED_NOLIT4 = 14,
  ARCHIVEC_LZHED_FIRST = 16,  // "-lh0-"; 16 + the index in lzh_method_names
  ARCHIVEC_LZHED_LAST = 27,   // "-lh7-"
  ARCHIVEC_UUENCODED = 28,
  ARCHIVEC_B64ENCODED = 29,
  ARCHIVEC_QSENCODED = 30,
  ARCHIVEC_HQXENCODED = 31,
};

struct Archive;

struct ArchiveEntry {
  ArchiveEntry* next;
  int method;
  int where;  // 0 in memory, 1 at an offset of the archive stream, 2 a file, 3 nested
  long compressed_size;
  long uncompressed_size;  // -1 when unknown
  MemBuffer* data;         // where 0: compressed_size bytes in nodes
  int error;               // why the member cannot be opened (EFBIG: too large to hold), 0 when it can
  long offset;             // where 1
  char* path;              // where 2
  Archive* nested;         // where 3: the archive decoded from a mail part
  int nested_index;
  char* name;
};

struct Archive {
  int kind;
  int mode;  // 0 entries in memory, 1 seekable stream kept, 2 directory
  int count;
  ArchiveEntry* first;
  ArchiveEntry* last;
  Url* stream;       // mode 1: the archive stream members are read from
  Archive* nested;   // mail: archives decoded from parts (closed with this one)
  Archive* sibling;  // the next in the owner's nested chain
  long memory_held;  // bytes of member data kept in memory
  MemBlockPool pool;
};

// The kind a name stands for (text before "#"), or -1.
int archive_kind(const char* name);
// Lists every entry; null when none could be read (the stream is closed then).
// The stream becomes the archive's.
Archive* archive_open(Url* url, int kind);
Archive* archive_open_name(const char* name);
void archive_close(Archive* archive);
// Archives opened and not yet closed (tests: nothing is left at exit).
int archive_live_count();
ArchiveEntry* archive_entry(Archive* archive, int index);
// A stream over the member's decoded bytes, or null (errno set). Several
// members may be open at once; each keeps its own position.
Url* archive_open_member(Archive* archive, int index);
// The first entry matching `pattern` (empty: the first entry); ENOENT when none.
Url* archive_open_member_named(Archive* archive, const char* pattern);
// Index of the first entry matching pattern, -1 for none.
int archive_find_entry(Archive* archive, const char* pattern);

// 1 match, 0 no match, -1 bad pattern; letter case is ignored.
int wildcard_match(const char* name, const char* pattern);

// Bytes of member data one archive keeps in memory at most (tar inside gzip,
// mail parts holding archives). A member that would pass it is listed but
// fails to open with a message; the other members stay readable.
constexpr long kArchiveMemoryLimit = 256L << 20;
// The limit in force (tests lower it).
ZT_PER_ENGINE extern long archive_memory_limit;

// Entry readers (one call lists the whole archive); internal to the archive layer.
void archive_read_tar(Archive* archive, Url* url);
void archive_read_zip(Archive* archive, Url* url);
void archive_read_lzh(Archive* archive, Url* url);
void archive_read_dir(Archive* archive, Url* url);
void archive_read_mime(Archive* archive, Url* url);
// A read-only window of `size` bytes at `start` of a stream that other
// windows may share.
Url* archive_window_open(Url* stream, long start, long size, int close_stream);
ArchiveEntry* archive_add_entry(Archive* archive, const char* name, int method);
// Copies up to n bytes of `url` into memory held by the entry (its
// compressed size becomes the bytes copied). False when the data would pass
// the archive's memory limit: the entry then keeps no data and fails to open
// (EFBIG), and the data is skipped.
bool archive_keep_data(Archive* archive, ArchiveEntry* entry, Url* url, long n);
// The same for n bytes of stored data, compressed again with DEFLATE on the
// way in: method 4, the compressed size the bytes kept, the uncompressed size
// the bytes read.
bool archive_keep_deflated(Archive* archive, ArchiveEntry* entry, Url* url, long n);
// Marks an entry as too large to hold (reported when it is opened).
void archive_refuse_entry(Archive* archive, ArchiveEntry* entry, long size);
// The entry's in-memory data as a stream of its own position (the buffer is
// not freed on close).
Url* archive_data_open(ArchiveEntry* entry);
