/*
 * Hands out reference-counted blocks of 16-bit frames and shared read-only file mappings to the
 * whole process. A loader asks sample_store_take first; on a miss it makes a block with
 * sample_store_new, fills it and passes it to sample_store_publish, which settles races between
 * loaders of the same key. A hidden header before the frames carries count and key, so
 * sample_store_release needs only the frame pointer. Mappings are counted in their own pair of
 * maps, one by file key and one by address.
 */
#include "instruments/sample_store.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/memory.h"

namespace {

// Sits in front of the frames of every buffer the store hands out.
struct alignas(16) BufferHeader {
  // Changed under the store's lock only; a new buffer starts at 1, its maker's hold.
  int32_t refs;
  int64_t frames;        // without the two guard frames
  int64_t decoded_from;
  const struct BufferKey* key;  // the map's key once published, else null
};

// Valid only for pointers from sample_store_new: a mapped or separately allocated sample has no
// header in front of it.
BufferHeader* header_of(int16_t* pcm) { return reinterpret_cast<BufferHeader*>(pcm) - 1; }
const BufferHeader* header_of(const int16_t* pcm) { return reinterpret_cast<const BufferHeader*>(pcm) - 1; }

// Two bytes a frame, guards included: 100 frames take the header plus 204 bytes.
uint64_t buffer_bytes(int64_t frames) { return sizeof(BufferHeader) + (static_cast<uint64_t>(frames) + 2) * 2; }

// What names one buffer: the file (its identity, and its path by a hash,
// which device and inode decide anyway) and where and how its frames were
// made. Held in the map's node, so that a look-up allocates nothing.
struct BufferKey {
  uint64_t dev, ino, path_hash;
  int64_t size, mtime_ns;
  SampleDataKey data;
  // A new field that changes the frames must be compared here, or engines would share data that
  // differs. The hash may only use fields compared here.
  bool operator==(const BufferKey& o) const {
    return dev == o.dev && ino == o.ino && path_hash == o.path_hash && size == o.size && mtime_ns == o.mtime_ns &&
           data.position == o.data.position && data.bytes == o.data.bytes && data.from == o.data.from &&
           data.to == o.data.to && data.source_rate == o.data.source_rate && data.output_rate == o.data.output_rate &&
           data.variant == o.data.variant;
  }
};

// The shifts make the result depend on order, so equal numbers in different fields hash
// differently.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

struct BufferKeyHash {
  size_t operator()(const BufferKey& k) const {
    uint64_t h = 0;
    for (uint64_t v : {k.dev, k.ino, k.path_hash, static_cast<uint64_t>(k.size), static_cast<uint64_t>(k.mtime_ns),
                       k.data.position, k.data.bytes, static_cast<uint64_t>(k.data.from),
                       static_cast<uint64_t>(k.data.to), static_cast<uint64_t>(k.data.source_rate),
                       static_cast<uint64_t>(k.data.output_rate), static_cast<uint64_t>(k.data.variant)})
      h = mix(h, v);
    return static_cast<size_t>(h);
  }
};

struct Mapping {
  const uint8_t* data;
  size_t size;
  int refs;
};

// The one store of the process, shared by every engine on purpose: all its
// maps and counts are read and written under `lock` only. It is never
// destroyed, so that a thread still ending at exit finds it whole.
struct Store {
  std::mutex lock;
  std::unordered_map<BufferKey, int16_t*, BufferKeyHash> buffers;
  std::unordered_map<std::string, Mapping> mappings;
  std::unordered_map<const uint8_t*, std::string> mapping_keys;
  SampleStoreStats stats;
};

Store& store() {
  static Store* s = new Store;
  return *s;
}

// Atomic because unique_sample_identity takes no lock.
std::atomic<uint64_t> unique_serial{0};

void append(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

std::string file_key(const SampleFileIdentity& f) {
  std::string k = f.path;
  // A path cannot contain a zero byte, so this one marks where the path ends and the fixed-width
  // numbers begin.
  k.push_back('\0');
  append(k, &f.dev, sizeof f.dev);
  append(k, &f.ino, sizeof f.ino);
  append(k, &f.size, sizeof f.size);
  append(k, &f.mtime_ns, sizeof f.mtime_ns);
  return k;
}

BufferKey buffer_key(const SampleFileIdentity& f, const SampleDataKey& d) {
  return BufferKey{f.dev, f.ino, std::hash<std::string>{}(f.path), f.size, f.mtime_ns, d};
}

}  // namespace

// On failure *out stays untouched, so the SoundFont builder keeps the unique identity its entry
// already had.
bool sample_file_identity(int fd, const char* path, SampleFileIdentity* out) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->path = path != nullptr ? path : "";
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<int64_t>(st.st_size);
  // Nanoseconds in one number: 2 s and 5 ns give 2000000005.
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

SampleFileIdentity unique_sample_identity() {
  SampleFileIdentity f;
  f.dev = ~uint64_t{0};  // no device has this number
  f.ino = ++unique_serial;
  return f;
}

int16_t* sample_store_new(int64_t frames, int64_t decoded_from) {
  // Even an empty buffer has its two guard frames, at indexes 0 and 1.
  if (frames < 0) frames = 0;
  auto* h = static_cast<BufferHeader*>(guarded_large_malloc(static_cast<size_t>(buffer_bytes(frames))));
  h->refs = 1;
  h->frames = frames;
  h->decoded_from = decoded_from;
  h->key = nullptr;
  auto* pcm = reinterpret_cast<int16_t*>(h + 1);
  pcm[frames] = pcm[frames + 1] = 0;
  // The lock is needed for the counters alone: no other thread knows the buffer yet.
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  s.stats.buffers++;
  s.stats.buffer_bytes += buffer_bytes(frames);
  return pcm;
}

int16_t* sample_store_take(const SampleFileIdentity& file, const SampleDataKey& key) {
  const BufferKey k = buffer_key(file, key);
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.buffers.find(k);
  if (it == s.buffers.end()) return nullptr;
  // Counted under the same lock as the look-up, so the last holder cannot free the buffer in
  // between.
  header_of(it->second)->refs++;
  s.stats.reuses++;
  return it->second;
}

int16_t* sample_store_publish(const SampleFileIdentity& file, const SampleDataKey& key, int16_t* pcm) {
  const BufferKey k = buffer_key(file, key);
  Store& s = store();
  int16_t* theirs = nullptr;
  {
    std::lock_guard<std::mutex> g(s.lock);
    // When the key is already present, emplace leaves the map as it was and gives the existing
    // entry.
    auto [it, fresh] = s.buffers.emplace(k, pcm);
    if (fresh) {
      // Map nodes stay in place when the table grows, so this pointer holds until the entry is
      // erased.
      header_of(pcm)->key = &it->first;
      return pcm;
    }
    theirs = it->second;
    header_of(theirs)->refs++;
    s.stats.reuses++;
  }
  // Outside the block above, because sample_store_release takes the same non-recursive lock. The
  // losing buffer's key is still null, so the winner's entry stays in the map.
  sample_store_release(pcm);
  return theirs;
}

void sample_store_release(int16_t* pcm) {
  if (pcm == nullptr) return;
  BufferHeader* h = header_of(pcm);
  Store& s = store();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (--h->refs > 0) return;
    // The entry goes under the lock that saw the count reach zero, so sample_store_take cannot
    // find a dying buffer.
    if (h->key != nullptr) s.buffers.erase(*h->key);
    s.stats.buffers--;
    s.stats.buffer_bytes -= buffer_bytes(h->frames);
  }
  // Freed after unlocking: with no holder and no map entry, nothing can reach it.
  std::free(h);
}

