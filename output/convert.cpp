#include "output/convert.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "core/drivers.h"
#include "core/settings.h"

namespace {

constexpr int32_t kFullScale = 1 << 28;  // the mix level that maps to the largest code
constexpr int kShift16 = 13;              // 2^28 >> 13 = 32768
constexpr int kShift8 = 21;               // 2^28 >> 21 = 128

constexpr int16_t to_s16(int32_t v) {
  return static_cast<int16_t>(std::clamp(v >> kShift16, -32768, 32767));
}
constexpr int8_t to_s8(int32_t v) { return static_cast<int8_t>(std::clamp(v >> kShift8, -128, 127)); }

// G.711 µ-law of a 14-bit value: bias 33, clip at 8159, segment ends below.
constexpr uint8_t ulaw_of_14bit(int32_t s14) {
  constexpr int32_t kEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int mask = 0xFF;
  if (s14 < 0) {
    s14 = -s14;
    mask = 0x7F;
  }
  s14 = std::min(s14, 8159) + 33;
  int seg = 0;
  while (seg < 8 && s14 > kEnds[seg]) seg++;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>(((seg << 4) | ((s14 >> (seg + 1)) & 0xF)) ^ mask);
}

// G.711 A-law of a 16-bit value. A negative value is coded from its
// magnitude, so v and -v differ only in the sign bit.
constexpr uint8_t alaw_of_16bit(int32_t s16) {
  constexpr int32_t kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int mask = 0xD5;
  if (s16 < 0) {
    s16 = -s16;
    mask = 0x55;
  }
  int32_t m = s16 >> 3;
  int seg = 0;
  while (seg < 8 && m > kEnds[seg]) seg++;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  int code = seg << 4;
  code |= (seg < 2 ? m >> 1 : m >> seg) & 0xF;
  return static_cast<uint8_t>(code ^ mask);
}

// Both tables are indexed by the 16-bit value as unsigned, divided by 4.
template <uint8_t (*Code)(int32_t)>
constexpr std::array<uint8_t, 16384> make_table() {
  std::array<uint8_t, 16384> t{};
  for (int i = 0; i < 16384; i++) t[i] = Code(static_cast<int16_t>(static_cast<uint16_t>(i << 2)));
  return t;
}
constexpr uint8_t ulaw_entry(int32_t s16) { return ulaw_of_14bit(s16 >> 2); }
constexpr uint8_t alaw_entry(int32_t s16) { return alaw_of_16bit(s16); }
constexpr auto kUlawTable = make_table<ulaw_entry>();
constexpr auto kAlawTable = make_table<alaw_entry>();

static_assert(kUlawTable[0] == 0xFF && kUlawTable[0x1FFF] == 0x80 && kUlawTable[0x2000] == 0x00);
static_assert(kAlawTable[0] == 0xD5 && kAlawTable[0x1FFF] == 0xAA && kAlawTable[0x2000] == 0x2A);

constexpr size_t table_index(int16_t s16) { return static_cast<uint16_t>(s16) >> 2; }

#if defined(__SSE2__)
// 8 values to 16 bits: the arithmetic shift and a saturating pack are the
// shift and clamp of to_s16.
inline __m128i s16_of(const int32_t* v) noexcept {
  const __m128i a = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), kShift16);
  const __m128i b = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4)), kShift16);
  return _mm_packs_epi32(a, b);
}
#endif

// Each converter reads a value before its slot or any later one is written,
// so working in place is safe: a vector step reads its values (4 bytes each)
// before it writes their 1 or 2 bytes at the front of them.

// Signed or unsigned (Flip 0x80) 8-bit values.
template <uint8_t Flip>
int32_t pack8_linear(int32_t* buf, int32_t values) noexcept {
  auto* out = reinterpret_cast<unsigned char*>(buf);
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi8(static_cast<char>(Flip));
  for (; i + 16 <= values; i += 16) {
    // v >> 21 lies within 16 bits, so only the second pack clamps.
    __m128i q[4];
    for (int j = 0; j < 4; j++)
      q[j] = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i + 4 * j)), kShift8);
    const __m128i x = _mm_packs_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(x, flip));
  }
