// SPDX-License-Identifier: MIT
#include "engine/task/round_rules.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace engine::task {
namespace {

TEST(round_rules, speed_tier_follows_the_bytes_of_the_second_at_each_boundary) {
  struct Case {
    std::int64_t bytes;
    std::int32_t tier, receive_rounds;
  };
  const Case cases[] = {
      {0, 5, 5},       {307200, 5, 5},  {307201, 4, 6},  {819200, 4, 6},   {819201, 3, 7},
      {1536000, 3, 7}, {1536001, 2, 9}, {3145728, 2, 9}, {3145729, 1, 14}, {INT64_MAX, 1, 14},
  };
  for (const Case& c : cases) {
    const SpeedTier t = SpeedTierOf(c.bytes);
    EXPECT_EQ(t.tier, c.tier) << c.bytes;
    EXPECT_EQ(t.receive_rounds, c.receive_rounds) << c.bytes;
    EXPECT_EQ(t.send_rounds, 3 * c.receive_rounds) << c.bytes;
    EXPECT_EQ(RoundPeriodMs(t.tier), t.tier + 1) << c.bytes;
  }
  EXPECT_EQ(RoundPeriodMs(0), 6);
  EXPECT_EQ(RoundPeriodMs(-3), 6);
}

TEST(round_rules, fast_peers_are_served_every_round_slow_ones_only_in_their_rounds) {
  EXPECT_FALSE(ServeForReceive(false, 0x6fff, false));
  EXPECT_TRUE(ServeForReceive(false, 0x7000, false));
  EXPECT_TRUE(ServeForReceive(true, 0, false));
  EXPECT_TRUE(ServeForReceive(false, 0, true));  // no rate known yet

  struct Case {
    std::int32_t rate, round, send_rounds, extra;
    bool served;
  };
  const Case cases[] = {
      {0x7000, 1, 18, 0, true},   // fast: always
      {0x6fff, 0, 18, 1, true},   // the round of a new second (extra set)
      {0x6fff, 0, 18, 0, false},  // round 0 without extra
      {0x6fff, 18, 18, 0, true},  // every send-rounds-th round once the counter reached 18
      {0x6fff, 17, 18, 0, false},
      {0x6fff, 15, 15, 0, false},  // 15 is a send round of tier 5, but the counter is below 18
      {0x6fff, 30, 15, 0, true},
      {0x6fff, 36, 0, 0, true},  // unset send rounds count as 18
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServeForSend(c.rate, c.round, c.send_rounds, c.extra), c.served)
        << c.rate << " " << c.round << " " << c.send_rounds << " " << c.extra;
  }
}

TEST(round_rules, idle_pools_are_trimmed_to_a_fifth_of_what_is_in_use) {
  constexpr std::int64_t kMiB = 1048576;
  struct Case {
    std::int64_t held, in_use;
    std::int32_t percent;
    std::int64_t keep;
  };
  const Case cases[] = {
      {kMiB, 0, 15, -1},                // 1 MiB is not more than 1 MiB
      {kMiB + 1, 0, 15, 0},             // nothing in use: every free block goes
      {10 * kMiB, kMiB, 15, kMiB / 5},  // 10 % in use, under 15 %
      {10 * kMiB, 2 * kMiB, 15, -1},    // 20 % in use
      {10 * kMiB, 3 * kMiB, 35, 3 * kMiB / 5},
      {10 * kMiB, 4 * kMiB, 35, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IdlePoolKeepBytes(c.held, c.in_use, c.percent), c.keep) << c.held << " " << c.in_use;
}

TEST(round_rules, seeding_hours_count_whole_hours_and_zero_means_forever) {
  EXPECT_FALSE(HoursReached(1000 + 12 * 3600 - 1, 1000, 12));
  EXPECT_TRUE(HoursReached(1000 + 12 * 3600, 1000, 12));
  EXPECT_FALSE(HoursReached(1000 + 100 * 3600, 1000, 0));
  EXPECT_FALSE(HoursReached(500, 1000, 1));  // the clock went back
}

}  // namespace
}  // namespace engine::task
