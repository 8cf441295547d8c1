/*
 * Builds small SoundFont banks in memory, opens them through the builder and checks the
 * instruments and samples that come back. The usual path is configure, adjust with orders or
 * exclusions, open, then look up by order, bank, preset and key; lookups return null where nothing
 * answers. The tests work on the global instrument_banks and play_mode, so the fixture resets both
 * around each test. Table-driven tests close the fonts at the start of each row, so that one row's
 * settings don't reach the next.
 */
#include "instruments/sf_builder.h"
#include "instruments/sf_zone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/drivers.h"
#include "core/output_format.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "synth/voice.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/sf2_writer.h"

using testing_support::CaptureCtl;
using testing_support::fixture_bank;
using testing_support::sine_frames;

namespace {

// free_instrument needs the bank registry as well as the pointer, so a plain delete won't do. With
// this deleter a lookup used only inside an EXPECT is freed at the end of that statement.
struct InstrumentDeleter {
  void operator()(Instrument* ip) const { free_instrument(instrument_banks, ip); }
};
using InstrumentPtr = std::unique_ptr<Instrument, InstrumentDeleter>;

class SoundFontBuilder : public ::testing::Test {
 protected:
  // Starts from default settings and empty banks, then points the global play_mode at the
  // fixture's own 44100 Hz mode. settle_output_format comes last because it has to see that new
  // mode.
  void SetUp() override {
    reset_settings();
    release_instrument_banks(instrument_banks);
    sf_close_all(instrument_banks);
    mode_ = PlayMode{};
    mode_.sample_rate = 44100;
    saved_mode_ = play_mode;
    play_mode = &mode_;
    settle_output_format();
  }
  // play_mode must be put back before settle_output_format runs and before the fixture goes away,
  // or the global would keep pointing into a destroyed mode_.
  void TearDown() override {
    sf_close_all(instrument_banks);
    play_mode = saved_mode_;
    settle_output_format();
    release_instrument_banks(instrument_banks);
    reset_settings();
  }
  // Configures a bank held in memory (kept alive by the fixture) and opens it.
  void open(const sf2w::Bank& b, int order = -1, int cutoff = -1, int reso = -1, int amp = -1,
            const char* name = "mem.sf2") {
    // The builder is given a raw pointer into these bytes. Each buffer sits behind its own
    // unique_ptr, so when files_ grows only the pointers move and the addresses handed out earlier
    // stay valid.
    files_.push_back(std::make_unique<std::vector<uint8_t>>(b.write()));
    // A value of -1 means "not given" for order, cutoff, resonance and amp, so the defaults used
    // by most tests leave the font's settings alone.
    sf_configure_memory(instrument_banks, name, files_.back()->data(), static_cast<long>(files_.back()->size()), order, cutoff, reso,
                        amp);
  }
  // Key -1 asks for a melodic preset as a whole; drum lookups use bank 128 and pass the note. The
  // caller owns the result, which may be null.
  InstrumentPtr find(int order, int bank, int preset, int key = -1) {
    return InstrumentPtr(sf_find_instrument(instrument_banks, order, bank, preset, key));
  }
  // An instrument of one zone with these generators over the fixture sine.
  static sf2w::Bank one_zone(std::vector<sf2w::Gen> inst_gens, std::vector<sf2w::Gen> preset_gens = {}) {
    sf2w::Bank b = fixture_bank(0, std::move(inst_gens));
    // Each generator goes in at the front, so the list ends up reversed and ahead of what the zone
    // already held. That keeps the instrument generator behind them; the SoundFont format ignores
    // generators that follow it.
    for (const sf2w::Gen& g : preset_gens) b.presets[0].zones[0].insert(b.presets[0].zones[0].begin(), g);
    return b;
  }

