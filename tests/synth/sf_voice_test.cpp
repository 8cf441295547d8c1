// SoundFont voices against numbers worked out from the SoundFont 2.04
// standard: envelope times and levels, the velocity curve, pitch
// generators, the filter, LFO rate, pan, exclusive classes, sample modes and
// the file's modulators. Fixture banks come from tools/sf2_writer.h; every
// note is played through the whole engine and measured on its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/play_state.h"
#include "core/settings.h"
#include "instruments/instrum.h"
#include "instruments/sf_builder.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/mix.h"
#include "synth/playmidi.h"
#include "synth/sf_voice.h"
#include "synth/synth_engine.h"
#include "tests/support/capture_ctl.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/sf2_writer.h"
#include "tests/support/synth_signal.h"

using testing_support::CaptureCtl;
using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;
using testing_support::SongBuilder;
using testing_support::sine_frames;

namespace {

constexpr int32_t kRate = 44100;
constexpr int kPeriod = 100;  // 441 Hz at kRate
constexpr double kFullScale = 268435456.0;  // 2^28: full scale of the mix
constexpr int kDrumChannel = 9;

// Timecents of a time in seconds.
int16_t tc(double seconds) { return static_cast<int16_t>(std::lround(1200.0 * std::log2(seconds))); }
// Absolute cents of a frequency.
int16_t abs_cents(double hz) { return static_cast<int16_t>(std::lround(1200.0 * std::log2(hz / 8.176))); }
double db(double ratio) { return 20.0 * std::log10(ratio); }

struct ZoneSpec {
  std::vector<sf2w::Gen> gens;  // before the sample generator
  std::vector<int16_t> data;    // empty: a looped 441 Hz sine over 100 cycles
  std::vector<sf2w::Mod> mods;
};

ZoneSpec zone(std::vector<sf2w::Gen> gens) { return ZoneSpec{std::move(gens), {}, {}}; }

class SoundFontVoices : public ::testing::Test {
 protected:
  void SetUp() override { sf_close_all(instrument_banks); }
  void TearDown() override {
    for (auto& [slot, ip] : installed_) {
      slot->loaded_instrument = nullptr;
      free_instrument(instrument_banks, ip);
    }
    installed_.clear();
    sf_close_all(instrument_banks);
  }

