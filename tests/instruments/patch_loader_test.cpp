/*
 * Builds small GF1 patches in memory, runs them through the loader and compares the resulting
 * samples with values worked out by hand. A test describes a patch with Gf1Patch and Gf1Sample,
 * write_gf1() turns it into bytes, and load() passes those on with the six slot options, -1
 * meaning unset. The outcome also depends on global settings such as the output rate, control
 * ratio and decay options, so a test changes them before loading and the fixture resets them. Log
 * messages are captured and serve as evidence of the path the loader took.
 */
#include "instruments/patch_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/gf1_writer.h"

using testing_support::CaptureCtl;
using testing_support::Gf1Patch;
using testing_support::Gf1Sample;
using testing_support::looping_sample16;
using testing_support::pcm16_bytes;
using testing_support::write_gf1;

namespace {

// Lets a unique_ptr own an instrument: free_instrument() needs the banks as well as the pointer,
// so the default delete would not do. A unique_ptr holding null never calls this.
struct InstrumentDeleter {
  void operator()(Instrument* ip) const { free_instrument(instrument_banks, ip); }
};
using InstrumentPtr = std::unique_ptr<Instrument, InstrumentDeleter>;

class PatchLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    release_instrument_banks(instrument_banks);
    mode_ = PlayMode{};
    mode_.sample_rate = 44100;
    saved_mode_ = play_mode;
    play_mode = &mode_;
    // Derives the output values from play_mode, so a test that changes the rate or control ratio
    // later has to call it again before loading.
    settle_output_format();
  }
  void TearDown() override {
    play_mode = saved_mode_;
    settle_output_format();
    release_instrument_banks(instrument_banks);
    reset_settings();
  }

  // Loads with the given parameters (pan, amp, note, loop, env, tail).
  InstrumentPtr load(const Gf1Patch& patch, int pan = -1, int amp = -1, int note = -1, int loop = -1, int env = -1,
                     int tail = -1) {
    const std::vector<uint8_t> bytes = write_gf1(patch);
    // The bytes are gone when this returns, so the loaded sample must hold its own copy of the
    // data.
    return InstrumentPtr(load_patch_from_memory(instrument_banks, bytes.data(), bytes.size(), "test.pat", pan, amp, note, loop, env, tail));
  }
  static Gf1Patch one(const Gf1Sample& s) {
    Gf1Patch p;
    p.samples.push_back(s);
    return p;
  }

  CaptureCtl capture_{VERB_DEBUG};
  PlayMode mode_{};
  PlayMode* saved_mode_ = nullptr;
};

TEST_F(PatchLoader, LoadsEveryHeaderFieldOfALoopingSixteenBitSample) {
  Gf1Sample s = looping_sample16(1000, 100, 900);
  s.rate = 22050;
  s.low_freq = 100000;
  s.high_freq = 900000;
  s.root_freq = 440000;
  s.balance = 3;
  // An amp of 100 fixes the gain at 1.0; left unset, the gain would follow the peak of the data.
  InstrumentPtr ip = load(one(s), -1, 100);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->kind, INSTRUMENT_PATCH);
  ASSERT_EQ(ip->sample_count, 1);
  const Sample& sp = ip->sample_list[0];
  EXPECT_EQ(sp.rate, 22050);
  EXPECT_EQ(sp.key_low_freq, 100000);
  EXPECT_EQ(sp.key_high_freq, 900000);
  EXPECT_EQ(sp.pitch_freq, 440000);
  // The balance is spread over the pan range in steps of 8, set to the middle of the step: 3 * 8 +
  // 4 = 28.
  EXPECT_EQ(sp.pan, (3 * 8 + 4) & 0x7F);
  EXPECT_EQ(sp.length, 1000 << 12);
  // The helper takes its loop in frames, so 100 and 900 come back unchanged, only shifted into
  // fixed point.
  EXPECT_EQ(sp.loop_from, 100 << 12);
  EXPECT_EQ(sp.loop_to, 900 << 12);
  EXPECT_EQ(sp.gain, 1.0);
  EXPECT_EQ(sp.vel_low, 0);
  EXPECT_EQ(sp.vel_high, 127);
  EXPECT_EQ(sp.owns_pcm, 1);
  EXPECT_EQ(sp.flags & (SAMPLE_LOOP | SAMPLE_SUSTAIN | SAMPLE_ENVELOPE), SAMPLE_LOOP | SAMPLE_SUSTAIN | SAMPLE_ENVELOPE);
  // The helper's data is a sine of amplitude 8000 that advances 0.1 radian per frame, so frame 10
  // is 8000 * sin(1.0).
  EXPECT_EQ(sp.pcm[10], static_cast<int16_t>(std::lround(8000.0 * std::sin(1.0))));
  // The interpolator may read past the end: the guard frames are silent.
  EXPECT_EQ(sp.pcm[1000], 0);
  EXPECT_EQ(sp.pcm[1001], 0);
  EXPECT_TRUE(capture_.contains("Rate/Low/Hi/Root = 22050/100000/900000/440000"));
}