#endif
  for (; i < values; i++) out[i] = static_cast<unsigned char>(static_cast<uint8_t>(to_s8(buf[i])) ^ Flip);
  return values;
}

// µ-law and A-law: the 16-bit values eight at a time, then the table.
int32_t pack8_table(int32_t* buf, int32_t values, const std::array<uint8_t, 16384>& table) noexcept {
  auto* out = reinterpret_cast<unsigned char*>(buf);
  int32_t i = 0;
#if defined(__SSE2__)
  alignas(16) uint16_t s[8];
  for (; i + 8 <= values; i += 8) {
    _mm_store_si128(reinterpret_cast<__m128i*>(s), _mm_srli_epi16(s16_of(buf + i), 2));
    for (int j = 0; j < 8; j++) out[i + j] = table[s[j]];
  }
#endif
  for (; i < values; i++) out[i] = table[table_index(to_s16(buf[i]))];
  return values;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZT_CONVERT_AVX2 1
// 16 values (64 bytes) read before 32 bytes are written at the front of them;
// the pack works within each 128-bit half, the permute puts the halves back
// in order. Returns the values done (a multiple of 16).
template <bool BigEndian, uint16_t Flip>
__attribute__((target("avx2"))) int32_t pack16_avx2(int32_t* buf, int32_t values) noexcept {
  auto* out = reinterpret_cast<unsigned char*>(buf);
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(Flip));
  int32_t i = 0;
  for (; i + 16 <= values; i += 16) {
    const __m256i a = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i)), kShift16);
    const __m256i b = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + 8)), kShift16);
    __m256i x = _mm256_xor_si256(_mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0)), flip);
    if constexpr (BigEndian) x = _mm256_or_si256(_mm256_slli_epi16(x, 8), _mm256_srli_epi16(x, 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), x);
  }
  return i;
}
const bool kConvertAvx2 = __builtin_cpu_supports("avx2");
#else
#define ZT_CONVERT_AVX2 0
#endif

template <bool BigEndian, uint16_t Flip>
int32_t pack16(int32_t* buf, int32_t values) noexcept {
  auto* out = reinterpret_cast<unsigned char*>(buf);
  int32_t i = 0;
#if ZT_CONVERT_AVX2
  if (kConvertAvx2) i = pack16_avx2<BigEndian, Flip>(buf, values);
#endif
#if defined(__SSE2__)
  // 8 values (32 bytes) read before 16 bytes are written at the front of them.
  const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(Flip));
  for (; i + 8 <= values; i += 8) {
    __m128i x = _mm_xor_si128(s16_of(buf + i), flip);
    if constexpr (BigEndian) x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), x);
  }
#endif
  for (; i < values; i++) {
    auto s = static_cast<uint16_t>(static_cast<uint16_t>(to_s16(buf[i])) ^ Flip);
    auto lo = static_cast<unsigned char>(s & 0xFF);
    auto hi = static_cast<unsigned char>(s >> 8);
    out[2 * i] = BigEndian ? hi : lo;
    out[2 * i + 1] = BigEndian ? lo : hi;
  }
  return values;
}

// Error histories e1..e4 of the left (or only) and right channel.
ZT_PER_ENGINE int64_t shaping_error[2][4];