  // One instrument of the zones; preset 0 of bank 0 and drum kit 0 (bank
  // 128) both play it. preset_mods go on the preset's zone.
  void install(const std::vector<ZoneSpec>& zones, const std::vector<sf2w::Mod>& preset_mods = {}) {
    sf2w::Bank b;
    std::vector<sf2w::Zone> iz;
    sf2w::ZoneMods im;
    for (const ZoneSpec& z : zones) {
      const std::vector<int16_t> data = z.data.empty() ? sine_frames(kPeriod * 100, 100) : z.data;
      const uint32_t loop_end = z.data.empty() ? static_cast<uint32_t>(data.size()) : 0;
      const int s = b.add_sample("s", data, kRate, 69, 0, 0, loop_end);
      sf2w::Zone zone = z.gens;
      bool has_mode = false;
      for (const sf2w::Gen& g : zone) has_mode = has_mode || g.oper == sf2w::kSampleModes;
      if (!has_mode) zone.push_back({sf2w::kSampleModes, static_cast<int16_t>(z.data.empty() ? 1 : 0)});
      zone.push_back({sf2w::kSampleId, static_cast<int16_t>(s)});
      iz.push_back(zone);
      im.push_back(z.mods);
    }
    const int inst = b.add_instrument("i", iz);
    b.instruments[inst].mods = im;
    b.add_preset("p", 0, 0, {{{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
    b.presets.back().mods = {preset_mods};
    b.add_preset("d", 128, 0, {{{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
    install_file(b.write());
  }
  // Installs a written bank: its preset 0 of bank 0 and kit 0 as above.
  void install_file(std::vector<uint8_t> file) {
    file_ = std::move(file);
    sf_configure_memory(instrument_banks, "voices.sf2", file_.data(), static_cast<long>(file_.size()), -1, -1, -1, -1);
    sf_open_all(instrument_banks);
    Instrument* tone = sf_find_instrument(instrument_banks, 0, 0, 0, -1);
    ASSERT_NE(tone, nullptr);
    installed_.push_back({&instrument_banks.tonebank[0]->slots[0], tone});
    instrument_banks.tonebank[0]->slots[0].loaded_instrument = tone;
    for (int key : {38, 42, 46}) {
      Instrument* d = sf_find_instrument(instrument_banks, 0, 128, 0, key);
      if (d == nullptr) continue;
      installed_.push_back({&instrument_banks.drumset[0]->slots[key], d});
      instrument_banks.drumset[0]->slots[key].loaded_instrument = d;
    }
  }

  // Plays the song (events added by the caller) and keeps both sides.
  void play(SongBuilder& song, int32_t frames) {
    out_.values.clear();
    MidiEventList* list = song.build(frames);
    resume_position = 0;
    play_events(synth_engine, list, list->samples);
    left_ = out_.side(0);
    right_ = out_.side(1);
    left_.resize(static_cast<size_t>(frames));
    right_.resize(static_cast<size_t>(frames));
  }
  // One note on channel 0 with an optional controller before it.
  void play_note(int note, int velocity, int32_t on, int32_t off, int32_t frames) {
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.note(on, off, 0, static_cast<uint8_t>(note), static_cast<uint8_t>(velocity));
    play(song, frames);
  }
  static double rms(const std::vector<int32_t>& x, int64_t from, int64_t to) {
    double s = 0;
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(x.size()));
    for (int64_t i = from; i < to; i++) s += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(s / static_cast<double>(to - from)) : 0.0;
  }
  // RMS of each whole period of the 441 Hz fixture sine.
  std::vector<double> envelope(const std::vector<int32_t>& x) const {
    std::vector<double> e;
    for (size_t i = 0; i + kPeriod <= x.size(); i += kPeriod) e.push_back(rms(x, static_cast<int64_t>(i), i + kPeriod));
    return e;
  }
  // Seconds of the first envelope window at or after `from` seconds whose
  // level passes `level` (upwards when rising), -1 if none.
  static double crossing(const std::vector<double>& e, double from, double level, bool rising) {
    for (size_t i = static_cast<size_t>(from * kRate / kPeriod); i < e.size(); i++)
      if (rising ? e[i] >= level : e[i] <= level) return (i + 0.5) * kPeriod / kRate;
    return -1.0;
  }
  std::vector<int32_t> slice(const std::vector<int32_t>& x, double from_s, double to_s) const {
    return std::vector<int32_t>(x.begin() + static_cast<int64_t>(from_s * kRate),
                                x.begin() + static_cast<int64_t>(to_s * kRate));
  }

  CaptureCtl ctl_{0};
  CapturePlayMode out_{kRate};
  EngineEnvironment env_;
  std::vector<uint8_t> file_;
  std::vector<std::pair<ToneBankElement*, Instrument*>> installed_;
  std::vector<int32_t> left_, right_;
};

TEST_F(SoundFontVoices, VolumeEnvelopeTimesAndSustainFollowTheStandard) {
  // Attack 0.2 s (linear in amplitude), hold 0.1 s, decay 4 s for the full
  // 100 dB (linear in dB), sustain 60 cB, release 2 s for 100 dB.
  install({zone({{sf2w::kVolAttack, tc(0.2)},
                 {sf2w::kVolHold, tc(0.1)},
                 {sf2w::kVolDecay, tc(4.0)},
                 {sf2w::kVolSustain, 60},
                 {sf2w::kVolRelease, tc(2.0)}})});
  play_note(69, 127, 0, kRate * 3 / 2, kRate * 5 / 2);
  const std::vector<double> e = envelope(left_);
  const double top = *std::max_element(e.begin(), e.end());
  // Attack: half level at half the attack time, 90 % at 0.18 s.
  EXPECT_NEAR(crossing(e, 0.0, 0.5 * top, true), 0.1, 0.2 * 0.05);
  EXPECT_NEAR(crossing(e, 0.0, 0.9 * top, true), 0.18, 0.2 * 0.05);
  // Decay from the end of the hold (0.3 s): 5 dB takes 5/100 of 4 s.
  EXPECT_NEAR(crossing(e, 0.3, top * std::pow(10.0, -5.0 / 20), false) - 0.3, 0.2, 0.2 * 0.05);
  // Sustain: 6 dB down.
  const double sustain = rms(left_, kRate * 13 / 10, kRate * 145 / 100);
  EXPECT_NEAR(db(sustain / top), -6.0, 0.5);
  // Release from the note-off at 1.5 s: 20 dB take 20/100 of 2 s.
  EXPECT_NEAR(crossing(e, 1.5, sustain * 0.1, false) - 1.5, 0.4, 0.4 * 0.05);
}

TEST_F(SoundFontVoices, ControllersDuringTheReleaseLeaveItsCourse) {
  install({zone({{sf2w::kVolRelease, tc(2.0)}})});
  std::vector<double> levels[2];
  for (int with_controllers : {0, 1}) {
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.note(10, kRate / 2, 0, 69, 100);
    if (with_controllers) {
      song.add(kRate * 6 / 10, ME_MAINVOLUME, 0, 90);
      song.add(kRate * 6 / 10, ME_EXPRESSION, 0, 127);
      song.add(kRate * 7 / 10, ME_PAN, 0, 64);
    }
    play(song, kRate);
    levels[with_controllers] = envelope(left_);
  }
  // Same settings as the defaults: the release runs on exactly as without them.
  for (size_t i = 0; i < levels[0].size(); i++) EXPECT_NEAR(levels[1][i], levels[0][i], levels[0][i] * 1e-3 + 1) << i;
  EXPECT_GT(levels[1][static_cast<size_t>(0.9 * kRate / kPeriod)], kFullScale * 1e-3);
}

TEST_F(SoundFontVoices, EverySampleModeAnswersNoteOffAndIsSilentASecondLater) {
  // Two seconds of data: a one-shot would still sound at 1.1 s without its envelope.
  std::vector<int16_t> data = sine_frames(kRate * 2, kRate * 2 / kPeriod);
  for (int mode : {0, 1, 3}) {
    TearDown();
    SetUp();
    ZoneSpec z{{{sf2w::kSampleModes, static_cast<int16_t>(mode)}, {sf2w::kLoopStartOffset, 1000},
                {sf2w::kLoopEndOffset, static_cast<int16_t>(1000 + 10 * kPeriod)}},
               data, {}};
    install({z});
    play_note(69, 127, 0, kRate / 10, kRate * 3 / 2);
    EXPECT_GT(rms(left_, kRate / 20, kRate / 10), kFullScale * 0.01) << "mode " << mode;
    const double late = std::max(rms(left_, kRate * 11 / 10, kRate * 12 / 10), rms(right_, kRate * 11 / 10, kRate * 12 / 10));
    EXPECT_LT(db(late / kFullScale + 1e-30), -90.0) << "mode " << mode;
  }
}

TEST_F(SoundFontVoices, ModeThreeLeavesItsLoopAtTheReleaseAndPlaysTheRest) {
  // 441 Hz over the loop (frames 0..1000: the header's loop is 0..0, the
  // offset moves its end), then half a second at 882 Hz.
  std::vector<int16_t> data = sine_frames(1000, 10);
  const std::vector<int16_t> tail = sine_frames(kRate / 2, kRate / 2 / 50);
  data.insert(data.end(), tail.begin(), tail.end());
  for (int mode : {1, 3}) {
    TearDown();
    SetUp();
    install({ZoneSpec{{{sf2w::kSampleModes, static_cast<int16_t>(mode)}, {sf2w::kLoopEndOffset, 1000},
                       {sf2w::kVolRelease, tc(4.0)}},
                      data, {}}});
    play_note(69, 127, 0, kRate / 2, kRate);
    const double before = measured_frequency(slice(left_, 0.2, 0.45), kRate);
    const double after = measured_frequency(slice(left_, 0.55, 0.8), kRate);
    EXPECT_NEAR(cents(before, 441.0), 0.0, 2.0) << "mode " << mode;
    EXPECT_NEAR(cents(after, mode == 3 ? 882.0 : 441.0), 0.0, 2.0) << "mode " << mode;
  }
}

TEST_F(SoundFontVoices, KeyNumberScalesHoldAndDecayAboutKeySixty) {
  // Hold 0.2 s at key 60, halved an octave up (100 timecents per key).
  install({zone({{sf2w::kVolHold, tc(0.2)}, {39, 100}, {sf2w::kVolDecay, tc(0.5)}, {sf2w::kVolSustain, 1000}})});
  for (int key : {60, 72}) {
    play_note(key, 127, 0, kRate, kRate);
    const std::vector<double> e = envelope(left_);
    const double top = *std::max_element(e.begin(), e.end());
    const double hold = 0.2 * std::exp2(100.0 * (60 - key) / 1200.0);
    // 10 dB down one tenth of the decay time after the hold.
    EXPECT_NEAR(crossing(e, 0.0, top * std::pow(10.0, -10.0 / 20), false), hold + 0.05, 0.01) << key;
  }
}

TEST_F(SoundFontVoices, VelocityFollowsTheStandardsConcaveCurve) {
  install({zone({})});
  play_note(69, 127, 0, kRate, kRate);
  const double full = rms(left_, kRate / 2, kRate * 9 / 10);
  for (int velocity : {96, 64, 32}) {
    play_note(69, velocity, 0, kRate, kRate);
    // 960 cB times the concave curve of (127 - v) / 127: 40 log10(v / 127) dB.
    EXPECT_NEAR(db(rms(left_, kRate / 2, kRate * 9 / 10) / full), 40.0 * std::log10(velocity / 127.0), 0.5)
        << velocity;
  }
}

TEST_F(SoundFontVoices, PitchGeneratorsMoveThePitchByTheirCents) {
  const struct {
    const char* what;
    std::vector<sf2w::Gen> gens;
    int note;
    double cents;  // against 441 Hz
    int bend;      // 14-bit wheel, 8192 centre
  } cases[] = {
      {"root key", {}, 69, 0, 8192},
      {"scale tuning 50", {{sf2w::kScaleTuning, 50}}, 81, 600, 8192},
      {"overriding root key", {{sf2w::kRootKey, 57}}, 69, 1200, 8192},
      {"coarse tune", {{sf2w::kCoarseTune, 2}}, 69, 200, 8192},
      {"fine tune", {{sf2w::kFineTune, -30}}, 69, -30, 8192},
      {"mod env to pitch at half sustain", {{7, 1200}, {29, 500}}, 69, 600, 8192},
      {"pitch wheel up, range 2", {}, 69, 200, 16383},
      {"pitch wheel down, range 2", {}, 69, -200, 0},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    install({zone(c.gens)});
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.add(1, ME_PITCHWHEEL, 0, static_cast<uint8_t>(c.bend & 127), static_cast<uint8_t>(c.bend >> 7));
    song.note(10, kRate, 0, static_cast<uint8_t>(c.note), 127);
    play(song, kRate);
    const double f = measured_frequency(slice(left_, 0.3, 0.9), kRate);
    EXPECT_NEAR(cents(f, 441.0), c.cents, 2.0) << c.what << ": " << f << " Hz";
  }
}

TEST_F(SoundFontVoices, FilterIsThreeDecibelsDownAtItsCutoffAndNeverBoostsThePassband) {
  install({zone({})});
  play_note(69, 127, 0, kRate, kRate);
  const double open = rms(left_, kRate / 2, kRate * 9 / 10);
  // The peak a Q of q centibels asks for, at the cutoff itself.
  const double peak10 = db(std::sqrt((10.0 + std::sqrt(100.0 - 10.0)) / 2.0));
  const struct {
    int16_t cutoff, q;
    double expect_db, tolerance;
  } cases[] = {
      {abs_cents(441.0), 0, -3.01, 0.5},
      {abs_cents(12000.0), 0, 0.0, 0.1},  // far below the cutoff: no boost
      {abs_cents(3000.0), 0, 0.0, 0.1},
      {abs_cents(441.0), 100, peak10, 0.5},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    install({zone({{sf2w::kCutoff, c.cutoff}, {sf2w::kFilterQ, c.q}})});
    play_note(69, 127, 0, kRate, kRate);
    const std::vector<int32_t> part = slice(left_, 0.5, 0.9);
    EXPECT_NEAR(db(rms(left_, kRate / 2, kRate * 9 / 10) / open), c.expect_db, c.tolerance)
        << c.cutoff << " " << c.q;
    EXPECT_LT(peak(part), kFullScale) << c.cutoff;
  }
}

TEST_F(SoundFontVoices, ModulationLfoRunsAtItsRateAfterItsDelay) {
  // 4 Hz tremolo of 6 dB, starting after 0.25 s.
  install({zone({{13, 60}, {sf2w::kModLfoFreq, abs_cents(4.0)}, {sf2w::kModLfoDelay, tc(0.25)}})});
  play_note(69, 127, 0, kRate * 5 / 2, kRate * 5 / 2);
  const std::vector<double> e = envelope(left_);
  // Before the delay ends the level stays put.
  const double early = e[static_cast<size_t>(0.05 * kRate / kPeriod)];
  EXPECT_NEAR(db(e[static_cast<size_t>(0.2 * kRate / kPeriod)] / early), 0.0, 0.1);
  // Local maxima of the level after the delay: their spacing is the period.
  std::vector<double> maxima;
  for (size_t i = static_cast<size_t>(0.3 * kRate / kPeriod) + 1; i + 1 < e.size() - 10; i++)
    if (e[i] > e[i - 1] && e[i] >= e[i + 1] && e[i] > early) maxima.push_back(i * static_cast<double>(kPeriod) / kRate);
  ASSERT_GE(maxima.size(), 5u);
  const double rate = (maxima.size() - 1) / (maxima.back() - maxima.front());
  EXPECT_NEAR(rate, 8.176 * std::exp2(abs_cents(4.0) / 1200.0), 0.01 * 4.0);
}

TEST_F(SoundFontVoices, PanAddsToTheChannelsAndStereoPairsStayBalanced) {
  install({zone({{sf2w::kPan, -500}}), zone({{sf2w::kPan, 500}})});
  for (int cc10 : {-1, 64}) {
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    if (cc10 >= 0) song.add(1, ME_PAN, 0, static_cast<uint8_t>(cc10));
    song.note(10, kRate, 0, 69, 100);
    play(song, kRate);
    EXPECT_NEAR(db(rms(left_, kRate / 2, kRate * 9 / 10) / rms(right_, kRate / 2, kRate * 9 / 10)), 0.0, 0.5);
  }
  // One hard-left zone stays left with the channel centred, and moves by
  // the channel's pan as the standard's pan law says.
  TearDown();
  SetUp();
  install({zone({{sf2w::kPan, -250}})});
  const struct {
    int cc10;
    double pan;
  } cases[] = {{64, -250 + (2.0 * 64 / 127 - 1) * 1000}, {100, -250 + (2.0 * 100 / 127 - 1) * 1000}};
  for (const auto& c : cases) {
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.add(1, ME_PAN, 0, static_cast<uint8_t>(c.cc10));
    song.note(10, kRate, 0, 69, 100);
    play(song, kRate);
    const double a = (std::clamp(c.pan, -500.0, 500.0) + 500.0) / 1000.0 * M_PI / 2;
    EXPECT_NEAR(db(rms(left_, kRate / 2, kRate * 9 / 10) / rms(right_, kRate / 2, kRate * 9 / 10)),
                db(std::cos(a) / std::sin(a)), 0.5)
        << c.cc10;
  }
}

TEST_F(SoundFontVoices, ExclusiveClassCutsTheOtherNoteQuicklyAndWithoutAClick) {
  // Keys 42 and 46 share class 1; 42 plays silence, so what sounds after it
  // is what is left of 46. Key 38 has no class.
  ZoneSpec open_hat{{sf2w::range(sf2w::kKeyRange, 46, 46), {sf2w::kExclusiveClass, 1}}, {}, {}};
  ZoneSpec closed_hat{{sf2w::range(sf2w::kKeyRange, 42, 42), {sf2w::kExclusiveClass, 1}},
                      std::vector<int16_t>(kRate, 0), {}};
  ZoneSpec snare{{sf2w::range(sf2w::kKeyRange, 38, 38)}, std::vector<int16_t>(kRate, 0), {}};
  install({open_hat, closed_hat, snare});
  const int32_t cut_at = kRate / 2;
  for (int second : {42, 38}) {
    SongBuilder song;
    song.note(10, kRate, kDrumChannel, 46, 127);
    song.note(cut_at, cut_at + 100, kDrumChannel, static_cast<uint8_t>(second), 127);
    play(song, kRate);
    const double before = rms(left_, cut_at - 4410, cut_at);
    ASSERT_GT(before, kFullScale * 0.01);
    const double after = rms(left_, cut_at + kRate / 100, cut_at + kRate / 100 + 4410);
    if (second == 42) {
      EXPECT_EQ(after, 0.0);
      // No click: no step larger than the sine's own.
      const std::vector<int32_t> around(left_.begin() + cut_at - 2000, left_.begin() + cut_at + 2000);
      const std::vector<int32_t> steady(left_.begin() + cut_at - 6000, left_.begin() + cut_at - 2000);
      EXPECT_LE(largest_step(around), largest_step(steady) * 1.05);
    } else {
      EXPECT_NEAR(db(after / before), 0.0, 0.5);
    }
  }
}

TEST_F(SoundFontVoices, FileModulatorsOverrideTheDefaultsAndPresetModulatorsAdd) {
  // The instrument's velocity-to-attenuation modulator with amount 0
  // replaces the default one; the preset's key-to-fine-tune adds 69 cents.
  ZoneSpec z{{}, {}, {{0x0502, 48, 0, 0, 0}}};
  install({z}, {{0x0003, sf2w::kFineTune, 127, 0, 0}});
  play_note(69, 127, 0, kRate, kRate);
  const double full = rms(left_, kRate / 2, kRate * 9 / 10);
  EXPECT_NEAR(cents(measured_frequency(slice(left_, 0.3, 0.9), kRate), 441.0), 69.0, 2.0);
  play_note(69, 32, 0, kRate, kRate);
  EXPECT_NEAR(db(rms(left_, kRate / 2, kRate * 9 / 10) / full), 0.0, 0.2);
}

TEST_F(SoundFontVoices, DrumKeysPlayEveryZoneOfTheirVelocity) {
  // Key 38: a left and a right zone for soft hits, one centred zone for hard ones.
  ZoneSpec soft_l{{sf2w::range(sf2w::kKeyRange, 38, 38), sf2w::range(sf2w::kVelRange, 0, 63), {sf2w::kPan, -500}}, {}, {}};
  ZoneSpec soft_r{{sf2w::range(sf2w::kKeyRange, 38, 38), sf2w::range(sf2w::kVelRange, 0, 63), {sf2w::kPan, 500}}, {}, {}};
  ZoneSpec hard{{sf2w::range(sf2w::kKeyRange, 38, 38), sf2w::range(sf2w::kVelRange, 64, 127), {sf2w::kCoarseTune, 12}},
                {}, {}};
  install({soft_l, soft_r, hard});
  SongBuilder song;
  song.note(10, kRate, kDrumChannel, 38, 40);
  play(song, kRate);
  EXPECT_NEAR(db(rms(left_, kRate / 2, kRate * 9 / 10) / rms(right_, kRate / 2, kRate * 9 / 10)), 0.0, 0.5);
  // Drum zones play at their key against the root key (69) like any other.
  EXPECT_NEAR(cents(measured_frequency(slice(left_, 0.3, 0.9), kRate), 441.0), -3100.0, 2.0);
  SongBuilder loud;
  loud.note(10, kRate, kDrumChannel, 38, 100);
  play(loud, kRate);
  EXPECT_NEAR(cents(measured_frequency(slice(left_, 0.3, 0.9), kRate), 441.0), -1900.0, 2.0);
}

}  // namespace

namespace {

// What is left of x once its strongest sinusoid near `hz` is taken out, in
// dB against that sinusoid: the images an interpolation adds.
double residual_dbc(const std::vector<int32_t>& x, double rate, double hz) {
  double best = 0, best_f = hz;
  for (double f = hz - 3.0; f <= hz + 3.0; f += 0.01) {
    double c = 0, s = 0;
    for (size_t i = 0; i < x.size(); i++) {
      c += x[i] * std::cos(2 * M_PI * f * double(i) / rate);
      s += x[i] * std::sin(2 * M_PI * f * double(i) / rate);
    }
    if (c * c + s * s > best) best = c * c + s * s, best_f = f;
  }
  double c = 0, s = 0;
  for (size_t i = 0; i < x.size(); i++) {
    c += x[i] * std::cos(2 * M_PI * best_f * double(i) / rate);
    s += x[i] * std::sin(2 * M_PI * best_f * double(i) / rate);
  }
  c *= 2.0 / double(x.size());
  s *= 2.0 / double(x.size());
  double rest = 0, wanted = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double w = c * std::cos(2 * M_PI * best_f * double(i) / rate) + s * std::sin(2 * M_PI * best_f * double(i) / rate);
    wanted += w * w;
    rest += (x[i] - w) * (x[i] - w);
  }
  return 10.0 * std::log10(rest / wanted);
}

}  // namespace

// SoundFont voices interpolate with the chosen kernel too: a 4.9 kHz sine
// played 37 cents up keeps its images far down under the cubic default.
TEST_F(SoundFontVoices, TheCubicDefaultKeepsImagesOfAHighSineFarBelowLinear) {
  const int saved = opt_interpolation;
  double dbc[2] = {0, 0};
  for (int mode : {INTERP_LINEAR, INTERP_CUBIC}) {
    TearDown();
    SetUp();
    opt_interpolation = mode;
    ZoneSpec z = zone({{sf2w::kFineTune, 37}});
    z.data = sine_frames(9000, 1000);  // 4900 Hz at kRate
    install({z});
    play_note(69, 127, 0, kRate / 5, kRate / 4);
    dbc[mode] = residual_dbc(slice(left_, 0.03, 0.15), kRate, 4900.0 * std::exp2(37.0 / 1200.0));
  }
  opt_interpolation = saved;
  EXPECT_LT(dbc[INTERP_CUBIC], -55.0) << "linear gives " << dbc[INTERP_LINEAR] << " dBc";
  EXPECT_LT(dbc[INTERP_CUBIC], dbc[INTERP_LINEAR] - 15.0);
}

namespace {

constexpr int16_t kReverbSend = 16;
// A modulator source: a MIDI controller, linear, unipolar, positive.
constexpr uint16_t cc_source(int cc) { return static_cast<uint16_t>(0x80 | cc); }

}  // namespace

// Under reverb control a SoundFont voice sends what its zone and modulators
// say (the default controller 91 modulator: 20 % at 127), not its channel's
// level: the reverb tail after a short note scales with the send.
TEST_F(SoundFontVoices, ReverbSendFollowsTheZoneAndItsModulatorsNotTheChannel) {
  const struct {
    int16_t send;  // 0.1 % units
    int cc91;
    std::vector<sf2w::Mod> mods;
    double expected;  // send level 0..1
  } cases[] = {
      {0, 0, {}, 0.0},
      {1000, 0, {}, 1.0},
      {0, 127, {}, 0.2},
      {500, 127, {}, 0.7},
      // A file modulator on controller 91 replaces the default one.
      {0, 64, {{0x00DB, kReverbSend, 1000}}, 64.0 / 127.0},
      // Any controller may drive it.
      {0, 0, {{cc_source(80), kReverbSend, 1000}}, 1.0},
  };
  double full_tail = 0;
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    opt_reverb_control = 1;
    ZoneSpec z = zone({{kReverbSend, c.send}});
    z.mods = c.mods;
    install({z});
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.add(1, ME_REVERB_EFFECT, 0, static_cast<uint8_t>(c.cc91));
    song.add(1, ME_CONTROL_CHANGE, 0, 127, 80);
    song.note(10, kRate / 10, 0, 69, 127);
    play(song, kRate * 6 / 10);
    const double dry = rms(left_, kRate / 40, kRate / 12);
    const double tail = std::hypot(rms(left_, kRate * 15 / 100, kRate / 2), rms(right_, kRate * 15 / 100, kRate / 2));
    EXPECT_GT(dry, kFullScale * 0.01) << c.send << " " << c.cc91;
    if (c.expected == 1.0 && c.mods.empty()) full_tail = tail;
    if (c.expected == 0.0) {
      EXPECT_EQ(tail, 0.0) << "a voice that sends nothing leaves no tail";
    } else if (full_tail > 0) {
      EXPECT_NEAR(db(tail / full_tail), db(c.expected), 0.5) << c.send << " " << c.cc91;
    }
  }
  EXPECT_GT(full_tail, kFullScale * 1e-3);
}

// -E c: a SoundFont voice gets a chorus copy as a patch voice does, detuned
// by the chorus level (level/3072 octave, down from a centred bend), away from the centre, a little
// later, at the chorus send's level (the default controller 93 modulator:
// 20 % at 127); the voice itself is left as it was.
TEST_F(SoundFontVoices, ChorusCopyIsDetunedPannedAndAtTheChorusSend) {
  install({zone({})});
  opt_chorus_control = 1;
  std::vector<int32_t> sides[2][2];
  for (int cc93 : {0, 127}) {
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.add(1, ME_CHORUS_EFFECT, 0, static_cast<uint8_t>(cc93));
    song.note(10, kRate, 0, 69, 127);
    play(song, kRate);
    sides[cc93 ? 1 : 0][0] = left_;
    sides[cc93 ? 1 : 0][1] = right_;
  }
  std::vector<int32_t> copy[2];
  for (int side = 0; side < 2; side++)
    for (size_t i = 0; i < left_.size(); i++) copy[side].push_back(sides[1][side][i] - sides[0][side][i]);
  // Started 3 ms after the voice.
  EXPECT_EQ(rms(copy[0], 0, 10 + kRate * 29 / 10000), 0.0);
  EXPECT_GT(rms(copy[0], 10 + kRate * 31 / 10000, 10 + kRate * 40 / 10000), 0.0);
  // Down from the centre bend, as a patch voice's copy.
  EXPECT_NEAR(cents(measured_frequency(slice(copy[0], 0.3, 0.9), kRate), 441.0), -127 * 1200.0 / 3072.0, 2.0);
  const auto power = [&](const std::vector<int32_t>* x) {
    return std::hypot(rms(x[0], kRate / 2, kRate * 9 / 10), rms(x[1], kRate / 2, kRate * 9 / 10));
  };
  EXPECT_NEAR(db(power(copy) / power(sides[0])), db(0.2), 0.5);
  // The first centred copy goes to pan 32 of 127: left of the centre.
  EXPECT_GT(rms(copy[0], kRate / 2, kRate * 9 / 10), 1.5 * rms(copy[1], kRate / 2, kRate * 9 / 10));
}

// Portamento (controller 65 with a portamento time) glides a SoundFont
// voice from the last note's pitch as it does a patch voice: 0.75 s for an
// octave at time 64, in steps of 41/256 semitone.
TEST_F(SoundFontVoices, PortamentoGlidesFromTheLastNote) {
  install({zone({})});
  for (int on : {0, 1}) {
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    song.add(1, ME_PORTAMENTO_TIME, 0, 0, 64);
    song.add(1, ME_PORTAMENTO, 0, static_cast<uint8_t>(on));
    song.note(10, kRate * 3 / 10, 0, 57, 127);
    song.note(kRate * 3 / 10, kRate * 2, 0, 69, 127);
    play(song, kRate * 2);
    const double start = cents(measured_frequency(slice(left_, 0.31, 0.34), kRate), 441.0);
    const double middle = cents(measured_frequency(slice(left_, 0.655, 0.695), kRate), 441.0);
    const double end = cents(measured_frequency(slice(left_, 1.2, 1.9), kRate), 441.0);
    EXPECT_NEAR(end, 0.0, 2.0) << on;
    if (on) {
      EXPECT_NEAR(start, -1200.0, 60.0);
      EXPECT_NEAR(middle, -600.0, 60.0);
    } else {
      EXPECT_NEAR(start, 0.0, 5.0);
      EXPECT_NEAR(middle, 0.0, 2.0);
    }
  }
}

// The channel's NRPN vibrato (rate, depth, delay) reaches SoundFont voices:
// depth 127 is 31/64 semitone, rate 64 six cycles a second.
TEST_F(SoundFontVoices, NrpnVibratoSwingsThePitch) {
  install({zone({})});
  for (int depth : {0, 127}) {
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    for (int lsb : {8, 9}) {
      song.add(1, ME_NRPN_MSB, 0, 1);
      song.add(1, ME_NRPN_LSB, 0, static_cast<uint8_t>(lsb));
      song.add(1, ME_DATA_ENTRY_MSB, 0, static_cast<uint8_t>(lsb == 8 ? 64 : depth));
    }
    song.note(10, kRate * 2, 0, 69, 127);
    play(song, kRate * 2);
    double lo = 1e9, hi = -1e9;
    for (double t = 0.2; t + 0.005 < 1.8; t += 0.005) {
      const double c = cents(measured_frequency(slice(left_, t, t + 0.005), kRate), 441.0);
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    const double expected = depth ? 2 * 31 * 100.0 / 64.0 : 0.0;
    EXPECT_NEAR(hi - lo, expected, depth ? expected * 0.1 : 3.0) << depth;
  }
}

// File modulators read every controller the song sends, the modulation
// wheel with all its 128 steps: 10 cents per step here.
TEST_F(SoundFontVoices, ModulatorsReadEveryControllerWithItsFullResolution) {
  const struct {
    int cc, value;
  } cases[] = {{1, 3}, {2, 64}, {74, 127}, {16, 1}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    ZoneSpec z = zone({});
    z.mods = {{cc_source(c.cc), sf2w::kFineTune, 1270}};
    install({z});
    SongBuilder song;
    song.add(0, ME_PROGRAM, 0, 0);
    if (c.cc == 1)
      song.add(1, ME_MODULATION_WHEEL, 0, static_cast<uint8_t>(c.value));
    else
      song.add(1, ME_CONTROL_CHANGE, 0, static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.cc));
    song.note(10, kRate, 0, 69, 127);
    play(song, kRate);
    // The wheel's own vibrato (50 cents at 127) swings about the mean.
    EXPECT_NEAR(cents(measured_frequency(slice(left_, 0.3, 0.9), kRate), 441.0), 10.0 * c.value, c.cc == 1 ? 3.0 : 2.0)
        << "controller " << c.cc;
  }
}

// A modulator of controller 74 on the cutoff: the note starts with the
// filter open and closes on it when the controller moves mid-note.
TEST_F(SoundFontVoices, ControllerSeventyFourClosesTheFilterOnASoundingNote) {
  ZoneSpec z = zone({});
  z.mods = {{cc_source(74), 8, -7200}};  // 13500 - 7200 cents: 311 Hz
  install({z});
  SongBuilder song;
  song.add(0, ME_PROGRAM, 0, 0);
  song.note(10, kRate, 0, 69, 127);
  song.add(kRate / 2, ME_CONTROL_CHANGE, 0, 127, 74);
  play(song, kRate);
  const double open = rms(left_, kRate / 10, kRate * 4 / 10);
  const double closed = rms(left_, kRate * 6 / 10, kRate * 9 / 10);
  const double fc = 8.176 * std::exp2(6300.0 / 1200.0);
  // Two poles, Q 0: 1 / sqrt(1 + (f/fc)^4).
  EXPECT_NEAR(db(closed / open), db(1.0 / std::sqrt(1.0 + std::pow(441.0 / fc, 4))), 0.5);
}

// A stereo pair linked through its sample headers comes out stereo with no
// pan in its zones, also when only one half has a zone: the link brings the
// other half. A half whose link does not point back stays centred.
TEST_F(SoundFontVoices, LinkedStereoHalvesSoundAtTheirSidesWithoutPan) {
  const struct {
    bool both_zones, linked;
  } cases[] = {{true, true}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    sf2w::Bank b;
    const int l = b.add_sample("L", sine_frames(kPeriod * 100, 100), kRate, 69, 0, 0, kPeriod * 100);
    const int r = b.add_sample("R", sine_frames(kPeriod * 100, 200), kRate, 69, 0, 0, kPeriod * 100);
    b.samples[l].type = 4;
    b.samples[r].type = 2;
    b.samples[l].link = static_cast<uint16_t>(r);
    b.samples[r].link = static_cast<uint16_t>(c.linked ? l : r);
    std::vector<sf2w::Zone> zones = {{{sf2w::kSampleModes, 1}, {sf2w::kSampleId, static_cast<int16_t>(l)}}};
    if (c.both_zones) zones.push_back({{sf2w::kSampleModes, 1}, {sf2w::kSampleId, static_cast<int16_t>(r)}});
    const int inst = b.add_instrument("i", zones);
    b.add_preset("p", 0, 0, {{{sf2w::kInstrument, static_cast<int16_t>(inst)}}});
    install_file(b.write());
    play_note(69, 127, 0, kRate, kRate);
    const double fl = measured_frequency(slice(left_, 0.3, 0.9), kRate);
    const double fr = measured_frequency(slice(right_, 0.3, 0.9), kRate);
    const double balance = db(rms(left_, kRate / 2, kRate * 9 / 10) / rms(right_, kRate / 2, kRate * 9 / 10));
    if (c.linked) {
      EXPECT_NEAR(cents(fl, 441.0), 0.0, 2.0) << c.both_zones;
      EXPECT_NEAR(cents(fr, 882.0), 0.0, 2.0) << c.both_zones;
      EXPECT_NEAR(balance, 0.0, 0.5) << c.both_zones;
    } else {
      EXPECT_NEAR(cents(fl, 441.0), 0.0, 2.0);
      EXPECT_NEAR(cents(fr, 441.0), 0.0, 2.0);
      // Centred (the channel's default pan 64 is a hair right of the centre).
      EXPECT_NEAR(balance, 0.0, 0.5);
    }
  }
}

// One pass (interpolate, filter and mix in one loop) and two passes (a
// buffer, then the mix) are the same arithmetic: equal sums to the bit, over
// filters off, steady and gliding, loops and one-shot ends inside a run,
// moving pitch and both interpolations.
TEST_F(SoundFontVoices, OnePassMixingGivesTheTwoPassSumsExactly) {
  const int saved = opt_interpolation;
  const sf2w::Gen kModLfoToCutoff{10, 2400};
  struct Case {
    const char* name;
    std::vector<sf2w::Gen> gens;
    int data_frames;  // 0: the looped fixture sine
  };
  const Case cases[] = {
      {"no filter, looped", {}, 0},
      {"steady filter", {{sf2w::kCutoff, abs_cents(900.0)}, {sf2w::kFilterQ, 120}}, 0},
      {"gliding filter", {{sf2w::kCutoff, abs_cents(2000.0)}, kModLfoToCutoff, {sf2w::kModLfoFreq, 3000}}, 0},
      {"vibrato", {{sf2w::kVibLfoToPitch, 80}, {sf2w::kVibLfoFreq, 1500}, {sf2w::kCoarseTune, 7}}, 0},
      {"one-shot end, filtered", {{sf2w::kCutoff, abs_cents(1500.0)}, kModLfoToCutoff, {sf2w::kFineTune, 23}}, 5003},
      {"one-shot end, fast", {{sf2w::kCoarseTune, 19}}, 7919},
  };
  for (int mode : {INTERP_LINEAR, INTERP_CUBIC}) {
    for (const Case& c : cases) {
      std::vector<int32_t> sides[2][2];
      for (bool two : {false, true}) {
        TearDown();
        SetUp();
        opt_interpolation = mode;
        mix_two_pass = two;
        ZoneSpec z = zone(c.gens);
        if (c.data_frames > 0) z.data = sine_frames(c.data_frames, 37);
        install({z});
        SongBuilder song;
        song.add(0, ME_PROGRAM, 0, 0);
        song.note(0, kRate / 3, 0, 64, 120);
        song.note(kRate / 7, kRate / 2, 0, 71, 90);
        play(song, kRate * 3 / 4);
        sides[two][0] = left_;
        sides[two][1] = right_;
      }
      mix_two_pass = false;
      EXPECT_GT(rms(sides[0][0], 0, kRate / 3), 1000.0) << c.name;
      EXPECT_EQ(sides[0][0], sides[1][0]) << c.name << ", interpolation " << mode;
      EXPECT_EQ(sides[0][1], sides[1][1]) << c.name << ", interpolation " << mode;
    }
  }
  opt_interpolation = saved;
}

// Filtered voices mixed several at a time, one per vector lane, give the
// sums of mixing them one by one, to the bit: eleven voices at once (a full
// group of lanes and a part one), steady and gliding filters, unfiltered
// voices alone and beside filtered ones, one-shot ends inside a run, cuts by
// an exclusive class, stereo and mono, both interpolations, in the
// instruction set the engine chose and in the portable one.
TEST_F(SoundFontVoices, VoicesMixedInLanesGiveTheOneByOneSumsExactly) {
  const int saved = opt_interpolation;
  const bool saved_avx2 = mix_avx2;
  const sf2w::Gen kModLfoToCutoff{10, 2400};
  struct Case {
    const char* name;
    std::vector<sf2w::Gen> gens;
    int data_frames;               // 0: the looped fixture sine
    std::vector<sf2w::Gen> upper = {};  // not empty: a second zone for keys above 65, unfiltered
    bool unfiltered = false;            // the first zone too
  };
  // Overrides the default velocity-to-cutoff modulator: a zone without a
  // filter of its own then plays unfiltered.
  const std::vector<sf2w::Mod> kNoVelocityCutoff{{0x0102, sf2w::kCutoff, 0, 0, 0}};
  const Case cases[] = {
      {"steady filter", {{sf2w::kCutoff, abs_cents(900.0)}, {sf2w::kFilterQ, 120}}, 0},
      {"gliding filter, vibrato",
       {{sf2w::kCutoff, abs_cents(2000.0)}, kModLfoToCutoff, {sf2w::kModLfoFreq, 3000}, {sf2w::kVibLfoToPitch, 80}},
       0},
      {"one-shot ends", {{sf2w::kCutoff, abs_cents(1500.0)}, kModLfoToCutoff, {sf2w::kFineTune, 23}}, 5003},
      {"exclusive cuts", {{sf2w::kCutoff, abs_cents(3000.0)}, {sf2w::kFilterQ, 60}, {57, 1}}, 0},
      {"no filter", {{sf2w::kVibLfoToPitch, 40}}, 0, {}, true},
      {"filtered and unfiltered",
       {sf2w::range(sf2w::kKeyRange, 0, 65), {sf2w::kCutoff, abs_cents(2000.0)}, kModLfoToCutoff},
       0,
       {sf2w::range(sf2w::kKeyRange, 66, 127), {sf2w::kFineTune, -17}}},
  };
  for (bool avx2 : {saved_avx2, false}) {
    for (bool mono : {false, true}) {
      for (int mode : {INTERP_LINEAR, INTERP_CUBIC}) {
        for (const Case& c : cases) {
          std::vector<int32_t> sums[2];
          for (bool lanes : {false, true}) {
            TearDown();
            SetUp();
            CapturePlayMode capture(kRate, mono);
            opt_interpolation = mode;
            mix_avx2 = avx2;
            sf_mix_in_lanes = lanes;
            ZoneSpec z = zone(c.gens);
            if (c.data_frames > 0) z.data = sine_frames(c.data_frames, 37);
            if (c.unfiltered) z.mods = kNoVelocityCutoff;
            if (c.upper.empty())
              install({z});
            else
              install({z, ZoneSpec{c.upper, {}, kNoVelocityCutoff}});
            SongBuilder song;
            song.add(0, ME_PROGRAM, 0, 0);
            for (int i = 0; i < 11; i++) {
              const int32_t on = (i * 997) % 3001;
              song.note(on, on + kRate / 4 + i * 811, 0, static_cast<uint8_t>(50 + 3 * i),
                        static_cast<uint8_t>(60 + 6 * i));
            }
            MidiEventList* list = song.build(kRate * 3 / 4);
            resume_position = 0;
            play_events(synth_engine, list, list->samples);
            sums[lanes] = capture.values;
          }
          sf_mix_in_lanes = true;
          const std::string what = std::string(c.name) + (mono ? ", mono" : ", stereo") + ", interpolation " +
                                   std::to_string(mode) + (avx2 ? ", AVX2" : ", portable");
          ASSERT_GT(sums[0].size(), static_cast<size_t>(kRate / 2)) << what;
          EXPECT_GT(rms(sums[0], 0, kRate / 4), 1000.0) << what;
          EXPECT_EQ(sums[0], sums[1]) << what;
        }
      }
    }
  }
  mix_avx2 = saved_avx2;
  opt_interpolation = saved;
}

// A voice keeps its modulators' sums between mix calls only while none of
// their sources moves: a note whose sources change mid-note (each kind: the
// wheel, controllers read by the defaults and by the zone, an amount source,
// both pressures) sounds the same kept or worked out afresh every call, and
// the change is heard (moved there and back).
TEST_F(SoundFontVoices, KeptModulatorSumsFollowEverySourceThatMoves) {
  struct Case {
    const char* name;
    std::vector<sf2w::Mod> mods;
    uint8_t type, a0, b0, a1, b1;  // the event, its values the first and the second time
  };
  const Case cases[] = {
      {"pitch wheel", {}, ME_PITCHWHEEL, 0x7F, 0x7F, 0x00, 0x40},
      {"modulation wheel", {}, ME_MODULATION_WHEEL, 127, 0, 0, 0},
      {"main volume", {}, ME_MAINVOLUME, 40, 0, 100, 0},
      {"pan", {}, ME_PAN, 0, 0, 64, 0},
      {"controller 74 on the cutoff", {{cc_source(74), sf2w::kCutoff, -3000}}, ME_CONTROL_CHANGE, 127, 74, 0, 74},
      {"amount source", {{0, sf2w::kFineTune, 600, cc_source(16)}}, ME_CONTROL_CHANGE, 127, 16, 30, 16},
      {"channel pressure", {{0x000D, sf2w::kFineTune, 600}}, ME_CHANNEL_PRESSURE, 127, 0, 20, 0},
      {"key pressure", {{0x000A, sf2w::kFineTune, 600}}, ME_KEYPRESSURE, 69, 127, 69, 20},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> sides[3][2];  // kept, afresh, afresh without the events
    for (int way = 0; way < 3; way++) {
      TearDown();
      SetUp();
      sf_keep_modulator_sums = way == 0;
      ZoneSpec z = zone({{sf2w::kCutoff, abs_cents(2000.0)}});
      z.mods = c.mods;
      install({z});
      SongBuilder song;
      song.add(0, ME_PROGRAM, 0, 0);
      song.note(10, kRate * 3 / 4, 0, 69, 100);
      if (way < 2) {
        song.add(kRate / 4, c.type, 0, c.a0, c.b0);
        song.add(kRate / 2, c.type, 0, c.a1, c.b1);
      }
      play(song, kRate);
      sides[way][0] = left_;
      sides[way][1] = right_;
    }
    sf_keep_modulator_sums = true;
    EXPECT_GT(rms(sides[1][0], 0, kRate / 4), 1000.0) << c.name;
    EXPECT_NE(sides[1][0], sides[2][0]) << c.name << ": the events are not heard";
    EXPECT_EQ(sides[0][0], sides[1][0]) << c.name;
    EXPECT_EQ(sides[0][1], sides[1][1]) << c.name;
  }
}
