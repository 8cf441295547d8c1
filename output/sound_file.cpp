/*
 * Carries sound data from the mixer's blocks to a file descriptor. write_sound_data converts a
 * block and either writes it directly or gathers it in the pending buffer, which flush_sound_file
 * empties. The first failure is kept in the SoundFile and stops further writing until the file is
 * reopened or the error reset. Pending bytes must go out before any other write or seek, or the
 * file's contents would change order.
 */
#include "output/sound_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "ctl/control_mode.h"
#include "output/convert.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

// Read when a file is opened, so it has to be set before then; an output already open keeps its
// old descriptor.
int audio_stdout_fd = kStdoutHandle;

// Uses the monotonic clock so that setting the system time cannot upset the age of pending data. 2
// s and 345678901 ns give 2345.
int64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void clear_pending(SoundFile& file) {
  file.pending.clear();
  file.wrote_data = false;
}

}  // namespace

SoundFile* sound_file_of(const PlayMode& mode) {
  // The drain function serves as the mark of a file writer, so a mode that uses sound_file_drain
  // must have a SoundFile at the start of its context.
  if (mode.drain != sound_file_drain) return nullptr;
  return static_cast<SoundFile*>(mode.context);
}

int sound_file_error(const PlayMode& mode) {
  const SoundFile* file = sound_file_of(mode);
  return file != nullptr ? file->error : 0;
}

void reset_sound_file_error(PlayMode& mode) {
  if (SoundFile* file = sound_file_of(mode)) file->error = 0;
}

void note_sound_file_error(SoundFile& file, int error_number) {
  // Zero is replaced by EIO, because a stored 0 would read as no failure.
  if (file.error == 0) file.error = error_number != 0 ? error_number : EIO;
}
void set_stdout_audio_fd(int fd) { audio_stdout_fd = fd; }
int stdout_audio_fd() { return audio_stdout_fd; }

// The buffer is empty afterwards even on failure. data_bytes counted these bytes when they were
// queued, so the unwritten part is taken off again: with 1000 pending and 600 written it drops by
// 400. After an earlier failure nothing is written and all of them are taken off.
bool flush_sound_file(SoundFile& file) {
  if (file.pending.empty()) return file.error == 0;
  const size_t bytes = file.pending.size();
  size_t written = 0;
  if (file.error == 0 && file.fd >= 0) {
    errno = 0;
    written = write_fully(file.fd, file.pending.data(), bytes);
    file.written_bytes += written;
    if (written != bytes) note_sound_file_error(file, errno != 0 ? errno : ENOSPC);
  }
  // What did not go out was never written.
  file.data_bytes -= bytes - written;
  file.pending.clear();
  return written == bytes;
}

// Does not touch data_bytes, so header bytes are not counted as sound.
bool write_checked(SoundFile& file, const void* data, size_t size) {
  if (!flush_sound_file(file) || file.error != 0) return false;
  errno = 0;
  const size_t written = write_fully(file.fd, data, size);
  file.written_bytes += written;
  if (written == size) return true;
  // A write that takes nothing without an error is a full device.
  note_sound_file_error(file, errno != 0 ? errno : ENOSPC);
  return false;
}

int open_sound_file(PlayMode& mode, SoundFile& file) {
  file.error = 0;
  file.data_bytes = 0;
  file.written_bytes = 0;
  file.to_stdout = false;
  clear_pending(file);
  const char* name = mode.output_name;
  if (name != nullptr && std::strcmp(name, "-") == 0) {
    file.fd = audio_stdout_fd;
    file.to_stdout = true;
    // The handle is kStdoutHandle even when the audio was moved to another descriptor; writes go
    // by file.fd.
    mode.handle = kStdoutHandle;
    return 0;
  }
  if (name == nullptr || name[0] == '\0') {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", mode.id_name, std::strerror(ENOENT));
    return -1;
  }
  int fd;
  do {
    fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", name, std::strerror(errno));
    return -1;
  }
  file.fd = fd;
  mode.handle = fd;
  return 0;
}