TEST_F(PatchLoader, AcceptsBothMagicVersionsAndAMacBinaryWrapper) {
  struct Case {
    const char* magic;
    bool macbinary;
  } cases[] = {{"GF1PATCH110", false}, {"GF1PATCH100", false}, {"GF1PATCH110", true}};
  for (const Case& c : cases) {
    Gf1Patch p = one(looping_sample16(50, 0, 40));
    p.magic = c.magic;
    p.macbinary = c.macbinary;
    InstrumentPtr ip = load(p);
    ASSERT_NE(ip, nullptr) << c.magic << " macbinary " << c.macbinary;
    EXPECT_EQ(ip->sample_list[0].length, 50 << 12);
  }
}

TEST_F(PatchLoader, WidensEightBitUnsignedDataAndDoublesItsLoop) {
  Gf1Sample s;
  s.modes = 0x02 | 0x04;  // 8-bit, unsigned, looping
  // Widening flips the top bit and moves the byte to the high half: 0x80 becomes 0, 0xFF becomes
  // 0x7F00, 0x00 becomes -32768 and 0x90 becomes 0x1000.
  s.data = {0x80, 0xFF, 0x00, 0x90, 0x80, 0x80};
  s.loop_start = 1;
  s.loop_end = 5;
  InstrumentPtr ip = load(one(s), -1, 100);
  ASSERT_NE(ip, nullptr);
  const Sample& sp = ip->sample_list[0];
  EXPECT_EQ(sp.pcm[0], 0);
  EXPECT_EQ(sp.pcm[1], 0x7F00);
  EXPECT_EQ(sp.pcm[2], -32768);
  EXPECT_EQ(sp.pcm[3], 0x1000);
  EXPECT_EQ(sp.length, 6 << 12);
  // At one byte per frame the loop 1..5 is the same in bytes and in frames. Once the data is 16
  // bits wide the byte offsets must double with it, or the loop would shrink to half.
  EXPECT_EQ(sp.loop_from, 1 << 12);
  EXPECT_EQ(sp.loop_to, 5 << 12);
}

TEST_F(PatchLoader, FlipsTheTopBitOfSixteenBitUnsignedData) {
  Gf1Sample s;
  s.modes = 0x01 | 0x02;
  // Unsigned 0x8000 is the middle and becomes 0; the extremes 0 and 0xFFFF become -32768 and
  // 32767.
  s.data = pcm16_bytes({static_cast<int16_t>(0x8000), 0, static_cast<int16_t>(0xFFFF)});
  InstrumentPtr ip = load(one(s), -1, 100);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample_list[0].pcm[0], 0);
  EXPECT_EQ(ip->sample_list[0].pcm[1], -32768);
  EXPECT_EQ(ip->sample_list[0].pcm[2], 32767);
}

TEST_F(PatchLoader, TurnsAReversedSampleIntoAForwardLoop) {
  // 1000 bytes of 16-bit data, loop 100..700 bytes: forward loop 300..900 bytes.
  Gf1Sample s;
  std::vector<int16_t> frames(500);
  for (int i = 0; i < 500; i++) frames[i] = static_cast<int16_t>(i);
  s.data = pcm16_bytes(frames);
  s.loop_start = 100;
  s.loop_end = 700;
  // The looping bit is not set, only 16-bit and reverse, yet a forward loop is expected in the
  // result.
  s.modes = 0x01 | 0x10;
  InstrumentPtr ip = load(one(s));
  ASSERT_NE(ip, nullptr);
  const Sample& sp = ip->sample_list[0];
  // Turning the data round mirrors the loop and swaps its ends: 1000 - 700 = 300 bytes is frame
  // 150, and 1000 - 100 = 900 bytes is frame 450.
  EXPECT_EQ(sp.loop_from, 150 << 12);
  EXPECT_EQ(sp.loop_to, 450 << 12);
  // The data itself is now backwards, so a reverse flag left set would turn it round a second
  // time.
  EXPECT_EQ(sp.flags & SAMPLE_REVERSE, 0);
  EXPECT_NE(sp.flags & SAMPLE_LOOP, 0);
  EXPECT_EQ(sp.pcm[0], 499);
  EXPECT_EQ(sp.pcm[499], 0);
  EXPECT_TRUE(capture_.contains("Reverse loop in test.pat"));
}

