/*
 * Decodes one in-memory Ogg Vorbis stream to 16-bit mono by giving libvorbisfile callbacks that
 * treat the bytes as a file. The read position lives on the decoder's stack, so the bytes are
 * needed only during the call. Output is cleared first, then grows until the frame limit, the end
 * of the stream or an error.
 */
#include "instruments/sf_vorbis.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

namespace {

struct MemoryStream {
  const uint8_t* data;
  size_t size, at;
};

size_t mem_read(void* out, size_t size, size_t count, void* source) {
  auto* m = static_cast<MemoryStream*>(source);
  if (size == 0) return 0;
  // Whole items only, as with fread: with 10 bytes left and a size of 4, two items are copied and
  // two bytes stay unread.
  const size_t n = std::min(count, (m->size - m->at) / size);
  if (n == 0) return 0;  // also an empty stream, whose data may be null
  std::memcpy(out, m->data + m->at, n * size);
  m->at += n * size;
  return n;
}

int mem_seek(void* source, ogg_int64_t offset, int whence) {
  auto* m = static_cast<MemoryStream*>(source);
  ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(m->at)
                                                                  : static_cast<ogg_int64_t>(m->size);
  const ogg_int64_t to = base + offset;
  // Keeps at within 0 to size, so the subtraction in mem_read cannot wrap.
  if (to < 0 || to > static_cast<ogg_int64_t>(m->size)) return -1;
  m->at = static_cast<size_t>(to);
  return 0;
}

long mem_tell(void* source) { return static_cast<long>(static_cast<MemoryStream*>(source)->at); }

}  // namespace

bool sf_decode_vorbis(const uint8_t* data, size_t bytes, int64_t max_frames, std::vector<int16_t>* out) {
  out->clear();
  MemoryStream m{data, bytes, 0};
  const ov_callbacks callbacks{mem_read, mem_seek, nullptr, mem_tell};
  OggVorbis_File vf;
  if (ov_open_callbacks(&m, &vf, nullptr, 0, callbacks) != 0) return false;
  int section = 0;
  int holes = 0;
  // Float output: mixing channels needs no 16-bit overflow care.
  while (static_cast<int64_t>(out->size()) < max_frames) {
    float** pcm = nullptr;
    const long got = ov_read_float(&vf, &pcm, 4096, &section);
    // The count runs over the whole stream: 999 gaps are passed over, the next one ends the
    // decode.
    if (got == OV_HOLE && ++holes < 1000) continue;  // a gap in the data: go on after it
    if (got <= 0 || pcm == nullptr) break;
    // A chained stream may change its channel count from link to link.
    const vorbis_info* info = ov_info(&vf, section);
    const int channels = info != nullptr && info->channels > 0 ? info->channels : 1;
    const long frames = static_cast<long>(std::min<int64_t>(got, max_frames - static_cast<int64_t>(out->size())));
    for (long k = 0; k < frames; k++) {
      float v = 0.0f;
      for (int c = 0; c < channels; c++) v += pcm[c][k];
      v = v / static_cast<float>(channels) * 32767.0f;
      // Only a NaN differs from itself; clamp would let it through to a cast that is undefined for
      // it.
      if (!(v == v)) v = 0.0f;
      out->push_back(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
    }
  }
  ov_clear(&vf);
  return true;
}
