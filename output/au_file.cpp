/*
 * Writes Sun audio through a PlayMode record: opening settles the encoding and writes the header
 * before the data length is known, each output call appends converted samples, and closing passes
 * on the final length to go into the header. The three steps share one SoundFile, reached through
 * the record's context, so output needs a successful open first.
 */
#include "output/au_file.h"

#include <unistd.h>

#include <cstring>

#include "output/sound_file.h"

namespace {

// Has to match where build_au_header stores data_size, since au_close gives this offset for the
// final length.
constexpr int64_t kDataSizeOffset = 8;
enum : uint32_t { kAuUlaw = 1, kAuLinear8 = 2, kAuLinear16 = 3, kAuAlaw = 27 };

ZT_PER_ENGINE SoundFile au_file;

SoundFile& file_of(PlayMode* self) { return *static_cast<SoundFile*>(self->context); }

int au_open(PlayMode* self) {
  SoundFile& file = file_of(self);
  self->encoding = au_open_encoding(self->encoding);
  if (open_sound_file(*self, file) != 0) return -1;
  const char* annotation = file.to_stdout ? "" : self->output_name;
  std::vector<uint8_t> header = build_au_header(self->encoding, self->sample_rate, kSizeUnknown, annotation);
  write_checked(file, header.data(), kAuFixedHeaderSize);
  const size_t n = header.size() - kAuFixedHeaderSize;
  if (!write_checked(file, header.data() + kAuFixedHeaderSize, n)) {
    if (!file.to_stdout) ::close(file.fd);
    file.fd = -1;
    self->handle = -1;
    return -1;
  }
  return 0;
}

int au_output_data(PlayMode* self, int32_t* buf, int32_t frames) {
  // au_open_encoding clears the swap flag from the record, so it is added for each block; in
  // convert_output_block it selects big-endian for 16-bit samples and changes nothing for µ-law,
  // A-law or 8-bit linear.
  return write_sound_data(file_of(self), self->encoding | ENC_BYTESWAP, buf, frames);
}

void au_close(PlayMode* self) {
  SoundFile& file = file_of(self);
  const SizeField fields[] = {{kDataSizeOffset, size_field(file.data_bytes), true}};
  finish_sound_file(*self, file, fields);
}

}  // namespace

int32_t au_open_encoding(int32_t encoding) {
  encoding &= ~ENC_BYTESWAP;
  encoding |= ENC_SIGNED;
  if (encoding & (ENC_ULAW | ENC_ALAW)) encoding &= ~ENC_16BIT;
  return encoding;
}

std::vector<uint8_t> build_au_header(int32_t encoding, int32_t rate, uint32_t data_size, const char* annotation) {
  const size_t n = annotation ? std::strlen(annotation) : 0;
  std::vector<uint8_t> out(kAuFixedHeaderSize + n);
  uint32_t kind = kAuLinear8;
  if (encoding & ENC_ULAW)
    kind = kAuUlaw;
  else if (encoding & ENC_ALAW)
    kind = kAuAlaw;
  else if (encoding & ENC_16BIT)
    kind = kAuLinear16;
  std::memcpy(out.data(), ".snd", 4);
  // The data offset counts the annotation: a seven-character name gives 24 + 7 = 31.
  put_be32(out.data() + 4, static_cast<uint32_t>(kAuFixedHeaderSize + n));
  put_be32(out.data() + 8, data_size);
  put_be32(out.data() + 12, kind);
  put_be32(out.data() + 16, static_cast<uint32_t>(rate));
  put_be32(out.data() + 20, (encoding & ENC_MONO) ? 1 : 2);
  if (n) std::memcpy(out.data() + kAuFixedHeaderSize, annotation, n);
  return out;
}

ZT_PER_ENGINE PlayMode au_play_mode = {
    8000, ENC_ULAW | ENC_SIGNED | ENC_MONO, -1, 0, {0, 0, 0, 0}, "Sun audio file", 'u', "output.au",
    au_open, au_close, au_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy, &au_file,
};