TEST_F(PatchLoader, KeepsAPingPongLoopBidirectionalOverForwardData) {
  Gf1Sample s = looping_sample16(400, 100, 300);
  s.modes |= 0x08;
  InstrumentPtr ip = load(one(s));
  ASSERT_NE(ip, nullptr);
  const Sample& sp = ip->sample_list[0];
  EXPECT_NE(sp.flags & SAMPLE_PINGPONG, 0);
  EXPECT_NE(sp.flags & SAMPLE_LOOP, 0);
  EXPECT_EQ(sp.loop_from, 100 << 12);
  EXPECT_EQ(sp.loop_to, 300 << 12);
  // Frame 1 still holds the second value of the sine, so the data was not turned round as it is
  // for a reverse loop.
  EXPECT_EQ(sp.pcm[1], static_cast<int16_t>(std::lround(8000.0 * std::sin(0.1))));
}

TEST_F(PatchLoader, PutsTheLoopFractionsIntoBitsEightToEleven) {
  Gf1Sample s = looping_sample16(200, 50, 150);
  // The low half, 3, belongs to the loop start and the high half, 5, to the end. One sixteenth of
  // a frame is 256 in fixed point, which adds 768 and 1280.
  s.fractions = 0x53;
  InstrumentPtr ip = load(one(s));
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample_list[0].loop_from, 50 * 4096 + 3 * 256);
  EXPECT_EQ(ip->sample_list[0].loop_to, 150 * 4096 + 5 * 256);
}

TEST_F(PatchLoader, AppliesTheModeFixUpsOfTheLoopAndEnvelopeOptions) {
  // For loop and env, 0 keeps, 1 strips and -1 leaves the choice to the loader. Expected flags use
  // the bits of the patch's mode byte, so 0x04 is the loop, 0x20 the sustain and 0x40 the
  // envelope.
  struct Case {
    const char* what;
    uint8_t modes;
    int loop, env;
    uint8_t expect_flags;
    const char* message;  // null: none expected
  } cases[] = {
      {"a loop gains sustain", 0x01 | 0x04 | 0x40, 0, 0, 0x01 | 0x04 | 0x20 | 0x40, nullptr},
      {"strip loop", 0x01 | 0x04 | 0x08 | 0x40, 1, 0, 0x01 | 0x40, " - Removing loop and/or sustain"},
      {"strip env", 0x01 | 0x04 | 0x40, 0, 1, 0x01 | 0x04 | 0x20, " - Removing envelope"},
      {"no loop, automatic", 0x01 | 0x20 | 0x40, -1, -1, 0x01, " - No loop, removing sustain and envelope"},
      {"no loop, keep env", 0x01 | 0x20 | 0x40, -1, 0, 0x01 | 0x20 | 0x40, nullptr},
      {"loop kept, automatic", 0x01 | 0x04 | 0x40, -1, -1, 0x01 | 0x04 | 0x20 | 0x40, nullptr},
  };
  for (const Case& c : cases) {
    // Without this, a message from an earlier case could satisfy the check of a later one.
    capture_.messages.clear();
    Gf1Sample s = looping_sample16(100, 10, 90);
    s.modes = c.modes;
    InstrumentPtr ip = load(one(s), -1, -1, -1, c.loop, c.env);
    ASSERT_NE(ip, nullptr) << c.what;
    // The whole flag byte is compared, so a bit that is wrongly added shows up as well as one that
    // is missing.
    EXPECT_EQ(ip->sample_list[0].flags, c.expect_flags) << c.what;
    if (c.message) {
      EXPECT_TRUE(capture_.contains(c.message)) << c.what;
    }
  }
}

