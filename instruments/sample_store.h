// Sample data shared by every engine of the process: decoded GF1 patch
// samples, SoundFont sample copies and the read-only mappings of SoundFont
// files. Each buffer is keyed by what decides its content (the file's path
// and identity, where the data lies in it, and the options and output rate
// that change the frames), counted by its holders, and never written once
// published, so engines on different threads read it without locking.
// thread: any; every function takes the store's lock for the time of a map
// look-up (never while decoding or reading a file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What tells one file's content from another's: the path it was opened by,
// its device, inode, size and modification time. A stream with no file
// behind it (memory, archives, standard input) gets an identity no other
// stream has, so its data is never taken by another engine.
struct SampleFileIdentity {
  std::string path;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0;
};
// The identity of the open file fd was opened from, or false.
bool sample_file_identity(int fd, const char* path, SampleFileIdentity* out);
// An identity that matches nothing else.
SampleFileIdentity unique_sample_identity();

// Where one buffer's frames come from inside the file, and the settings
// that change them (zero when they do not apply).
struct SampleDataKey {
  uint64_t position = 0, bytes = 0;  // in the file
  int64_t from = 0, to = 0;          // decoded range, sample index, ...
  int32_t source_rate = 0, output_rate = 0;  // a load-time filter's rates
  uint32_t variant = 0;              // loader-specific switches (reversal, ...)
};

// A buffer of frames plus two zero guard frames, not yet in the store
// (refs 1). decoded_from is kept with it for the SoundFont loader.
int16_t* sample_store_new(int64_t frames, int64_t decoded_from);
// The published buffer of that key with one more holder, or null.
int16_t* sample_store_take(const SampleFileIdentity& file, const SampleDataKey& key);
// Publishes a buffer made by sample_store_new. When another engine
// published the same key meanwhile, pcm is freed and theirs is returned,
// taken; either way the caller holds one reference to the result.
int16_t* sample_store_publish(const SampleFileIdentity& file, const SampleDataKey& key, int16_t* pcm);
// Drops one holder; the last one frees the buffer (published or not).
void sample_store_release(int16_t* pcm);
// What sample_store_new was given.
int64_t sample_store_frames(const int16_t* pcm);
int64_t sample_store_decoded_from(const int16_t* pcm);

// A read-only mapping of the whole file shared by every engine that opens
// it; null when it cannot be mapped. Give it back with sample_store_unmap.
const uint8_t* sample_store_map(const SampleFileIdentity& file, int fd, size_t size);
void sample_store_unmap(const uint8_t* map);

// What the store holds now (each buffer and mapping once) and how often a
// look-up found data another holder had published.
struct SampleStoreStats {
  uint64_t buffers = 0, buffer_bytes = 0;
  uint64_t mappings = 0, mapped_bytes = 0;
  uint64_t reuses = 0;
};
SampleStoreStats sample_store_stats();
