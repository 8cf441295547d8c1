/*
 * Writes a RIFF WAVE file: a header with placeholder sizes at open, converted blocks after it, and
 * the real sizes at close. The encoding is fixed first, as the header and each block's conversion
 * must agree on it.
 */
#include "output/wave_file.h"

#include <cstring>

#include "output/sound_file.h"

namespace {

constexpr uint32_t kFormatChunkSize = 16;
constexpr uint32_t kRiffOverhead = kWaveHeaderSize - 8;  // RIFF size = data bytes + 36
constexpr int64_t kRiffSizeOffset = 4;
constexpr int64_t kDataSizeOffset = 40;

ZT_PER_ENGINE SoundFile wave_file;

SoundFile& file_of(PlayMode* self) { return *static_cast<SoundFile*>(self->context); }

int wave_open(PlayMode* self) {
  SoundFile& file = file_of(self);
  self->encoding = wave_open_encoding(self->encoding);
  if (open_sound_file(*self, file) != 0) return -1;
  uint8_t header[kWaveHeaderSize];
  build_wave_header(self->encoding, self->sample_rate, kSizeUnknown, kSizeUnknown, header);
  // A failed header write does not fail the open; it is recorded, and the first data block then
  // returns -1.
  write_checked(file, header, sizeof header);
  return 0;
}

int wave_output_data(PlayMode* self, int32_t* buf, int32_t frames) {
  return write_sound_data(file_of(self), self->encoding, buf, frames);
}

void wave_close(PlayMode* self) {
  SoundFile& file = file_of(self);
  // data_bytes already includes pending data, so these sizes hold before finish_sound_file flushes
  // it. If that flush fails, write_checked refuses to write them. For 1000 data bytes the fields
  // are 1036 and 1000.
  const SizeField fields[] = {
      {kRiffSizeOffset, size_field(file.data_bytes + kRiffOverhead), false},
      {kDataSizeOffset, size_field(file.data_bytes), false},
  };
  finish_sound_file(*self, file, fields);
}

}  // namespace

int32_t wave_open_encoding(int32_t encoding) {
  encoding &= ~ENC_BYTESWAP;
  // Has to precede the sign choice: µ-law with ENC_16BIT loses the width here and therefore
  // ENC_SIGNED below.
  if (encoding & (ENC_ULAW | ENC_ALAW)) encoding &= ~ENC_16BIT;
  if (encoding & ENC_16BIT)
    encoding |= ENC_SIGNED;
  else
    encoding &= ~ENC_SIGNED;
  return encoding;
}

void build_wave_header(int32_t encoding, int32_t rate, uint32_t riff_size, uint32_t data_size,
                       uint8_t out[kWaveHeaderSize]) {
  const uint32_t channels = (encoding & ENC_MONO) ? 1 : 2;
  const uint32_t width = (encoding & ENC_16BIT) ? 2 : 1;
  // Format tag 1 is PCM, 7 µ-law and 6 A-law.
  uint32_t tag = 1;
  if (encoding & ENC_ULAW)
    tag = 7;
  else if (encoding & ENC_ALAW)
    tag = 6;
  std::memcpy(out, "RIFF", 4);
  put_le32(out + 4, riff_size);
  std::memcpy(out + 8, "WAVE", 4);
  std::memcpy(out + 12, "fmt ", 4);
  put_le32(out + 16, kFormatChunkSize);
  put_le16(out + 20, tag);
  put_le16(out + 22, channels);
  put_le32(out + 24, static_cast<uint32_t>(rate));
  // Bytes per second: 22050 Hz in 16-bit stereo gives 22050 * 2 * 2 = 88200, with 4 bytes per
  // frame on the next line.
  put_le32(out + 28, static_cast<uint32_t>(rate) * channels * width);
  put_le16(out + 32, channels * width);
  put_le16(out + 34, width * 8);
  std::memcpy(out + 36, "data", 4);
  put_le32(out + 40, data_size);
}

ZT_PER_ENGINE PlayMode wave_play_mode = {
    22050, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "RIFF WAVE file", 'w', "output.wav",
    wave_open, wave_close, wave_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy, &wave_file,
};