TEST_F(PatchLoader, DropsTheEnvelopeOfWeirdOrSustainlessLoopedSamples) {
  Gf1Sample weird = looping_sample16(100, 10, 90);
  // Six equal rates of 0x3F, the fastest there are, describe no usable envelope and are taken as a
  // sign to drop it.
  for (uint8_t& r : weird.env_rates) r = 0x3F;
  InstrumentPtr a = load(one(weird));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sample_list[0].flags & SAMPLE_ENVELOPE, 0);
  EXPECT_TRUE(capture_.contains(" - Weirdness, removing envelope"));

  Gf1Sample loud_release = looping_sample16(100, 10, 90);
  loud_release.env_rates[0] = 10;
  // This differs from the normal sample below only in its last offset, so a last stage that ends
  // at 100 is what costs it the envelope.
  loud_release.env_offsets[5] = 100;
  InstrumentPtr b = load(one(loud_release));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->sample_list[0].flags & SAMPLE_ENVELOPE, 0);

  Gf1Sample normal = looping_sample16(100, 10, 90);
  normal.env_rates[0] = 10;
  InstrumentPtr c = load(one(normal));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->sample_list[0].flags & SAMPLE_ENVELOPE, 0);
}

TEST_F(PatchLoader, ConvertsEnvelopesToEngineUnitsAtTheOutputRate) {
  Gf1Sample s = looping_sample16(100, 10, 90);
  // The first four bytes pair the largest value, 63, with each of the four shifts: 32256, 4032,
  // 504 and 63. The last two give 512 and 0.
  const uint8_t rates[6] = {0x3F, 0x7F, 0xBF, 0xFF, 0x01, 0x80};
  for (int i = 0; i < 6; i++) s.env_rates[i] = rates[i];
  struct Case {
    int out_rate, control, fast, release;
  } cases[] = {{44100, 0, 0, 0}, {22050, 10, 0, 0}, {48000, 0, 1, 0}, {44100, 0, 0, 3}};
  for (const Case& c : cases) {
    mode_.sample_rate = c.out_rate;
    control_ratio = c.control;
    // The loader reads the settled control ratio, so this has to come after both assignments and
    // before the load. A control of 0 makes it fall back to the rate divided by 1000.
    settle_output_format();
    fast_decay = c.fast;
    modify_release = c.release;
    InstrumentPtr ip = load(one(s));
    ASSERT_NE(ip, nullptr);
    const int cr = c.control ? c.control : c.out_rate / 1000;
    auto expect_rate = [&](int b) {
      const int r = (b & 63) << (3 * (3 - (b >> 6)));
      // The wide type is needed for the fast 48000 Hz case: 0x3F gives 32256, scaled to 29635,
      // times 48 is 1422480, and shifted by 10 it is 1456619520. That is above the limit of 255 <<
      // 22 = 1069547520, so the limit is stored. The division comes before the multiplication by
      // cr and truncates, as it must in the loader.
      const int64_t v = int64_t{((r * 44100) / c.out_rate) * cr} << (c.fast ? 10 : 9);
      // A step beyond the whole range is held at the whole range.
      return static_cast<int32_t>(std::min<int64_t>(v, int64_t{255} << 22));
    };
    for (int i = 0; i < 6; i++) {
      int b = rates[i], off = s.env_offsets[i];
      // The release option replaces the last three stages only. Its rate byte 230 has shift 0 and
      // value 38, so these stages no longer depend on the patch.
      if (c.release == 3 && i >= 3) {  // -R 2 row: 230 / 200, 100, 8
        b = 230;
        static const int kRowOffsets[3] = {200, 100, 8};
        off = kRowOffsets[i - 3];
      }
      EXPECT_EQ(ip->sample_list[0].env_rate[i], expect_rate(b)) << "stage " << i << " rate " << c.out_rate;
      EXPECT_EQ(ip->sample_list[0].env_level[i], off << 22) << "stage " << i;
    }
  }
}

