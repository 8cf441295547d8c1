#include "output/raw_file.h"

#include "output/sound_file.h"

namespace {

ZT_PER_ENGINE SoundFile raw_file;

int raw_open() {
  raw_play_mode.encoding = raw_open_encoding(raw_play_mode.encoding);
  return open_sound_file(raw_play_mode, raw_file);
}

int raw_output_data(int32_t* buf, int32_t frames) { return write_sound_data(raw_file, raw_play_mode.encoding, buf, frames); }

void raw_close() { finish_sound_file(raw_play_mode, raw_file, {}); }

}  // namespace

int32_t raw_open_encoding(int32_t encoding) {
  if (encoding & (ENC_ULAW | ENC_ALAW)) encoding &= ~ENC_16BIT;
  if (!(encoding & ENC_16BIT)) encoding &= ~ENC_BYTESWAP;
  return encoding;
}

ZT_PER_ENGINE PlayMode raw_play_mode = {
    22050, ENC_SIGNED | ENC_16BIT, -1, 0, {0, 0, 0, 0}, "raw waveform data", 'r', "output.raw",
    raw_open, raw_close, raw_output_data, sound_file_drain, sound_file_purge, sound_file_current_samples,
    sound_file_output_busy,
};
