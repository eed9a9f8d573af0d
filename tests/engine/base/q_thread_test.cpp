// SPDX-License-Identifier: MIT
#include "engine/base/q_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/clock.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::base {
namespace {

using test_support::WaitFor;

// Loops on CheckStop, counting passes and refreshes; optional behaviours for the cases below.
class LoopThread final : public QThread {
 public:
  // Has to happen in this class. Once the base destructor runs, the counters and the overrides are
  // gone, while Run could still be using them.
  ~LoopThread() override { Stop(); }

  void Run() override {
    runs++;
    // A thread cannot join itself, so this call is expected to return false. The result stays -1
    // until the call has returned, which lets the test tell "not yet" from false.
    if (stop_self) stop_result = Stop() ? 1 : 0;
    if (throw_with_locks > 0) {
      // Takes the lock several times on one thread and never gives it back, so releasing every
      // level is left to the base class.
      for (int i = 0; i < throw_with_locks; ++i) (void)Lock();
      throw std::runtime_error("run failed");
    }
    // CheckStop does more than answer: it runs the refresh hook and holds the thread here while it
    // is paused. A pass is therefore counted only after the check has let the thread through.
    while (!CheckStop()) {
      passes++;
      if (sleep_seconds > 0) SleepSeconds(sleep_seconds);
      platform::SleepMs(1);
    }
  }

  void Refresh() override {
    refreshes++;
    if (refresh_reenters) CallRefresh();
  }

  // Atomic because the test reads them while Run writes. The plain fields below are set before
  // Start and only read afterwards.
  std::atomic<int> runs{0}, passes{0}, refreshes{0}, stop_result{-1};
  bool stop_self = false;
  bool refresh_reenters = false;
  int throw_with_locks = 0;
  int sleep_seconds = 0;
};

TEST(QThreadTest, starts_runs_and_stops_cooperatively) {
  LoopThread t;
  ASSERT_TRUE(t.Start("StartDownload"));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_NE(t.GetThreadId(), 0u);
  EXPECT_FALSE(t.Start("StartDownload")) << "a running thread cannot start again";
  ASSERT_TRUE(WaitFor([&] { return t.passes.load() > 3; }));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.GetThreadId(), 0u);
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_GT(t.refreshes.load(), 0) << "CheckStop runs the refresh hook";
}

TEST(QThreadTest, stop_of_an_idle_object_returns_true) {
  LoopThread t;
  EXPECT_TRUE(t.Stop());
  EXPECT_TRUE(t.HasStopped(0));
  // A value that is no real id, so the check for 0 shows that RequestStop writes its output even
  // when it has nothing to stop.
  platform::ThreadId id = 77;
  EXPECT_FALSE(t.RequestStop(&id));
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(t.SetPause(true));
  EXPECT_FALSE(t.IsPaused());
}

TEST(QThreadTest, stop_called_by_the_thread_itself_returns_false_at_once) {
  LoopThread t;
  t.stop_self = true;
  ASSERT_TRUE(t.Start("x"));
  ASSERT_TRUE(WaitFor([&] { return t.stop_result.load() != -1; }));
  EXPECT_EQ(t.stop_result.load(), 0);
  EXPECT_TRUE(t.Stop());
}

TEST(QThreadTest, a_restart_gets_a_new_id_and_the_old_one_counts_as_stopped) {
  LoopThread t;
  ASSERT_TRUE(t.Start("first"));
  // Read before Stop, which sets the id back to 0.
  const platform::ThreadId first = t.GetThreadId();
  const std::uint32_t counter = t.GetStartCounter();
  ASSERT_TRUE(t.Stop());
  ASSERT_TRUE(t.Start("second"));
  const platform::ThreadId second = t.GetThreadId();
  EXPECT_NE(first, second);
  EXPECT_EQ(t.GetStartCounter(), counter + 1);
  EXPECT_TRUE(t.HasStopped(first));
  EXPECT_FALSE(t.HasStopped(second));
  // The count carries over from one start to the next, so 2 means that each start ran once.
  EXPECT_TRUE(WaitFor([&] { return t.runs.load() == 2; }));
  EXPECT_TRUE(t.Stop());
}

TEST(QThreadTest, request_stop_and_has_stopped_stop_many_threads_at_once) {
  std::vector<std::unique_ptr<LoopThread>> threads;
  std::vector<platform::ThreadId> ids;
  for (int i = 0; i < 6; ++i) {
    threads.push_back(std::make_unique<LoopThread>());
    ASSERT_TRUE(threads.back()->Start("many"));
  }
  // All requests go out before anything waits, so the threads wind down side by side and the waits
  // do not add up. The id is saved because HasStopped is asked about one particular run.
  for (auto& t : threads) {
    platform::ThreadId id = 0;
    EXPECT_TRUE(t->RequestStop(&id));
    EXPECT_NE(id, 0u);
    ids.push_back(id);
  }
  ASSERT_TRUE(WaitFor([&] {
    for (size_t i = 0; i < threads.size(); ++i)
      if (!threads[i]->HasStopped(ids[i])) return false;
    return true;
  }));
}

