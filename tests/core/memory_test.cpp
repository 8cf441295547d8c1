/*
 * Covers the size-limited allocator and the containers built for the engine: block pools, a
 * chunked byte buffer and a string table. Tests of fatal paths either run in a child process and
 * check its exit status, or swap the exit hook for one that throws so the test can go on. Freed
 * pool blocks go to a list shared by all pools, so tests that count them empty it first.
 */
#include "core/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/capture_ctl.h"

using testing_support::CaptureCtl;

// The limit is inclusive: 4 * 1024 * 1024 = 4194304 is granted, and one byte more is refused.
TEST(GuardedAllocation, AcceptsExactlyFourMebibytes) {
  void* p = guarded_malloc(4194304);
  ASSERT_NE(p, nullptr);
  std::free(p);
}

TEST(GuardedAllocationDeathTest, RefusesOneByteOverTheLimitWithStatus10) {
  EXPECT_EXIT(guarded_malloc(4194305), testing::ExitedWithCode(10),
              "Strange, I feel like allocating 4194305 bytes. This must be a bug.");
}

TEST(GuardedAllocationDeathTest, ReallocOverTheLimitAlsoEndsWithStatus10) {
  EXPECT_EXIT(guarded_realloc(nullptr, 5u << 20), testing::ExitedWithCode(10), "This must be a bug.");
}

namespace {
// The exit hook is a plain function pointer, so its lambda can't capture the local CaptureCtl and
// reaches it through this pointer.
CaptureCtl* death_capture = nullptr;
// Thrown from the hook to unwind out of the allocator in place of ending the process.
struct FirstFailure {};
}  // namespace

// The child's status tells the outcomes apart: 10 when the second call exits with just the first
// message sent, 99 when the message count differs, 98 when the call returns. Even 16 bytes are
// refused after an earlier failure.
TEST(GuardedAllocationDeathTest, SecondCallAfterAFailureExitsAtOnceWithoutAMessage) {
  EXPECT_EXIT(
      {
        CaptureCtl cap;
        death_capture = &cap;
        fatal_exit_hook = [](int) { throw FirstFailure{}; };
        try {
          guarded_malloc(4194305);
        } catch (const FirstFailure&) {
        }
        // One message so far; the next call must exit before sending another.
        fatal_exit_hook = [](int status) { _exit(death_capture->messages.size() == 1 ? status : 99); };
        guarded_malloc(16);
        _exit(98);
      },
      testing::ExitedWithCode(10), "");
}

