// SPDX-License-Identifier: MIT
// The warned shutdown against logind from python3-dbusmock on a private bus that the test starts.
// The test points DBUS_SYSTEM_BUS_ADDRESS at that bus before anything is called and never talks to
// the machine's own system bus.
#include "platform/system_shutdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/scoped_env.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/private_system_bus.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::ChildProcess;
using test_support::ScopedEnv;

// Checks what a warned shutdown sends to logind, and that each kind of failure is reported in
// time. PrivateSystemBusTest starts a bus for every test; the test then picks the double's
// behaviour by mode, schedules a shutdown and reads the recorded calls in the order they came.
// StartLogind has to come before scheduling, and leaving it out is itself a case: a bus without
// logind. UnusableBusTest has no bus at all and points the address at a missing or silent socket.
const std::string kWarning = "一分钟后将自动关机";

// Wall clock time since the epoch, because logind is given an absolute time in microseconds. A
// steady clock could not be compared with it.
std::int64_t NowUsec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PrivateSystemBusTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<test_support::PrivateSystemBus>(sandbox_.path());
    // Without our own bus the test stops here, before any variable points anywhere.
    ASSERT_TRUE(bus_->ok());
  }
  void TearDown() override { bus_.reset(); }

  // Starts the logind double in `mode` (see logind_mock.py) and waits until it owns its name.
  void StartLogind(const std::string& mode) { ASSERT_TRUE(bus_->StartLogind(mode)); }

  // The next call the double saw, split at blanks; empty when none came.
  std::vector<std::string> NextCall(int timeout_ms = 10000) { return bus_->NextCall(timeout_ms); }

  std::unique_ptr<test_support::PrivateSystemBus> bus_;
};

TEST_F(PrivateSystemBusTest, schedules_a_poweroff_a_minute_ahead_after_setting_the_wall_message) {
  // An ASSERT inside StartLogind only leaves that helper. This wrapper makes the test stop too,
  // instead of going on without a double.
  ASSERT_NO_FATAL_FAILURE(StartLogind("accept"));
  platform::LogindShutdown shutdown;
  const std::int64_t before = NowUsec();
  EXPECT_TRUE(shutdown.ScheduleWarnedShutdown(60, kWarning));
  const std::int64_t after = NowUsec();

  // The warning contains no blank, so it is still one element after the record is split.
  EXPECT_EQ(NextCall(), (std::vector<std::string>{"CALL", "SetWallMessage", kWarning, "1"}));
  std::vector<std::string> schedule = NextCall();
  ASSERT_EQ(schedule.size(), 4u);
  EXPECT_EQ(schedule[1], "ScheduleShutdown");
  EXPECT_EQ(schedule[2], "poweroff");
  // The time was computed somewhere between the two clock readings, so it must lie between before
  // and after, each plus 60 seconds, which is 60'000'000 microseconds.
  const std::int64_t when = std::stoll(schedule[3]);
  EXPECT_GE(when, before + 60'000'000);
  EXPECT_LE(when, after + 60'000'000);
}

TEST_F(PrivateSystemBusTest, an_empty_message_leaves_the_wall_message_alone) {
  ASSERT_NO_FATAL_FAILURE(StartLogind("accept"));
  platform::LogindShutdown shutdown;
  EXPECT_TRUE(shutdown.ScheduleWarnedShutdown(60, ""));
  std::vector<std::string> call = NextCall();
  ASSERT_GE(call.size(), 2u);
  // The first record is already the schedule, so no SetWallMessage went ahead of it.
  EXPECT_EQ(call[1], "ScheduleShutdown");
}

TEST_F(PrivateSystemBusTest, a_logind_without_wall_messages_still_schedules) {
  ASSERT_NO_FATAL_FAILURE(StartLogind("no-wall"));
  platform::LogindShutdown shutdown;
  // The wall message is an extra: failing to set it must not stop the shutdown from being
  // scheduled.
  EXPECT_TRUE(shutdown.ScheduleWarnedShutdown(60, kWarning));
  std::vector<std::string> call = NextCall();
  ASSERT_GE(call.size(), 3u);
  EXPECT_EQ(call[1], "ScheduleShutdown");
  EXPECT_EQ(call[2], "poweroff");
}

TEST_F(PrivateSystemBusTest, a_refused_schedule_is_reported_as_failure) {
  ASSERT_NO_FATAL_FAILURE(StartLogind("refuse"));
  platform::LogindShutdown shutdown;
  EXPECT_FALSE(shutdown.ScheduleWarnedShutdown(60, kWarning));
  // NextCall gives an empty list when no call came; at(1) then throws, where [1] would read out of
  // bounds.
  EXPECT_EQ(NextCall().at(1), "SetWallMessage");
  EXPECT_EQ(NextCall().at(1), "ScheduleShutdown");
}

TEST_F(PrivateSystemBusTest, no_logind_on_the_bus_fails_at_once) {
  // The limit is 5 seconds and the check below allows less than 4, so a failure that merely ran
  // into the time-out would not pass.
  platform::LogindShutdown shutdown(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown.ScheduleWarnedShutdown(60, kWarning));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(PrivateSystemBusTest, a_logind_that_never_answers_fails_within_the_time_out) {
  ASSERT_NO_FATAL_FAILURE(StartLogind("hang"));
  platform::LogindShutdown shutdown(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown.ScheduleWarnedShutdown(60, kWarning));
  // Six times the limit of 500 ms: room for a loaded machine, yet short enough to show that the
  // limit was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

class UnusableBusTest : public test_support::SandboxedTest {
 protected:
  ScopedEnv env_;
};

TEST_F(UnusableBusTest, a_bus_address_without_a_bus_fails) {
  // Nothing creates this path, so connecting already fails and no call can be sent.
  env_.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox_ / "nothing-here"));
  platform::LogindShutdown shutdown;
  EXPECT_FALSE(shutdown.ScheduleWarnedShutdown(60, kWarning));
}

TEST_F(UnusableBusTest, a_socket_that_never_speaks_fails_within_the_time_out) {
  // Accepts connections and then stays silent: the bus handshake never ends.
  ChildProcess silent({test_support::kPython, "-c",
                       "import socket, sys, time\n"
                       "s = socket.socket(socket.AF_UNIX)\n"
                       "s.bind(sys.argv[1]); s.listen(8)\n"
                       "print('READY', flush=True)\n"
                       "held = []\n"
                       "while True:\n"
                       "    held.append(s.accept())\n",
                       sandbox_ / "silent"});
  // The script prints this after listen, so a connection made from here on is accepted.
  ASSERT_EQ(silent.ReadLine(10000), std::optional<std::string>("READY"));
  env_.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox_ / "silent"));
  // Here the time runs out during the handshake, before any method call, so the limit has to cover
  // connecting as well.
  platform::LogindShutdown shutdown(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdown.ScheduleWarnedShutdown(60, kWarning));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