TEST(QThreadTest, a_run_that_throws_while_holding_its_lock_leaves_the_lock_free) {
  LoopThread t;
  t.throw_with_locks = 3;
  ASSERT_TRUE(t.Start("throws"));
  // The run ends by its exception, without any stop request, and the id returning to 0 is the sign
  // of it.
  ASSERT_TRUE(WaitFor([&] { return t.GetThreadId() == 0; }));
  ASSERT_TRUE(t.Stop());  // joins: the thread procedure has let go of the object
  std::atomic<bool> got{false};
  std::thread other([&] {
    // Three Lock calls need three releases. With even one left over, this attempt from another
    // thread would fail.
    got = t.GetMutex()->TryLock();
    if (got) t.Unlock();
  });
  other.join();
  EXPECT_TRUE(got.load());
  // throw_with_locks is still 3, so the second run throws as well and Stop has to cope with that.
  EXPECT_TRUE(t.Start("again")) << "the object is idle again and can start";
  EXPECT_TRUE(t.Stop());
}

TEST(QThreadTest, pause_holds_the_thread_at_its_check_until_unpaused) {
  LoopThread t;
  ASSERT_TRUE(t.Start("pause"));
  ASSERT_TRUE(WaitFor([&] { return t.passes.load() > 0; }));
  ASSERT_TRUE(t.SetPause(true));
  EXPECT_TRUE(t.IsPaused());
  platform::SleepMs(50);  // let the thread reach its check
  const int held = t.passes.load();
  platform::SleepMs(300);
  // One pass may have been under way when the count was taken, hence the extra one. A loop that
  // was not held would make many passes in 300 ms, as each sleeps about 1 ms.
  EXPECT_LE(t.passes.load(), held + 1) << "a paused thread makes no progress";
  ASSERT_TRUE(t.SetPause(false));
  EXPECT_TRUE(WaitFor([&] { return t.passes.load() > held + 2; }, 5000));
  EXPECT_TRUE(t.Stop());
}

TEST(QThreadTest, stop_releases_a_paused_thread) {
  LoopThread t;
  ASSERT_TRUE(t.Start("pause"));
  ASSERT_TRUE(t.SetPause(true));
  // The paused thread waits inside CheckStop. If the request did not wake it, Stop would never
  // finish its join.
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.IsRunning());
}

TEST(QThreadTest, sleep_seconds_ends_about_a_second_after_a_stop_request) {
  LoopThread t;
  t.sleep_seconds = 30;
  ASSERT_TRUE(t.Start("sleeper"));
  // The pass is counted just before the sleep begins, so by now the thread is in its 30-second
  // sleep or about to enter it.
  ASSERT_TRUE(WaitFor([&] { return t.passes.load() > 0; }));
  const std::uint64_t before = platform::MonotonicMs();
  EXPECT_TRUE(t.Stop());
  EXPECT_LT(platform::MonotonicMs() - before, 5000u) << "a 30 s sleep must end soon after the request";
}

TEST(QThreadTest, a_refresh_that_leads_back_into_call_refresh_does_nothing) {
  LoopThread t;
  t.refresh_reenters = true;
  ASSERT_TRUE(t.Start("refresh"));
  ASSERT_TRUE(WaitFor([&] { return t.passes.load() > 3; }));
  ASSERT_TRUE(t.Stop());
  // One refresh per check: never twice for one pass (a re-entry would recurse without end).
  EXPECT_LE(t.refreshes.load(), t.passes.load() + 1);
}

TEST(QThreadTest, deleting_right_after_the_start_is_safe) {
  for (int i = 0; i < 20; ++i) {
    auto t = std::make_unique<LoopThread>();
    ASSERT_TRUE(t->Start("short"));
    // Nothing waits for Run to begin, so the stop may arrive before or during it. The repeats give
    // different timings a chance.
    t.reset();  // the derived destructor stops and joins before the members go
  }
}

TEST(QThreadTest, the_start_second_comes_from_the_uptime_clock) {
  test_support::ManualClockSource clock;
  // Installed before the thread object is made. Locals are destroyed in reverse order, so the
  // thread is gone before the clock source is.
  test_support::ScopedClockSource scoped(&clock);
  LoopThread t;
  ASSERT_TRUE(t.Start("uptime"));
  EXPECT_EQ(t.GetStartSecond(), GetUptimeSeconds());
  EXPECT_TRUE(t.Stop());
}

}  // namespace
}  // namespace engine::base
