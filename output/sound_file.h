// What the four sound-file writers share: opening the named file or standard
// output, writing whole buffers, counting data bytes, patching header size
// fields at close, and the byte packing of header fields.
// thread: the song thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/drivers.h"

constexpr int kStdoutHandle = 1;
constexpr uint32_t kSizeUnknown = 0xFFFFFFFFu;  // size placeholder until close

// A file writer's open file: the context of its PlayMode record (for the
// FLAC/Ogg writers the first member of their context), so each record of a
// writer kind writes its own file.
struct SoundFile {
  int fd = -1;
  uint64_t data_bytes = 0;  // data given to write_sound_data since open (less what failed to go out)
  bool to_stdout = false;
  // The first failed write, seek or close since the last open or reset: the
  // system's error number, 0 when none failed.
  int error = 0;
  // Sound data not yet written: the mixer's blocks are small, and fewer,
  // larger writes cost the kernel much less. Written when full, when the
  // oldest byte in it has waited kSoundFileLatencyMs, at drain, purge and
  // close, and before any other write (headers stay in order).
  std::vector<uint8_t> pending;
  int64_t pending_since_ms = 0;  // when the oldest pending byte came
  bool wrote_data = false;       // the first data block after open goes out at once
  // Bytes written since open: where the next write lands while nothing has
  // seeked. Pending data goes out in pieces that end where this is a
  // multiple of kSoundFileBufferBytes, as the page cache takes whole,
  // aligned pieces at less cost.
  uint64_t written_bytes = 0;
};

// The write buffer's size and the longest a byte waits in it.
constexpr size_t kSoundFileBufferBytes = 128 * 1024;
constexpr int64_t kSoundFileLatencyMs = 50;

// Writes the pending data (a failure is recorded). False after a failure.
bool flush_sound_file(SoundFile& file);

// The file of a file writer's record, null for every other mode. The file
// writers are the modes whose drain is sound_file_drain.
SoundFile* sound_file_of(const PlayMode& mode);

// The first failed write, seek or close of the mode's file since its last
// open or reset, 0 when none failed or the mode writes no file. After a
// failure the writer writes nothing more until then, so the song loop can end
// the song, report "<name>: <error>" and remove a file the run created.
int sound_file_error(const PlayMode& mode);
void reset_sound_file_error(PlayMode& mode);
// Records a failure (the first one stays).
void note_sound_file_error(SoundFile& file, int error_number);

// Where "-" writes: standard output unless the program moved the audio to
// another descriptor (so that stray text on standard output cannot mix in).
void set_stdout_audio_fd(int fd);
int stdout_audio_fd();

// write_fully to the file, recording a short or failed write.
bool write_checked(SoundFile& file, const void* data, size_t size);

// Opens mode.output_name ("-" is standard output) for binary writing, owner
// read/write, others read, and clears the recorded failure. On failure
// reports "%s: %s" and returns -1.
int open_sound_file(PlayMode& mode, SoundFile& file);

// Writes all of data, retrying interrupted and short writes. Returns the
// number of bytes written (less than size only on a real failure).
size_t write_fully(int fd, const void* data, size_t size);

// Converts frames frames of buf in place to encoding, writes them and counts
// them. Returns 0, or -1 when the write failed.
int write_sound_data(SoundFile& file, int32_t encoding, int32_t* buf, int32_t frames);

// A header size field to fill in at close.
struct SizeField {
  int64_t offset;
  uint32_t value;
  bool big_endian;
};

// Unless writing to standard output, writes each field at its offset (none
// when the first seek fails) and closes the file; failed writes and a failed
// close are recorded. Sets mode.handle to -1.
void finish_sound_file(PlayMode& mode, SoundFile& file, std::span<const SizeField> fields);

// A 32-bit size field saturates rather than wraps past 4 GiB.
uint32_t size_field(uint64_t bytes);

void put_le16(uint8_t* p, uint32_t v);
void put_le32(uint8_t* p, uint32_t v);
void put_be16(uint8_t* p, uint32_t v);
void put_be32(uint8_t* p, uint32_t v);

// The IEEE 754 80-bit extended form of v, big-endian: the AIFF sample rate.
void encode_extended80(double v, uint8_t out[10]);

// The PlayMode operations that mean little for a file. Drain and purge write
// what is pending, so a song's data is out when it ends or stops.
int sound_file_drain(PlayMode* self);
void sound_file_purge(PlayMode* self);
int32_t sound_file_current_samples(PlayMode* self);
int sound_file_output_busy(PlayMode* self);
