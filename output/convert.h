// Conversion of the engine's 32-bit mix buffer to the sample formats of the
// output modes. Every routine works in place: it reads `values` 32-bit values
// and writes the converted samples packed from the start of the same buffer,
// then returns `values`. Full scale of the mix is 2^28; larger values saturate
// at the largest code, smaller than -2^28 at the smallest.
//
// Byte order is fixed, not the host's: the plain 16-bit forms are
// little-endian, the swapped forms big-endian.
//
// thread: the song thread (the noise-shaping histories are process-wide).
#pragma once

#include <cstdint>

int32_t convert_to_s8(int32_t* buf, int32_t values) noexcept;
int32_t convert_to_u8(int32_t* buf, int32_t values) noexcept;
int32_t convert_to_s16(int32_t* buf, int32_t values) noexcept;
int32_t convert_to_u16(int32_t* buf, int32_t values) noexcept;
int32_t convert_to_s16_swapped(int32_t* buf, int32_t values) noexcept;
int32_t convert_to_u16_swapped(int32_t* buf, int32_t values) noexcept;
int32_t convert_to_ulaw(int32_t* buf, int32_t values) noexcept;
int32_t convert_to_alaw(int32_t* buf, int32_t values) noexcept;

// 8-bit linear with the error-feedback filter of ns_tap (core/settings.h).
// channels is 1 or 2; with 2 the values alternate left, right and each side
// keeps its own history.
int32_t convert_to_s8_shaped(int32_t* buf, int32_t values, int channels) noexcept;
int32_t convert_to_u8_shaped(int32_t* buf, int32_t values, int channels) noexcept;
// Clears both error histories (they otherwise persist across blocks and songs).
void reset_noise_shaping() noexcept;

// One sample of the linear forms, before packing.
int16_t sample_to_s16(int32_t v) noexcept;
int8_t sample_to_s8(int32_t v) noexcept;
// G.711 codes of a 16-bit value, from the 16384-entry tables.
uint8_t s16_to_ulaw(int16_t s16) noexcept;
uint8_t s16_to_alaw(int16_t s16) noexcept;

// Bytes one frame takes in an encoding (ENC_* flags of core/drivers.h).
int bytes_per_frame(int32_t encoding) noexcept;

// Converts frames frames in place with the routine the encoding asks for:
// µ-law before A-law, then 16-bit linear (signed or not, swapped or not),
// else 8-bit linear, noise-shaped when noise_shap_type is non-zero.
// Returns the number of bytes now at the start of buf.
int32_t convert_output_block(int32_t* buf, int32_t frames, int32_t encoding) noexcept;
