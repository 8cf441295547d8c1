// The input-file layer every reader uses: opens a name through the archive
// list and the directory search path, inflates ".gz" files on the way, and
// reports failures in the program's words.
// thread: the thread that reads songs and instruments.
#pragma once

#include <cerrno>

#include "streams/url.h"

struct InputFile {
  Url* url;
};

// Why an archive or its member could not be opened, as errno values of
// their own: the archive holds no entry this program reads; the member is
// encrypted; its compression method is not supported.
constexpr int kArchiveEmptyError = ENODATA;
constexpr int kMemberEncryptedError = ENOKEY;
constexpr int kMemberMethodError = ENOSYS;
// The text open failures are reported with: those three in words, else the
// system's.
const char* open_error_text(int error);

// noise 0 is silent, 1 reports attempts and hard errors, 2 also the final failure.
InputFile* open_input_file(const char* name, int decompress, int noise);
// Over a memory area that stays the caller's (not freed on close).
InputFile* open_input_memory(const void* data, long size, int noise);
// Closes the stream and frees the record; errno is left as it was.
void close_input_file(InputFile* file);

// Items read: url_nread(size * count) / size.
long input_read(void* buffer, long size, long count, InputFile* file);
char* input_gets(char* buffer, int size, InputFile* file);
int input_getc(InputFile* file);
void input_skip(InputFile* file, long n);
// -1 after "Warning: Can't seek file position".
long input_seek(InputFile* file, long offset, int whence);
// nread of the stream after "Warning: Can't get current file position".
long input_tell(InputFile* file);

// One attempt of open_input_file: the archive list, then url_open, then the
// gzip test for names ending in ".gz" when decompress is set.
Url* try_open(const char* name, int decompress);

// The archive list's part of try_open, installed by the archive layer. It
// returns a member stream, or null; it sets *handled to 1 when the name
// belongs to a listed archive (null then means failure, errno set) and to 0
// when the name is none of the list's business.
using ArchiveTryOpenHook = Url* (*)(const char* name, int* handled);
ZT_PER_ENGINE extern ArchiveTryOpenHook archive_try_open_hook;
