#include "synth/synth_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/settings.h"
#include "midi/midi_event.h"
#include "synth/channel.h"
#include "synth/playmidi.h"
#include "synth/voice.h"
#include "tests/support/engine_fixture.h"

using testing_support::CapturePlayMode;
using testing_support::EngineEnvironment;

namespace {

constexpr int32_t kPiece = 1000;
constexpr int kPieces = 6;

MidiEvent event(uint8_t type, int ch, int a, int b = 0) {
  return MidiEvent{0, type, static_cast<uint8_t>(ch), static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
}

// A record of its own, fresh as the engine's starts, with a note sounding.
std::unique_ptr<SynthEngine> record_playing(int note, int pan) {
  auto eng = std::make_unique<SynthEngine>();
  reset_all_channels(*eng, 0);
  update_master_gain(*eng);
  apply_channel_event(*eng, event(ME_PAN, 0, pan));
  note_on(*eng, event(ME_NOTEON, 0, note, 100));
  return eng;
}

// The record's next piece of mix, stereo.
std::vector<int32_t> next_piece(SynthEngine& eng) {
  render_samples(eng, kPiece);
  return {eng.mix_buffer, eng.mix_buffer + 2 * kPiece};
}

class Records : public ::testing::Test {
 protected:
  CapturePlayMode out{44100};
  EngineEnvironment env;
  void SetUp() override {
    opt_reverb_control = 0;
    do_reverb_flag = 0;
    auto& s = env.tone(0);
    testing_support::make_looping_sine(s);
    testing_support::give_envelope(s, 20, 40);
    env.install();
  }
};

// Each record keeps its own voices, channels, position and mix: two played
// piece by piece in turn sound as each played alone, and neither touches the
// engine's own record.
TEST_F(Records, TwoRecordsPlayedInTurnSoundAsEachAloneAndLeaveTheEnginesRecordAlone) {
  std::vector<unsigned char> engine_before(sizeof(SynthEngine));
  std::memcpy(engine_before.data(), &synth_engine, sizeof(SynthEngine));

  std::vector<std::vector<int32_t>> alone_a, alone_b;
  {
    auto a = record_playing(60, 0);
    for (int i = 0; i < kPieces; i++) {
      if (i == 3) note_off(*a, event(ME_NOTEOFF, 0, 60));
      alone_a.push_back(next_piece(*a));
    }
    auto b = record_playing(67, 127);
    for (int i = 0; i < kPieces; i++) alone_b.push_back(next_piece(*b));
  }

  auto a = record_playing(60, 0);
  auto b = record_playing(67, 127);
  EXPECT_EQ(a->highest_voice, 1);
  EXPECT_EQ(b->highest_voice, 1);
  EXPECT_EQ(a->channel[0].pan_position, 0);
  EXPECT_EQ(b->channel[0].pan_position, 127);
  for (int i = 0; i < kPieces; i++) {
    if (i == 3) note_off(*a, event(ME_NOTEOFF, 0, 60));
    EXPECT_EQ(next_piece(*a), alone_a[i]) << "piece " << i;
    EXPECT_EQ(next_piece(*b), alone_b[i]) << "piece " << i;
  }
  EXPECT_EQ(a->render_position, kPiece * kPieces);
  // The pieces sound: the first on the left only, the second on the right.
  int64_t left_a = 0, right_a = 0, left_b = 0, right_b = 0;
  for (int32_t k = 0; k < kPiece; k++) {
    left_a += std::abs(alone_a[1][2 * k]);
    right_a += std::abs(alone_a[1][2 * k + 1]);
    left_b += std::abs(alone_b[1][2 * k]);
    right_b += std::abs(alone_b[1][2 * k + 1]);
  }
  EXPECT_GT(left_a, 0);
  EXPECT_EQ(right_a, 0);
  EXPECT_EQ(left_b, 0);
  EXPECT_GT(right_b, 0);
  // The release reached only the first record's voice.
  EXPECT_EQ(a->voice[0].state & (V_PLAYING | V_HELD), 0);
  EXPECT_EQ(b->voice[0].state, V_PLAYING);

  EXPECT_EQ(std::memcmp(engine_before.data(), &synth_engine, sizeof(SynthEngine)), 0)
      << "a record of its own changed the engine's";
}

}  // namespace
