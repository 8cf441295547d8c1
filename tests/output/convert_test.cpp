/*
 * Checks how 32-bit samples become output codes: signed and unsigned 8-bit and 16-bit,
 * byte-swapped, µ-law and A-law. The per-value functions are held to constants, and a later test
 * uses them as the reference for the block converters, which pack their results in place at the
 * front of the int32_t buffer. The noise-shaped forms carry an error history from one call to the
 * next in shared state, so their tests run in a fixture that clears it. One test checks that the
 * encoding flags select the right conversion and block size.
 */
#include "output/convert.h"

#include <gtest/gtest.h>

#include <cmath>

#include "player/options.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/drivers.h"
#include "core/settings.h"

namespace {

// Full scale. A sample loses 13 low bits for 16-bit output and 21 for 8-bit output, so 1 << 28
// would give 32768 and 128, one more than fits, and has to clip to 32767 and 127. The largest
// sample that needs no clipping is kFull - 1.
constexpr int32_t kFull = 1 << 28;

// Copies the first n bytes of a converted buffer, as the converters leave their packed result
// there. n must not exceed four times buf.size(), because memcpy does not check it.
std::vector<uint8_t> bytes_of(const std::vector<int32_t>& buf, size_t n) {
  std::vector<uint8_t> out(n);
  std::memcpy(out.data(), buf.data(), n);
  return out;
}

// One input with its expected codes. The negative rows pin the rounding towards minus infinity: -1
// and -8192 both give -1 and -8193 gives -2, where a division by 8192 would give 0, -1 and -1.
struct Edge {
  int32_t v;
  int s16;
  int s8;
};

TEST(SampleConversion, MapsEdgeValuesAndSaturatesBeyondFullScale) {
  const Edge cases[] = {
      {0, 0, 0},
      {8191, 0, 0},
      {8192, 1, 0},
      {-1, -1, -1},
      {-8192, -1, -1},
      {-8193, -2, -1},
      {(1 << 21) - 1, 255, 0},
      {1 << 21, 256, 1},
      {kFull - 1, 32767, 127},
      {kFull, 32767, 127},
      {kFull + 12345, 32767, 127},
      {INT32_MAX, 32767, 127},
      {-kFull, -32768, -128},
      {-kFull - 1, -32768, -128},
      {INT32_MIN, -32768, -128},
  };
  for (const Edge& c : cases) {
    EXPECT_EQ(sample_to_s16(c.v), c.s16) << c.v;
    EXPECT_EQ(sample_to_s8(c.v), c.s8) << c.v;
  }
}

TEST(SampleConversion, NeverWrapsOverTheWholeInputRange) {
  int prev16 = -32768, prev8 = -128;
  // v is 64 bits wide because the last increment passes INT32_MAX, which would overflow an
  // int32_t. A stride of 65521 is just under eight 16-bit steps of 8192, so a wrap anywhere in the
  // range shows up as a falling code.
  for (int64_t v = INT32_MIN; v <= INT32_MAX; v += 65521) {
    int s16 = sample_to_s16(static_cast<int32_t>(v));
    int s8 = sample_to_s8(static_cast<int32_t>(v));
    ASSERT_GE(s16, prev16) << v;
    ASSERT_GE(s8, prev8) << v;
    prev16 = s16;
    prev8 = s8;
  }
  // The last v is within 65521 of INT32_MAX, far above full scale. Without these two checks a
  // function stuck at its lowest code would pass the ordering tests.
  EXPECT_EQ(prev16, 32767);
  EXPECT_EQ(prev8, 127);
}

TEST(SampleConversion, PacksSixteenBitFormsInTheirByteOrders) {
  // 0x1234 and -2 (0xFFFE) as 16-bit values, then clipped extremes.
  const std::vector<int32_t> in = {0x1234 << 13, -2 << 13, INT32_MAX, INT32_MIN};
  struct Case {
    int32_t (*fn)(int32_t*, int32_t);
    std::vector<uint8_t> expected;
  };
  // The unsigned forms flip the top bit: 0x1234 becomes 0x9234 and -2 (0xFFFE) becomes 0x7FFE. The
  // swapped forms then put the high byte first.
  const Case cases[] = {
      {convert_to_s16, {0x34, 0x12, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80}},
      {convert_to_u16, {0x34, 0x92, 0xFE, 0x7F, 0xFF, 0xFF, 0x00, 0x00}},
      {convert_to_s16_swapped, {0x12, 0x34, 0xFF, 0xFE, 0x7F, 0xFF, 0x80, 0x00}},
      {convert_to_u16_swapped, {0x92, 0x34, 0x7F, 0xFE, 0xFF, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // Conversion overwrites its input, so each form starts from a new copy. The returned 4 counts
    // values, although eight bytes were written.
    std::vector<int32_t> buf = in;
    EXPECT_EQ(c.fn(buf.data(), 4), 4);
    EXPECT_EQ(bytes_of(buf, 8), c.expected);
  }
}

TEST(SampleConversion, PacksEightBitFormsOneBytePerValue) {
  const std::vector<int32_t> in = {0, 5 << 21, -3 << 21, INT32_MAX, INT32_MIN};
  std::vector<int32_t> buf = in;
  convert_to_s8(buf.data(), 5);
  EXPECT_EQ(bytes_of(buf, 5), (std::vector<uint8_t>{0x00, 0x05, 0xFD, 0x7F, 0x80}));
  buf = in;
  convert_to_u8(buf.data(), 5);
  // Unsigned codes are the signed ones plus 128: -3 is 0xFD when signed and 125, or 0x7D, here.
  EXPECT_EQ(bytes_of(buf, 5), (std::vector<uint8_t>{0x80, 0x85, 0x7D, 0xFF, 0x00}));
}

// G.711 µ-law reconstruction of a code, in 14-bit units.
int ulaw_decode(uint8_t code) {
  // Codes are stored inverted. The complement brings back the sign in bit 7 (set for negative),
  // the segment in bits 4 to 6 and the step within it in the low four bits.
  int u = ~code & 0xFF;
  // 0x84 is the G.711 bias of 33 scaled by four. Code 0xEF gives u = 0x10 and t = 0x84 << 1 = 264,
  // so the magnitude is (264 - 132) >> 2 = 33, the middle of the step from 31 to 35.
  int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  int magnitude = (t - 0x84) >> 2;
  return (u & 0x80) ? -magnitude : magnitude;
}

// G.711 A-law reconstruction of a code, in 13-bit units.
int alaw_decode(uint8_t code) {
  // The XOR undoes the inversion of the even bits. Unlike the µ-law decoder above, a set bit 7
  // then means a positive value.
  int a = code ^ 0x55;
  int seg = (a & 0x70) >> 4;
  int t = ((a & 0x0F) << 1) + 1;
  // Segments above 0 have an implied leading 32. Code 0xF5 becomes 0xA0, segment 2 with t = 1, and
  // (1 + 32) << 1 = 66 is the middle of the step from 64 to 68.
  if (seg > 0) t = (t + 32) << (seg - 1);
  return (a & 0x80) ? t : -t;
}

TEST(UlawTable, GivesTheReferenceCodesAtZeroAndTheExtremes) {
  EXPECT_EQ(s16_to_ulaw(0), 0xFF);
  EXPECT_EQ(s16_to_ulaw(32767), 0x80);
  EXPECT_EQ(s16_to_ulaw(-32768), 0x00);
  EXPECT_EQ(s16_to_ulaw(-4), 0x7E);  // -1 in 14-bit units
  // Dropping the two low bits with a shift leaves -1 at -1, so it shares its code with -4 and not
  // with 0.
  EXPECT_EQ(s16_to_ulaw(-1), 0x7E);
  EXPECT_EQ(s16_to_ulaw(4), 0xFE);
}

TEST(UlawTable, ChangesSegmentAtTheG711DecisionLevels) {
  // Decision levels where each segment begins (14-bit magnitudes) and the
  // inverted code of that segment's first step.
  struct Level {
    int magnitude;
    uint8_t code_below;
    uint8_t code_at;
  };
  // Each level is twice the one before plus 33, as in 2 * 31 + 33 = 95. Because codes are inverted
  // they fall as the magnitude grows, so code_at is code_below minus one.
  const Level levels[] = {
      {31, 0xF0, 0xEF}, {95, 0xE0, 0xDF}, {223, 0xD0, 0xCF}, {479, 0xC0, 0xBF},
      {991, 0xB0, 0xAF}, {2015, 0xA0, 0x9F}, {4063, 0x90, 0x8F},
  };
  for (const Level& l : levels) {
    EXPECT_EQ(s16_to_ulaw(static_cast<int16_t>((l.magnitude - 1) * 4)), l.code_below) << l.magnitude;
    EXPECT_EQ(s16_to_ulaw(static_cast<int16_t>(l.magnitude * 4)), l.code_at) << l.magnitude;
    // Only bit 7 separates the codes of opposite values, so clearing it gives the code of the
    // negative level.
    EXPECT_EQ(s16_to_ulaw(static_cast<int16_t>(-l.magnitude * 4)), l.code_at & 0x7F) << l.magnitude;
  }
}

TEST(UlawTable, EveryValueDecodesWithinHalfItsStep) {
  for (int s14 = -8192; s14 < 8192; s14++) {
    uint8_t code = s16_to_ulaw(static_cast<int16_t>(s14 * 4));
    // The top code decodes to 8031, which is 128 below 8159 and still within half of the top step
    // of 256. Beyond that the error keeps growing, to 160 at 8191, so the bound no longer applies.
    if (std::abs(s14) > 8159) continue;  // beyond the clip level
    int seg = ((code ^ 0xFF) >> 4) & 7;
    int step = 2 << seg;
    ASSERT_LE(std::abs(ulaw_decode(code) - s14), step / 2) << s14;
  }
}

TEST(AlawTable, GivesTheReferenceCodesAtZeroAndTheExtremes) {
  EXPECT_EQ(s16_to_alaw(0), 0xD5);
  EXPECT_EQ(s16_to_alaw(32767), 0xAA);
  EXPECT_EQ(s16_to_alaw(-32768), 0x2A);
  EXPECT_EQ(s16_to_alaw(-4), 0x55);
}

TEST(AlawTable, ChangesSegmentAtTheG711DecisionLevels) {
  // 13-bit magnitudes where segments 1..7 begin, the code just below and the
  // code at the level (positive; the even bits inverted as G.711 sends them).
  struct Level {
    int magnitude;
    uint8_t code_below;
    uint8_t code_at;
  };
  const Level levels[] = {{32, 0xDA, 0xC5},   {64, 0xCA, 0xF5},   {128, 0xFA, 0xE5},  {256, 0xEA, 0x95},
                          {512, 0x9A, 0x85},  {1024, 0x8A, 0xB5}, {2048, 0xBA, 0xA5}};
  // The factor 8 takes 13-bit magnitudes to 16 bits. Magnitude 32 gives 0xC5, or 0x90 with the
  // even bits restored: positive, segment 1, first step. Magnitude 31 gives 0xDA, or 0x8F, the
  // last step of segment 0.
  for (const Level& l : levels) {
    EXPECT_EQ(s16_to_alaw(static_cast<int16_t>((l.magnitude - 1) * 8)), l.code_below) << l.magnitude;
    EXPECT_EQ(s16_to_alaw(static_cast<int16_t>(l.magnitude * 8)), l.code_at) << l.magnitude;
    EXPECT_EQ(s16_to_alaw(static_cast<int16_t>(-l.magnitude * 8)), l.code_at & 0x7F) << l.magnitude;
  }
  EXPECT_EQ(s16_to_alaw(1 * 8), 0xD5);  // first interval 0..1
  EXPECT_EQ(s16_to_alaw(2 * 8), 0xD4);
}

TEST(AlawTable, EveryValueDecodesWithinHalfItsStep) {
  for (int s13 = -4095; s13 < 4096; s13++) {
    uint8_t code = s16_to_alaw(static_cast<int16_t>(s13 * 8));
    int seg = ((code ^ 0x55) >> 4) & 7;
    // Segments 0 and 1 share a step of 2. From there it doubles, from 4 in segment 2 to 128 in
    // segment 7.
    int step = seg < 2 ? 2 : 1 << seg;
    ASSERT_LE(std::abs(alaw_decode(code) - s13), step / 2) << s13;
  }
}

TEST(AlawTable, CodesOppositeValuesWithOnlyTheSignBitApart) {
  // Zero is left out because it is its own opposite and the XOR would be 0. The largest value,
  // 8191 * 4 = 32764, still has a negative in int16_t.
  for (int k = 1; k < 8192; k++) {
    auto s16 = static_cast<int16_t>(k * 4);
    ASSERT_EQ(s16_to_alaw(s16) ^ s16_to_alaw(static_cast<int16_t>(-s16)), 0x80) << k;
  }
}

TEST(CompandedConversion, ClipsBeforeCoding) {
  // INT32_MAX >> 13 is 262143, whose low 16 bits read as -1. Coding it without clipping first
  // would turn the loudest input into near silence.
  std::vector<int32_t> buf = {INT32_MAX, INT32_MIN, 0, kFull};
  convert_to_ulaw(buf.data(), 4);
  EXPECT_EQ(bytes_of(buf, 4), (std::vector<uint8_t>{0x80, 0x00, 0xFF, 0x80}));
  buf = {INT32_MAX, INT32_MIN, 0, kFull};
  convert_to_alaw(buf.data(), 4);
  EXPECT_EQ(bytes_of(buf, 4), (std::vector<uint8_t>{0xAA, 0x2A, 0xD5, 0xAA}));
}

// Clears the settings and the error history on both sides of each test, since both outlive a test
// and would change the codes of the next one.
class NoiseShaping : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    reset_noise_shaping();
  }
  void TearDown() override {
    reset_settings();
    reset_noise_shaping();
  }
  // Goes through the option parser so that the filter taps follow the type. The degree is passed
  // as one digit, so type must be 0 to 9. A failed ASSERT leaves only this helper, not the calling
  // test.
  static void set_type(int type) {
    char degree[2] = {static_cast<char>('0' + type), '\0'};
    ASSERT_EQ(apply_option('n', degree), 0);  // the taps as the option sets them
  }
};

TEST_F(NoiseShaping, FirstOrderCarriesTheErrorToTheNextSample) {
  set_type(1);
  // A constant 3/8 of one 8-bit step: y = .375, .75, 1.125 -> 1 (error .125),
  // .5, .875, 1.25 -> 1, .625, 1.0 -> 1.
  std::vector<int32_t> buf(8, 3 << 18);
  convert_to_s8_shaped(buf.data(), 8, 1);
  EXPECT_EQ(bytes_of(buf, 8), (std::vector<uint8_t>{0, 0, 1, 0, 0, 1, 0, 1}));
}

TEST_F(NoiseShaping, SecondTypeFollowsItsTapsSampleBySample) {
  set_type(2);
  // y = x + 2 e1 - e2 with x = 3/8 step: .375 -> 0 (e .375), 1.125 -> 1
  // (e .125), .25 -> 0, .75 -> 0, 1.625 -> 1.
  std::vector<int32_t> buf(5, 3 << 18);
  convert_to_s8_shaped(buf.data(), 5, 1);
  EXPECT_EQ(bytes_of(buf, 5), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x01}));
}