TEST_F(PatchLoader, ConvertsTremoloAndVibratoOnlyWhenRateAndDepthAreSet) {
  Gf1Sample s = looping_sample16(100, 10, 90);
  s.trem_sweep = 20;
  s.trem_rate = 50;
  s.trem_depth = 60;
  s.vib_sweep = 30;
  s.vib_rate = 40;
  s.vib_depth = 70;
  InstrumentPtr ip = load(one(s));
  ASSERT_NE(ip, nullptr);
  const Sample& sp = ip->sample_list[0];
  const int rate = 44100, cr = 44;
  // In numbers, 44 * 38 * 65536 / 882000 truncates to 124, and the phase step below comes to 43.
  EXPECT_EQ(sp.trem_sweep_step, (cr * 38 * 65536) / (rate * 20));
  EXPECT_EQ(sp.trem_phase_step, ((cr * 1024 * 50) * 32) / (rate * 38));
  EXPECT_EQ(sp.trem_depth, 60);
  // 1675800 / 2560 truncates to 654, and the sweep step below is worked out from that truncated
  // ratio, giving 1231.
  const int ratio = (rate * 38) / (40 * 64);
  EXPECT_EQ(sp.vib_ratio, ratio);
  EXPECT_EQ(sp.vib_sweep_step, static_cast<int32_t>(ratio * 38.0 * 65536 / (rate * 30.0)));
  EXPECT_EQ(sp.vib_depth, 70);

  // Tremolo loses its depth and vibrato its rate, so one zero of either kind has to be enough to
  // switch the effect off.
  s.trem_depth = 0;
  s.vib_rate = 0;
  InstrumentPtr none = load(one(s));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->sample_list[0].trem_phase_step, 0);
  EXPECT_EQ(none->sample_list[0].trem_sweep_step, 0);
  EXPECT_EQ(none->sample_list[0].vib_ratio, 0);
  EXPECT_TRUE(capture_.contains(" * no tremolo"));
  EXPECT_TRUE(capture_.contains(" * no vibrato"));
}

TEST_F(PatchLoader, SetsTheLevelFromTheAmpOptionOrThePeak) {
  Gf1Sample s;
  s.data = pcm16_bytes({0, 16384, -100, 12});
  InstrumentPtr fixed = load(one(s), -1, 100);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->sample_list[0].gain, 1.0);
  InstrumentPtr louder = load(one(s), -1, 250);
  EXPECT_DOUBLE_EQ(louder->sample_list[0].gain, 2.5);
  // With no amp given, the gain raises the highest peak to full scale: 32768 / 16384 = 2.0.
  InstrumentPtr automatic = load(one(s), -1, -1);
  EXPECT_EQ(automatic->sample_list[0].gain, 2.0);
  EXPECT_TRUE(capture_.contains(" * volume comp: 2.000000"));

  Gf1Sample silent;
  silent.data = pcm16_bytes({0, 0, 0, 0});
  InstrumentPtr quiet = load(one(silent), -1, -1);
  ASSERT_NE(quiet, nullptr);
  // A peak of 0 can't be scaled up; dividing by it would give no usable gain.
  EXPECT_EQ(quiet->sample_list[0].gain, 1.0);  // silence stays at unity
}

TEST_F(PatchLoader, TakesPanFromTheOptionOverTheBalance) {
  Gf1Sample s = looping_sample16(20, 0, 10);
  s.balance = 15;
  // 15 * 8 + 4 = 124, so the highest balance stays within 127.
  EXPECT_EQ(load(one(s))->sample_list[0].pan, 124);
  // An explicit 0 overrides the balance; only -1 leaves the pan to the patch.
  EXPECT_EQ(load(one(s), 0)->sample_list[0].pan, 0);
  EXPECT_EQ(load(one(s), 127)->sample_list[0].pan, 127);
}

TEST_F(PatchLoader, LoadsSeveralSamplesWithTheirKeyRanges) {
  Gf1Patch p;
  const uint32_t bounds[4] = {0, 300000, 600000, 12543854};
  // Neighbouring samples share a bound and have lengths of 100, 110 and 120 frames, so a sample
  // read from the wrong offset or stored in the wrong order shows up.
  for (int i = 0; i < 3; i++) {
    Gf1Sample s = looping_sample16(100 + 10 * i, 5, 95);
    s.low_freq = bounds[i];
    s.high_freq = bounds[i + 1];
    s.root_freq = (bounds[i] + bounds[i + 1]) / 2;
    p.samples.push_back(s);
  }
  InstrumentPtr ip = load(p);
  ASSERT_NE(ip, nullptr);
  ASSERT_EQ(ip->sample_count, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ip->sample_list[i].key_low_freq, static_cast<int32_t>(bounds[i]));
    EXPECT_EQ(ip->sample_list[i].key_high_freq, static_cast<int32_t>(bounds[i + 1]));
    EXPECT_EQ(ip->sample_list[i].length, (100 + 10 * i) << 12);
  }
}

