// The effects keep all of their state in the record they are given: two
// records fed different input, one block each in turn or from two threads
// at once, give what each gives alone. A record that still shared a line,
// a filter or a gain with another would differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "core/settings.h"
#include "synth/mix.h"
#include "synth/presence.h"
#include "synth/reverb.h"
#include "tests/support/synth_signal.h"
#include "synth/synth_engine.h"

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
  reverb_reset(synth_engine.reverb, kRate);
  Noise na{5}, nb{6};
  auto other = std::make_unique<Reverb>();
  reverb_reset(*other, kRate);
  std::vector<int32_t> got, ignored;
  for (int blk = 0; blk < kBlocks; blk++) {
    reverb_block(synth_engine.reverb, na, blk, got);
    reverb_block(*other, nb, blk, ignored);
  }
  reverb_release(*other);
  reverb_reset(synth_engine.reverb, kRate);
  EXPECT_TRUE(got == a);
}

// ---- presence ----

// Blocks through a presence record whose delay wanders from side to side
// (the wander's state, the delay line and the block copy all carry over).
std::vector<int32_t> presence_run(Presence& p, Noise& noise) {
  // The buffer has room for a whole block, as the engine's has.
  std::vector<int32_t> x(kPresenceLineValues);
  for (int32_t i = 0; i < 2 * kFrames; i++) x[i] = noise.next(0);
  presence_apply(p, x.data(), kFrames);
  x.resize(2 * kFrames);
  return x;
}

class PresenceRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    presence_balance = 2;
    presence_delay_msec = 7.0;
  }
  void TearDown() override {
    presence_balance = -1;
    presence_delay_msec = 25.0;
  }
  // A low rate, so the wander crosses over and back within the blocks.
  TestPlayMode mode{2000};
  static constexpr int kPresenceBlocks = 60;
  static std::vector<int32_t> alone(uint32_t seed) {
    auto p = std::make_unique<Presence>();
    Noise noise{seed};
    std::vector<int32_t> out;
    for (int b = 0; b < kPresenceBlocks; b++) {
      const std::vector<int32_t> x = presence_run(*p, noise);
      out.insert(out.end(), x.begin(), x.end());
    }
    return out;
  }
};

TEST_F(PresenceRecords, TwoInTurnGiveWhatEachGivesAlone) {
  const std::vector<int32_t> a = alone(7), b = alone(8);
  auto pa = std::make_unique<Presence>(), pb = std::make_unique<Presence>();
  Noise na{7}, nb{8};
  std::vector<int32_t> got_a, got_b;
  for (int blk = 0; blk < kPresenceBlocks; blk++) {
    const std::vector<int32_t> x = presence_run(*pa, na);
    got_a.insert(got_a.end(), x.begin(), x.end());
    // The second record starts later: its wander stands elsewhere.
    if (blk < 5) continue;
    const std::vector<int32_t> y = presence_run(*pb, nb);
    got_b.insert(got_b.end(), y.begin(), y.end());
  }
  EXPECT_TRUE(got_a == a);
  const std::vector<int32_t> b_head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(got_b.size()));
  EXPECT_TRUE(got_b == b_head);
}

TEST_F(PresenceRecords, TwoInTwoThreadsAtOnceGiveWhatEachGivesAlone) {
  const std::vector<int32_t> a = alone(9), b = alone(10);
  std::vector<int32_t> got_a, got_b;
  std::thread ta([&] { got_a = alone(9); });
  std::thread tb([&] { got_b = alone(10); });
  ta.join();
  tb.join();
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
}

// ---- limiter ----

// Loud blocks (peaks up to 3 times the limit, in bursts) through a limiter:
// its gain and its count carry over from block to block.
std::vector<int32_t> limiter_alone(uint32_t seed, int64_t* limited) {
  auto lim = std::make_unique<Limiter>();
  Noise noise{seed};
  std::vector<int32_t> out;
  for (int b = 0; b < kBlocks; b++) {
    std::vector<int32_t> x(2 * kFrames);
    for (int32_t& v : x) v = noise.next(0) / ((b + seed) % 4 + 1) * 12;
    limit_mix(*lim, x.data(), kFrames, 2);
    out.insert(out.end(), x.begin(), x.end());
  }
  *limited = lim->limited_frames;
  return out;
}

TEST(EffectRecords, TwoLimitersInTurnAndInTwoThreadsGiveWhatEachGivesAlone) {
  TestPlayMode mode(kRate);
  int64_t limited_a = 0, limited_b = 0;
  const std::vector<int32_t> a = limiter_alone(11, &limited_a), b = limiter_alone(12, &limited_b);
  EXPECT_GT(limited_a, 0);
  EXPECT_NE(limited_a, limited_b);
  // In turn: the second record's blocks come between the first's.
  {
    auto la = std::make_unique<Limiter>(), lb = std::make_unique<Limiter>();
    Noise na{11}, nb{12};
    std::vector<int32_t> got_a, got_b;
    for (int blk = 0; blk < kBlocks; blk++) {
      for (auto [lim, noise, got, seed] :
           {std::tuple{la.get(), &na, &got_a, 11u}, std::tuple{lb.get(), &nb, &got_b, 12u}}) {
        std::vector<int32_t> x(2 * kFrames);
        for (int32_t& v : x) v = noise->next(0) / ((blk + seed) % 4 + 1) * 12;
        limit_mix(*lim, x.data(), kFrames, 2);
        got->insert(got->end(), x.begin(), x.end());
      }
    }
    EXPECT_TRUE(got_a == a);
    EXPECT_TRUE(got_b == b);
    EXPECT_EQ(la->limited_frames, limited_a);
    EXPECT_EQ(lb->limited_frames, limited_b);
  }
  // At once.
  std::vector<int32_t> got_a, got_b;
  int64_t ta_limited = 0, tb_limited = 0;
  std::thread ta([&] { got_a = limiter_alone(11, &ta_limited); });
  std::thread tb([&] { got_b = limiter_alone(12, &tb_limited); });
  ta.join();
  tb.join();
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
  EXPECT_EQ(ta_limited, limited_a);
  EXPECT_EQ(tb_limited, limited_b);
}

}  // namespace
