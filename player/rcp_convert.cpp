/*
 * Swaps the stream of a Recomposer song for Standard MIDI data made by a library loaded at run
 * time. The name's extension is tested before the library is loaded, and the first bytes of the
 * stream before anything is converted. The whole stream is then read into memory, converted, and
 * the result copied into a block of its own that becomes the new stream. When the conversion
 * yields nothing usable, the bytes already read become the stream instead, so the song can still
 * be read from its start.
 */
#include "player/rcp_convert.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "core/text_util.h"
#include "ctl/control_mode.h"
#include "midi/song_info.h"
#include "midi/song_record.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace {

// The library's entry points, in the platform's C calling convention.
using ConvertFromBuffer = void* (*)(const void* data, long length, int mode, void*, void*, void*, void*);
using GetSmfLength = long (*)(void* handle);
using GetSmf = const void* (*)(void* handle);
using DeleteObject = void (*)(void* handle);

constexpr long kReadGrowth = 10240;
// Converted songs beyond this are taken for a faulty library.
constexpr long kMaxConverted = 256L * 1024 * 1024;

// Holds the library open for one conversion. The destructor unloads it on every return path, also
// after open() has failed on a missing entry point, so no pointer obtained from the library may
// outlive this object.
struct Library {
  void* handle = nullptr;
  ConvertFromBuffer convert = nullptr;
  GetSmfLength length = nullptr;
  GetSmf smf = nullptr;
  DeleteObject destroy = nullptr;

  bool open(const char* name) {
    // RTLD_NOW resolves all symbols here, so an unresolved one fails the load instead of ending
    // the program in mid conversion; RTLD_LOCAL keeps the library's symbols from being used by
    // libraries loaded later.
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    convert = reinterpret_cast<ConvertFromBuffer>(dlsym(handle, "rcpcvConvertFileFromBuffer"));
    length = reinterpret_cast<GetSmfLength>(dlsym(handle, "rcpcvGetSMFLength"));
    smf = reinterpret_cast<GetSmf>(dlsym(handle, "rcpcvGetSMF"));
    destroy = reinterpret_cast<DeleteObject>(dlsym(handle, "rcpcvDeleteObject"));
    if (convert == nullptr || length == nullptr || smf == nullptr || destroy == nullptr) {
      cmsg(CMSG_WARNING, VERB_VERBOSE, "%s: not a Recomposer converter (an entry point is missing)", name);
      return false;
    }
    return true;
  }
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

int kind_by_extension(const char* name) {
  static const struct {
    const char* ext;
    int kind;
  } kinds[] = {{".rcp", SONG_KIND_RCP}, {".r36", SONG_KIND_R36}, {".g18", SONG_KIND_G18}, {".g36", SONG_KIND_G36}};
  for (const auto& k : kinds)
    if (has_extension(name, k.ext, 0)) return k.kind;
  return 0;
}

// Each length test comes before its comparison, so a short head, or a zero or negative count from
// a failed read, gives 0 without touching bytes that were never filled.
int kind_by_content(const uint8_t* head, long n) {
  if (n >= 28 && std::memcmp(head, "RCM-PC98V2.0(C)COME ON MUSIC", 28) == 0) return SONG_KIND_RCP;
  if (n >= 31 && std::memcmp(head, "COME ON MUSIC RECOMPOSER RCP3.0", 31) == 0) return SONG_KIND_G18;
  if (n >= 2 && head[0] == 'M' && head[1] == '1') return SONG_KIND_MCP;
  return 0;
}

// The whole stream in one malloc'ed block; null when memory runs out.
uint8_t* read_all(InputFile* file, long* size) {
  // The block grows by a fixed step whenever it is full: 25000 bytes end in a block of 30720 after
  // two growths. A stream of exactly 10240 bytes grows once too, because its end shows only when a
  // further read returns nothing.
  long capacity = kReadGrowth, used = 0;
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
  if (data == nullptr) return nullptr;
  for (;;) {
    if (used == capacity) {
      auto* grown = static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(capacity + kReadGrowth)));
      // A failed realloc leaves the old block allocated, so it is freed here.
      if (grown == nullptr) {
        std::free(data);
        return nullptr;
      }
      data = grown;
      capacity += kReadGrowth;
    }
    const long got = url_read(file->url, data + used, capacity - used);
    // A read error ends the loop just as the end of the stream does; what arrived before it is
    // kept.
    if (got <= 0) break;
    used += got;
  }
  *size = used;
  return data;
}

