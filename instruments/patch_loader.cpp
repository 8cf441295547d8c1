/*
 * Turns the bytes of a GF1 patch file into an Instrument whose samples hold signed 16-bit forward
 * data, with rates and levels converted to the engine's control period. load_patch asks the
 * instrument cache first, then opens and reads the file; load_patch_from_memory skips both steps,
 * and the two meet in parse_patch. That function checks every header and data size before
 * load_sample converts the samples one by one, so the conversion has no failure path of its own.
 * Unless a sample is to be pre-resampled or the file has no known identity, its frames go through
 * the process-wide sample store, and several engines can hold one buffer. The results depend on
 * the output format, the release and decay settings and the hooks in the record at load time.
 */
#include "instruments/patch_loader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/drivers.h"
#include "core/memory.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "ctl/control_mode.h"
#include "instruments/instrum.h"
#include "instruments/sample_store.h"
#include "streams/input_file.h"
#include "streams/url.h"

namespace {

constexpr size_t kMacBinaryHeaderSize = 128;
constexpr size_t kPatchHeaderSize = 239;
constexpr size_t kSampleHeaderSize = 96;
// Counts the 21 characters of each magic plus its closing zero. The text has a zero byte in the
// middle, so it has to be compared with memcmp over this length; a string compare would stop after
// the version digits.
constexpr size_t kMagicSize = 22;
constexpr char kMagic110[kMagicSize + 1] = "GF1PATCH110\0ID#000002";
constexpr char kMagic100[kMagicSize + 1] = "GF1PATCH100\0ID#000002";

// Header fields (offsets from the start of the patch header).
constexpr size_t kHdrInstruments = 82;
constexpr size_t kHdrLayers = 151;
constexpr size_t kHdrSamples = 198;

// Sample header fields.
constexpr size_t kSmpFractions = 7;
// The data length and both loop points are byte counts in the file's own sample width, not frames;
// load_sample converts them.
constexpr size_t kSmpDataLength = 8;
constexpr size_t kSmpLoopStart = 12;
constexpr size_t kSmpLoopEnd = 16;
constexpr size_t kSmpRate = 20;
constexpr size_t kSmpLowFreq = 22;
constexpr size_t kSmpHighFreq = 26;
constexpr size_t kSmpRootFreq = 30;
constexpr size_t kSmpBalance = 36;
constexpr size_t kSmpEnvRates = 37;
constexpr size_t kSmpEnvOffsets = 43;
constexpr size_t kSmpTremSweep = 49;
constexpr size_t kSmpTremRate = 50;
constexpr size_t kSmpTremDepth = 51;
constexpr size_t kSmpVibSweep = 52;
constexpr size_t kSmpVibRate = 53;
constexpr size_t kSmpVibDepth = 54;
constexpr size_t kSmpModes = 55;
static_assert(kSmpModes + 1 + 2 + 2 + 36 == kSampleHeaderSize, "sample header is 96 bytes");

// The whole file is read into memory first, so that every declared size can
// be checked against the bytes really there before anything is built.
constexpr size_t kMaxPatchFileSize = size_t{64} << 20;
// Lengths are 20.12 fixed point in 32 bits; keep room for loop fractions.
constexpr uint32_t kMaxSampleFrames = (1u << 19) - 3;
// An envelope step covering the whole range; larger rates change nothing and
// would overflow the engine's 32-bit envelope volume.
constexpr int64_t kMaxEnvRate = int64_t{255} << kEnvLevelShift;

// Stripping loops clears all of these, sustain included, while kAnyLoop asks just whether the
// sample repeats in some way.
constexpr uint8_t kLoopBits = SAMPLE_LOOP | SAMPLE_PINGPONG | SAMPLE_REVERSE | SAMPLE_SUSTAIN;
constexpr uint8_t kAnyLoop = SAMPLE_LOOP | SAMPLE_PINGPONG | SAMPLE_REVERSE;

// Release override rows of -R 0..3: rates then offsets of stages 3, 4, 5.
constexpr uint8_t kReleaseRows[4][2][3] = {
    {{150, 200, 200}, {170, 85, 0}},
    {{200, 200, 200}, {50, 25, 0}},
    {{230, 230, 230}, {200, 100, 8}},
    {{255, 255, 255}, {0, 0, 0}},
};

// The null entry ends the list for the loop in open_patch_file.
const char* const kPatchExtensions[] = {".pat", nullptr};

// Built byte by byte because header fields stand at odd offsets and the file's order is
// little-endian whatever the host's is.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A value of -1 in pan, amp or note means the sample's own: its balance byte, a gain taken from
// its peak, no fixed note. For the handling options 1 strips; env_handling 0 keeps the envelope as
// it is, and other values run the plausibility tests in load_sample.
struct Params {
  int pan, amp, note, loop_handling, env_handling, tail_handling;
};

struct Conversion {
  int32_t rate;           // output rate
  int32_t control_ratio;  // output samples per control update
};

// Taken once per patch, so that all its samples are converted for the same output format.
Conversion current_conversion() {
  const OutputFormat f = output_format();
  return Conversion{f.rate, f.control_ratio};
}

// The low six bits are a value and the top two pick a shift of 9, 6, 3 or 0 bits, so a higher top
// pair means a slower stage. For 150 (top bits 2, value 22) that is 22 << 3 = 176; at 44100 Hz
// with 44 samples per control update it becomes 176 * 44 << 9 = 3964928. fast_decay doubles the
// result. The work is done in 64 bits and capped before narrowing: 0x3F with fast_decay would give
// 1453326336 and is cut to 1069547520.
int32_t convert_envelope_rate(uint8_t b, const Conversion& c) {
  const int64_t r = static_cast<int64_t>(b & 63) << (3 * (3 - (b >> 6)));
  int64_t v = (r * 44100 / c.rate) * c.control_ratio;
  v <<= fast_decay ? 10 : 9;
  return static_cast<int32_t>(std::min(v, kMaxEnvRate));
}

int32_t convert_envelope_offset(uint8_t b) { return static_cast<int32_t>(b) << kEnvLevelShift; }

// A sweep of 0 yields a step of 0, which also keeps the division below valid. With 44 samples per
// update at 44100 Hz, a sweep of 10 gives 248.
int32_t convert_tremolo_sweep(uint8_t s, const Conversion& c) {
  if (s == 0) return 0;
  return static_cast<int32_t>(int64_t{c.control_ratio} * 38 * 65536 / (int64_t{c.rate} * s));
}

int32_t convert_tremolo_rate(uint8_t t, const Conversion& c) {
  return static_cast<int32_t>((int64_t{c.control_ratio} * 1024 * t * 32) / (int64_t{c.rate} * 38));
}

// The caller must rule out v == 0, which would divide by zero. The result falls as v rises: at
// 44100 Hz, 10 gives 2618 and 20 gives 1309.
int32_t convert_vibrato_rate(uint8_t v, const Conversion& c) {
  return static_cast<int32_t>((int64_t{c.rate} * 38) / (int64_t{v} * 64));
}

// Needs the ratio from convert_vibrato_rate, so that call comes first. Floating point holds the
// product, which outgrows 32 bits: a ratio of 2618 with sweep 10 at 44100 Hz passes through about
// 6.5 billion on its way to 14784.
int32_t convert_vibrato_sweep(uint8_t s, int32_t vib_ratio, const Conversion& c) {
  if (s == 0) return 0;
  return static_cast<int32_t>(static_cast<double>(vib_ratio) * 38 * 65536 / (static_cast<double>(c.rate) * s));
}

// Values with the top bit set would turn negative in the signed fields, so they saturate at the
// largest positive number.
int32_t clamp_freq(uint32_t f) { return static_cast<int32_t>(std::min<uint32_t>(f, 0x7FFFFFFF)); }

// Converts one sample whose header and data were checked to lie in the file.
// file_start is the first byte of the file; file names it for the sample
// store (null: the data is not shared).
void load_sample(InstrumentBanks& b, Sample& sp, int index, const uint8_t* sh, const uint8_t* file_start,
                 const SampleFileIdentity* file, const char* name, const Params& p, const Conversion& c) {
  const uint8_t fractions = sh[kSmpFractions];
  uint32_t data_len = le32(sh + kSmpDataLength);
  uint32_t loop_start = le32(sh + kSmpLoopStart);
  uint32_t loop_end = le32(sh + kSmpLoopEnd);
  sp.rate = le16(sh + kSmpRate);
  sp.key_low_freq = clamp_freq(le32(sh + kSmpLowFreq));
  sp.key_high_freq = clamp_freq(le32(sh + kSmpHighFreq));
  sp.pitch_freq = clamp_freq(le32(sh + kSmpRootFreq));
  const uint8_t balance = sh[kSmpBalance];
  // The full velocity range, so velocity does not rule this sample out.
  sp.vel_low = 0;
  sp.vel_high = 127;
  cmsg(CMSG_INFO, VERB_DEBUG, "Rate/Low/Hi/Root = %d/%d/%d/%d", (int)sp.rate, (int)sp.key_low_freq,
       (int)sp.key_high_freq, (int)sp.pitch_freq);

  // Balance 0..15 is spread over 4..124 in steps of 8, so 7 gives 60 and 8 gives 68. The mask
  // keeps either source within 0..127.
  sp.pan = p.pan == -1 ? static_cast<uint8_t>((balance * 8 + 4) & 0x7F) : static_cast<uint8_t>(p.pan & 0x7F);

  const uint8_t* env_rates = sh + kSmpEnvRates;
  const uint8_t* env_offsets = sh + kSmpEnvOffsets;
  const uint8_t trem_sweep = sh[kSmpTremSweep], trem_rate = sh[kSmpTremRate], trem_depth = sh[kSmpTremDepth];
  const uint8_t vib_sweep = sh[kSmpVibSweep], vib_rate = sh[kSmpVibRate], vib_depth = sh[kSmpVibDepth];

  // Both rate and depth must be nonzero for a tremolo; otherwise all its fields are zeroed.
  if (trem_rate != 0 && trem_depth != 0) {
    sp.trem_sweep_step = convert_tremolo_sweep(trem_sweep, c);
    sp.trem_phase_step = convert_tremolo_rate(trem_rate, c);
    sp.trem_depth = trem_depth;
    cmsg(CMSG_INFO, VERB_DEBUG, " * tremolo: sweep %d, phase %d, depth %d", (int)sp.trem_sweep_step,
         (int)sp.trem_phase_step, (int)sp.trem_depth);
  } else {
    sp.trem_sweep_step = sp.trem_phase_step = 0;
    sp.trem_depth = 0;
    cmsg(CMSG_INFO, VERB_DEBUG, " * no tremolo");
  }
  // This test also protects convert_vibrato_rate, which divides by the rate.
  if (vib_rate != 0 && vib_depth != 0) {
    sp.vib_ratio = convert_vibrato_rate(vib_rate, c);
    sp.vib_sweep_step = convert_vibrato_sweep(vib_sweep, sp.vib_ratio, c);
    sp.vib_depth = vib_depth;
    cmsg(CMSG_INFO, VERB_DEBUG, " * vibrato: sweep %d, ctl %d, depth %d", (int)sp.vib_sweep_step,
         (int)sp.vib_ratio, (int)sp.vib_depth);
  } else {
    sp.vib_ratio = sp.vib_sweep_step = 0;
    sp.vib_depth = 0;
    cmsg(CMSG_INFO, VERB_DEBUG, " * no vibrato");
  }

  uint8_t flags = sh[kSmpModes];
  cmsg(CMSG_INFO, VERB_DEBUG, " * mode: 0x%02x", flags);
  // Sample.fixed_note uses 0 for "follow the note", so the -1 of the options is translated here.
  sp.fixed_note = p.note != -1 ? static_cast<uint8_t>(p.note) : 0;

  // Must come before the stripping below, so that the sustain bit added here goes away together
  // with the loop.
  if (flags & SAMPLE_LOOP) flags |= SAMPLE_SUSTAIN;
  // Clearing the reverse bit here also means the data is not turned round further down. When
  // env_handling asks for the automatic tests, a sample stripped of its loop then takes their
  // no-loop branch and loses its envelope too.
  if (p.loop_handling == 1 && (flags & kLoopBits)) {
    cmsg(CMSG_INFO, VERB_DEBUG, " - Removing loop and/or sustain");
    flags &= static_cast<uint8_t>(~kLoopBits);
  }
  if (p.env_handling == 1) {
    if (flags & SAMPLE_ENVELOPE) cmsg(CMSG_INFO, VERB_DEBUG, " - Removing envelope");
    flags &= static_cast<uint8_t>(~SAMPLE_ENVELOPE);
  } else if (p.env_handling != 0) {
    bool all_3f = true;
    for (int j = 0; j < 6; j++) all_3f = all_3f && env_rates[j] == 0x3F;
    // Without a loop the data simply runs out, so there is nothing to hold at a sustain stage.
    if (!(flags & kAnyLoop)) {
      flags &= static_cast<uint8_t>(~(SAMPLE_SUSTAIN | SAMPLE_ENVELOPE));
      cmsg(CMSG_INFO, VERB_DEBUG, " - No loop, removing sustain and envelope");
    } else if (all_3f || env_offsets[5] > 99) {
      flags &= static_cast<uint8_t>(~SAMPLE_ENVELOPE);
      cmsg(CMSG_INFO, VERB_DEBUG, " - Weirdness, removing envelope");
    } else if (!(flags & SAMPLE_SUSTAIN)) {
      flags &= static_cast<uint8_t>(~SAMPLE_ENVELOPE);
      cmsg(CMSG_INFO, VERB_DEBUG, " - No sustain, removing envelope");
    }
  }

  // Converted even when the envelope flag was cleared above; the flag alone says whether the
  // values apply.
  for (int j = 0; j < 6; j++) {
    sp.env_rate[j] = convert_envelope_rate(env_rates[j], c);
    sp.env_level[j] = convert_envelope_offset(env_offsets[j]);
  }
  // Settings 1..4 pick rows 0..3 and replace stages 3 to 5 of each sample; other values leave the
  // patch's release alone.
  if (modify_release >= 1 && modify_release <= 4) {
    const auto& row = kReleaseRows[modify_release - 1];
    for (int j = 0; j < 3; j++) {
      sp.env_rate[3 + j] = convert_envelope_rate(row[0][j], c);
      sp.env_level[3 + j] = convert_envelope_offset(row[1][j]);
    }
  }

  // The data: width and sign come from the file's modes byte.
  const uint8_t* raw = sh + kSampleHeaderSize;
  const bool wide = flags & SAMPLE_16BIT;
  const uint32_t bytes_per_frame = wide ? 2 : 1;
  // The limit is 524285 frames, which shifted left by 12 is 2147471360, still below 2^31. The cut
  // comes before the loop check so that loop points beyond the shortened data are pulled in as
  // well.
  if (data_len / bytes_per_frame > kMaxSampleFrames) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "%s: sample %d is longer than %u frames, cut", name, index,
         (unsigned)kMaxSampleFrames);
    data_len = kMaxSampleFrames * bytes_per_frame;
  }
  // Loop points beyond the data would make the reversal and the player read
  // outside it; a looping sample says so.
  if (loop_end > data_len || loop_start > loop_end) {
    if (flags & kAnyLoop)
      cmsg(CMSG_WARNING, VERB_NORMAL, "%s: sample %d: loop %u..%u lies outside its %u bytes of data, cut", name,
           index, (unsigned)loop_start, (unsigned)loop_end, (unsigned)data_len);
    // The end is limited first, then the start against the new end: 100..5000 in 4000 bytes
    // becomes 100..4000, and 4500..5000 becomes the empty 4000..4000.
    loop_end = std::min(loop_end, data_len);
    loop_start = std::min(loop_start, loop_end);
  }

  const uint32_t frames = data_len / bytes_per_frame;
  const uint32_t raw_bytes = data_len;
  // From here on loop points count bytes of 16-bit frames, so 8-bit offsets double: 1000 becomes
  // 2000, and halving it later gives frame 1000. raw_bytes keeps the size in the file for the
  // store key.
  if (!wide) {
    data_len *= 2;
    loop_start *= 2;
    loop_end *= 2;
  }
  const uint32_t len16 = frames * 2;  // an odd trailing byte of 16-bit data is dropped
  const bool reverse = (flags & SAMPLE_REVERSE) != 0;
  if (reverse) {
    cmsg(CMSG_WARNING, VERB_NORMAL, "Reverse loop in %s", name);
    // Mirrors the loop within the turned data: 400..1000 of 2000 bytes becomes 1000..1600.
    // Limiting both points to len16 matters when an odd trailing byte was dropped: with 5 bytes
    // and a loop end of 5, 4 - 5 would wrap round.
    const uint32_t ls = std::min(loop_start, len16), le = std::min(loop_end, len16);
    loop_start = len16 - le;
    loop_end = len16 - ls;
    // The frames are reversed in memory below, so the player sees an ordinary forward loop. The
    // local reverse keeps the original answer for the store key and the copy.
    flags = static_cast<uint8_t>((flags & ~SAMPLE_REVERSE) | SAMPLE_LOOP);
  }

  sp.length = static_cast<int32_t>(frames << kFracBits);
  // The low four bits of fractions belong to the loop start and the high four to its end, in
  // sixteenths of a frame. Shifted by 8 they fill the top of the 12-bit fraction: 0x48 adds 8/16
  // to the start and 4/16 to the end.
  sp.loop_from = static_cast<int32_t>(((loop_start / 2) << kFracBits) | ((fractions & 0x0F) << 8));
  sp.loop_to = static_cast<int32_t>(((loop_end / 2) << kFracBits) | ((fractions >> 4) << 8));
  // A loop-end fraction past the last frame would have the player read past
  // the guard; an empty loop would never advance.
  sp.loop_to = std::min(sp.loop_to, sp.length);
  sp.loop_from = std::min(sp.loop_from, sp.loop_to);
  // Decided before resampled, which tests the loop bit: a fixed-note sample whose loop proves
  // empty can still be pre-resampled.
  const bool empty_loop = (flags & SAMPLE_LOOP) && sp.loop_from >= sp.loop_to;
  if (empty_loop) flags &= static_cast<uint8_t>(~(SAMPLE_LOOP | SAMPLE_PINGPONG));
  // Pre-resampled data is rewritten at load: always the sample's own.
  const bool resampled = sp.fixed_note != 0 && !(flags & SAMPLE_LOOP) && b.preresample_hook != nullptr;
  const bool filtered = antialiasing_allowed && b.antialias_hook != nullptr;

  // The frames depend on the file's bytes, the width, sign and reversal,
  // and a load-time filter's rates; other engines that load the same take
  // them from the store.
  SampleDataKey key;
  // Counted from the start of the file, a MacBinary wrapper included, so that it names the same
  // bytes for every engine.
  key.position = static_cast<uint64_t>(raw - file_start);
  key.bytes = raw_bytes;
  key.from = index;
  // Without the filter both rates are zero, so engines with different output rates can share the
  // unfiltered frames. With it the rates shape the data and must tell the buffers apart.
  key.source_rate = filtered ? sp.rate : 0;
  key.output_rate = filtered ? c.rate : 0;
  key.variant = (wide ? 1u : 0u) | ((flags & SAMPLE_UNSIGNED) ? 2u : 0u) | (reverse ? 4u : 0u);
  // Pre-resampling rewrites the buffer, which must not happen to shared data, and without a file
  // identity there is nothing to share under.
  const bool stored = !resampled && file != nullptr;
  // A buffer found here is already converted, reversed and filtered, so the whole block below is
  // skipped.
  int16_t* pcm = stored ? sample_store_take(*file, key) : nullptr;
  if (pcm == nullptr) {
    // Two zero guard frames: the interpolator reads one frame past its
    // position, which may stand at the very end.
    pcm = stored ? sample_store_new(frames, 0)
                 : static_cast<int16_t*>(guarded_malloc((frames + 2) * sizeof(int16_t)));
    if (wide) {
      for (uint32_t k = 0; k < frames; k++) pcm[k] = static_cast<int16_t>(le16(raw + 2 * k));
    } else {
      // The byte becomes the high half of the frame: 0x7F gives 0x7F00 and 0x80 gives -32768.
      for (uint32_t k = 0; k < frames; k++) pcm[k] = static_cast<int16_t>(static_cast<uint16_t>(raw[k] << 8));
    }
    pcm[frames] = pcm[frames + 1] = 0;
    // Flipping the top bit moves the unsigned midpoint to zero and works for both widths, as 8-bit
    // data was widened first: 0x80 became 0x8000 and now becomes 0.
    if (flags & SAMPLE_UNSIGNED)
      for (uint32_t k = 0; k < frames; k++) pcm[k] = static_cast<int16_t>(static_cast<uint16_t>(pcm[k]) ^ 0x8000);
    // Just the real frames are turned round; the zero guards stay at the end.
    if (reverse) std::reverse(pcm, pcm + frames);
    if (filtered) b.antialias_hook(pcm, static_cast<int32_t>(frames), sp.rate, c.rate);
    // Published once the frames are final, because others may read them from now on. Continue with
    // the returned pointer, not the one passed in.
    if (stored) pcm = sample_store_publish(*file, key, pcm);
  }
  sp.pcm = pcm;
  // Tells the release code whether to give back a store reference or free the buffer, so it has to
  // follow the same condition as the allocation.
  sp.owns_pcm = stored ? kPcmStored : kPcmOwned;

  // Automatic level: the gain that brings the loudest frame to full scale, so a peak of 16384
  // gives 2.0. The peak is held as an int because the magnitude of -32768 does not fit 16 bits. It
  // is measured on the final frames, whether they were built here or taken from the store.
  if (p.amp == -1) {
    int peak = 0;
    for (uint32_t k = 0; k < frames; k++) peak = std::max(peak, std::abs(static_cast<int>(pcm[k])));
    // Silence has no level to correct: leave it at unity.
    sp.gain = peak > 0 ? 32768.0 / peak : 1.0;
    cmsg(CMSG_INFO, VERB_DEBUG, " * volume comp: %f", sp.gain);
  } else {
    // The option is a percentage: 150 gives a gain of 1.5.
    sp.gain = p.amp * 0.01;
  }

  if (empty_loop)
    cmsg(CMSG_WARNING, VERB_NORMAL, "%s: sample %d has an empty loop, played without looping", name, index);
  sp.flags = flags;

  // Runs after the flags, loop points, gain and ownership are set, since the hook receives the
  // finished sample and may rewrite its data.
  if (resampled) b.preresample_hook(&sp);

  // Just the played length shrinks to the loop end; the buffer keeps its frames.
  if (p.tail_handling == 1) {
    cmsg(CMSG_INFO, VERB_DEBUG, " - Stripping tail");
    sp.length = sp.loop_to;
  }
}

