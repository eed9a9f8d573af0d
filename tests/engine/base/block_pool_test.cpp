// SPDX-License-Identifier: MIT
#include "engine/base/block_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

namespace engine::base {
namespace {

// Exercises QBlockPool through its public calls: which freed block a request gets back, how bytes
// held and bytes in use are counted, what a trim deletes, and how the pool behaves with several
// threads. Usage and UsageOf turn the pool's two-part report into one value that the tests check
// between steps. The fit rules are table-driven through FitCase, with a fresh pool for each row so
// that the reuse count starts at zero. The last tests check that the process-wide pools are
// distinct objects and that PoolTrimLimit turns a pool's kind and usage into a trim limit or none.
struct Usage {
  std::int64_t total = 0;
  std::int64_t in_use = 0;
};

// Both figures come from a single GetUsage call: the total is its return value, the part in use is
// written through the pointer. The total includes free blocks still held, so it can exceed in_use.
Usage UsageOf(QBlockPool& pool) {
  Usage usage;
  usage.total = pool.GetUsage(&usage.in_use);
  return usage;
}

struct FitCase {
  const char* name;
  std::vector<std::int32_t> free_sizes;  // allocated, filled with 'x', then freed in this order
  std::int32_t request;
  int reused;  // index into free_sizes of the block handed out, -1 for a new block
};

// Shown by name in the test list rather than as raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class BlockPoolFit : public ::testing::TestWithParam<FitCase> {};

// The pool lives in the test body, so no row can receive a block freed by another row.
TEST_P(BlockPoolFit, hands_out_the_exact_or_a_close_free_block_else_a_new_one) {
  const FitCase& c = GetParam();
  QBlockPool pool;
  std::vector<char*> freed;
  for (const std::int32_t size : c.free_sizes) {
    char* block = pool.Alloc(size);
    // In a larger reused block, byte n lies inside this fill, so the zero found there later must
    // come from the second Alloc: with a 150-byte block and a request of 100, byte 100 held 'x'.
    std::memset(block, 'x', static_cast<std::size_t>(size));
    freed.push_back(block);
  }
  // Freeing starts after all blocks are allocated. Otherwise a later size could be served by an
  // earlier block, and freed would no longer match free_sizes index by index.
  for (char* block : freed) pool.Free(block);

  char* block = pool.Alloc(c.request);
  // A request of 0 is served as one byte, so its terminator is expected at index 1.
  const std::int32_t n = c.request < 1 ? 1 : c.request;
  if (c.reused >= 0) {
    EXPECT_EQ(block, freed[static_cast<std::size_t>(c.reused)]);
    EXPECT_EQ(pool.GetReuseCount(), 1u);
  } else {
    for (char* old : freed) EXPECT_NE(block, old);
    EXPECT_EQ(pool.GetReuseCount(), 0u);
  }
  // Terminated at the size asked for, even inside a larger reused block.
  EXPECT_EQ(block[n], '\0');
  pool.Free(block);
}

// The rows show that the allowed excess depends on the request: 200 spare bytes are too many for
// 100, while 1023 are accepted for 16384 and 1024 are not. The last number is a position in the
// order of freeing, so {140, 110, 120} with 1 expects the 110-byte block.
INSTANTIATE_TEST_SUITE_P(Table, BlockPoolFit,
                         ::testing::Values(FitCase{"near_fit_within_the_slack", {300, 150}, 100, 1},
                                           FitCase{"near_fit_too_loose", {300}, 100, -1},
                                           FitCase{"excess_of_1500_over_16_KiB", {16384 + 1500}, 16384, -1},
                                           FitCase{"excess_just_under_1024", {16384 + 1023}, 16384, 0},
                                           FitCase{"excess_of_exactly_1024", {16384 + 1024}, 16384, -1},
                                           FitCase{"exact_fit_beats_an_earlier_near_fit", {120, 100}, 100, 1},
                                           FitCase{"tightest_of_several_near_fits", {140, 110, 120}, 100, 1},
                                           FitCase{"smaller_blocks_never_serve", {50, 99}, 100, -1},
                                           FitCase{"zero_counts_as_one", {1}, 0, 0},
                                           FitCase{"one_byte_has_no_slack", {2}, 1, -1}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(BlockPool, a_second_free_of_a_block_has_no_effect) {
  QBlockPool pool;
  char* a = pool.Alloc(64);
  pool.Free(a);
  // Were this call counted, in_use would fall to -64.
  pool.Free(a);
  const Usage usage = UsageOf(pool);
  EXPECT_EQ(usage.total, 64);
  EXPECT_EQ(usage.in_use, 0);
  // Held once in the free list: the second request of that size gets a new block.
  char* first = pool.Alloc(64);
  char* second = pool.Alloc(64);
  EXPECT_EQ(first, a);
  EXPECT_NE(second, a);
  pool.Free(first);
  pool.Free(second);
}

TEST(BlockPool, ignores_blocks_it_does_not_know) {
  QBlockPool pool;
  char* block = pool.Alloc(32);
  char outside[32];
  // None of the next three pointers was returned by Alloc. The address one byte into a real block
  // matters most: a block is recognised by its exact start, so this must not release it.
  pool.Free(outside);
  pool.Free(nullptr);
  pool.Free(block + 1);
  EXPECT_EQ(UsageOf(pool).in_use, 32);
  pool.Free(block);
  EXPECT_EQ(UsageOf(pool).in_use, 0);
}

TEST(BlockPool, counts_bytes_held_and_in_use_by_the_blocks_own_sizes) {
  QBlockPool pool;
  char* a = pool.Alloc(1000);
  char* b = pool.Alloc(500);
  Usage usage = UsageOf(pool);
  EXPECT_EQ(usage.total, 1500);
  EXPECT_EQ(usage.in_use, 1500);

  // Free moves bytes out of in_use but deletes nothing: 1500 - 1000 leaves 500 in use while the
  // total stays 1500.
  pool.Free(a);
  usage = UsageOf(pool);
  EXPECT_EQ(usage.total, 1500);
  EXPECT_EQ(usage.in_use, 500);

  // 900 reuses the 1000-byte block, which is counted at its own size.
  char* c = pool.Alloc(900);
  EXPECT_EQ(c, a);
  usage = UsageOf(pool);
  EXPECT_EQ(usage.total, 1500);
  EXPECT_EQ(usage.in_use, 1500);
  pool.Free(b);
  pool.Free(c);
}

TEST(BlockPool, trim_to_zero_deletes_every_free_block_and_leaves_blocks_in_use) {
  QBlockPool pool;
  std::vector<char*> kept;
  // The sizes run from 100 to 109 and add up to 1045, the figure expected after the trim.
  for (int i = 0; i < 10; ++i) kept.push_back(pool.Alloc(100 + i));
  // Sizes rise from 5000 to 43000, so no free block is large enough for the next request. The pool
  // therefore ends up with 20 separate free blocks, not one block reused 20 times.
  for (int i = 0; i < 20; ++i) pool.Free(pool.Alloc(5000 + 2000 * i));
  pool.Trim(0);
  const Usage usage = UsageOf(pool);
  EXPECT_EQ(usage.in_use, 1045);
  EXPECT_EQ(usage.total, 1045);
  // The blocks in use are still the pool's: writable, and taken back by Free.
  for (char* block : kept) std::memset(block, 'k', 100);
  for (char* block : kept) pool.Free(block);
  EXPECT_EQ(UsageOf(pool).in_use, 0);
  EXPECT_EQ(UsageOf(pool).total, 1045);
}

TEST(BlockPool, trim_keeps_free_blocks_up_to_the_limit) {
  QBlockPool pool;
  char* a = pool.Alloc(100);
  char* b = pool.Alloc(200);
  char* c = pool.Alloc(300);
  // Stays in use across the trim: 4300 bytes remain under a limit of 350, which shows that the
  // limit is measured against free bytes alone.
  char* in_use = pool.Alloc(4000);
  // Keeping just this 300-byte block would also leave 300 free bytes, so the total cannot tell
  // which blocks survived. The requests for 100 and 200 below can.
  pool.Free(c);
  pool.Free(a);
  pool.Free(b);
  pool.Trim(350);
  // 100 + 200 fit under 350; the 300-byte block does not.
  EXPECT_EQ(UsageOf(pool).total, 4000 + 300);
  // The kept blocks serve again; the 300-byte one is gone, so that request is a new block.
  char* again_a = pool.Alloc(100);
  char* again_b = pool.Alloc(200);
  EXPECT_EQ(again_a, a);
  EXPECT_EQ(again_b, b);
  char* fresh = pool.Alloc(300);
  // Two of three requests were reuses, so fresh is new. Its address is not compared with c,
  // because the heap may hand out the deleted block's memory again.
  EXPECT_EQ(pool.GetReuseCount(), 2u);
  for (char* block : {again_a, again_b, fresh, in_use}) pool.Free(block);
}

TEST(BlockPool, free_all_returns_every_block_of_an_array_and_empties_it) {
  QBlockPool pool;
  QPtrArray blocks;
  // Nothing is freed in between, so these are 40 separate blocks.
  for (int i = 0; i < 40; ++i) blocks.Add(pool.Alloc(16384));
  pool.FreeAll(blocks);
  EXPECT_EQ(blocks.GetCount(), 0);
  const Usage usage = UsageOf(pool);
  EXPECT_EQ(usage.in_use, 0);
  EXPECT_EQ(usage.total, 40 * 16384);
}

TEST(BlockPool, try_get_usage_gives_zero_while_another_thread_holds_the_lock) {
  QBlockPool pool;
  char* block = pool.Alloc(700);
  // The two promises fix the order: held reports that the lock is taken, release lets the holder
  // give it up. The first TryGetUsage runs between them and does not depend on timing.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    ASSERT_TRUE(pool.GetLock().Lock());
    held.set_value();
    release.get_future().wait();
    pool.GetLock().Unlock();
  });
  held.get_future().wait();
  // Starts at -1 so that the 0 checked below proves the output is written even when the lock is
  // not obtained.
  std::int64_t in_use = -1;
  EXPECT_EQ(pool.TryGetUsage(&in_use), 0);
  EXPECT_EQ(in_use, 0);
  release.set_value();
  holder.join();
  EXPECT_EQ(pool.TryGetUsage(&in_use), 700);
  EXPECT_EQ(in_use, 700);
  pool.Free(block);
}

TEST(BlockPool, threads_allocating_and_freeing_at_once_never_share_a_block) {
  QBlockPool pool;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      std::mt19937 random(static_cast<std::uint32_t>(1234 + t));
      // A request for 16384 may be served by a free block of 16384 + 512, so blocks also change
      // hands between sizes.
      const std::int32_t sizes[] = {12, 108, 1500, 16384, 16384 + 512, 65536};
      std::vector<std::pair<char*, std::int32_t>> held;
      for (int round = 0; round < kRounds; ++round) {
        // An empty list forces an allocation and 16 held blocks force a free; in between the
        // choice is random.
        if (held.size() < 16 && (held.empty() || random() % 2 == 0)) {
          const std::int32_t size = sizes[random() % 6];
          char* block = pool.Alloc(size);
          std::memset(block, 'a' + t, static_cast<std::size_t>(size));
          held.emplace_back(block, size);
        } else {
          const std::size_t pick = random() % held.size();
          auto [block, size] = held[pick];
          // Any other holder of this block would have overwritten the thread's mark.
          const char mark = static_cast<char>('a' + t);
          ASSERT_EQ(std::find_if(block, block + size, [mark](char c) { return c != mark; }), block + size);
          pool.Free(block);
          // The last entry fills the gap, since the order of held blocks does not matter.
          held[pick] = held.back();
          held.pop_back();
        }
      }
      for (auto [block, size] : held) pool.Free(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Usage usage = UsageOf(pool);
  EXPECT_EQ(usage.in_use, 0);
  // How many requests are reuses depends on how the threads interleave, so the test asks just for
  // some.
  EXPECT_GT(pool.GetReuseCount(), 0u);
  pool.Trim(0);
  EXPECT_EQ(UsageOf(pool).total, 0);
}

TEST(BlockPool, the_engine_pools_are_one_each_per_process) {
  EXPECT_EQ(&UdpPacketPool(), &UdpPacketPool());
  QBlockPool* pools[] = {&UdpPacketPool(), &SocketBufferPool(), &MessageBlockPool(), &HashContextPool(),
                         &RequestRecordPool()};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = i + 1; j < 5; ++j) EXPECT_NE(pools[i], pools[j]);
  }
}

struct TrimCase {
  PoolKind pool;
  std::int64_t total;
  std::int64_t in_use;
  // std::nullopt means no trim at all, while 0 is a real limit that deletes every free block.
  std::optional<std::int64_t> limit;
};

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

// Where the limit follows usage it is a fifth of the bytes in use: 1050 KiB is 1075200 bytes and
// gives 215040. Rows sit on both sides of each threshold; at 35 % UDP packets are still trimmed,
// socket buffers are not.
TEST(PoolTrimLimit, follows_each_pools_policy) {
  const TrimCase cases[] = {
      // UDP packets: over 2 MiB held and at most 35 % in use.
      {PoolKind::kUdpPacket, 2 * MiB, 0, std::nullopt},
      {PoolKind::kUdpPacket, 2 * MiB + 1, 0, 0},
      {PoolKind::kUdpPacket, 3000 * KiB, 1050 * KiB, 1050 * KiB / 5},  // 35 %
      {PoolKind::kUdpPacket, 3000 * KiB, 1080 * KiB, std::nullopt},    // 36 %
      // Socket buffers: over 1 MiB free and under 35 % in use.
      {PoolKind::kSocketBuffer, 3000 * KiB, 1020 * KiB, 1020 * KiB / 5},    // 34 %
      {PoolKind::kSocketBuffer, 3000 * KiB, 1050 * KiB, std::nullopt},      // 35 %
      {PoolKind::kSocketBuffer, MiB + 100 * KiB, 100 * KiB, std::nullopt},  // exactly 1 MiB free
      {PoolKind::kSocketBuffer, MiB + 100 * KiB + 1, 100 * KiB, 100 * KiB / 5},
      // Message blocks and hash contexts: fixed limits, whatever the usage.
      {PoolKind::kMessageBlock, 0, 0, 2 * MiB},
      {PoolKind::kMessageBlock, 100 * MiB, 99 * MiB, 2 * MiB},
      {PoolKind::kHashContext, 5 * MiB, 0, 10240},
      // Request records: over 1 MiB held and under 15 % in use.
      {PoolKind::kRequestRecord, MiB, 0, std::nullopt},
      {PoolKind::kRequestRecord, 2000 * KiB, 280 * KiB, 280 * KiB / 5},  // 14 %
      {PoolKind::kRequestRecord, 2000 * KiB, 300 * KiB, std::nullopt},   // 15 %
      // Shares come from whole KiB: 300 of 1999 KiB is 15 %, though the bytes give 14.99995 %.
      {PoolKind::kRequestRecord, 1999 * KiB + 1023, 300 * KiB, std::nullopt},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(PoolTrimLimit(c.pool, c.total, c.in_use), c.limit)
        << "pool " << static_cast<int>(c.pool) << " total " << c.total << " in use " << c.in_use;
  }
}

}  // namespace
}  // namespace engine::base
