// Ogg Vorbis streams for compressed (SF3) SoundFont fixtures, made with
// Debian's libvorbisenc.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

// A mono stream of the frames at the rate, variable bit rate at quality q
// (-0.1 .. 1.0).
std::vector<uint8_t> vorbis_encode(const std::vector<int16_t>& frames, int rate, float quality = 0.6f);

}  // namespace testing_support