TEST_F(PatchLoader, StripsTheTailAtTheLoopEnd) {
  InstrumentPtr ip = load(one(looping_sample16(300, 50, 200)), -1, -1, -1, -1, -1, 1);
  ASSERT_NE(ip, nullptr);
  // The loop ends at frame 200, and the 100 frames after it are dropped.
  EXPECT_EQ(ip->sample_list[0].length, 200 << 12);
  EXPECT_TRUE(capture_.contains(" - Stripping tail"));
}

// The hooks are plain function pointers, so what they were called with is kept in these globals,
// which a test resets before use.
Sample* resampled = nullptr;
int resample_calls = 0;
void count_preresample(Sample* sp) {
  resampled = sp;
  resample_calls++;
}
int antialias_calls = 0;
int32_t antialias_rates[2];
void count_antialias(int16_t*, int32_t, int32_t sample_rate, int32_t output_rate) {
  antialias_calls++;
  antialias_rates[0] = sample_rate;
  antialias_rates[1] = output_rate;
}

TEST_F(PatchLoader, HandsFixedNoteOneShotsToThePreResampler) {
  instrument_banks.preresample_hook = count_preresample;
  resample_calls = 0;
  Gf1Sample one_shot;
  one_shot.data = pcm16_bytes({1, 2, 3, 4});
  InstrumentPtr a = load(one(one_shot), -1, -1, 60);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sample_list[0].fixed_note, 60);
  EXPECT_EQ(resample_calls, 1);
  // The hook gets the sample inside the instrument's own list and not a temporary copy, so its
  // changes would last.
  EXPECT_EQ(resampled, &a->sample_list[0]);

  // Loop and envelope are kept explicitly, which leaves a looping sample with a fixed note; the
  // hook must pass it by.
  InstrumentPtr looped = load(one(looping_sample16(100, 10, 90)), -1, -1, 60, 0, 0);
  EXPECT_EQ(resample_calls, 1);
  InstrumentPtr free_pitch = load(one(one_shot));
  // With no note given the sample follows the pitch played, so it can't be resampled ahead for a
  // single note.
  EXPECT_EQ(free_pitch->sample_list[0].fixed_note, 0);
  EXPECT_EQ(resample_calls, 1);
}

TEST_F(PatchLoader, RunsTheAntiAliasingHookOnlyWhenAllowed) {
  instrument_banks.antialias_hook = count_antialias;
  antialias_calls = 0;
  Gf1Sample s = looping_sample16(100, 10, 90);
  s.rate = 48000;
  // The hook is set but antialiasing_allowed is not, so the call must not happen. The returned
  // instrument is freed at once, as only the counter matters.
  load(one(s));
  EXPECT_EQ(antialias_calls, 0);
  antialiasing_allowed = 1;
  load(one(s));
  EXPECT_EQ(antialias_calls, 1);
  EXPECT_EQ(antialias_rates[0], 48000);
  EXPECT_EQ(antialias_rates[1], 44100);
}