// Works in two passes: the first checks, the second builds. All refusals come before the first
// allocation, so returning null leaves nothing to free. A null file means the samples get private
// buffers.
Instrument* parse_patch(InstrumentBanks& b, const uint8_t* data, size_t size, const SampleFileIdentity* file,
                        const char* name, const Params& p) {
  size_t base = 0;
  // A patch begins with the letter G, so a leading zero byte marks the wrapper, and all later
  // offsets start after it.
  if (size >= 1 && data[0] == 0) base = kMacBinaryHeaderSize;  // MacBinary wrapper
  // The size test must stand first: it keeps the comparisons, and the header bytes read below,
  // inside the buffer.
  if (size < base + kPatchHeaderSize ||
      (std::memcmp(data + base, kMagic110, kMagicSize) != 0 && std::memcmp(data + base, kMagic100, kMagicSize) != 0)) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: not an instrument", name);
    return nullptr;
  }
  const uint8_t* h = data + base;
  if (h[kHdrInstruments] != 0 && h[kHdrInstruments] != 1) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Can't handle patches with %d instruments", h[kHdrInstruments]);
    return nullptr;
  }
  if (h[kHdrLayers] != 0 && h[kHdrLayers] != 1) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Can't handle instruments with %d layers", h[kHdrLayers]);
    return nullptr;
  }
  // One byte, so at most 255 samples, which keeps the size of the sample array small.
  const int count = h[kHdrSamples];
  if (count == 0) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "%s: the patch holds no samples", name);
    return nullptr;
  }

  // Walk every sample header and its data before building anything.
  size_t pos = base + kPatchHeaderSize;
  for (int i = 0; i < count; i++) {
    // pos never passes size: the header check starts it within bounds and each step is tested
    // before it is taken. The unsigned subtraction therefore cannot wrap; comparing the length
    // with what remains also avoids an overflowing sum.
    if (size - pos < kSampleHeaderSize) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Error reading sample %d", i);
      return nullptr;
    }
    const uint8_t* sh = data + pos;
    const uint32_t len = le32(sh + kSmpDataLength);
    pos += kSampleHeaderSize;
    if (len > size - pos) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "Too small this patch length: %ld < %lu", (long)(size - pos), (unsigned long)len);
      cmsg(CMSG_ERROR, VERB_NORMAL, "Error reading sample %d", i);
      return nullptr;
    }
    const uint32_t rate = le16(sh + kSmpRate), root = le32(sh + kSmpRootFreq);
    // A rate of 0 would read as "already at the output rate" in Sample.rate, so it is refused.
    // Because large roots are refused too, clamp_freq later leaves the root frequency unchanged.
    if (rate == 0 || root == 0 || root > 0x7FFFFFFF) {
      cmsg(CMSG_ERROR, VERB_NORMAL, "%s: sample %d has an unusable sample rate (%u Hz) or root frequency (%u)", name,
           i, (unsigned)rate, (unsigned)root);
      cmsg(CMSG_ERROR, VERB_NORMAL, "Error reading sample %d", i);
      return nullptr;
    }
    pos += len;
  }

  const Conversion c = current_conversion();
  auto* ip = static_cast<Instrument*>(guarded_malloc(sizeof(Instrument)));
  ip->kind = INSTRUMENT_PATCH;
  ip->sample_count = count;
  ip->sample_list = static_cast<Sample*>(guarded_malloc(sizeof(Sample) * count));
  // Zeroing leaves sf_zone null, which makes these play as GF1 patch samples.
  std::memset(ip->sample_list, 0, sizeof(Sample) * count);
  pos = base + kPatchHeaderSize;
  for (int i = 0; i < count; i++) {
    const uint8_t* sh = data + pos;
    load_sample(b, ip->sample_list[i], i, sh, data, file, name, p, c);
    // Steps by the length declared in the file, even when load_sample cut the sample, or the next
    // header would be read from the middle of the data.
    pos += kSampleHeaderSize + le32(sh + kSmpDataLength);
  }
  return ip;
}