// A refusal is kept per engine until the engine's teardown forgets it: with
// a hook that returns, the next request fails at once, after the teardown
// it is served again.
TEST(GuardedAllocation, TheEngineTeardownForgetsARefusal) {
  CaptureCtl cap;
  // The hook is global, so it is put back at the end for the tests that run later in this process.
  void (*saved_hook)(int) = fatal_exit_hook;
  fatal_exit_hook = [](int) { throw FirstFailure{}; };
  bool refused = false;
  try {
    guarded_realloc(nullptr, 5u << 20);
  } catch (const FirstFailure&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  // Each allocator function has its own refusal flag; a failed realloc leaves the malloc one
  // clear.
  EXPECT_TRUE(guarded_failures.refused_realloc);
  EXPECT_FALSE(guarded_failures.refused_malloc);
  refused = false;
  try {
    // If the request were served, the free would run and refused would stay false. The throw skips
    // the free.
    std::free(guarded_realloc(nullptr, 16));
  } catch (const FirstFailure&) {
    refused = true;
  }
  EXPECT_TRUE(refused) << "a second request after a refusal ends at once";
  // The second refusal adds no message, so the count stays at one.
  EXPECT_EQ(cap.messages.size(), 1u);
  release_engine_memory();
  EXPECT_FALSE(guarded_failures.refused_realloc);
  void* p = guarded_realloc(nullptr, 16);
  EXPECT_NE(p, nullptr);
  std::free(p);
  fatal_exit_hook = saved_hook;
}

// What a container does when memory runs out: a request no system grants.
void allocate_from_a_container() {
  std::vector<char> v;
  // On a 64-bit system 2^62 is below the vector's maximum size, so reserve gets as far as the
  // allocation and does not throw length_error.
  v.reserve(size_t{1} << 62);
  // Using the pointer keeps the compiler from dropping an allocation nobody reads.
  std::printf("%p\n", static_cast<void*>(v.data()));
}

TEST(MemoryGuardsDeathTest, AContainerOutOfMemoryEndsLikeTheGuardedAllocator) {
  EXPECT_EXIT(
      {
        install_memory_guards();
        allocate_from_a_container();
      },
      testing::ExitedWithCode(10), "Sorry. Couldn't alloc memory.");
}

TEST(MemoryGuardsDeathTest, AnOutOfMemoryExceptionAtAThreadRootEndsTheSameWay) {
  EXPECT_EXIT(
      {
        try {
          throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
          out_of_memory_exit();
        }
      },
      testing::ExitedWithCode(10), "Sorry. Couldn't alloc memory.");
}

TEST(GuardedAllocation, StrdupOfNullGivesAnEmptyText) {
  char* s = guarded_strdup(nullptr);
  EXPECT_STREQ(s, "");
  std::free(s);
}

// Sizes round up to a multiple of 8: 1 takes 8, 8 takes 8 and 9 takes 16, so the used count goes
// 8, 16, 32, all within one 8192-byte block.
TEST(MemBlockPool, RoundsRequestsToEightBytes) {
  MemBlockPool pool;
  pool_alloc(&pool, 1);
  EXPECT_EQ(pool_first_used(&pool), 8u);
  pool_alloc(&pool, 8);
  EXPECT_EQ(pool_first_used(&pool), 16u);
  pool_alloc(&pool, 9);
  EXPECT_EQ(pool_first_used(&pool), 32u);
  EXPECT_EQ(pool.bytes_held, 8192u);
  pool_release(&pool);
}

TEST(MemBlockPool, OversizedRequestGetsItsOwnBlockWhichIsNotRecycled) {
  // Blocks left by earlier tests would upset the count of zero below.
  release_free_blocks();
  MemBlockPool pool;
  pool_alloc(&pool, 8193);
  EXPECT_EQ(pool_first_capacity(&pool), 8200u);
  pool_release(&pool);
  EXPECT_EQ(free_block_count(), 0);
  EXPECT_EQ(pool.first, nullptr);
  EXPECT_EQ(pool.bytes_held, 0u);
}

// 8184 bytes leave 8 in the block, too few for 16, so a second block becomes the first in the
// list. The next 8 bytes come from that one, giving 24.
TEST(MemBlockPool, AbandonsTheTailOfAFullBlock) {
  MemBlockPool pool;
  pool_alloc(&pool, 8184);
  void* second = pool_alloc(&pool, 16);
  EXPECT_EQ(pool_first_used(&pool), 16u);
  EXPECT_EQ(pool.bytes_held, 16384u);
  // The 8 bytes left in the first block are never handed out.
  pool_alloc(&pool, 8);
  EXPECT_EQ(pool_first_used(&pool), 24u);
  EXPECT_NE(second, nullptr);
  pool_release(&pool);
}

TEST(MemBlockPool, ReleasedBlocksAreReusedByAnyPoolAndTrimmedOnRequest) {
  release_free_blocks();
  MemBlockPool a, b;
  char* first = static_cast<char*>(pool_alloc(&a, 100));
  // The first request used 104 of 8192 bytes, so this one can't share its block.
  pool_alloc(&a, 8192);  // a second ordinary block
  pool_release(&a);
  EXPECT_EQ(free_block_count(), 2);
  char* again = static_cast<char*>(pool_alloc(&b, 100));
  EXPECT_EQ(free_block_count(), 1);
  EXPECT_TRUE(again != nullptr);
  (void)first;
  pool_release(&b);
  EXPECT_EQ(release_free_blocks(), 2);
  EXPECT_EQ(free_block_count(), 0);
}

TEST(MemBlockPool, StrdupCopiesTheTerminator) {
  MemBlockPool pool;
  char* s = pool_strdup(&pool, "Zanthorp");
  EXPECT_STREQ(s, "Zanthorp");
  // Eight letters and the terminator make 9 bytes, rounded up to 16.
  EXPECT_EQ(pool_first_used(&pool), 16u);
  pool_release(&pool);
}

// A node holds 8176 bytes, so 20000 splits into 8176 + 8176 + 3648.
TEST(MemBuffer, SplitsTwentyThousandBytesIntoThreeNodes) {
  MemBuffer buf;
  membuf_init(&buf);
  std::vector<char> data(20000);
  // The pattern repeats every 256 bytes and 8176 is not a multiple of 256, so swapped or repeated
  // nodes would show up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + 3);
  membuf_append(&buf, data.data(), (long)data.size());
  ASSERT_NE(buf.head, nullptr);
  EXPECT_EQ(buf.head->size, 8176u);
  ASSERT_NE(buf.head->next, nullptr);
  EXPECT_EQ(buf.head->next->size, 8176u);
  ASSERT_NE(buf.head->next->next, nullptr);
  EXPECT_EQ(buf.head->next->next->size, 3648u);
  EXPECT_EQ(buf.head->next->next, buf.tail);
  EXPECT_EQ(buf.total_size, 20000);

  std::vector<char> back(20000);
  EXPECT_EQ(membuf_read(&buf, back.data(), 20000), 20000);
  EXPECT_EQ(back, data);
  char c;
  EXPECT_EQ(membuf_read(&buf, &c, 1), 0);

  membuf_rewind(&buf);
  // Skipping 8180 bytes crosses the first node and stops 4 bytes into the second. After one more
  // byte is read, 20000 - 8181 = 11819 remain, and the oversized skip is cut to that.
  EXPECT_EQ(membuf_skip(&buf, 8180), 8180);
  EXPECT_EQ(membuf_read(&buf, &c, 1), 1);
  EXPECT_EQ(c, data[8180]);
  EXPECT_EQ(membuf_skip(&buf, 0), 0);
  EXPECT_EQ(membuf_skip(&buf, 100000), 20000 - 8181);
  membuf_free(&buf);
  EXPECT_EQ(buf.head, nullptr);
  EXPECT_EQ(buf.total_size, 0);
}

TEST(MemBuffer, EmptyBufferReadsNothing) {
  MemBuffer buf;
  membuf_init(&buf);
  membuf_rewind(&buf);
  char c;
  EXPECT_EQ(membuf_read(&buf, &c, 1), 0);
  EXPECT_EQ(membuf_skip(&buf, 5), 0);
}

TEST(StringTable, FreezesIntoANullTerminatedArray) {
  StringTable t;
  strtab_init(&t);
  // An empty table gives a null pointer, not an array holding just the terminator.
  EXPECT_EQ(strtab_to_array(&t), nullptr);
  strtab_add(&t, "a", 1);
  strtab_add(&t, "bc", 2);
  EXPECT_EQ(t.count, 2);
  char** array = strtab_to_array(&t);
  ASSERT_NE(array, nullptr);
  EXPECT_STREQ(array[0], "a");
  EXPECT_STREQ(array[1], "bc");
  EXPECT_EQ(array[2], nullptr);
  // Freezing empties the table; from here the array owns the texts and is released with
  // strtab_free_array.
  EXPECT_EQ(t.head, nullptr);
  EXPECT_EQ(t.count, 0);
  strtab_free_array(array);
}

TEST(StringTable, NodeTakesLengthPlusNineBytesAndNullTextLeavesRoom) {
  StringTable t;
  strtab_init(&t);
  strtab_add(&t, "abcdefg", 7);  // 16 bytes
  EXPECT_EQ(pool_first_used(&t.pool), 16u);
  // With null text the node is only reserved, and the caller must fill it before freezing. Five
  // characters and the terminator fit.
  StringTableNode* n = strtab_add(&t, nullptr, 5);
  std::strcpy(n->text, "hello");
  char** array = strtab_to_array(&t);
  EXPECT_STREQ(array[1], "hello");
  strtab_free_array(array);
}

TEST(StringTable, MoreThanSixtyFiveThousandTextsAllReachTheArray) {
  StringTable t;
  strtab_init(&t);
  // More than 65535, so a 16-bit count anywhere on the way would lose texts.
  const int n = 70000;
  for (int i = 0; i < n; i++) strtab_add(&t, "x", 1);
  char** array = strtab_to_array(&t);
  int count = 0;
  while (array[count] != nullptr) count++;
  EXPECT_EQ(count, n);
  strtab_free_array(array);
}