int64_t sample_store_frames(const int16_t* pcm) { return header_of(pcm)->frames; }
int64_t sample_store_decoded_from(const int16_t* pcm) { return header_of(pcm)->decoded_from; }

const uint8_t* sample_store_map(const SampleFileIdentity& file, int fd, size_t size) {
  std::string k = file_key(file);
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.mappings.find(k);
  if (it != s.mappings.end()) {
    // A caller expecting another length gets null rather than a mapping whose bounds differ from
    // its own.
    if (it->second.size != size) return nullptr;
    it->second.refs++;
    s.stats.reuses++;
    return it->second.data;
  }
  // Mapped under the lock, so two engines opening the same file cannot both create an entry. The
  // mapping outlives the closing of fd.
  void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto* data = static_cast<const uint8_t*>(p);
  s.mappings.emplace(k, Mapping{data, size, 1});
  // The key is moved only here, after the first map has copied it.
  s.mapping_keys.emplace(data, std::move(k));
  s.stats.mappings++;
  s.stats.mapped_bytes += size;
  return data;
}

void sample_store_unmap(const uint8_t* map) {
  if (map == nullptr) return;
  Store& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  auto k = s.mapping_keys.find(map);
  // An address the store did not map is ignored.
  if (k == s.mapping_keys.end()) return;
  auto it = s.mappings.find(k->second);
  if (--it->second.refs > 0) return;
  munmap(const_cast<uint8_t*>(map), it->second.size);
  s.stats.mappings--;
  s.stats.mapped_bytes -= it->second.size;
  s.mappings.erase(it);
  // Removed under the same lock as munmap: the system may give this address to a later mapping,
  // whose emplace would fail on a stale entry.
  s.mapping_keys.erase(k);
}

SampleStoreStats sample_store_stats() {
  Store& s = store();
  // Copying under the lock keeps the counters consistent with each other.
  std::lock_guard<std::mutex> g(s.lock);
  return s.stats;
}