TEST_F(PatchLoader, RefusesBadPatchesWithAClearMessage) {
  const Gf1Sample good = looping_sample16(100, 10, 90);
  struct Case {
    const char* what;
    Gf1Patch patch;
    // A good sample ends in a 96-byte header and 200 bytes of data. Cutting 396 bytes also takes
    // 100 from the file's own headers, 240 leaves 56 bytes of the sample header, and 10 leaves 190
    // bytes of data.
    size_t cut;  // bytes dropped from the end
    const char* message;
  };
  std::vector<Case> cases;
  {
    Gf1Patch p = one(good);
    p.magic = "GF1PATCH120";
    cases.push_back({"wrong magic", p, 0, "test.pat: not an instrument"});
  }
  {
    Gf1Patch p = one(good);
    p.id = "ID#000003";
    cases.push_back({"wrong id", p, 0, "test.pat: not an instrument"});
  }
  cases.push_back({"truncated header", one(good), 200 + 96 + 100, "test.pat: not an instrument"});
  {
    Gf1Patch p = one(good);
    p.instruments = 2;
    cases.push_back({"two instruments", p, 0, "Can't handle patches with 2 instruments"});
  }
  {
    Gf1Patch p = one(good);
    p.layers = 3;
    cases.push_back({"three layers", p, 0, "Can't handle instruments with 3 layers"});
  }
  {
    Gf1Patch p;
    cases.push_back({"no samples", p, 0, "test.pat: the patch holds no samples"});
  }
  {
    Gf1Patch p = one(good);
    // One sample is present, so sample 0 loads and sample 1 runs into the end of the data. What
    // was already built for sample 0 has to be given up with the rest.
    p.declared_samples = 255;
    cases.push_back({"255 samples announced", p, 0, "Error reading sample 1"});
  }
  cases.push_back({"truncated sample header", one(good), 200 + 40, "Error reading sample 0"});
  cases.push_back({"truncated data", one(good), 10, "Too small this patch length: 190 < 200"});
  {
    Gf1Sample s = good;
    // 0xFFFFFFF0 turns negative in a signed 32-bit comparison and would then pass as smaller than
    // 200.
    s.declared_length = 0xFFFFFFF0u;
    cases.push_back({"absurd data length", one(s), 0, "Too small this patch length: 200 < 4294967280"});
  }
  {
    Gf1Sample s = good;
    s.rate = 0;
    cases.push_back({"no sample rate", one(s), 0, "unusable sample rate (0 Hz)"});
  }
  {
    Gf1Sample s = good;
    // The root frequency is what a played note is measured against, so a zero leaves no usable
    // pitch.
    s.root_freq = 0;
    cases.push_back({"no root frequency", one(s), 0, "root frequency (0)"});
  }
  for (const Case& c : cases) {
    capture_.messages.clear();
    std::vector<uint8_t> bytes = write_gf1(c.patch);
    ASSERT_GE(bytes.size(), c.cut) << c.what;
    bytes.resize(bytes.size() - c.cut);
    // Called directly rather than through load(), because the bytes have to be shortened after
    // they are written.
    Instrument* ip = load_patch_from_memory(instrument_banks, bytes.data(), bytes.size(), "test.pat", -1, -1, -1, -1, -1, -1);
    EXPECT_EQ(ip, nullptr) << c.what;
    // Has work to do only if a bad patch was accepted, since the EXPECT above lets the test go on.
    free_instrument(instrument_banks, ip);
    EXPECT_TRUE(capture_.contains(c.message)) << c.what << ": " << capture_.all();
  }
}

TEST_F(PatchLoader, CutsALoopThatReachesBeyondTheData) {
  Gf1Sample s = looping_sample16(100, 10, 90);
  // The field counts bytes, so 5000 lies far beyond the 200 present; the cut puts the loop end at
  // byte 200, which is frame 100.
  s.loop_end = 5000;
  InstrumentPtr ip = load(one(s));
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample_list[0].loop_to, 100 << 12);
  EXPECT_TRUE(capture_.contains("lies outside its 200 bytes of data, cut"));

  Gf1Sample empty = looping_sample16(100, 10, 90);
  // The start at byte 180 lies after the end at byte 40, which leaves nothing to loop over. The
  // sample must still load, only without its loop flag.
  empty.loop_start = 180;
  empty.loop_end = 40;
  InstrumentPtr e = load(one(empty));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sample_list[0].flags & SAMPLE_LOOP, 0);
  EXPECT_TRUE(capture_.contains("has an empty loop, played without looping"));
}

TEST_F(PatchLoader, CutsASampleTooLongForTwentyTwelveFixedPoint) {
  Gf1Sample s;
  s.modes = 0;  // 8-bit signed: one byte per frame
  // At one byte per frame this is 600000 frames, and 600000 << 12 = 2457600000 doesn't fit a
  // signed 32-bit length.
  s.data.assign(600000, 1);
  InstrumentPtr ip = load(one(s), -1, 100);
  ASSERT_NE(ip, nullptr);
  // The longest length kept is 524285 frames; shifted by 12 that is 2147471360, just below the
  // 32-bit limit of 2147483647.
  EXPECT_EQ(ip->sample_list[0].length, static_cast<int32_t>(((1u << 19) - 3) << 12));
  EXPECT_GT(ip->sample_list[0].length, 0);
  EXPECT_TRUE(capture_.contains("is longer than"));
}

}  // namespace
