/*
 * Encodes the mix through libsndfile into FLAC or Ogg. Three PlayMode records share one set of
 * operations, and each record's context supplies the coder, the quality and the open file. A block
 * is converted in place, passed to the library as 16-bit samples, and comes back encoded through
 * the virtual I/O callbacks, which write it with write_checked. The library handle must be closed
 * before the descriptor, because closing it can still write.
 */
#include "output/sndfile_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ctl/control_mode.h"
#include "output/convert.h"
#include "output/sound_file.h"

namespace {

// A record's context: its file first, so the writers share the sound-file
// functions' view of it (sound_file_of).
struct Writer {
  Writer(int maj, int sub, int q, int lo, int hi, const char* w)
      : major(maj), subtype(sub), quality(q), low(lo), high(hi), what(w) {}
  // Must stay the first member, since sound_file_of casts the same context pointer to SoundFile.
  SoundFile file;
  int major;     // SF_FORMAT_FLAC or SF_FORMAT_OGG
  int subtype;   // 0: by sample width (FLAC)
  int quality;
  int low, high;
  const char* what;
  SNDFILE* sf = nullptr;
  int64_t position = 0;  // where the library believes it is
  bool seekable = false;
  std::vector<short> samples;
};

// Standard layout makes a pointer to Writer usable as a pointer to its first member, which the
// cast in sound_file_of relies on.
static_assert(std::is_standard_layout_v<Writer> && offsetof(Writer, file) == 0, "the file comes first");

ZT_PER_ENGINE Writer flac{SF_FORMAT_FLAC, 0, 5, 0, 8, "FLAC compression level"};
ZT_PER_ENGINE Writer vorbis{SF_FORMAT_OGG, SF_FORMAT_VORBIS, 5, 0, 10, "Vorbis quality"};
ZT_PER_ENGINE Writer opus{SF_FORMAT_OGG, SF_FORMAT_OPUS, 5, 0, 10, "Opus quality"};

int sndfile_open(PlayMode* self);

// A record is recognised by its open function, so a copied record passes too as long as it keeps
// sndfile_open. The mode operations use the result unchecked and must be called only with such
// records.
Writer* writer_of(const PlayMode* mode) {
  if (mode == nullptr || mode->open != sndfile_open) return nullptr;
  return static_cast<Writer*>(mode->context);
}

// Virtual I/O on our descriptor: a pipe cannot seek, and the library copes.
sf_count_t io_length(void* user) {
  auto* w = static_cast<Writer*>(user);
  struct stat st {};
  if (w->seekable && ::fstat(w->file.fd, &st) == 0) return st.st_size;
  // On a stream the bytes written so far are the length.
  return w->position;
}
sf_count_t io_seek(sf_count_t offset, int whence, void* user) {
  auto* w = static_cast<Writer*>(user);
  if (!w->seekable) {
    // Only a no-op seek can be honoured on a stream.
    if ((whence == SEEK_CUR && offset == 0) || (whence == SEEK_SET && offset == w->position)) return w->position;
    return -1;
  }
  off_t at = ::lseek(w->file.fd, static_cast<off_t>(offset), whence);
  if (at < 0) return -1;
  w->position = at;
  return at;
}
// The library is opened with SFM_WRITE, so there is nothing to read back.
sf_count_t io_read(void*, sf_count_t, void*) { return 0; }
sf_count_t io_write(const void* data, sf_count_t count, void* user) {
  auto* w = static_cast<Writer*>(user);
  if (count <= 0) return 0;
  // Returning 0 tells the library that the write failed; the system's error number is already kept
  // in the file's error field.
  if (!write_checked(w->file, data, static_cast<size_t>(count))) return 0;
  w->position += count;
  // write_checked leaves data_bytes alone, so the encoded bytes, container headers included, are
  // counted here.
  w->file.data_bytes += static_cast<uint64_t>(count);
  return count;
}
sf_count_t io_tell(void* user) { return static_cast<Writer*>(user)->position; }

SF_VIRTUAL_IO virtual_io = {io_length, io_seek, io_read, io_write, io_tell};

// The sample width survives only for FLAC: 8-bit stays 8-bit there, while the Ogg coders always
// get ENC_16BIT. ENC_MONO passes through unchanged.
int32_t open_encoding(const Writer& w, int32_t encoding) {
  encoding &= ~(ENC_ULAW | ENC_ALAW | ENC_BYTESWAP);
  encoding |= ENC_SIGNED;
  if (w.major != SF_FORMAT_FLAC) encoding |= ENC_16BIT;  // lossy coders take the 16-bit mix
  return encoding;
}

// Standard output is let go without being closed, as it belongs to the program. An interrupted
// close is not counted as a failure.
void close_descriptor(PlayMode& mode, Writer& w) {
  if (w.file.fd >= 0 && !w.file.to_stdout && ::close(w.file.fd) != 0 && errno != EINTR) note_sound_file_error(w.file, errno);
  w.file.fd = -1;
  w.file.to_stdout = false;
  mode.handle = -1;
}

// The rate and format are checked before open_sound_file, because opening truncates an existing
// file; a refused setting thus leaves the old file intact.
int open_writer(PlayMode& mode, Writer& w) {
  mode.encoding = open_encoding(w, mode.encoding);
  if (w.subtype == SF_FORMAT_OPUS && !opus_rate_supported(mode.sample_rate)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Opus needs a rate of 8000, 12000, 16000, 24000 or 48000 Hz, not %d",
         (int)mode.sample_rate);
    return -1;
  }
  SF_INFO info{};
  info.samplerate = mode.sample_rate;
  info.channels = (mode.encoding & ENC_MONO) ? 1 : 2;
  int subtype = w.subtype != 0 ? w.subtype : ((mode.encoding & ENC_16BIT) ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_S8);
  info.format = w.major | subtype;
  if (!sf_format_check(&info)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: not supported by this libsndfile", mode.id_name);
    return -1;
  }
  if (open_sound_file(mode, w.file) != 0) return -1;
  w.position = 0;
  // A named pipe fails this lseek and is treated as a stream. Standard output counts as a stream
  // even when it is redirected to a file.
  w.seekable = !w.file.to_stdout && ::lseek(w.file.fd, 0, SEEK_CUR) == 0;
  // The library keeps the address of w for its callbacks, so the Writer must not move or be freed
  // until sf_close.
  w.sf = sf_open_virtual(&virtual_io, SFM_WRITE, &info, &w);
  if (w.sf == nullptr) {
    // With no handle to ask, sf_strerror(nullptr) gives the error of the failed open.
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", mode.output_name, sf_strerror(nullptr));
    close_descriptor(mode, w);
    return -1;
  }
  // The library takes a level from 0 to 1. FLAC quality 5 gives 0.625. For Ogg the scale is
  // reversed, as 0 is the best quality there: quality 10 gives 0.0 and quality 5 gives 0.5. It has
  // to be set before the first samples are written.
  double level = w.major == SF_FORMAT_FLAC ? w.quality / 8.0 : 1.0 - w.quality / 10.0;
  sf_command(w.sf, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
  return 0;
}

int write_block(const PlayMode& mode, Writer& w, int32_t* buf, int32_t frames) {
  if (w.sf == nullptr || buf == nullptr || frames <= 0) return 0;
  // Catches a failure that a callback recorded during an earlier block, whatever the library
  // returned then.
  if (w.file.error != 0) return -1;
  const int32_t enc = mode.encoding;
  const int channels = (enc & ENC_MONO) ? 1 : 2;
  const size_t values = static_cast<size_t>(frames) * channels;
  // The same conversion as the WAVE writer (little-endian host, checked at start).
  convert_output_block(buf, frames, enc & ~ENC_BYTESWAP);
  const short* data;
  if (enc & ENC_16BIT) {
    data = reinterpret_cast<const short*>(buf);
  } else {
    w.samples.resize(values);
    const auto* bytes = reinterpret_cast<const int8_t*>(buf);
    // Scales 8-bit samples to the 16-bit range: -128 becomes -32768 and 127 becomes 32512.
    for (size_t i = 0; i < values; i++) w.samples[i] = static_cast<short>(bytes[i] * 256);
    data = w.samples.data();
  }
  if (sf_writef_short(w.sf, data, frames) != frames) {
    note_sound_file_error(w.file, EIO);
    return -1;
  }
  return 0;
}

// sf_close writes out what the encoder still holds through io_write, so the descriptor has to be
// open until it returns. Calling this on a closed writer does no harm.
void close_writer(PlayMode& mode, Writer& w) {
  if (w.sf != nullptr) {
    if (sf_close(w.sf) != 0) note_sound_file_error(w.file, EIO);
    w.sf = nullptr;
  }
  close_descriptor(mode, w);
}

// One set of operations for the three: the context says which coder.
int sndfile_open(PlayMode* self) { return open_writer(*self, *writer_of(self)); }
void sndfile_close(PlayMode* self) { close_writer(*self, *writer_of(self)); }
int sndfile_output_data(PlayMode* self, int32_t* buf, int32_t frames) { return write_block(*self, *writer_of(self), buf, frames); }

}  // namespace