// Closes the old stream for good, so call it only once the replacement is open.
void replace_stream(InputFile* file, Url* by) {
  url_close(file->url);
  file->url = by;
}

}  // namespace

// "conv.so" and "/usr/lib/conv.so" pass; "lib/conv.so" is reported and refused. A null or empty
// name gives null without a message.
const char* rcpcv_loadable_name(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  if (name[0] != '/' && std::strchr(name, '/') != nullptr) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "%s: a converter library is loaded by an absolute path or a bare name only", name);
    return nullptr;
  }
  return name;
}

// A 0 means the file still has a stream to read, converted or not; the song kind is noted only
// after a successful conversion.
int recomposer_convert(SongRecord& song, InputFile* file, const char* name) {
  if (file == nullptr || file->url == nullptr || name == nullptr) return 0;
  const char* library_name = rcpcv_loadable_name(rcpcv_library_name);
  if (library_name == nullptr) return 0;
  if (kind_by_extension(name) == 0) return 0;
  Library library;
  if (!library.open(library_name)) return 0;

  // The head is read and then rewound, which needs a stream that can seek; others get a cache
  // layer, which takes the old stream's place in file.
  if (file->url->seek == nullptr) {
    Url* cached = url_cache_open(file->url, 1);
    if (cached == nullptr) return 0;
    file->url = cached;
  }
  uint8_t head[100];
  const long n = url_read(file->url, head, sizeof head);
  url_rewind(file->url);
  const int kind = kind_by_content(head, n);
  if (kind < SONG_KIND_RCP || kind > SONG_KIND_G36) {
    url_cache_disable(file->url);
    return 0;
  }

  cmsg(CMSG_INFO, VERB_NORMAL, "Converting the Recomposer file to a Standard MIDI file with %s", library_name);
  // The mode follows the kind found in the content, not the extension: 2 for an RCP header, 3 for
  // a G18 one.
  const int mode = kind == SONG_KIND_RCP || kind == SONG_KIND_R36 ? 2 : 3;
  long size = 0;
  uint8_t* data = read_all(file, &size);
  if (data == nullptr) {
    cmsg(CMSG_INFO, VERB_NORMAL, "Convert Failed.");
    url_rewind(file->url);
    return 0;
  }
  void* handle = library.convert(data, size, mode, nullptr, nullptr, nullptr, nullptr);
  if (handle != nullptr) {
    const long length = library.length(handle);
    const void* smf = library.smf(handle);
    // A zero, negative or oversized length, or null data, leaves copy null and leads to the
    // fallback below. The copy is made before destroy() because the data was obtained through the
    // handle.
    void* copy = length > 0 && length <= kMaxConverted && smf != nullptr ? std::malloc(static_cast<size_t>(length)) : nullptr;
    if (copy != nullptr) std::memcpy(copy, smf, static_cast<size_t>(length));
    library.destroy(handle);
    Url* converted = copy != nullptr ? url_mem_open(copy, length, 1) : nullptr;
    if (converted != nullptr) {
      std::free(data);
      replace_stream(file, converted);
      cmsg(CMSG_INFO, VERB_NORMAL, "Convert Completed.");
      SongInfo* info = find_song_info(song, name, true);
      std::lock_guard<std::recursive_mutex> lock(song_info_mutex);
      info->song_kind = kind;
      return 0;
    }
    std::free(copy);
  }
  // The stream has been read to its end: the built-in reader reads the copy.
  Url* original = url_mem_open(data, size, 1);
  // The old stream is used up and its bytes cannot be wrapped, so nothing is left to read: the one
  // case that returns -1.
  if (original == nullptr) {
    std::free(data);
    cmsg(CMSG_INFO, VERB_NORMAL, "Convert Failed and Memory Allocate Error.");
    return -1;
  }
  replace_stream(file, original);
  cmsg(CMSG_INFO, VERB_NORMAL, "Convert Failed.");
  return 0;
}