TEST_F(NoiseShaping, EveryDegreeLowersTheLowFrequencyNoise) {
  // A slow sine a few steps high; the error's low band is what a listener
  // hears, measured through a 32-sample moving average.
  const int n = 8000;
  std::vector<double> x(n);
  for (int i = 0; i < n; i++) x[i] = 3.3 * std::sin(2 * M_PI * i / 400.0);
  // Returns the mean square of the averaged error for one type, with type 0 meaning the unshaped
  // conversion. The history is cleared first so that the result does not depend on the type
  // measured before.
  auto low_band_error = [&](int type) {
    reset_noise_shaping();
    std::vector<int32_t> buf(n);
    for (int i = 0; i < n; i++) buf[i] = static_cast<int32_t>(std::lround(x[i] * (1 << 21)));
    if (type == 0) {
      convert_to_s8(buf.data(), n);
    } else {
      set_type(type);
      convert_to_s8_shaped(buf.data(), n, 1);
    }
    const auto* q = reinterpret_cast<const int8_t*>(buf.data());
    double power = 0, run = 0;
    for (int i = 0; i < n; i++) {
      run += q[i] - x[i];
      // Once 32 samples are in, the oldest leaves as the new one enters, so run covers exactly 32
      // errors. Sums are counted from i = 32 on, which gives the n - 32 terms divided by below.
      if (i >= 32) run -= q[i - 32] - x[i - 32];
      if (i >= 32) power += (run / 32) * (run / 32);
    }
    return power / (n - 32);
  };
  const double plain = low_band_error(0);
  for (int type = 1; type <= 4; type++) EXPECT_LT(low_band_error(type), plain / 4) << "type " << type;
}

