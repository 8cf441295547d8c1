/*
 * Checks the order, the size limit and the discard rules of the command queue by pushing entries
 * and comparing what comes out. Each test builds its own queue, so they can run in any order.
 */
#include "gui/shell/command_queue.h"

#include <gtest/gtest.h>

#include "ctl/control_mode.h"

namespace {
// Pops until CMD_NONE, so the queue is empty afterwards and a test can start a second round on it.
std::vector<std::pair<int, int>> drain(CommandQueue& q) {
  std::vector<std::pair<int, int>> out;
  int32_t v;
  for (int32_t c; (c = q.pop(&v)) != CMD_NONE;) out.push_back({c, v});
  return out;
}
}  // namespace

TEST(CommandQueue, EmptyQueuePopsNone) {
  CommandQueue q;
  int32_t v = 77;
  EXPECT_EQ(q.pop(&v), CMD_NONE);
  EXPECT_EQ(v, 77);
}

TEST(CommandQueue, SixtyThreeVolumeChangesThenAJumpDropsOnlyTheOldest) {
  CommandQueue q;
  for (int i = 1; i <= 63; i++) q.push(CMD_CHANGE_VOLUME, i);
  EXPECT_EQ(q.size(), 63);
  // The queue already holds 63, so this push costs volume 1: volumes 2 to 63 take indexes 0 to 61
  // and the jump takes index 62.
  q.push(CMD_JUMP, 5000);
  auto got = drain(q);
  ASSERT_EQ(got.size(), 63u);
  EXPECT_EQ(got.front(), (std::pair<int, int>{CMD_CHANGE_VOLUME, 2}));
  EXPECT_EQ(got[61], (std::pair<int, int>{CMD_CHANGE_VOLUME, 63}));
  EXPECT_EQ(got.back(), (std::pair<int, int>{CMD_JUMP, 5000}));
}

TEST(CommandQueue, AStopAfterJumpsLeavesOnlyTheStop) {
  CommandQueue q;
  q.push(CMD_JUMP, 1);
  q.push(CMD_JUMP, 2);
  q.push(CMD_CHANGE_VOLUME, 3);
  q.push(CMD_STOP, 0);
  EXPECT_EQ(drain(q), (std::vector<std::pair<int, int>>{{CMD_STOP, 0}}));
}

TEST(CommandQueue, EntriesNewerThanAStopLikeCommandAreDroppedToo) {
  CommandQueue q;
  q.push(CMD_TOGGLE_PAUSE, 0);
  q.push(CMD_JUMP, 9);
  EXPECT_EQ(drain(q), (std::vector<std::pair<int, int>>{{CMD_TOGGLE_PAUSE, 0}}));
  q.push(CMD_NEXT, 0);
  // When both commands are stop-like, the later one wins.
  q.push(CMD_PREVIOUS, 0);
  EXPECT_EQ(drain(q), (std::vector<std::pair<int, int>>{{CMD_PREVIOUS, 0}}));
}

TEST(CommandQueue, ClearEmptiesIt) {
  CommandQueue q;
  q.push(CMD_JUMP, 1);
  q.clear();
  EXPECT_EQ(q.size(), 0);
  int32_t v;
  EXPECT_EQ(q.pop(&v), CMD_NONE);
}