template <uint8_t Offset>
int32_t pack8_shaped(int32_t* buf, int32_t values, int channels) noexcept {
  const int64_t c0 = ns_tap[0], c1 = ns_tap[1], c2 = ns_tap[2], c3 = ns_tap[3];
  auto* out = reinterpret_cast<unsigned char*>(buf);
  const int stride = channels == 2 ? 2 : 1;
  for (int32_t i = 0; i < values; i++) {
    int64_t* e = shaping_error[i % stride];
    int64_t y = buf[i] + c0 * e[0] + c1 * e[1] + c2 * e[2] + c3 * e[3];
    // The error is taken after clipping: an unclipped error would feed an
    // overload back with gain and grow without bound.
    int64_t held = std::clamp<int64_t>(y, -kFullScale, kFullScale - 1);
    int64_t q = held >> kShift8;
    e[3] = e[2];
    e[2] = e[1];
    e[1] = e[0];
    e[0] = held - (q << kShift8);
    out[i] = static_cast<unsigned char>(static_cast<uint8_t>(static_cast<int8_t>(q)) ^ Offset);
  }
  return values;
}

}  // namespace

int16_t sample_to_s16(int32_t v) noexcept { return to_s16(v); }
int8_t sample_to_s8(int32_t v) noexcept { return to_s8(v); }
uint8_t s16_to_ulaw(int16_t s16) noexcept { return kUlawTable[table_index(s16)]; }
uint8_t s16_to_alaw(int16_t s16) noexcept { return kAlawTable[table_index(s16)]; }

int32_t convert_to_s8(int32_t* buf, int32_t values) noexcept { return pack8_linear<0>(buf, values); }
int32_t convert_to_u8(int32_t* buf, int32_t values) noexcept { return pack8_linear<0x80>(buf, values); }
int32_t convert_to_s16(int32_t* buf, int32_t values) noexcept { return pack16<false, 0>(buf, values); }
int32_t convert_to_u16(int32_t* buf, int32_t values) noexcept { return pack16<false, 0x8000>(buf, values); }
int32_t convert_to_s16_swapped(int32_t* buf, int32_t values) noexcept { return pack16<true, 0>(buf, values); }
int32_t convert_to_u16_swapped(int32_t* buf, int32_t values) noexcept { return pack16<true, 0x8000>(buf, values); }
int32_t convert_to_ulaw(int32_t* buf, int32_t values) noexcept { return pack8_table(buf, values, kUlawTable); }
int32_t convert_to_alaw(int32_t* buf, int32_t values) noexcept { return pack8_table(buf, values, kAlawTable); }

int32_t convert_to_s8_shaped(int32_t* buf, int32_t values, int channels) noexcept {
  return pack8_shaped<0>(buf, values, channels);
}
int32_t convert_to_u8_shaped(int32_t* buf, int32_t values, int channels) noexcept {
  return pack8_shaped<0x80>(buf, values, channels);
}

void reset_noise_shaping() noexcept {
  for (auto& side : shaping_error)
    for (auto& e : side) e = 0;
}

int bytes_per_frame(int32_t encoding) noexcept {
  int channels = (encoding & ENC_MONO) ? 1 : 2;
  bool wide = (encoding & ENC_16BIT) && !(encoding & (ENC_ULAW | ENC_ALAW));
  return channels * (wide ? 2 : 1);
}

int32_t convert_output_block(int32_t* buf, int32_t frames, int32_t encoding) noexcept {
  if (frames <= 0) return 0;
  const int channels = (encoding & ENC_MONO) ? 1 : 2;
  const int32_t values = frames * channels;
  if (encoding & ENC_ULAW) return convert_to_ulaw(buf, values);
  if (encoding & ENC_ALAW) return convert_to_alaw(buf, values);
  const bool is_signed = encoding & ENC_SIGNED;
  if (encoding & ENC_16BIT) {
    if (encoding & ENC_BYTESWAP)
      is_signed ? convert_to_s16_swapped(buf, values) : convert_to_u16_swapped(buf, values);
    else
      is_signed ? convert_to_s16(buf, values) : convert_to_u16(buf, values);
    return values * 2;
  }
  if (noise_shap_type != 0)
    return is_signed ? convert_to_s8_shaped(buf, values, channels) : convert_to_u8_shaped(buf, values, channels);
  return is_signed ? convert_to_s8(buf, values) : convert_to_u8(buf, values);
}
