// SPDX-License-Identifier: MIT
#include "engine/task/task_statistics.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace engine::task {
namespace {

TEST(task_statistics, caps_take_the_smaller_of_limit_and_share_but_never_less_than_3072) {
  struct Case {
    std::int32_t limit_kib, share, cap;
  };
  const Case cases[] = {
      {0, 0, kNoCap},        // no limit, no split
      {2, 0, 3072},          // 2 KiB/s is below the least cap
      {3, 0, 3072},          //
      {100, 0, 102400},      //
      {100, 50000, 50000},   // the split's share is smaller
      {100, 1000, 3072},     //
      {0, 200000, 200000},   //
      {-5, 0, kNoCap},       // a negative limit is none
      {2097152, 0, kNoCap},  // 2 GiB/s overflows 32 bits: none
      {1024000, 0, kNoCap},  // exactly 1000 MiB/s
  };
  for (const Case& c : cases) EXPECT_EQ(CapOf(c.limit_kib, c.share), c.cap) << c.limit_kib << " " << c.share;
}

TEST(task_statistics, peer_target_and_connection_cap_follow_the_traffic) {
  struct Case {
    std::int64_t upload;
    std::int32_t target;
  };
  for (const Case c : {Case{0, 8}, Case{16 * 8192, 8}, Case{17 * 8192, 9}, Case{27 * 8192, 19}, Case{28 * 8192, 20},
                       Case{1000 * 8192, 20}}) {
    EXPECT_EQ(PeerTargetOf(c.upload), c.target) << c.upload;
  }
  EXPECT_EQ(ConnectionCapOf(0, 0), 52);
  EXPECT_EQ(ConnectionCapOf(4096 * 44, 0), 52);
  EXPECT_EQ(ConnectionCapOf(4096 * 40, 4096 * 10), 58);
  EXPECT_EQ(ConnectionCapOf(INT64_MAX / 4, INT64_MAX / 4), 20480);
  EXPECT_EQ(UnchokeSlotsOf(81920, 8), 10 + 64 + 32);
}

TEST(task_statistics, remaining_time_needs_a_kilobyte_a_second) {
  EXPECT_EQ(RemainingSecondsOf(262144, 10, 1023), 0);
  EXPECT_EQ(RemainingSecondsOf(262144, 10, 1024), 2560);
  EXPECT_EQ(RemainingSecondsOf(262144, 0, 100000), 0);
  EXPECT_EQ(RemainingSecondsOf(1 << 28, INT32_MAX, 1024), INT32_MAX);
}

}  // namespace
}  // namespace engine::task
