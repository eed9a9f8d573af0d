// SPDX-License-Identifier: MIT
#include "engine/task/task_statistics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

TEST(task_statistics, the_bandwidth_split_shares_a_limit_by_traffic_and_priority) {
  // Two tasks under 100 KiB/s: 80 KiB and 10 KiB moved; the idle one counts as 8 KiB at the least.
  std::vector<BandwidthTask> tasks(2);
  tasks[0].received = 80 * 1024;
  tasks[1].received = 10 * 1024;
  SplitBandwidth(tasks, 100, 0);
  EXPECT_EQ(tasks[0].download_share, (102400 - 3072) / 90 * 80);
  // The last task takes half of what is left, and 16.
  const std::int32_t first = (102400 - 3072) / 90 * 10;
  EXPECT_EQ(tasks[1].download_share, first + (102400 - (102400 - 3072) / 90 * 90) / 2 + 16);
  EXPECT_LE(tasks[0].download_share + tasks[1].download_share, 102400);
  // No upload limit: the whole of "no cap" is shared, and no share passes it.
  EXPECT_GT(tasks[0].upload_share, kNoCap / 3);
  EXPECT_LE(tasks[0].upload_share, kNoCap);

  // Equal traffic: priority 2 weighs three times priority 0, -2 a third; and a raised priority
  // takes its part of the rest before the last task does.
  struct Case {
    std::int32_t priority;
    double weight;
  };
  for (const Case c : {Case{2, 3.0}, Case{1, 1.5}, Case{-1, 0.5}, Case{-2, 1.0 / 3}}) {
    std::vector<BandwidthTask> pair(2);
    pair[0].received = pair[1].received = 300 * 1024;
    pair[0].priority = c.priority;
    SplitBandwidth(pair, 1000, 1000);
    const double ratio = static_cast<double>(pair[0].download_share) / pair[1].download_share;
    if (c.priority > 0) {
      EXPECT_GT(ratio, c.weight * 0.95) << c.priority;
    } else {
      EXPECT_NEAR(ratio, c.weight, 0.1 * c.weight) << c.priority;
    }
  }

  // A limit smaller than the tasks' minimum: each still gets 3072 bytes/s.
  std::vector<BandwidthTask> many(5);
  SplitBandwidth(many, 1, 1);
  for (const BandwidthTask& t : many) {
    EXPECT_GE(t.download_share, kMinCap);
    EXPECT_GE(t.upload_share, kMinCap);
  }
  std::vector<BandwidthTask> none;
  SplitBandwidth(none, 100, 100);
}

}  // namespace
}  // namespace engine::task