TEST_F(NoiseShaping, EveryTypeKeepsTheAverageLevelOfASubStepSignal) {
  // The noise transfer (1 - z^-1)^n has no gain at DC.
  for (int type : {1, 2, 3, 4}) {
    set_type(type);
    reset_noise_shaping();
    // 0.3 of a step would come out as 0 throughout without shaping. With the error carried on,
    // about 1200 of the 4000 outputs' worth of steps must appear for the mean to be 0.3.
    const int32_t x = static_cast<int32_t>(0.3 * (1 << 21));
    std::vector<int32_t> buf(4000, x);
    convert_to_s8_shaped(buf.data(), 4000, 1);
    const auto* q = reinterpret_cast<const int8_t*>(buf.data());
    long sum = 0;
    for (int i = 0; i < 4000; i++) sum += q[i];
    EXPECT_NEAR(sum / 4000.0, 0.3, 0.01) << "type " << type;
  }
}

TEST_F(NoiseShaping, KeepsSeparateHistoriesForLeftAndRight) {
  set_type(1);
  std::vector<int32_t> buf;
  for (int i = 0; i < 10; i++) {
    buf.push_back((1 << 21) / 2);  // left: half a step
    buf.push_back(0);              // right: silence
  }
  // The count is in values, so 20 values in 2 channels are 10 frames. The left channel runs .5 ->
  // 0, then 1.0 -> 1 with no error left, and repeats, which makes five ones in ten frames.
  convert_to_s8_shaped(buf.data(), 20, 2);
  auto out = bytes_of(buf, 20);
  int left = 0;
  for (int i = 0; i < 20; i += 2) left += out[i];
  for (int i = 1; i < 20; i += 2) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(left, 5);
}

