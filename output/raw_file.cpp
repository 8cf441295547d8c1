/*
 * Writes converted samples with no header; raw_open settles the encoding before opening the file,
 * since each later block is converted to it, and closing passes no size fields to patch.
 */
#include "output/raw_file.h"

#include "output/sound_file.h"

namespace {

ZT_PER_ENGINE SoundFile raw_file;

SoundFile& file_of(PlayMode* self) { return *static_cast<SoundFile*>(self->context); }

int raw_open(PlayMode* self) {
  self->encoding = raw_open_encoding(self->encoding);
  return open_sound_file(*self, file_of(self));
}

int raw_output_data(PlayMode* self, int32_t* buf, int32_t frames) {
  return write_sound_data(file_of(self), self->encoding, buf, frames);
}

void raw_close(PlayMode* self) { finish_sound_file(*self, file_of(self), {}); }

}  // namespace

int32_t raw_open_encoding(int32_t encoding) {
  // Clearing the width first matters: µ-law with ENC_16BIT and ENC_BYTESWAP set loses both flags.
  if (encoding & (ENC_ULAW | ENC_ALAW)) encoding &= ~ENC_16BIT;
  if (!(encoding & ENC_16BIT)) encoding &= ~ENC_BYTESWAP;
  return encoding;
}

ZT_PER_ENGINE PlayMode raw_play_mode = {
    22050, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "raw waveform data", 'r', "output.raw",
    raw_open, raw_close, raw_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy, &raw_file,
};