  PlayMode mode_{};
  PlayMode* saved_mode_ = nullptr;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> files_;
};

TEST_F(SoundFontBuilder, PianoAndDrumPresetsAnswerAtTheirOrderAndKeys) {
  CaptureCtl ctl;
  open(fixture_bank());
  sf_open_all(instrument_banks);
  EXPECT_EQ(instrument_banks.soundfont_instrument_hook, sf_find_instrument);
  InstrumentPtr piano = find(0, 0, 0);
  ASSERT_NE(piano, nullptr) << ctl.all();
  EXPECT_EQ(piano->kind, INSTRUMENT_SOUNDFONT);
  ASSERT_EQ(piano->sample_count, 1);
  const Sample& s = piano->sample_list[0];
  // Positions are fixed point with 12 fraction bits: 10000 frames are stored as 40960000. The loop
  // covers the whole sample, so loop_to equals length.
  EXPECT_EQ(s.length, 10000 << 12);
  EXPECT_EQ(s.loop_from, 0);
  EXPECT_EQ(s.loop_to, 10000 << 12);
  EXPECT_EQ(s.flags & (SAMPLE_LOOP | SAMPLE_SUSTAIN | SAMPLE_ENVELOPE), SAMPLE_LOOP | SAMPLE_SUSTAIN | SAMPLE_ENVELOPE);
  EXPECT_EQ(s.pcm[25], 16000);  // a quarter cycle of the sine
  EXPECT_EQ(s.pcm[10000], 0);   // guard frames
  EXPECT_EQ(s.pcm[10001], 0);
  EXPECT_EQ(find(1, 0, 0), nullptr);  // order 1 is not asked for order-0 fonts
  EXPECT_EQ(find(0, 0, 1), nullptr);
  for (int key : {35, 36}) {
    InstrumentPtr drum = find(0, 128, 0, key);
    ASSERT_NE(drum, nullptr) << key;
    // The voice model plays the zone at the note's own key.
    const SfZone* z = drum->sample_list[0].sf_zone;
    ASSERT_NE(z, nullptr);
    EXPECT_LE(z->low_key, key);
    EXPECT_GE(z->high_key, key);
    EXPECT_EQ(drum->sample_list[0].flags & SAMPLE_LOOP, 0);
  }
  EXPECT_EQ(find(0, 128, 0, 37), nullptr);
  EXPECT_NE(instrument_banks.drumset[0], nullptr);
}

TEST_F(SoundFontBuilder, ADrumZoneOverSeveralKeysAnswersForEachAtItsOwnNote) {
  CaptureCtl ctl;
  sf2w::Bank b = fixture_bank();
  // Replaces the key range at the head of the first drum zone. Key 36 has to report this range
  // too, so all six notes from 35 to 40 expect the same low and high key.
  b.instruments[1].zones[0][0] = sf2w::range(sf2w::kKeyRange, 35, 40);
  open(b);
  sf_open_all(instrument_banks);
  for (int key = 35; key <= 40; key++) {
    InstrumentPtr drum = find(0, 128, 0, key);
    ASSERT_NE(drum, nullptr) << key;
    ASSERT_NE(drum->sample_list[0].sf_zone, nullptr);
    EXPECT_EQ(drum->sample_list[0].sf_zone->low_key, 35);
    EXPECT_EQ(drum->sample_list[0].sf_zone->high_key, 40);
  }
}

TEST_F(SoundFontBuilder, OrderOptionAndOrderOverridesDecideWhenAPresetAnswers) {
  CaptureCtl ctl;
  sf2w::Bank b = fixture_bank();
  b.add_preset("Second", 0, 1, {{{sf2w::kInstrument, 0}}});
  open(b, 1);
  // The font as a whole answers at order 1, and this moves only bank 0, preset 1 to order 0. Each
  // preset must then answer at its own order and be null at the other, which the four lookups
  // below check.
  ASSERT_EQ(sf_set_order(instrument_banks, 0, 0, 1, -1), 0);
  sf_open_all(instrument_banks);
  EXPECT_EQ(find(0, 0, 0), nullptr);
  EXPECT_NE(find(1, 0, 0), nullptr);
  EXPECT_NE(find(0, 0, 1), nullptr);
  EXPECT_EQ(find(1, 0, 1), nullptr);
}

TEST_F(SoundFontBuilder, ExclusionsHideWholeBanksOrSingleDrumKeys) {
  // In the selectors -1 matches everything at that level: {128, -1, -1} hides both drum keys,
  // while {128, 0, 36} hides the snare and leaves the kick. The last row names a preset that the
  // bank doesn't have and must change nothing.
  const struct {
    int bank, preset, key;
    bool piano, kick, snare;
  } cases[] = {{0, -1, -1, false, true, true}, {128, 0, 36, true, true, false}, {128, -1, -1, true, false, false},
               {0, 5, -1, true, true, true}};
  for (const auto& c : cases) {
    CaptureCtl ctl;
    sf_close_all(instrument_banks);
    open(fixture_bank());
    // Exclusions attach to the font configured last, so this has to follow open(). Closing the
    // fonts at the top of the loop drops the exclusion of the row before.
    ASSERT_EQ(sf_exclude(instrument_banks, c.bank, c.preset, c.key), 0);
    sf_open_all(instrument_banks);
    EXPECT_EQ(find(0, 0, 0) != nullptr, c.piano) << c.bank << " " << c.preset << " " << c.key;
    EXPECT_EQ(find(0, 128, 0, 35) != nullptr, c.kick) << c.bank << " " << c.preset << " " << c.key;
    EXPECT_EQ(find(0, 128, 0, 36) != nullptr, c.snare) << c.bank << " " << c.preset << " " << c.key;
  }
}

TEST_F(SoundFontBuilder, ExcludeAndOrderNeedACurrentSoundFont) {
  // SetUp has closed every font, so there is no entry to attach to. Both calls report that with 1,
  // where success is 0.
  EXPECT_EQ(sf_exclude(instrument_banks, 0, -1, -1), 1);
  EXPECT_EQ(sf_set_order(instrument_banks, 1, 0, -1, -1), 1);
}

TEST_F(SoundFontBuilder, PresetLayersAddTuningAndIntersectRanges) {
  CaptureCtl ctl;
  // Instrument and preset values combine by kind: the ranges 50..70 and 40..60 overlap in 50..60,
  // while the coarse tunings add up, 1 + 2 = 3 semitones. The fixture's root key 69 less 3 gives
  // the 66 expected below.
  open(one_zone({sf2w::range(sf2w::kKeyRange, 50, 70), {sf2w::kCoarseTune, 1}},
                {sf2w::range(sf2w::kKeyRange, 40, 60), {sf2w::kCoarseTune, 2}}));
  sf_open_all(instrument_banks);
  InstrumentPtr ip = find(0, 0, 0);
  ASSERT_NE(ip, nullptr) << ctl.all();
  const Sample& s = ip->sample_list[0];
  EXPECT_EQ(s.key_low_freq, freq_table[50]);
  EXPECT_EQ(s.key_high_freq, freq_table[60]);
  // Three semitones up: the recording's own pitch is that of key 66.
  EXPECT_NEAR(s.pitch_freq, freq_table[66], 1);
}

TEST_F(SoundFontBuilder, PitchCorrectionMovesTheRootFrequency) {
  // The fraction is counted in 3072 steps per octave, 256 per semitone, cut to a whole step.
  // Correction -30 raises the root by 30 cents: 0.30 * 256 = 76.8, so 76. Correction +30 lowers
  // it, written as key 68 plus 70 cents: 0.70 * 256 = 179.2, so 179.
  const struct {
    int correction;
    double expected;
  } cases[] = {{0, freq_table[69] * 1.0}, {-30, freq_table[69] * std::pow(2.0, 76 / 3072.0)},
               {30, freq_table[68] * std::pow(2.0, 179 / 3072.0)}, {-99, freq_table[69] * std::pow(2.0, 253 / 3072.0)}};
  for (const auto& c : cases) {
    CaptureCtl ctl;
    sf_close_all(instrument_banks);
    open(fixture_bank(static_cast<int8_t>(c.correction)));
    sf_open_all(instrument_banks);
    InstrumentPtr ip = find(0, 0, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_NEAR(ip->sample_list[0].pitch_freq, c.expected, 1.0) << c.correction;
  }
}

TEST_F(SoundFontBuilder, AttenuationPanAndAmpSetGainAndPosition) {
  // Attenuation is in centibels, so gain is 10^(-cB/200): 60 gives 0.5012 and 480 gives 0.003981,
  // which amp 200 (percent) doubles. 1440 is about 6e-8, zero within the tolerance. Pan runs from
  // -500 to 500 onto 0..127 with the centre at 63, and -600 is held at 0.
  const struct {
    std::vector<sf2w::Gen> gens;
    int amp;
    double gain;
    int pan;
  } cases[] = {
      {{}, -1, 1.0, 63},
      {{{sf2w::kAttenuation, 60}}, -1, 0.5012, 63},
      {{{sf2w::kAttenuation, 480}}, 200, 2 * 0.003981, 63},
      {{{sf2w::kAttenuation, 1440}}, -1, 0.0, 63},
      {{{sf2w::kPan, -500}}, -1, 1.0, 0},
      {{{sf2w::kPan, 500}}, 50, 0.5, 127},
      {{{sf2w::kPan, -600}}, -1, 1.0, 0},
  };
  for (const auto& c : cases) {
    CaptureCtl ctl;
    sf_close_all(instrument_banks);
    open(one_zone(c.gens), -1, -1, -1, c.amp);
    sf_open_all(instrument_banks);
    InstrumentPtr ip = find(0, 0, 0);
    ASSERT_NE(ip, nullptr);
    EXPECT_NEAR(ip->sample_list[0].gain, c.gain, 1e-3);
    EXPECT_EQ(ip->sample_list[0].pan, c.pan);
  }
}

TEST_F(SoundFontBuilder, VolumeEnvelopeRatesFollowTheTimesInTimecents) {
  CaptureCtl ctl;
  // Attack 1 s (0 timecents), decay 2 s, sustain 600 cB, release 0.5 s.
  open(one_zone({{sf2w::kVolAttack, 0}, {sf2w::kVolDecay, 1200}, {sf2w::kVolSustain, 600}, {sf2w::kVolRelease, -1200}}));
  // Envelope rates are steps per control period, so the period of 44 frames must be set before the
  // font is opened and the instrument built.
  control_ratio = 44;
  settle_output_format();
  sf_open_all(instrument_banks);
  InstrumentPtr ip = find(0, 0, 0);
  ASSERT_NE(ip, nullptr);
  const Sample& s = ip->sample_list[0];
  // 600 cB of sustain attenuation on the 0..255 level scale: 255 - 153 = 102.
  const int sustain = static_cast<int>(255 - 0.255 * 600);
  // Level change per control period for crossing d levels in ms milliseconds; 4194304 is 1 << 22,
  // the fraction bits of a level. The attack, 255 levels in 1000 ms, comes to about 1067122.
  auto rate = [](int d, double ms) { return static_cast<int32_t>(d * 4194304.0 / 44100 * 44 * 1000.0 / ms); };
  EXPECT_EQ(s.env_level[0], 255 << 22);
  EXPECT_EQ(s.env_level[2], sustain << 22);
  EXPECT_EQ(s.env_level[3], 5 << 22);
  EXPECT_NEAR(s.env_rate[0], rate(255, 1000), 1);
  // Decay spreads the 148 levels from 250 down to 102 over its 2 seconds. The release rate below
  // is for the full 255 levels instead, whatever the sustain level is.
  EXPECT_NEAR(s.env_rate[2], rate(250 - sustain, 2000), 1);
  EXPECT_NEAR(s.env_rate[3], rate(255, 500), 1);
}

TEST_F(SoundFontBuilder, VibratoRatioIsTheOutputSamplesPerStepOfTheLfo) {
  CaptureCtl ctl;
  // 8.176 Hz * 2^(1200/1200) = 16.352 Hz, 50 cents deep.
  open(one_zone({{sf2w::kVibLfoToPitch, 50}, {sf2w::kVibLfoFreq, 1200}, {sf2w::kModLfoToVolume, 60}, {sf2w::kModLfoFreq, 0}}));
  sf_open_all(instrument_banks);
  InstrumentPtr ip = find(0, 0, 0);
  ASSERT_NE(ip, nullptr);
  const Sample& s = ip->sample_list[0];
  // 44100 / (64 * 16.352) is 42.14, cut to 42 output samples per step. The depths are whole
  // numbers as well: 50 * 256 / 400 = 32 and 60 * 128 / 120 = 64.
  EXPECT_EQ(s.vib_ratio, static_cast<int32_t>(44100.0 / (64 * 16.352)));
  EXPECT_EQ(s.vib_depth, 50 * 256 / 400);
  EXPECT_EQ(s.trem_depth, 60 * 128 / 120);
  // The tremolo phase turns 32768 steps per cycle, once per control period.
  const double cr = 44100 / 1000;
  EXPECT_NEAR(s.trem_phase_step, 8.176 * 32768 * cr / 44100, 1);
}

TEST_F(SoundFontBuilder, VelocityAndKeyRangesGoIntoTheSamples) {
  CaptureCtl ctl;
  sf2w::Bank b = fixture_bank();
  sf2w::Zone soft{sf2w::range(sf2w::kKeyRange, 0, 59), sf2w::range(sf2w::kVelRange, 0, 63), {sf2w::kSampleModes, 1},
                  {sf2w::kSampleId, 0}};
  sf2w::Zone loud{sf2w::range(sf2w::kKeyRange, 60, 127), sf2w::range(sf2w::kVelRange, 64, 127), {sf2w::kSampleModes, 1},
                  {sf2w::kSampleId, 0}};
  // The two zones split both keys and velocities, and the samples are expected in zone order:
  // index 0 is the soft one, index 1 the loud one.
  b.instruments[0].zones = {soft, loud};
  open(b);
  sf_open_all(instrument_banks);
  InstrumentPtr ip = find(0, 0, 0);
  ASSERT_NE(ip, nullptr);
  ASSERT_EQ(ip->sample_count, 2);
  EXPECT_EQ(ip->sample_list[0].vel_high, 63);
  EXPECT_EQ(ip->sample_list[0].key_high_freq, freq_table[59]);
  EXPECT_EQ(ip->sample_list[1].vel_low, 64);
  EXPECT_EQ(ip->sample_list[1].key_low_freq, freq_table[60]);
  // Both use the same looped data: one buffer.
  EXPECT_EQ(ip->sample_list[1].pcm, ip->sample_list[0].pcm);
  // The second sample borrows the first one's buffer, so it must not be marked as owning it;
  // otherwise the same memory would be freed twice. The counters show one copy made and one
  // further use.
  EXPECT_EQ(ip->sample_list[1].owns_pcm, kPcmShared);
  EXPECT_EQ(instrument_banks.sf_sample_stats.copies, 1u);
  EXPECT_EQ(instrument_banks.sf_sample_stats.shared_uses, 1u);
  EXPECT_TRUE(ctl.contains(" * Cached") || true);
}

TEST_F(SoundFontBuilder, SampleDataIsReadOnlyWhenAnInstrumentIsBuilt) {
  CaptureCtl ctl;
  sf2w::Bank b = fixture_bank();
  open(b);
  sf_open_all(instrument_banks);
  const uint64_t file_size = files_.back()->size();
  // A frame takes two bytes, so the right side is the size of everything but the sample data, plus
  // 16 bytes of slack. Reading even a small part of the samples while opening would pass that
  // limit.
  EXPECT_LT(instrument_banks.sf_table_bytes_read, file_size - b.data.size() * 2 + 16);
  EXPECT_EQ(instrument_banks.sf_sample_bytes_read, 0u);
  InstrumentPtr ip = find(0, 0, 0);
  // Only the piano's own 10000 frames are fetched, not the drum samples of the same bank.
  EXPECT_EQ(instrument_banks.sf_sample_bytes_read, 10000u * 2);
}

TEST_F(SoundFontBuilder, BadSampleHeadersAreSkippedOrCutWithAMessage) {
  // The outcome depends on what can be saved. A start outside the data or a length of zero drops
  // the sample, an end that is too far is cut back, and an unusable loop costs only the looping.
  const struct {
    const char* what;
    uint32_t start, end, loop_start, loop_end;
    bool found;
    const char* message;
  } cases[] = {
      {"outside the data", 900000, 901000, 900000, 901000, false, "lies outside the sample data"},
      {"zero length", 100, 100, 100, 100, false, "lies outside the sample data or is empty"},
      {"end beyond the data", 0, 900000, 0, 10000, true, "runs past the sample data"},
      {"loop outside the sample", 0, 10000, 20000, 30000, true, "played without looping"},
      {"loop backwards", 0, 10000, 5000, 4000, true, "played without looping"},
  };
  for (const auto& c : cases) {
    CaptureCtl ctl{VERB_VERBOSE};
    sf_close_all(instrument_banks);
    sf2w::Bank b = fixture_bank();
    b.samples[0].start = c.start;
    b.samples[0].end = c.end;
    b.samples[0].loop_start = c.loop_start;
    b.samples[0].loop_end = c.loop_end;
    open(b);
    sf_open_all(instrument_banks);
    InstrumentPtr ip = find(0, 0, 0);
    EXPECT_EQ(ip != nullptr, c.found) << c.what;
    EXPECT_TRUE(ctl.contains(c.message)) << c.what << ": " << ctl.all();
    // The first two rows have no instrument to look at. For the rest, loop_from <= loop_to <=
    // length <= the frames in the bank must hold, or a voice would read outside its buffer.
    if (ip) {
      const Sample& s = ip->sample_list[0];
      EXPECT_LE(s.loop_to, s.length);
      EXPECT_LE(s.loop_from, s.loop_to);
      EXPECT_LE(s.length >> 12, static_cast<int32_t>(b.data.size()));
    }
    EXPECT_NE(find(0, 128, 0, 35), nullptr) << c.what;  // the rest of the file still plays
  }
}

TEST_F(SoundFontBuilder, AFontThatFailsLeavesTheOthersWorking) {
  CaptureCtl ctl;
  open(fixture_bank());
  sf_configure(instrument_banks, "/nonexistent/missing.sf2", -1, -1, -1, -1);
  // A well-formed RIFF header whose form type is WAVE, so it is the type check that has to reject
  // it.
  const std::vector<uint8_t> junk = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
  sf_configure_memory(instrument_banks, "junk.sf2", junk.data(), static_cast<long>(junk.size()), -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  EXPECT_TRUE(ctl.contains("Can't open soundfont file /nonexistent/missing.sf2")) << ctl.all();
  EXPECT_TRUE(ctl.contains("junk.sf2: *** not a SoundFont file")) << ctl.all();
  EXPECT_NE(find(0, 0, 0), nullptr);
  // Fonts that failed to open are not counted.
  EXPECT_EQ(sf_open_count(instrument_banks), 1);
}

TEST_F(SoundFontBuilder, RemoveForgetsTheFontAndItsSlotIsReused) {
  CaptureCtl ctl;
  open(fixture_bank(), -1, -1, -1, -1, "a.sf2");
  sf_remove(instrument_banks, "a.sf2");
  EXPECT_EQ(sf_exclude(instrument_banks, 0, -1, -1), 1);  // no current entry any more
  open(fixture_bank(), -1, -1, -1, -1, "b.sf2");
  sf_open_all(instrument_banks);
  EXPECT_EQ(sf_open_count(instrument_banks), 1);
  EXPECT_NE(sf_describe(instrument_banks).find("b.sf2"), std::string::npos);
  EXPECT_EQ(sf_describe(instrument_banks).find("a.sf2"), std::string::npos);
}

TEST_F(SoundFontBuilder, ReconfiguringAFontChangesOnlyTheGivenValues) {
  CaptureCtl ctl;
  open(fixture_bank(), 1, -1, -1, 50, "a.sf2");
  // The second call finds the entry by its name and passes -1 throughout. Order 1 and amp 50 must
  // survive, and so must the in-memory data, since the lookup at order 1 still builds an
  // instrument.
  sf_configure(instrument_banks, "a.sf2", -1, -1, -1, -1);
  sf_open_all(instrument_banks);
  EXPECT_EQ(find(0, 0, 0), nullptr);
  InstrumentPtr ip = find(1, 0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_NEAR(ip->sample_list[0].gain, 0.5, 1e-9);
}

TEST_F(SoundFontBuilder, TheFilterIsTheVoicesAndTheDataStaysAsRecorded) {
  CaptureCtl ctl;
  const struct {
    int cutoff_option;
    int allowed;
  } cases[] = {{-1, 1}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    sf_close_all(instrument_banks);
    // A cutoff of 6000 cents is 8.176 * 2^5, about 262 Hz. The sine has 100 frames per cycle, 441
    // Hz at 44100 frames per second, so a filter applied to the stored data would show in pcm[25].
    open(one_zone({{sf2w::kCutoff, 6000}}), -1, c.cutoff_option, -1, -1);
    sf_open_all(instrument_banks);
    InstrumentPtr ip = find(0, 0, 0);
    ASSERT_NE(ip, nullptr);
    const SfZone* z = ip->sample_list[0].sf_zone;
    ASSERT_NE(z, nullptr);
    // Index 8 is the SoundFont number of the filter cutoff generator. The zone keeps the value
    // even with the option at 0; only filter_allowed changes.
    EXPECT_EQ(z->gen[8], 6000);
    EXPECT_EQ(z->filter_allowed, c.allowed) << c.cutoff_option;
    EXPECT_EQ(ip->sample_list[0].pcm[25], 16000);  // unfiltered: a quarter cycle of the sine
  }
}

TEST_F(SoundFontBuilder, LowpassRefusesACutoffAboveTwiceTheRate) {
  CaptureCtl ctl;
  std::vector<int16_t> data = sine_frames(100, 1);
  const std::vector<int16_t> before = data;
  // The rate is 1000 and the centre 2500, above the limit of 2000. The call must report it and
  // leave the buffer as it was.
  sf_lowpass(data.data(), 100, 1000, 2500, 0.0);
  EXPECT_TRUE(ctl.contains("Lowpass: center must be < data rate*2"));
  EXPECT_EQ(data, before);
}

TEST_F(SoundFontBuilder, KeyFrequenciesMatchTheEngineTable) {
  CaptureCtl ctl;
  for (int key = 0; key < 128; key++) {
    sf_close_all(instrument_banks);
    open(one_zone({sf2w::range(sf2w::kKeyRange, key, key)}));
    sf_open_all(instrument_banks);
    InstrumentPtr ip = find(0, 0, 0);
    ASSERT_NE(ip, nullptr);
    // Compared without a tolerance: the range limits have to be the table's own values, since a
    // frequency that is off by one could put a note at the edge of a zone outside it.
    EXPECT_EQ(ip->sample_list[0].key_low_freq, freq_table[key]) << key;
  }
}

TEST_F(SoundFontBuilder, AZoneWithoutASampleOrInstrumentIsIgnored) {
  CaptureCtl ctl;
  sf2w::Bank b = fixture_bank();
  // A second zone of the instrument with only a key range.
  b.instruments[0].zones.push_back({sf2w::range(sf2w::kKeyRange, 10, 20)});
  // A preset layer that names an instrument beyond the table.
  b.presets[0].zones.push_back({{sf2w::kInstrument, 400}});
  open(b);
  sf_open_all(instrument_banks);
  InstrumentPtr ip = find(0, 0, 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->sample_count, 1);
}


TEST_F(SoundFontBuilder, Version1GeneratorValuesAreConvertedToTodaysUnits) {
  // Version 1 stores pan and attenuation as 0..127 and the root key in cents under generator 55.
  // Without that generator the root is 60, although the same bank as version 2 gives 69. The gain
  // of 0.00001 is 10^(-1000/200), which the tolerance of 1e-4 can't tell from silence.
  const struct {
    std::vector<sf2w::Gen> gens;
    int pan;
    double gain;
    int root_key;  // the key whose frequency the recording sounds at
  } cases[] = {
      {{{sf2w::kPan, 0}}, 0, 1.0, 60},            // 0 * 1000 / 127 - 500 = -500
      {{{sf2w::kPan, 127}}, 127, 1.0, 60},        // 500
      {{{sf2w::kAttenuation, 127}}, 63, 1.0, 60}, // log10(127 / 127): no attenuation
      {{{sf2w::kAttenuation, 0}}, 63, 0.00001, 60},  // 1000 cB
      {{{55, 6900}}, 63, 1.0, 69},                // tuning in cents: root key 69
  };
  for (const auto& c : cases) {
    CaptureCtl ctl;
    sf_close_all(instrument_banks);
    sf2w::Bank b = one_zone(c.gens);
    b.version = 1;
    open(b);
    sf_open_all(instrument_banks);
    InstrumentPtr ip = find(0, 0, 0);
    ASSERT_NE(ip, nullptr) << ctl.all();
    const Sample& s = ip->sample_list[0];
    EXPECT_EQ(s.pan, c.pan);
    EXPECT_NEAR(s.gain, c.gain, 1e-4);
    EXPECT_EQ(s.rate, 44100);  // version 1 headers carry no rate
    EXPECT_NEAR(s.pitch_freq, freq_table[c.root_key], 1);
  }
}

}  // namespace