bool is_sndfile_mode(const PlayMode* mode) { return writer_of(mode) != nullptr; }

// The value is read only in open_writer, so a change while a file is open takes effect at the next
// open.
int set_sndfile_quality(PlayMode* mode, long value) {
  Writer* w = writer_of(mode);
  if (w == nullptr) return 1;
  if (value < w->low || value > w->high) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s must be between %d and %d", w->what, w->low, w->high);
    return 1;
  }
  w->quality = static_cast<int>(value);
  return 0;
}

int sndfile_quality(const PlayMode* mode) {
  const Writer* w = writer_of(mode);
  return w != nullptr ? w->quality : -1;
}

void* copy_sndfile_context(const PlayMode* mode) {
  const Writer* w = writer_of(mode);
  if (w == nullptr) return nullptr;
  // Built from the settings alone, not copied whole: the new Writer starts closed even if the
  // original is open, so the two never share a descriptor or library handle.
  auto* copy = new Writer(w->major, w->subtype, w->quality, w->low, w->high, w->what);
  return copy;
}

// Only for contexts from copy_sndfile_context, and only once closed: the destructor closes neither
// the library handle nor the descriptor. The cast back to Writer is needed for its vectors to be
// released.
void free_sndfile_context(void* context) { delete static_cast<Writer*>(context); }

bool opus_rate_supported(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

ZT_PER_ENGINE PlayMode flac_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "FLAC file", 'F', "output.flac",
    sndfile_open, sndfile_close, sndfile_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy, &flac,
};
ZT_PER_ENGINE PlayMode vorbis_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "Ogg Vorbis file", 'V', "output.ogg",
    sndfile_open, sndfile_close, sndfile_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy, &vorbis,
};
ZT_PER_ENGINE PlayMode opus_play_mode = {
    48000, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "Ogg Opus file", 'O', "output.opus",
    sndfile_open, sndfile_close, sndfile_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy, &opus,
};