// Tries the name as given, then with each extension added; a candidate that would not fit the
// buffer with its closing zero is passed over.
InputFile* open_patch_file(const char* name) {
  if (InputFile* f = open_input_file(name, 1, 1)) return f;
  for (int e = 0; kPatchExtensions[e] != nullptr; e++) {
    const size_t len = std::strlen(name) + std::strlen(kPatchExtensions[e]);
    if (len >= 1024) continue;
    char candidate[1024];
    std::memcpy(candidate, name, std::strlen(name));
    std::memcpy(candidate + std::strlen(name), kPatchExtensions[e], std::strlen(kPatchExtensions[e]) + 1);
    if (InputFile* f = open_input_file(candidate, 1, 1)) return f;
  }
  return nullptr;
}

// The whole file in one buffer (free()); null when larger than the limit.
uint8_t* read_whole_file(InputFile* f, const char* name, size_t* size) {
  // Reads until the input ends, so the size need not be known beforehand. The buffer starts at 64
  // KiB and doubles when full.
  size_t cap = 64 * 1024, len = 0;
  auto* buf = static_cast<uint8_t*>(guarded_large_malloc(cap));
  for (;;) {
    if (len == cap) {
      if (cap > kMaxPatchFileSize) {
        cmsg(CMSG_ERROR, VERB_NORMAL, "%s: a patch file cannot be larger than %lu bytes", name,
             (unsigned long)kMaxPatchFileSize);
        std::free(buf);
        return nullptr;
      }
      auto* bigger = static_cast<uint8_t*>(guarded_large_malloc(cap * 2));
      std::memcpy(bigger, buf, len);
      std::free(buf);
      buf = bigger;
      cap *= 2;
    }
    // A negative count ends the loop just like the end of the file. parse_patch then measures
    // every declared size against the bytes that did arrive.
    const long got = input_read(buf + len, 1, static_cast<long>(cap - len), f);
    if (got <= 0) break;
    len += static_cast<size_t>(got);
  }
  *size = len;
  return buf;
}

}  // namespace

