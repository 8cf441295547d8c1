/*
 * Lets tests run the synthesizer without files or a sound device. EngineEnvironment clears the
 * global engine state and places in-memory samples in the banks, SongBuilder turns notes into an
 * event list, and CapturePlayMode takes the rendered blocks through the play_mode callbacks. These
 * classes work on process-wide globals, so only one environment should live at a time, and nested
 * captures must end in reverse order.
 */
#include "tests/support/engine_fixture.h"

#include <algorithm>
#include <cmath>

#include "core/output_format.h"
#include "core/play_state.h"
#include "core/settings.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/synth_engine.h"
#include "synth/voice.h"

namespace testing_support {
namespace {

// Each record reaches its own capture through its context.
CapturePlayMode* capture_of(PlayMode* self) { return static_cast<CapturePlayMode*>(self->context); }

int cap_output(PlayMode* self, int32_t* buf, int32_t frames) {
  CapturePlayMode* capture = capture_of(self);
  if (capture == nullptr) return 0;
  const int c = capture->channels();
  if (capture->keep_values) capture->values.insert(capture->values.end(), buf, buf + frames * c);
  for (int32_t i = 0; i < frames * c; i++) {
    // Widened first, because the lowest 32-bit value has no positive counterpart in 32 bits.
    const int64_t v = buf[i] < 0 ? -int64_t{buf[i]} : int64_t{buf[i]};
    if (v > capture->peak_value) capture->peak_value = v;
    if (v != 0) {
      // i / c is the frame within this block. With 4400 frames already received, stereo value 30
      // is frame 4415 and falls in window 1 of 4410 frames.
      const size_t w = static_cast<size_t>((capture->total_frames + i / c) / capture->window_frames);
      // Windows skipped by silence are filled with false, and trailing silent windows get no entry
      // at all.
      if (capture->sound_in_window.size() <= w) capture->sound_in_window.resize(w + 1, false);
      capture->sound_in_window[w] = true;
    }
  }
  // Advanced only after the loop, which needs the block's starting frame.
  capture->total_frames += frames;
  capture->block_sizes.push_back(frames);
  capture->frames_since_purge += frames;
  return 0;
}
void cap_purge(PlayMode* self) {
  CapturePlayMode* capture = capture_of(self);
  if (capture == nullptr) return;
  capture->purges++;
  capture->frames_since_purge = 0;
}
int cap_drain(PlayMode* self) {
  CapturePlayMode* capture = capture_of(self);
  if (capture == nullptr) return 0;
  capture->drains++;
  return capture->drain_result;
}
int32_t cap_current_samples(PlayMode* self) {
  CapturePlayMode* capture = capture_of(self);
  if (capture == nullptr || !capture->reports_position) return -1;
  // With 1000 frames since the purge and a lag of 300, 700 count as heard; a lag beyond what was
  // written gives 0, not a negative position.
  const int32_t heard = capture->frames_since_purge - capture->position_lag;
  return heard > 0 ? heard : 0;
}
int cap_busy(PlayMode*) { return 0; }

}  // namespace

CapturePlayMode::CapturePlayMode(int32_t rate, bool mono) : previous_(play_mode) {
  mode.sample_rate = rate;
  mode.encoding = ENC_SIGNED | ENC_16BIT | (mono ? ENC_MONO : 0);
  mode.handle = -1;
  mode.id_name = "capture";
  mode.id_character = 'k';
  mode.output_data = cap_output;
  mode.purge = cap_purge;
  mode.drain = cap_drain;
  mode.current_samples = cap_current_samples;
  mode.output_busy = cap_busy;
  mode.context = this;
  play_mode = &mode;
  settle_output_format();  // as opening the output does
}

CapturePlayMode::~CapturePlayMode() {
  // The old mode goes back first, so the format is settled with it in place, as in the
  // constructor.
  play_mode = previous_;
  settle_output_format();
}

std::vector<int32_t> CapturePlayMode::side(int which) const {
  const int c = channels();
  std::vector<int32_t> out;
  out.reserve(values.size() / c);
  // For mono, which % c is 0 for either side, so both return the whole signal.
  for (size_t i = which % c; i < values.size(); i += c) out.push_back(values[i]);
  return out;
}

bool CapturePlayMode::sound_near(int64_t frame) const {
  const size_t w = static_cast<size_t>(frame / window_frames);
  // The answer is as coarse as a window: sound anywhere in it counts. Frames past the last window
  // with sound give false.
  return w < sound_in_window.size() && sound_in_window[w];
}

// Searches values, so it finds nothing when keep_values is off. In stereo, index 5 is frame 2.
int32_t CapturePlayMode::first_sound() const {
  const int c = channels();
  for (size_t i = 0; i < values.size(); i++)
    if (values[i] != 0) return static_cast<int32_t>(i / c);
  return -1;
}

SongBuilder& SongBuilder::add(int32_t time, uint8_t type, uint8_t channel, uint8_t a, uint8_t b) {
  events_.push_back(MidiEvent{time, type, channel, a, b});
  return *this;
}

SongBuilder& SongBuilder::note(int32_t on, int32_t off, uint8_t channel, uint8_t n, uint8_t velocity) {
  add(on, ME_NOTEON, channel, n, velocity);
  return add(off, ME_NOTEOFF, channel, n, 0);
}

// Works on a copy of the events, so more can be added and the list built again. The returned
// pointer leads into this builder and holds only until the next build or the builder's end.
MidiEventList* SongBuilder::build(int32_t end_time) {
  std::vector<MidiEvent> sorted = events_;
  // A stable sort keeps events of equal time in the order they were added, such as a controller
  // before its note.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MidiEvent& x, const MidiEvent& y) { return x.time < y.time; });
  built_.clear();
  built_.push_back(MidiEvent{0, ME_NONE, 0, 0, 0});
  built_.insert(built_.end(), sorted.begin(), sorted.end());
  const int32_t last = sorted.empty() ? 0 : sorted.back().time;
  // An end_time of 1000 with the last event at 1500 ends the song at 1500, so no event comes after
  // ME_EOT.
  const int32_t end = std::max(end_time, last);
  built_.push_back(MidiEvent{end, ME_EOT, 0, 0, 0});
  // Taken after the last push_back, since growth can move the storage.
  list_.events = built_.data();
  list_.count = static_cast<int32_t>(built_.size());
  list_.samples = end;
  return &list_;
}

SongBuilder::~SongBuilder() = default;

EngineEnvironment::EngineEnvironment() {
  reset_settings();
  drumchannels = default_drumchannels = 0;
  drumchannel_mask = default_drumchannel_mask = 0;
  release_instrument_banks(instrument_banks);
  // install() writes through tone bank 0 and drum set 0 without a null test, so both are set up
  // here, after the release.
  ensure_bank(instrument_banks, 0, 0);
  ensure_bank(instrument_banks, 1, 0);
  trace_reset(synth_engine);
  resume_position = 0;
  synth_engine.paused = false;
  synth_engine.render_position = 0;
  synth_engine.cut_notes = synth_engine.lost_notes = 0;
  reset_all_channels(synth_engine, 0);
}

EngineEnvironment::~EngineEnvironment() {
  for (auto& slot : slots_) {
    ToneBank* b = slot->is_drum ? instrument_banks.drumset[0] : instrument_banks.tonebank[0];
    // The instruments belong to slots_, not to the banks, so the pointers are taken out before the
    // banks are released. The slots themselves live until this destructor's body has finished.
    if (b != nullptr) b->slots[slot->number].loaded_instrument = nullptr;
  }
  reset_voices(synth_engine);
  trace_reset(synth_engine);
  synth_engine.paused = false;
  release_instrument_banks(instrument_banks);
  reset_settings();
}

// Each slot is allocated separately, so growing slots_ moves neither the instrument the bank
// points to nor the returned sample. The reference holds as long as the environment does.
OwnedSample& EngineEnvironment::tone(int program) {
  auto slot = std::make_unique<Slot>();
  slot->is_drum = 0;
  slot->number = program;
  slot->sample = std::make_unique<OwnedSample>();
  make_steady(*slot->sample);
  slots_.push_back(std::move(slot));
  install();
  return *slots_.back()->sample;
}

OwnedSample& EngineEnvironment::drum(int note) {
  auto slot = std::make_unique<Slot>();
  slot->is_drum = 1;
  slot->number = note;
  slot->sample = std::make_unique<OwnedSample>();
  make_steady(*slot->sample);
  slots_.push_back(std::move(slot));
  install();
  return *slots_.back()->sample;
}

void EngineEnvironment::install() {
  // Goes through the slots in the order added, so a second tone() for the same program replaces
  // the first in the bank.
  for (auto& slot : slots_) {
    slot->instrument.kind = INSTRUMENT_PATCH;
    slot->instrument.sample_count = 1;
    slot->instrument.sample_list = &slot->sample->s;
    ToneBank* b = slot->is_drum ? instrument_banks.drumset[0] : instrument_banks.tonebank[0];
    b->slots[slot->number].loaded_instrument = &slot->instrument;
  }
}

void make_steady(OwnedSample& s, int16_t value, int32_t rate) {
  make_constant(s, 1000, value, rate, freq_table[60]);
  // The loop lies inside the 1000 constant frames, so jumping back causes no step in level.
  set_loop(s, 100, 900);
  // The widest key and velocity ranges let this one sample serve every note.
  s.s.key_low_freq = 0;
  s.s.key_high_freq = 0x7fffffff;
  s.s.vel_low = 0;
  s.s.vel_high = 127;
  s.s.pan = 64;
}

void make_looping_sine(OwnedSample& s, int32_t rate) {
  // 100 frames per cycle at 44100 Hz is 441 Hz as recorded.
  make_sine(s, 2000, 100.0, 16000.0, rate, 441000);
  // 2000 frames hold exactly 20 cycles of 100, so the loop joins without a jump in the wave.
  set_loop(s, 0, 2000);
  s.s.key_low_freq = 0;
  s.s.key_high_freq = 0x7fffffff;
  s.s.vel_low = 0;
  s.s.vel_high = 127;
  s.s.pan = 64;
}

void give_envelope(OwnedSample& s, int attack, int release) {
  const int32_t full = 255 << kEnvLevelShift;
  s.s.flags |= SAMPLE_ENVELOPE | SAMPLE_SUSTAIN;
  s.s.env_level[0] = full;
  s.s.env_level[1] = full;
  s.s.env_level[2] = full;
  s.s.env_level[3] = 0;
  s.s.env_level[4] = 0;
  s.s.env_level[5] = 0;
  // The added 1 makes up for the truncated division. With a full level of 100 and 3 periods, steps
  // of 33 would stop at 99, while 34 gets there in time. max() keeps a count of 0 from dividing by
  // zero and treats it as 1.
  const int32_t up = full / std::max(1, attack) + 1;
  const int32_t down = full / std::max(1, release) + 1;
  s.s.env_rate[0] = up;
  s.s.env_rate[1] = up;
  s.s.env_rate[2] = up;
  s.s.env_rate[3] = down;
  s.s.env_rate[4] = down;
  s.s.env_rate[5] = down;
}

}  // namespace testing_support
