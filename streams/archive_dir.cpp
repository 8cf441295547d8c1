// A directory as an archive: its files (those not beginning with ".").
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "streams/archive_reader.h"

// Turns a directory's listing stream into archive entries, one for each name that does not begin
// with a dot, with a path made from the directory name and a slash where it lacks one.
void archive_read_dir(Archive* a, Url* url) {
  const char* dir_name = url_dir_name(url);
  std::string dir = dir_name != nullptr ? dir_name : ".";
  char name[1024];
  while (url_gets(url, name, sizeof name) != nullptr) {
    if (name[0] == '.' || name[0] == '\0') continue;
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    ArchiveEntry* e = archive_add_entry(a, name, ARCHIVEC_STORED);
    e->where = 2;
    e->path = pool_strdup(&a->pool, path.c_str());
    struct stat st;
    // An entry whose stat fails or whose size is above 2147483647 is still listed, only without
    // sizes set here.
    if (stat(path.c_str(), &st) == 0 && st.st_size <= 0x7FFFFFFFL) {
      e->compressed_size = static_cast<long>(st.st_size);
      e->uncompressed_size = e->compressed_size;
    }
  }
}
