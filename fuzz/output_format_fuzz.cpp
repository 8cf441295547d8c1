// -O format letters, settings-file encodings and noise-shaping taps, and any
// mix values: conversion must never overflow, write past the block, or give a
// byte count other than frames times the frame size.
//
// Input: byte 0 noise-shaping type, bytes 1..16 four taps (any value, as the
// settings file may hold), byte 17 letter count n, n letters, byte of the
// writer whose open-time fix applies (5-7: the libsndfile modes, whose
// letters include a quality number), then 32-bit mix values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/settings.h"
#include "fuzz/fuzz_support.h"
#include "output/aiff_file.h"
#include "output/au_file.h"
#include "output/convert.h"
#include "output/output.h"
#include "output/raw_file.h"
#include "output/sndfile_file.h"
#include "output/wave_file.h"

static int fuzz_one_input(const uint8_t* data, size_t size) {
  if (size < 19) return 0;
  install_quiet_interface();
  noise_shap_type = data[0] % 5;
  std::memcpy(ns_tap, data + 1, sizeof ns_tap);
  size_t pos = 17;
  size_t n = data[pos++];
  if (n > size - pos - 1) n = size - pos - 1;
  std::string letters(reinterpret_cast<const char*>(data + pos), n);
  pos += n;
  int writer = data[pos++] % 8;

  PlayMode mode = null_play_mode;
  mode.encoding = ENC_SIGNED | ENC_16BIT;
  int32_t enc;
  if (writer >= 5) {
    // The libsndfile modes also take the quality letter and its number; a
    // copy of the listed record takes them, so the listed one stays as it is.
    PlayMode* real = copy_play_mode(find_play_mode("FVO"[writer - 5]));
    if (real == nullptr) std::abort();
    apply_output_format_letters(real, letters.c_str());
    const int q = sndfile_quality(real);
    if (q < 0 || q > 10) std::abort();
    enc = (real->encoding & ~(ENC_ULAW | ENC_ALAW | ENC_BYTESWAP)) | ENC_SIGNED;
    free_play_mode_copy(real);
  } else {
    apply_output_format_letters(&mode, letters.c_str());
    enc = mode.encoding;
  }
  switch (writer) {
    case 0: enc = wave_open_encoding(enc); break;
    case 1: enc = raw_open_encoding(enc); break;
    case 2: enc = au_open_encoding(enc) | ENC_BYTESWAP; break;
    case 3: enc = aiff_open_encoding(enc) | ENC_BYTESWAP; break;
    default: break;  // an encoding straight from the settings file
  }
  const int channels = (enc & ENC_MONO) ? 1 : 2;
  const size_t frame_count = std::min<size_t>((size - pos) / 4 / channels, 1 << 20);
  const size_t count = frame_count * channels;
  const auto frames = static_cast<int32_t>(frame_count);
  std::vector<int32_t> buf(count + 1);
  if (count) std::memcpy(buf.data(), data + pos, count * 4);
  const std::vector<int32_t> in = buf;
  buf.back() = 0x5A5A5A5A;  // guard after the block
  int32_t bytes = convert_output_block(buf.data(), frames, enc);
  if (bytes != frames * bytes_per_frame(enc)) std::abort();
  if (buf.back() != 0x5A5A5A5A) std::abort();
  if ((enc & ENC_16BIT) && !(enc & (ENC_ULAW | ENC_ALAW)) && (enc & ENC_SIGNED) && !(enc & ENC_BYTESWAP)) {
    const auto* out = reinterpret_cast<const uint8_t*>(buf.data());
    for (size_t i = 0; i < count; i++) {
      auto s = static_cast<int16_t>(out[2 * i] | out[2 * i + 1] << 8);
      if (s != sample_to_s16(in[i])) std::abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_on_fresh_engine([&] { fuzz_one_input(data, size); });
  return 0;
}
