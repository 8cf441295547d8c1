/*
 * Writes a sound file whose header goes out before the data length is known: opening fixes the
 * encoding and writes placeholder sizes, each output call appends samples, and closing works out
 * the three sizes from the byte count and hands them over with their offsets. These steps share
 * the SoundFile behind the play mode's context.
 */
#include "output/aiff_file.h"

#include <cstring>

#include "output/sound_file.h"

namespace {

constexpr uint32_t kCommChunkSize = 18;
constexpr uint32_t kFormOverhead = kAiffHeaderSize - 8;  // FORM size = data bytes + 46
constexpr uint32_t kSsndOverhead = 8;                    // offset and block size words
// These three offsets must match where build_aiff_header puts the same fields.
constexpr int64_t kFormSizeOffset = 4;
constexpr int64_t kFramesOffset = 22;
constexpr int64_t kSsndSizeOffset = 42;

ZT_PER_ENGINE SoundFile aiff_file;

// A frame holds one sample per channel: 16-bit stereo takes 2 * 2 = 4 bytes, so 400 bytes give 100
// frames. The division drops an incomplete last frame.
uint32_t frames_of(int32_t encoding, uint64_t bytes) {
  uint64_t per_frame = ((encoding & ENC_MONO) ? 1 : 2) * ((encoding & ENC_16BIT) ? 2 : 1);
  return size_field(bytes / per_frame);
}

SoundFile& file_of(PlayMode* self) { return *static_cast<SoundFile*>(self->context); }

int aiff_open(PlayMode* self) {
  SoundFile& file = file_of(self);
  // Stored back first, because the header and the frame count at closing are derived from it.
  self->encoding = aiff_open_encoding(self->encoding);
  if (open_sound_file(*self, file) != 0) return -1;
  uint8_t header[kAiffHeaderSize];
  build_aiff_header(self->encoding, self->sample_rate, kSizeUnknown, header);
  write_checked(file, header, sizeof header);
  return 0;
}

int aiff_output_data(PlayMode* self, int32_t* buf, int32_t frames) {
  // The swap flag is added for this call only; the stored encoding stays without it.
  return write_sound_data(file_of(self), self->encoding | ENC_BYTESWAP, buf, frames);
}

void aiff_close(PlayMode* self) {
  SoundFile& file = file_of(self);
  const uint64_t n = file.data_bytes;
  const SizeField fields[] = {
      {kFormSizeOffset, size_field(n + kFormOverhead), true},
      {kFramesOffset, frames_of(self->encoding, n), true},
      {kSsndSizeOffset, size_field(n + kSsndOverhead), true},
  };
  finish_sound_file(*self, file, fields);
}

}  // namespace

int32_t aiff_open_encoding(int32_t encoding) {
  encoding &= ~(ENC_ULAW | ENC_ALAW | ENC_BYTESWAP);
  return encoding | ENC_SIGNED;
}

void build_aiff_header(int32_t encoding, int32_t rate, uint32_t data_bytes, uint8_t out[kAiffHeaderSize]) {
  const bool unknown = data_bytes == kSizeUnknown;
  const uint32_t channels = (encoding & ENC_MONO) ? 1 : 2;
  std::memcpy(out, "FORM", 4);
  // The unknown marker is written as it is, without the overhead; 100 data bytes would give 146.
  put_be32(out + 4, unknown ? kSizeUnknown : size_field(uint64_t{data_bytes} + kFormOverhead));
  std::memcpy(out + 8, "AIFF", 4);
  std::memcpy(out + 12, "COMM", 4);
  put_be32(out + 16, kCommChunkSize);
  put_be16(out + 20, channels);
  put_be32(out + 22, unknown ? kSizeUnknown : frames_of(encoding, data_bytes));
  put_be16(out + 26, (encoding & ENC_16BIT) ? 16 : 8);
  encode_extended80(rate, out + 28);
  std::memcpy(out + 38, "SSND", 4);
  put_be32(out + 42, unknown ? kSizeUnknown : size_field(uint64_t{data_bytes} + kSsndOverhead));
  put_be32(out + 46, 0);
  put_be32(out + 50, 0);
}

ZT_PER_ENGINE PlayMode aiff_play_mode = {
    44100, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "AIFF file", 'a', "output.aiff",
    aiff_open, aiff_close, aiff_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy, &aiff_file,
};