size_t write_fully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Stopping on 0 avoids an endless loop. Callers clear errno beforehand, so they can tell this
    // from a real error.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int write_sound_data(SoundFile& file, int32_t encoding, int32_t* buf, int32_t frames) {
  // A closed file or an empty block is no failure.
  if (file.fd < 0 || buf == nullptr || frames <= 0) return 0;
  if (file.error != 0) return -1;
  auto bytes = static_cast<size_t>(convert_output_block(buf, frames, encoding));
  // A block of at least the buffer's size gains nothing from copying, so it is written directly,
  // after the older pending bytes.
  if (!file.wrote_data || bytes >= kSoundFileBufferBytes) {
    // The first block at once, so an output that takes nothing shows at the
    // first block and a reader of a pipe starts without waiting.
    if (!flush_sound_file(file)) return -1;
    file.wrote_data = true;
    errno = 0;
    size_t written = write_fully(file.fd, buf, bytes);
    file.data_bytes += written;
    file.written_bytes += written;
    if (written == bytes) return 0;
    note_sound_file_error(file, errno != 0 ? errno : ENOSPC);
    return -1;
  }
  const int64_t now = now_ms();
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  while (bytes > 0) {
    if (file.pending.empty()) {
      file.pending.reserve(kSoundFileBufferBytes);
      file.pending_since_ms = now;
    }
    // Up to the next multiple of the buffer's size in the file.
    const size_t end = static_cast<size_t>((file.written_bytes + file.pending.size()) % kSoundFileBufferBytes);
    const size_t room = kSoundFileBufferBytes - end;
    const size_t take = std::min(bytes, room);
    file.pending.insert(file.pending.end(), p, p + take);
    file.data_bytes += take;
    p += take;
    bytes -= take;
    if (take == room && !flush_sound_file(file)) return -1;
  }
  // The age is tested only when a block arrives; drain, purge and close write out what remains
  // after the last one.
  if (!file.pending.empty() && now - file.pending_since_ms >= kSoundFileLatencyMs) {
    if (!flush_sound_file(file)) return -1;
  }
  return 0;
}

void finish_sound_file(PlayMode& mode, SoundFile& file, std::span<const SizeField> fields) {
  // Has to come before the seeks below, or the last sound data would land in the header.
  flush_sound_file(file);
  clear_pending(file);
  if (file.fd >= 0 && !file.to_stdout) {
    bool first = true;
    for (const SizeField& f : fields) {
      if (::lseek(file.fd, static_cast<off_t>(f.offset), SEEK_SET) < 0) {
        // A first seek that fails means the output cannot seek, as with a named pipe, so the size
        // placeholders stay.
        if (first) break;
        continue;
      }
      first = false;
      uint8_t b[4];
      f.big_endian ? put_be32(b, f.value) : put_le32(b, f.value);
      write_checked(file, b, sizeof b);
    }
    if (::close(file.fd) != 0 && errno != EINTR) note_sound_file_error(file, errno);
  }
  file.fd = -1;
  file.to_stdout = false;
  mode.handle = -1;
}

// The largest value doubles as the unknown-size mark, so a size of 4294967295 or more reads as
// unknown.
uint32_t size_field(uint64_t bytes) { return bytes >= kSizeUnknown ? kSizeUnknown : static_cast<uint32_t>(bytes); }

void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  // Low half first: 0x12345678 is stored as 78 56 34 12, while put_be32 stores 12 34 56 78.
  put_le16(p, v & 0xFFFF);
  put_le16(p + 2, v >> 16);
}
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v & 0xFFFF);
}

// Ten bytes: sign and exponent in two, then a 64-bit mantissa whose top bit is explicit. For
// 44100, frexp gives e = 16, so the exponent is 16398 (0x400E) and the mantissa starts with
// 0xAC44: 40 0E AC 44, then zeros.
void encode_extended80(double v, uint8_t out[10]) {
  std::memset(out, 0, 10);
  if (v == 0) return;
  uint32_t sign = 0;
  if (v < 0) {
    sign = 0x8000;
    v = -v;
  }
  int e = 0;
  double f = std::frexp(v, &e);  // v = f * 2^e, f in [0.5, 1)
  if (e > 16384 || std::isinf(v) || std::isnan(v)) {
    put_be16(out, sign | 0x7FFF);
    return;
  }
  int biased = e + 16382;
  if (biased < 0) {
    f = std::ldexp(f, biased);
    biased = 0;
  }
  auto mantissa = static_cast<uint64_t>(std::ldexp(f, 64));
  put_be16(out, sign | static_cast<uint32_t>(biased));
  put_be32(out + 2, static_cast<uint32_t>(mantissa >> 32));
  put_be32(out + 6, static_cast<uint32_t>(mantissa));
}

namespace {

void flush_mode(PlayMode* self) {
  if (SoundFile* file = self != nullptr ? sound_file_of(*self) : nullptr) flush_sound_file(*file);
}

}  // namespace

// Returns 0 even when the flush fails; the failure is found through sound_file_error.
int sound_file_drain(PlayMode* self) {
  flush_mode(self);
  return 0;
}
// A file keeps what the song made before it stopped, as it did when every
// block was written at once.
void sound_file_purge(PlayMode* self) { flush_mode(self); }
int32_t sound_file_current_samples(PlayMode*) { return -1; }
int sound_file_output_busy(PlayMode*) { return 0; }