TEST_F(NoiseShaping, CarriesTheHistoryAcrossBlocks) {
  set_type(3);
  std::vector<int32_t> signal(600);
  for (size_t i = 0; i < signal.size(); i++) signal[i] = static_cast<int32_t>((i * 7919 % 1000) * 300000) - 150000000;
  std::vector<int32_t> whole = signal;
  convert_to_u8_shaped(whole.data(), 600, 2);
  reset_noise_shaping();
  // The split falls on an even index, so the second block still begins with a left value. The
  // reset before it lets both runs start from the same empty history.
  std::vector<int32_t> a(signal.begin(), signal.begin() + 200), b(signal.begin() + 200, signal.end());
  convert_to_u8_shaped(a.data(), 200, 2);
  convert_to_u8_shaped(b.data(), 400, 2);
  auto joined = bytes_of(a, 200);
  auto rest = bytes_of(b, 400);
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(joined, bytes_of(whole, 600));
}

TEST_F(NoiseShaping, SaturatesUnderSustainedOverloadInsteadOfRunningAway) {
  set_type(4);
  std::vector<int32_t> buf(1000, INT32_MAX);
  for (int i = 500; i < 1000; i++) buf[i] = INT32_MIN;
  convert_to_s8_shaped(buf.data(), 1000, 1);
  const auto* q = reinterpret_cast<const int8_t*>(buf.data());
  for (int i = 0; i < 500; i++) ASSERT_EQ(q[i], 127) << i;
  // Samples 500 to 503 are not checked, because errors carried over from the positive half may
  // still affect them.
  for (int i = 504; i < 1000; i++) ASSERT_EQ(q[i], -128) << i;
}

