// SPDX-License-Identifier: MIT
#include "engine/base/engine_clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/engine_log.hpp"
#include "platform/debug_output.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::base {
namespace {

using test_support::ManualClockSource;
using test_support::ScopedClockSource;
using test_support::WaitFor;

// Tests the wall clock and uptime at two levels: AdvanceClock as a plain calculation on a
// ClockBase, then the running clock thread fed by a manual clock source. The fixture puts that
// source in place for each test, which then moves time by hand. The thread notices a change a
// little later, so tests poll with WaitFor after advancing.
struct AdvanceCase {
  std::uint32_t base_tick;
  std::uint32_t t;
  std::int64_t clock;
  std::uint32_t uptime;
  bool rebased;
};

TEST(AdvanceClockTest, counts_whole_seconds_from_the_base_and_rebases_on_a_wrap) {
  const AdvanceCase cases[] = {
      {1000, 1000, 100, 5, false},         // no time passed
      {1000, 1999, 100, 5, false},         // not yet a whole second
      {1000, 2000, 101, 6, false},         // one second
      {1000, 3601000, 3700, 3605, false},  // an hour
      {0xFFFFF000u, 0xFFFFFFFFu, 104, 9, false},
      {0xFFFFF000u, 5, 101, 6, true},  // the tick count wrapped: exactly one second more
  };
  for (const AdvanceCase& c : cases) {
    // Each row gets a fresh base, since AdvanceClock rewrites it on a wrap. From 0xFFFFF000 to
    // 0xFFFFFFFF is 4095 ms, so 4 whole seconds: 104 and 9.
    ClockBase base{100, 5, c.base_tick};
    const ClockValues v = AdvanceClock(base, c.t);
    EXPECT_EQ(v.clock, c.clock) << c.base_tick << " -> " << c.t;
    EXPECT_EQ(v.uptime, c.uptime) << c.base_tick << " -> " << c.t;
    // Without a wrap the base tick stays put, so the 999 ms of the second row still count towards
    // the next second.
    EXPECT_EQ(base.tick != c.base_tick, c.rebased);
  }
}

TEST(AdvanceClockTest, the_clocks_never_go_backwards_across_a_wrap) {
  ClockBase base{1000, 1, 0xFFFFFC00u};
  std::int64_t last_clock = 0;
  std::uint32_t last_uptime = 0;
  std::uint32_t t = 0xFFFFFC00u;
  for (int step = 0; step < 50; ++step) {
    // The base lies 1024 ms below 2^32, so the fifth step, at 1250 ms, is the one that wraps.
    t += 250;  // wraps after a few steps
    const ClockValues v = AdvanceClock(base, t);
    EXPECT_GE(v.clock, last_clock);
    EXPECT_GE(v.uptime, last_uptime);
    last_clock = v.clock;
    last_uptime = v.uptime;
  }
}

class EngineClockTest : public ::testing::Test {
 protected:
  // Declared before scoped_, so the source exists before its address is taken and outlives the
  // scope object.
  ManualClockSource clock_{5000, 1700000000};
  ScopedClockSource scoped_{&clock_};
};

TEST_F(EngineClockTest, uptime_starts_at_one_and_moves_in_whole_seconds) {
  clock_.StartClockThread();
  const std::uint32_t start = GetUptimeSeconds();
  EXPECT_GE(start, 1u);
  EXPECT_EQ(EngineNowSeconds(), 1700000000);
  clock_.AdvanceMs(999);
  // Gives the thread time to see the 999 ms, so an unchanged uptime means they were not counted.
  platform::SleepMs(20);
  EXPECT_EQ(GetUptimeSeconds(), start);
  clock_.AdvanceMs(1);
  EXPECT_TRUE(WaitFor([&] { return GetUptimeSeconds() == start + 1; }));
  EXPECT_EQ(EngineNowSeconds(), 1700000001);
  clock_.AdvanceMs(12 * 3600 * 1000);
  EXPECT_TRUE(WaitFor([&] { return GetUptimeSeconds() == start + 1 + 12 * 3600; }));
  EXPECT_EQ(EngineNowSeconds(), 1700000001 + 12 * 3600);
}

TEST_F(EngineClockTest, a_tick_wrap_adds_one_second_to_both_clocks) {
  TimeEnsureStop();
  clock_.SetTick(0xFFFFFF00u);
  clock_.StartClockThread();
  const std::uint32_t start = GetUptimeSeconds();
  const std::int64_t now = EngineNowSeconds();
  // The tick goes from 0xFFFFFF00 to 0x100. Only 512 ms pass, yet the wrap counts as one second.
  clock_.AdvanceMs(0x200);  // crosses 2^32
  EXPECT_TRUE(WaitFor([&] { return GetUptimeSeconds() == start + 1; }));
  EXPECT_EQ(EngineNowSeconds(), now + 1);
  clock_.AdvanceMs(1000);
  EXPECT_TRUE(WaitFor([&] { return GetUptimeSeconds() == start + 2; }));
}

TEST_F(EngineClockTest, a_new_clock_thread_continues_the_uptime_and_rereads_the_wall_clock) {
  clock_.StartClockThread();
  const std::uint32_t start = GetUptimeSeconds();
  clock_.AdvanceMs(3000);
  ASSERT_TRUE(WaitFor([&] { return GetUptimeSeconds() == start + 3; }));
  TimeEnsureStop();
  clock_.AdvanceMs(60000);  // no clock thread: nothing counts this minute of uptime
  EXPECT_EQ(GetUptimeSeconds(), start + 3);
  // The wall clock includes the stopped minute: 3 + 60 = 63 seconds.
  EXPECT_TRUE(WaitFor([&] { return EngineNowSeconds() == 1700000063; }));
}

class CapturingSink final : public platform::DebugSink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST_F(EngineClockTest, stopping_the_clock_thread_says_so_in_the_log) {
  CapturingSink sink;
  platform::SetDebugSink(&sink);
  CreateEngineLog();
  (void)GetUptimeSeconds();
  TimeEnsureStop();
  // The sink is a local object, so it is detached before it goes out of scope.
  platform::SetDebugSink(nullptr);
  DestroyEngineLog();
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_NE(sink.lines[0].find("] [Time Ensure Thread Stopped.. ]\n"), std::string::npos) << sink.lines[0];
}

}  // namespace
}  // namespace engine::base
