/*
 * Checks how samples become output-rate data before they are played: once for a sample's fixed
 * note, and per played note through the resample cache. The cache tests prescan a song's event
 * list, look copies up by sample and note, and in some cases play a copy through a voice. Engine,
 * banks and settings are shared by all of them, so the fixture clears that state around each test.
 * Lengths, loop points and increments are fixed point with 12 fractional bits, so 4096 stands for
 * one frame. Further tests use separate scratch and cache records side by side and check that
 * neither disturbs the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/resample.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/synth_signal.h"

namespace {

constexpr int32_t kRate = 44100;

// Collects up to total outputs of voice v in blocks of at most 4096. The resampler writes the
// delivered count back into n, and the returned pointer may be reused by the next call, so each
// block is copied out at once. The result is shorter than total when the voice goes idle first.
std::vector<int32_t> pull(int v, int32_t total) {
  std::vector<int32_t> out;
  while (static_cast<int32_t>(out.size()) < total && synth_engine.voice[v].state != V_IDLE) {
    int32_t n = std::min<int32_t>(4096, total - static_cast<int32_t>(out.size()));
    const int16_t* p = resample_voice(synth_engine, synth_engine.resample_scratch, synth_engine.voice[v], &n);
    out.insert(out.end(), p, p + n);
  }
  return out;
}

TEST(PreResampling, TurnsAFixedNoteSampleIntoOutputRateDataAtThatNotesPitch) {
  TestPlayMode mode{kRate};
  testing_support::CaptureCtl capture{3};
  OwnedSample s;
  make_sine(s, 22050, 50.0, 12000.0, 22050, 441000);  // 441 Hz at its own rate
  s.s.fixed_note = 81;
  // The frames belong to the vector in s, so the sample must not claim them as its own.
  s.s.owns_pcm = 0;
  const std::vector<int16_t> original = s.data;
  preresample_sample(&s.s);
  ASSERT_EQ(s.s.rate, 0);
  EXPECT_NE(s.s.pcm, s.data.data());
  // Source frames per output: 22050 * 880000 / (441000 * 44100) is about 0.9977, so the 22050
  // frames become about 22100.
  const double a = 22050.0 * freq_table[81] / (441000.0 * kRate);
  EXPECT_EQ(s.s.length, static_cast<int32_t>(22050 * 4096.0 / a));
  const int32_t n = s.s.length >> 12;
  std::vector<int32_t> out(s.s.pcm, s.s.pcm + n + 1);
  EXPECT_NEAR(cents(measured_frequency(out, kRate), 880.0), 0.0, 1.0);
  // The last two frames fade by halves, with integer division: 1001 at n - 2 would give 500 and
  // then 250. The frame at n lies just past the length, which is why n + 1 frames were copied.
  EXPECT_EQ(out[n - 1], out[n - 2] / 2);
  EXPECT_EQ(out[n], out[n - 2] / 2 / 2);
  EXPECT_TRUE(capture.contains(" * pre-resampling for note 81 (A6)"));
  // The new buffer is heap memory that now belongs to the test, since nothing else here frees it.
  std::free(s.s.pcm);
}

TEST(PreResampling, ClampsCubicOvershootInsteadOfWrapping) {
  TestPlayMode mode{kRate};
  OwnedSample s;
  make_constant(s, 4000, 0, 30000, 441000);
  // A full-scale square wave, 16 frames high and 16 low. A curve through such corners swings past
  // the 16-bit range, and a wrapped value would show up with the opposite sign.
  for (int32_t i = 0; i < 4000; ++i) s.data[i] = (i / 16) % 2 ? -32768 : 32767;
  s.s.fixed_note = 69;
  preresample_sample(&s.s);
  const int32_t n = s.s.length >> 12;
  const double a = 30000.0 * freq_table[69] / (441000.0 * kRate);
  int checked = 0;
  // Each output k is traced back to source frame k * a, with a about 0.679. The bound stops short
  // of the faded tail, whose halved values would fail the level checks.
  for (int32_t k = 1; k < n - 3; ++k) {
    const double src = k * a;
    const int frame = static_cast<int>(src);
    if (frame % 16 < 2 || frame % 16 > 13) continue;  // near a transition
    const bool high = (frame / 16) % 2 == 0;
    ASSERT_EQ(s.s.pcm[k] > 30000, high) << k;
    ASSERT_EQ(s.s.pcm[k] < -30000, !high) << k;
    ++checked;
  }
  // Keeps the test from passing with everything skipped: 12 of every 16 source frames count, so
  // about 4400 of some 5900 outputs should be checked.
  EXPECT_GT(checked, 1000);
  std::free(s.s.pcm);
}

// Puts one looping sample into bank 0, program 0, and prepares a song that holds note 60 for one
// second. The list only points into events, so a test that assigns new events must build the list
// again.
class ResampleCache : public ::testing::Test {
 protected:
  TestPlayMode mode{kRate};
  OwnedSample s;
  Instrument inst{};
  std::vector<MidiEvent> events;
  MidiEventList list{};

  void SetUp() override {
    reset_settings();
    release_instrument_banks(instrument_banks);
    reset_all_channels(synth_engine);
    reset_voices(synth_engine);
    cache_free(synth_engine.resample_cache);
    // A sine of period 100 frames with a one-period loop: 441 Hz at 44100 Hz.
    make_sine(s, 600, 100.0, 16000.0, kRate, 441000);
    set_loop(s, 200, 300);
    inst.kind = INSTRUMENT_PATCH;
    inst.sample_count = 1;
    inst.sample_list = &s.s;
    ensure_bank(instrument_banks, 0, 0)->slots[0].loaded_instrument = &inst;
    // Times count output samples, so the note-off at kRate ends the note after one second. The
    // last two numbers of a note event are the note and its velocity.
    events = {{0, ME_NONE, 0, 0, 0},
              {0, ME_PROGRAM, 0, 0, 0},
              {0, ME_NOTEON, 0, 60, 100},
              {kRate, ME_NOTEOFF, 0, 60, 0},
              {kRate + 100, ME_EOT, 0, 0, 0}};
    list = {events.data(), static_cast<int32_t>(events.size()), kRate + 100};
  }
  void TearDown() override {
    reset_voices(synth_engine);
    cache_free(synth_engine.resample_cache);
    // The instrument is a member of the fixture, so it must leave the slot before the banks are
    // released.
    instrument_banks.tonebank[0]->slots[0].loaded_instrument = nullptr;
    release_instrument_banks(instrument_banks);
    reset_settings();
  }
};

TEST_F(ResampleCache, SilentPassBuildsACopyOfTheNotePlayed) {
  testing_support::CaptureCtl capture{2};
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  CacheEntry* e = cache_lookup(synth_engine.resample_cache, &s.s, 60);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->resampled, nullptr);
  // Usage is the time the note sounds, in output samples: from 0 to kRate.
  EXPECT_EQ(e->usage, kRate);
  const Sample& copy = *e->resampled;
  EXPECT_EQ(copy.rate, kRate);
  // With the output rate as its rate and note 60 as its pitch, the copy needs a step of exactly
  // one frame per output.
  EXPECT_EQ(copy.pitch_freq, freq_table[60]);
  // At note 60 one 100-frame period stretches to about 169 frames, so it takes at least seven
  // periods to reach 1024.
  EXPECT_GE((copy.loop_to - copy.loop_from) >> 12, 1024);  // a 100-frame loop is lengthened
  EXPECT_GT(cache_fill_count(synth_engine.resample_cache), 1024);
  EXPECT_TRUE(capture.contains("Resample cache: Key 1/1(100.0%)"));
  EXPECT_EQ(cache_lookup(synth_engine.resample_cache, &s.s, 61), nullptr);
  EXPECT_FALSE(synth_engine.prescan_silent);
}

TEST_F(ResampleCache, CachedCopyPlaysTheNoteByPlainCopiesAndLoopsCleanly) {
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  CacheEntry* e = cache_lookup(synth_engine.resample_cache, &s.s, 60);
  ASSERT_NE(e, nullptr);
  Voice& vp = synth_engine.voice[0];
  vp = Voice{};
  vp.state = V_PLAYING;
  vp.sample = e->resampled;
  vp.cache_entry = e;
  // One whole frame per output, so the copy's frames are used as they stand, without
  // interpolation.
  vp.increment = 4096;
  synth_engine.highest_voice = 1;
  const std::vector<int32_t> out = pull(0, kRate);
  ASSERT_EQ(out.size(), static_cast<size_t>(kRate));
  EXPECT_NEAR(cents(measured_frequency(out, kRate), 261.6256), 0.0, 1.0);
  // The largest step between neighbouring outputs of a sine with amplitude 16000 is 2 * 16000 *
  // sin(pi * f / rate), here about 596. A click at the loop seam would exceed the limit of about
  // 611.
  const double own = 16000.0 * 2.0 * std::sin(M_PI * 261.6256 / kRate);
  EXPECT_LE(largest_step(out), own * 1.02 + 3.0);
  EXPECT_EQ(vp.cache_entry, e);
}

TEST_F(ResampleCache, NothingIsBuiltOrReportedWithTheCacheSizeZero) {
  allocate_cache_size = 0;
  testing_support::CaptureCtl capture{2};
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  EXPECT_EQ(cache_lookup(synth_engine.resample_cache, &s.s, 60), nullptr);
  // With size zero the prescan stays quiet altogether, unlike a prescan that ran and found nothing
  // to cache.
  EXPECT_FALSE(capture.contains("No pre-resampling cache hit"));
}

TEST_F(ResampleCache, SongWithoutUsableNotesReportsNoHit) {
  s.s.flags |= SAMPLE_PINGPONG;  // ping-pong samples are never cached
  testing_support::CaptureCtl capture{2};
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  EXPECT_EQ(cache_lookup(synth_engine.resample_cache, &s.s, 60), nullptr);
  EXPECT_TRUE(capture.contains("No pre-resampling cache hit"));
}

TEST_F(ResampleCache, WhenSpaceIsShortTheCopiesUsedLongestForTheirSizeComeFirst) {
  allocate_cache_size = 2 * 2500;  // room for one of the two copies
  // Note 72 comes first but sounds for only 1000 samples, against 44100 for note 60. Keeping
  // copies in song order would therefore give the opposite result.
  events = {{0, ME_NONE, 0, 0, 0},
            {0, ME_PROGRAM, 0, 0, 0},
            {0, ME_NOTEON, 0, 72, 100},
            {1000, ME_NOTEOFF, 0, 72, 0},
            {2000, ME_NOTEON, 0, 60, 100},
            {2000 + kRate, ME_NOTEOFF, 0, 60, 0},
            {3000 + kRate, ME_EOT, 0, 0, 0}};
  list = {events.data(), static_cast<int32_t>(events.size()), 3000 + kRate};
  testing_support::CaptureCtl capture{2};
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  EXPECT_NE(cache_lookup(synth_engine.resample_cache, &s.s, 60), nullptr);
  EXPECT_EQ(cache_lookup(synth_engine.resample_cache, &s.s, 72), nullptr);
  EXPECT_TRUE(capture.contains("Resample cache: Key 1/2(50.0%)"));
}

TEST_F(ResampleCache, ALowNoteNeverMakesACopyLongerThanALengthCanSay) {
  // A one-shot sample of 10,000 frames at note 0 stretches about 54 times:
  // more frames than a 20.12 length holds.
  allocate_cache_size = 4 << 20;
  make_sine(s, 10000, 100.0, 16000.0, kRate, 441000);
  events = {{0, ME_NONE, 0, 0, 0},
            {0, ME_PROGRAM, 0, 0, 0},
            {0, ME_NOTEON, 0, 0, 100},
            {kRate, ME_NOTEOFF, 0, 0, 0},
            {kRate + 100, ME_EOT, 0, 0, 0}};
  list = {events.data(), static_cast<int32_t>(events.size()), kRate + 100};
  testing_support::CaptureCtl capture{2};
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  CacheEntry* e = cache_lookup(synth_engine.resample_cache, &s.s, 0);
  // Both outcomes are accepted: no copy at all, or one whose length still fits. About 539,400
  // frames times 4096 exceeds the 2,147,483,647 a signed 32-bit length can hold, and the limit in
  // whole frames is 2^19, or 524,288.
  if (e != nullptr && e->resampled != nullptr) {
    EXPECT_GT(e->resampled->length, 0) << "the copy's length wrapped";
    EXPECT_LE(static_cast<int64_t>(cache_fill_count(synth_engine.resample_cache)), int64_t{1} << 19);
  }
}

TEST_F(ResampleCache, CopiesThatDoNotFitAreSkipped) {
  allocate_cache_size = 2 * 512;  // 512 samples: less than one lengthened loop
  testing_support::CaptureCtl capture{2};
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  EXPECT_EQ(cache_lookup(synth_engine.resample_cache, &s.s, 60), nullptr);
  // The note still counts as wanted, so the report says none of one rather than no hit.
  EXPECT_TRUE(capture.contains("Resample cache: Key 0/1(0.0%)"));
}

// Two voices resampled through two scratch records in turn: each result
// stays as it came until its own record is used again.
TEST_F(ResampleCache, EachScratchRecordKeepsItsOwnVoicesOutput) {
  // Plays voice 0 alone from the sample's start for four blocks of 1000, giving the reference
  // output for one increment. The sample loops, so the voice does not run out.
  auto lone = [&](int32_t increment) {
    Voice& vp = synth_engine.voice[0];
    vp = Voice{};
    vp.state = V_PLAYING;
    vp.sample = &s.s;
    vp.increment = increment;
    vp.frequency = vp.base_frequency = s.s.pitch_freq;
    std::vector<int16_t> out;
    for (int block = 0; block < 4; ++block) {
      int32_t n = 1000;
      const int16_t* p = resample_voice(synth_engine, synth_engine.resample_scratch, vp, &n);
      out.insert(out.end(), p, p + n);
    }
    return out;
  };
  const std::vector<int16_t> slow = lone(3000), fast = lone(5000);
  ASSERT_NE(slow, fast);
  auto a = std::make_unique<ResampleScratch>(), b = std::make_unique<ResampleScratch>();
  for (int v : {0, 1}) {
    synth_engine.voice[v] = Voice{};
    synth_engine.voice[v].state = V_PLAYING;
    synth_engine.voice[v].sample = &s.s;
    synth_engine.voice[v].increment = v == 0 ? 3000 : 5000;
    synth_engine.voice[v].frequency = synth_engine.voice[v].base_frequency = s.s.pitch_freq;
  }
  std::vector<int16_t> got_slow, got_fast;
  for (int block = 0; block < 4; ++block) {
    int32_t na = 1000, nb = 1000;
    // Both pointers are taken before either block is copied. If the second call wrote into the
    // first record, got_slow would receive the wrong frames.
    const int16_t* pa = resample_voice(synth_engine, *a, synth_engine.voice[0], &na);
    const int16_t* pb = resample_voice(synth_engine, *b, synth_engine.voice[1], &nb);
    got_slow.insert(got_slow.end(), pa, pa + na);
    got_fast.insert(got_fast.end(), pb, pb + nb);
  }
  EXPECT_EQ(got_slow, slow);
  EXPECT_EQ(got_fast, fast);
}

// The frames of a record's copy of (sample, note); empty when it has none.
std::vector<int16_t> copy_frames(const ::ResampleCache& cache, const Sample* sample, int note) {
  const CacheEntry* e = cache_lookup(cache, sample, note);
  if (e == nullptr || e->resampled == nullptr) return {};
  const Sample& c = *e->resampled;
  return {c.pcm, c.pcm + (c.length >> 12) + 1};
}

// Each record holds the copies of its own song only, the same frames as a
// record that was alone, and emptying one leaves the other as it was.
TEST_F(ResampleCache, TwoRecordsPrescannedInTurnHoldEachItsOwnSongsCopies) {
  std::vector<MidiEvent> high = events;
  for (MidiEvent& ev : high)
    if (ev.type == ME_NOTEON || ev.type == ME_NOTEOFF) ev.a = 72;
  MidiEventList high_list{high.data(), static_cast<int32_t>(high.size()), kRate + 100};

  // Reference copies, made one song at a time in the engine's own record. The frames are copied
  // into vectors, so they outlive the next prescan and the cache_free that empties the record for
  // the checks below.
  cache_prescan(synth_engine, synth_engine.resample_cache, &list);
  const std::vector<int16_t> alone_60 = copy_frames(synth_engine.resample_cache, &s.s, 60);
  const int32_t alone_60_fill = cache_fill_count(synth_engine.resample_cache);
  cache_prescan(synth_engine, synth_engine.resample_cache, &high_list);
  const std::vector<int16_t> alone_72 = copy_frames(synth_engine.resample_cache, &s.s, 72);
  cache_free(synth_engine.resample_cache);
  ASSERT_FALSE(alone_60.empty());
  ASSERT_FALSE(alone_72.empty());
  ASSERT_NE(alone_60, alone_72);

  auto a = std::make_unique<::ResampleCache>(), b = std::make_unique<::ResampleCache>();
  cache_prescan(synth_engine, *a, &list);
  cache_prescan(synth_engine, *b, &high_list);
  EXPECT_EQ(copy_frames(*a, &s.s, 60), alone_60);
  EXPECT_TRUE(copy_frames(*a, &s.s, 72).empty());
  EXPECT_EQ(copy_frames(*b, &s.s, 72), alone_72);
  EXPECT_TRUE(copy_frames(*b, &s.s, 60).empty());
  EXPECT_EQ(cache_fill_count(*a), alone_60_fill);
  EXPECT_NE(a->area, b->area);
  // The engine's record was never touched.
  EXPECT_EQ(synth_engine.resample_cache.area, nullptr);
  EXPECT_EQ(cache_lookup(synth_engine.resample_cache, &s.s, 60), nullptr);
  // Reading b after a is freed shows that its copies do not lie in a's memory.
  cache_free(*a);
  EXPECT_EQ(copy_frames(*b, &s.s, 72), alone_72);
  cache_free(*b);
}

}  // namespace


namespace {

// Plays the same one-second note twice, first from the sample and then from its prescanned copy,
// and compares the two. The cache is emptied first so that the first pass cannot use a copy.
TEST(ResampleCacheSong, PrescannedNotesPlayFromTheirCopiesAtTheSamePitchAndLevel) {
  testing_support::CaptureCtl messages{2};
  testing_support::CapturePlayMode out{kRate};
  testing_support::EngineEnvironment env;
  cache_free(synth_engine.resample_cache);
  testing_support::make_looping_sine(env.tone(0));
  env.install();
  testing_support::SongBuilder song;
  song.note(0, kRate, 0, 69);
  MidiEventList* list = song.build(kRate);

  play_events(synth_engine, list, list->samples);
  std::vector<int32_t> plain = out.side(0);
  // Leaves out the last 100 samples before the note-off and gives both recordings the same length.
  plain.resize(kRate - 100);

  out.values.clear();
  cache_prescan(synth_engine, synth_engine.resample_cache, list);
  ASSERT_TRUE(messages.contains("Resample cache: Key 1/1(100.0%)"));
  const Sample* played = &instrument_banks.tonebank[0]->slots[0].loaded_instrument->sample_list[0];
  ASSERT_NE(cache_lookup(synth_engine.resample_cache, played, 69), nullptr);
  resume_position = 0;
  // The callback captures nothing, so it can only reach a static variable. That is initialised
  // just once, hence the separate reset for repeated runs.
  static bool copy_played;
  copy_played = false;
  messages.mode.note = [](ControlMode*, int v) {
    if (synth_engine.voice[v].cache_entry != nullptr && synth_engine.voice[v].sample == synth_engine.voice[v].cache_entry->resampled) copy_played = true;
  };
  play_events(synth_engine, list, list->samples);
  EXPECT_TRUE(copy_played);
  std::vector<int32_t> cached = out.side(0);
  cached.resize(kRate - 100);

  EXPECT_LT(std::fabs(cents(measured_frequency(cached, kRate), 440.0)), 1.0);
  EXPECT_NEAR(static_cast<double>(peak(cached)), static_cast<double>(peak(plain)), peak(plain) * 0.01);
  cache_free(synth_engine.resample_cache);
}

}  // namespace