TEST_F(NoiseShaping, OffsetsUnsignedCodesBy128) {
  set_type(2);
  std::vector<int32_t> s(64), u(64);
  for (int i = 0; i < 64; i++) s[i] = u[i] = (i - 32) * 3000000;
  convert_to_s8_shaped(s.data(), 64, 1);
  // Both runs need the same starting history, or the codes would differ by more than the offset.
  reset_noise_shaping();
  convert_to_u8_shaped(u.data(), 64, 1);
  auto sb = bytes_of(s, 64), ub = bytes_of(u, 64);
  for (int i = 0; i < 64; i++) EXPECT_EQ(ub[i], sb[i] ^ 0x80) << i;
}

TEST(OutputBlock, ChoosesTheRoutineAndSizeByEncoding) {
  reset_settings();
  struct Case {
    int32_t encoding;
    int32_t bytes;
    uint8_t first;  // first byte of a block of 2^27 (half scale) values
  };
  // 1 << 27 is 16384, or 0x4000, in 16 bits, so the first byte is 0x00 in native little-endian
  // order and 0x40 when swapped. The unsigned forms begin with 0xC0. The row with both ENC_ULAW
  // and ENC_16BIT shows that companding wins, at one byte per value.
  const Case cases[] = {
      {ENC_16BIT | ENC_SIGNED, 16, 0x00},
      {ENC_16BIT | ENC_SIGNED | ENC_BYTESWAP, 16, 0x40},
      {ENC_16BIT | ENC_SIGNED | ENC_MONO, 8, 0x00},
      {ENC_16BIT | ENC_BYTESWAP, 16, 0xC0},
      {ENC_SIGNED, 8, 0x40},
      {0, 8, 0xC0},
      {ENC_MONO, 4, 0xC0},
      {ENC_ULAW, 8, s16_to_ulaw(16384)},
      {ENC_ALAW | ENC_MONO, 4, s16_to_alaw(16384)},
      {ENC_ULAW | ENC_16BIT, 8, s16_to_ulaw(16384)},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> buf(8, 1 << 27);
    // The result is a size in bytes here, whereas the single converters return the number of
    // values.
    EXPECT_EQ(convert_output_block(buf.data(), 4, c.encoding), c.bytes) << c.encoding;
    EXPECT_EQ(bytes_of(buf, 1)[0], c.first) << c.encoding;
    EXPECT_EQ(bytes_per_frame(c.encoding) * 4, c.bytes) << c.encoding;
  }
}

}  // namespace