// Each call builds a new instrument outside the cache, with private sample buffers. The frames are
// copied, so the caller may drop data afterwards.
Instrument* load_patch_from_memory(InstrumentBanks& b, const uint8_t* data, size_t size, const char* name, int pan,
                                   int amp, int note, int loop_handling, int env_handling, int tail_handling) {
  const Params p{pan, amp, note, loop_handling, env_handling, tail_handling};
  return parse_patch(b, data, size, nullptr, name ? name : "(memory)", p);
}

// Returns an instrument shared through the cache: a later call with the same name and six
// parameters gets the same pointer. A null name, a file that cannot be opened or read, or a
// refused patch gives null. Failures are not cached, so the next call tries the file again.
Instrument* load_patch(InstrumentBanks& b, const char* name, int pan, int amp, int note, int loop_handling,
                       int env_handling, int tail_handling, const char* description) {
  if (name == nullptr) return nullptr;
  if (description != nullptr)
    cmsg(CMSG_INFO, VERB_NOISY, "%s: %s", description, name);
  else
    cmsg(CMSG_INFO, VERB_NOISY, "Loading instrument %s", name);

  if (Instrument* ip = cache_find(b, name, pan, amp, note, loop_handling, env_handling, tail_handling)) {
    cmsg(CMSG_INFO, VERB_DEBUG, " * Cached");
    return ip;
  }

  InputFile* f = open_patch_file(name);
  if (f == nullptr) {
    cmsg(CMSG_ERROR, VERB_NORMAL, "Instrument `%s' can't be found.", name);
    return nullptr;
  }
  b.patch_files_opened++;
  SampleFileIdentity identity;
  // Asked while the file is open, as it needs the descriptor. Without an identity loading goes on,
  // but the samples are not shared.
  const bool known = sample_file_identity(url_file_descriptor(f->url), name, &identity);
  size_t size = 0;
  uint8_t* data = read_whole_file(f, name, &size);
  // Closed before the null test so that a failed read does not leave the file open.
  close_input_file(f);
  if (data == nullptr) return nullptr;

  const Params p{pan, amp, note, loop_handling, env_handling, tail_handling};
  Instrument* ip = parse_patch(b, data, size, known ? &identity : nullptr, name, p);
  // Freed whether or not parsing worked; the samples hold their own copies.
  std::free(data);
  if (ip == nullptr) return nullptr;
  // The key must be the same values cache_find was given above, or the entry would not be found
  // again.
  cache_add(b, ip, name, pan, amp, note, loop_handling, env_handling, tail_handling);
  return ip;
}
