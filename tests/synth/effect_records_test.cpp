// The effects keep all of their state in the record they are given: two
// records fed different input, one block each in turn or from two threads
// at once, give what each gives alone. A record that still shared a line,
// a filter or a gain with another would differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "synth/reverb.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr int32_t kFrames = 1024;
constexpr int kBlocks = 24;

// Noise of its own per seed: loud for the first third, then silence, so
// the records ring out and settle as well.
struct Noise {
  uint32_t state;
  int32_t next(int block) {
    state = state * 1664525u + 1013904223u;
    return block < kBlocks / 3 ? static_cast<int32_t>(state >> 6) - (1 << 25) : 0;
  }
};

// One block through the reverb: the plain stereo network, the sends (a mix
// and a voice of its own) and mono, in turn.
void reverb_block(Reverb& rv, Noise& noise, int block, std::vector<int32_t>& out) {
  std::vector<int32_t> x(2 * kFrames);
  for (int32_t& v : x) v = noise.next(block);
  switch (block % 3) {
    case 0: reverb_run_stereo(rv, x.data(), kFrames); break;
    case 1: {
      int32_t* voice = reverb_voice_scratch(rv, kFrames);
      for (int32_t i = 0; i < 2 * kFrames; i++) voice[i] = x[i] / 3;
      reverb_voice_add(rv, voice, 2 * kFrames, 0.4);
      reverb_send_add(rv, x.data(), 2 * kFrames, 90);
      reverb_run_sends(rv, x.data(), 2 * kFrames);
      break;
    }
    default: reverb_run_mono(rv, x.data(), 2 * kFrames); break;
  }
  out.insert(out.end(), x.begin(), x.end());
}

std::vector<int32_t> reverb_alone(uint32_t seed) {
  auto rv = std::make_unique<Reverb>();
  reverb_reset(*rv, kRate);
  Noise noise{seed};
  std::vector<int32_t> out;
  for (int b = 0; b < kBlocks; b++) reverb_block(*rv, noise, b, out);
  reverb_release(*rv);
  return out;
}

TEST(EffectRecords, TwoReverbsInTurnGiveWhatEachGivesAlone) {
  const std::vector<int32_t> a = reverb_alone(1), b = reverb_alone(2);
  ASSERT_NE(a, b);
  auto ra = std::make_unique<Reverb>(), rb = std::make_unique<Reverb>();
  reverb_reset(*ra, kRate);
  reverb_reset(*rb, kRate);
  Noise na{1}, nb{2};
  std::vector<int32_t> got_a, got_b;
  for (int blk = 0; blk < kBlocks; blk++) {
    reverb_block(*ra, na, blk, got_a);
    reverb_block(*rb, nb, blk, got_b);
  }
  reverb_release(*ra);
  reverb_release(*rb);
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
}

TEST(EffectRecords, TwoReverbsInTwoThreadsAtOnceGiveWhatEachGivesAlone) {
  const std::vector<int32_t> a = reverb_alone(3), b = reverb_alone(4);
  std::vector<int32_t> got_a, got_b;
  std::thread ta([&] { got_a = reverb_alone(3); });
  std::thread tb([&] { got_b = reverb_alone(4); });
  ta.join();
  tb.join();
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
}

// The engine's own record is one like any other: a second record used in
// between leaves it as it was.
TEST(EffectRecords, AnotherReverbLeavesTheEnginesAlone) {
  const std::vector<int32_t> a = reverb_alone(5);
  reverb_reset(engine_reverb, kRate);
  Noise na{5}, nb{6};
  auto other = std::make_unique<Reverb>();
  reverb_reset(*other, kRate);
  std::vector<int32_t> got, ignored;
  for (int blk = 0; blk < kBlocks; blk++) {
    reverb_block(engine_reverb, na, blk, got);
    reverb_block(*other, nb, blk, ignored);
  }
  reverb_release(*other);
  reverb_reset(engine_reverb, kRate);
  EXPECT_TRUE(got == a);
}

}  // namespace