// The block converters work several values at a time with a per-value tail:
// every form, at every length up to past a few vector steps and over values
// from silence to far beyond full scale, gives the per-value codes in place.
TEST(SampleConversion, BlockFormsMatchThePerValueCodesAtEveryLength) {
  struct Form {
    const char* name;
    int32_t (*convert)(int32_t*, int32_t) noexcept;
    int bytes;
    uint32_t (*code)(int32_t);  // the value's bytes, first byte lowest
  };
  // The expected codes come from the per-value functions, and each lambda repeats only the offset
  // and byte swap of its form. For 0x1234 the swapped form returns 0x3412, whose lowest byte 0x12
  // comes first in the output.
  const Form forms[] = {
      {"s16", convert_to_s16, 2, [](int32_t v) { return uint32_t{static_cast<uint16_t>(sample_to_s16(v))}; }},
      {"u16", convert_to_u16, 2,
       [](int32_t v) { return uint32_t{static_cast<uint16_t>(static_cast<uint16_t>(sample_to_s16(v)) ^ 0x8000)}; }},
      {"s16 swapped", convert_to_s16_swapped, 2,
       [](int32_t v) {
         const auto s = static_cast<uint16_t>(sample_to_s16(v));
         return uint32_t{static_cast<uint16_t>((s >> 8) | (s << 8))};
       }},
      {"u16 swapped", convert_to_u16_swapped, 2,
       [](int32_t v) {
         const auto s = static_cast<uint16_t>(static_cast<uint16_t>(sample_to_s16(v)) ^ 0x8000);
         return uint32_t{static_cast<uint16_t>((s >> 8) | (s << 8))};
       }},
      {"s8", convert_to_s8, 1, [](int32_t v) { return uint32_t{static_cast<uint8_t>(sample_to_s8(v))}; }},
      {"u8", convert_to_u8, 1, [](int32_t v) { return uint32_t{static_cast<uint8_t>(sample_to_s8(v) ^ 0x80)}; }},
      {"ulaw", convert_to_ulaw, 1, [](int32_t v) { return uint32_t{s16_to_ulaw(sample_to_s16(v))}; }},
      {"alaw", convert_to_alaw, 1, [](int32_t v) { return uint32_t{s16_to_alaw(sample_to_s16(v))}; }},
  };
  // A fixed seed and wrapping unsigned arithmetic give the same inputs on each run, so a failure
  // can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (const Form& f : forms) {
    for (int32_t n = 0; n <= 72; n++) {
      // The extra element holds the guard value, and it keeps data() valid when n is 0.
      std::vector<int32_t> in(static_cast<size_t>(n) + 1);
      for (int32_t i = 0; i < n; i++) {
        switch (next() % 4) {
          case 0: in[i] = static_cast<int32_t>(next()); break;                 // anything, far past full scale
          case 1: in[i] = static_cast<int32_t>(next() % (2 * kFull)) - kFull; break;  // within full scale
          case 2: in[i] = static_cast<int32_t>(next() % 20000) - 10000; break;  // near silence
          default: {
            const int32_t edges[] = {INT32_MIN, INT32_MAX, kFull, -kFull, kFull - 1, -kFull - 1, 0, -1, 8191, -8192};
            in[i] = edges[next() % 10];
          }
        }
      }
      std::vector<int32_t> buf = in;
      buf[n] = 0x5A5A5A5A;  // past the end: untouched
      EXPECT_EQ(f.convert(buf.data(), n), n) << f.name;
      // Copies the whole buffer, guard included. Only the first f.bytes * n bytes are compared, as
      // the rest of the input area has no defined content after the conversion.
      const std::vector<uint8_t> out = bytes_of(buf, buf.size() * 4);
      for (int32_t i = 0; i < n; i++) {
        const uint32_t want = f.code(in[i]);
        for (int b = 0; b < f.bytes; b++)
          ASSERT_EQ(out[f.bytes * i + b], (want >> (8 * b)) & 0xFF) << f.name << " n=" << n << " i=" << i;
      }
      EXPECT_EQ(buf[n], 0x5A5A5A5A) << f.name;
    }
  }
}
