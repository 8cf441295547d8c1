#include "output/sndfile_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ctl/control_mode.h"
#include "output/convert.h"
#include "output/sound_file.h"

namespace {

struct Writer {
  Writer(PlayMode* m, int maj, int sub, int q, int lo, int hi, const char* w)
      : mode(m), major(maj), subtype(sub), quality(q), low(lo), high(hi), what(w) {}
  PlayMode* mode;
  int major;     // SF_FORMAT_FLAC or SF_FORMAT_OGG
  int subtype;   // 0: by sample width (FLAC)
  int quality;
  int low, high;
  const char* what;
  SoundFile file;
  SNDFILE* sf = nullptr;
  int64_t position = 0;  // where the library believes it is
  bool seekable = false;
  std::vector<short> samples;
};

ZT_PER_ENGINE Writer flac{&flac_play_mode, SF_FORMAT_FLAC, 0, 5, 0, 8, "FLAC compression level"};
ZT_PER_ENGINE Writer vorbis{&vorbis_play_mode, SF_FORMAT_OGG, SF_FORMAT_VORBIS, 5, 0, 10, "Vorbis quality"};
ZT_PER_ENGINE Writer opus{&opus_play_mode, SF_FORMAT_OGG, SF_FORMAT_OPUS, 5, 0, 10, "Opus quality"};

Writer* writer_of(const PlayMode* mode) {
  if (mode == &flac_play_mode) return &flac;
  if (mode == &vorbis_play_mode) return &vorbis;
  if (mode == &opus_play_mode) return &opus;
  return nullptr;
}

// Virtual I/O on our descriptor: a pipe cannot seek, and the library copes.
sf_count_t io_length(void* user) {
  auto* w = static_cast<Writer*>(user);
  struct stat st {};
  if (w->seekable && ::fstat(w->file.fd, &st) == 0) return st.st_size;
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
sf_count_t io_read(void*, sf_count_t, void*) { return 0; }
sf_count_t io_write(const void* data, sf_count_t count, void* user) {
  auto* w = static_cast<Writer*>(user);
  if (count <= 0) return 0;
  if (!write_checked(w->file.fd, data, static_cast<size_t>(count))) return 0;
  w->position += count;
  w->file.data_bytes += static_cast<uint64_t>(count);
  return count;
}
sf_count_t io_tell(void* user) { return static_cast<Writer*>(user)->position; }

SF_VIRTUAL_IO virtual_io = {io_length, io_seek, io_read, io_write, io_tell};

int32_t open_encoding(const Writer& w, int32_t encoding) {
  encoding &= ~(ENC_ULAW | ENC_ALAW | ENC_BYTESWAP);
  encoding |= ENC_SIGNED;
  if (w.major != SF_FORMAT_FLAC) encoding |= ENC_16BIT;  // lossy coders take the 16-bit mix
  return encoding;
}

void close_descriptor(Writer& w) {
  if (w.file.fd >= 0 && !w.file.to_stdout && ::close(w.file.fd) != 0 && errno != EINTR) note_sound_file_error(errno);
  w.file.fd = -1;
  w.file.to_stdout = false;
  w.mode->handle = -1;
}

int open_writer(Writer& w) {
  PlayMode& mode = *w.mode;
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
  w.seekable = !w.file.to_stdout && ::lseek(w.file.fd, 0, SEEK_CUR) == 0;
  w.sf = sf_open_virtual(&virtual_io, SFM_WRITE, &info, &w);
  if (w.sf == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: %s", mode.output_name, sf_strerror(nullptr));
    close_descriptor(w);
    return -1;
  }
  double level = w.major == SF_FORMAT_FLAC ? w.quality / 8.0 : 1.0 - w.quality / 10.0;
  sf_command(w.sf, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
  return 0;
}

int write_block(Writer& w, int32_t* buf, int32_t frames) {
  if (w.sf == nullptr || buf == nullptr || frames <= 0) return 0;
  if (sound_file_error() != 0) return -1;
  const int32_t enc = w.mode->encoding;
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
    for (size_t i = 0; i < values; i++) w.samples[i] = static_cast<short>(bytes[i] * 256);
    data = w.samples.data();
  }
  if (sf_writef_short(w.sf, data, frames) != frames) {
    note_sound_file_error(EIO);
    return -1;
  }
  return 0;
}

void close_writer(Writer& w) {
  if (w.sf != nullptr) {
    if (sf_close(w.sf) != 0) note_sound_file_error(EIO);
    w.sf = nullptr;
  }
  close_descriptor(w);
}

int flac_open() { return open_writer(flac); }
void flac_close() { close_writer(flac); }
int flac_output_data(int32_t* buf, int32_t frames) { return write_block(flac, buf, frames); }
int vorbis_open() { return open_writer(vorbis); }
void vorbis_close() { close_writer(vorbis); }
int vorbis_output_data(int32_t* buf, int32_t frames) { return write_block(vorbis, buf, frames); }
int opus_open() { return open_writer(opus); }
void opus_close() { close_writer(opus); }
int opus_output_data(int32_t* buf, int32_t frames) { return write_block(opus, buf, frames); }

}  // namespace

bool is_sndfile_mode(const PlayMode* mode) { return writer_of(mode) != nullptr; }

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

bool opus_rate_supported(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

ZT_PER_ENGINE PlayMode flac_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "FLAC file", 'F', "output.flac",
    flac_open, flac_close, flac_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy,
};
ZT_PER_ENGINE PlayMode vorbis_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "Ogg Vorbis file", 'V', "output.ogg",
    vorbis_open, vorbis_close, vorbis_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy,
};
ZT_PER_ENGINE PlayMode opus_play_mode = {
    48000, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "Ogg Opus file", 'O', "output.opus",
    opus_open, opus_close, opus_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy,
};
