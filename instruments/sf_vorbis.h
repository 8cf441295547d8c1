// Decoding of the Ogg Vorbis samples of compressed (SF3) SoundFonts, with
// libvorbisfile over the bytes in memory, when an instrument needs them.
// thread: the song thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decodes the stream into 16-bit frames (several channels are mixed to
// one), at most max_frames. False when the bytes are not a Vorbis stream
// that can be opened; a stream broken further on keeps what decoded before.
bool sf_decode_vorbis(const uint8_t* data, size_t bytes, int64_t max_frames, std::vector<int16_t>* out);
