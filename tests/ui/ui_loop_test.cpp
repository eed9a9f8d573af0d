// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/timer_service.hpp"
#include "ui/ui_loop.hpp"

namespace {

using ui::Message;

// Three posters send 2000 numbered items each while the test thread plays the UI thread, sleeping
// until the wake-up signals and then draining the queue. Every item carries its poster's index and
// sequence number, so order is checked per poster and not between posters.
TEST(UiLoop, posts_from_other_threads_arrive_on_the_ui_thread_in_each_posters_order) {
  ui::ManualTimerService timers;
  ui::UiLoop loop(timers);
  std::mutex mutex;
  std::condition_variable posted;
  // Guarded by the mutex. It remembers a post made while nobody is waiting, so the next wait
  // returns at once instead of missing it.
  bool pending = false;
  // As a backend does: the wake-up only signals; the UI thread runs the queue.
  loop.SetWakeUp([&] {
    std::lock_guard lock(mutex);
    pending = true;
    posted.notify_one();
  });
  constexpr int kThreads = 3;
  constexpr int kEach = 2000;
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::vector<int> last_seen(kThreads, -1);
  int received = 0;
  bool in_order = true;
  bool on_ui_thread = true;
  auto seen = [&](int poster, int seq) {
    on_ui_thread = on_ui_thread && std::this_thread::get_id() == ui_thread;
    // last_seen starts at -1, so a poster's first item must be 0. A gap, repeat or swap clears
    // in_order for good.
    in_order = in_order && seq == last_seen[poster] + 1;
    last_seen[poster] = seq;
    ++received;
  };
  loop.SetMessageHandler([&](const Message& m) { seen(static_cast<int>(m.wparam), static_cast<int>(m.lparam)); });

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Messages and closures share one queue and one order.
        if (i % 2 == 0)
          loop.Post(Message{ui::kUserMessage + 100, static_cast<std::uintptr_t>(t), i});
        else
          loop.Post([&seen, t, i] { seen(t, i); });
      }
    });
  // Bounds the loop, so a lost item ends in a failed count and not in a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kThreads * kEach && std::chrono::steady_clock::now() < give_up) {
    {
      std::unique_lock lock(mutex);
      posted.wait_until(lock, give_up, [&] { return pending; });
      // Cleared before the queue runs: a post that arrives during RunPosted sets it again.
      // Clearing it afterwards could erase that signal.
      pending = false;
    }
    // Runs outside the lock, because the wake-up takes the same mutex on the posting threads.
    loop.RunPosted();
  }
  for (auto& t : posters) t.join();
  loop.RunPosted();
  EXPECT_EQ(received, kThreads * kEach);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(on_ui_thread);
}

TEST(UiLoop, runs_only_what_was_queued_so_self_posting_work_cannot_starve_it) {
  ui::ManualTimerService timers;
  ui::UiLoop loop(timers);
  int runs = 0;
  // A std::function and not auto, because the body names the variable itself.
  std::function<void()> again = [&] {
    ++runs;
    loop.Post(again);
  };
  loop.Post(again);
  // The closure posted during this run waits for the next one, so each call runs one item and
  // leaves one pending.
  EXPECT_EQ(loop.RunPosted(), 1u);
  EXPECT_EQ(loop.RunPosted(), 1u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(loop.PendingCount(), 1u);
  loop.Post(Message{1, 2, 3});  // no handler: dropped without harm
  EXPECT_EQ(loop.RunPosted(), 2u);
}

TEST(UiLoop, ui_timers_tick_through_the_queue_and_thread_timers_on_the_timer_thread) {
  ui::ManualTimerService timers;
  ui::UiLoop loop(timers);
  int fast = 0;
  int slow = 0;
  const ui::TimerId fast_id = loop.StartUiTimer(100, [&] { ++fast; });
  loop.StartThreadTimer(1000, [&] { ++slow; });

  // The fast timer is due at 100, 200 up to 900, which makes nine queued ticks; the slow one is
  // due at 1000.
  timers.Advance(999);
  EXPECT_EQ(fast, 0);  // posted, not run yet
  EXPECT_EQ(loop.PendingCount(), 9u);
  EXPECT_EQ(slow, 0);
  timers.Advance(1);
  EXPECT_EQ(slow, 1);  // ran inside the tick
  loop.RunPosted();
  EXPECT_EQ(fast, 10);

  timers.Advance(300);
  loop.StopTimer(fast_id);  // three ticks still queued: dropped
  loop.RunPosted();
  EXPECT_EQ(fast, 10);
  // Time goes from 1300 to 11300, so the slow timer fires at 2000 up to 11000: ten more ticks,
  // eleven in all.
  timers.Advance(10000);
  loop.RunPosted();
  EXPECT_EQ(fast, 10);
  EXPECT_EQ(slow, 11);
  EXPECT_FALSE(timers.IsRunning(fast_id));
}

TEST(ManualTimerService, fires_in_deadline_order_with_ties_in_start_order_and_allows_stop_from_a_callback) {
  ui::ManualTimerService timers;
  std::vector<std::string> fired;
  // Declared ahead of Start because the callback captures it by reference and needs the id that
  // Start returns.
  ui::TimerId b = 0;
  timers.Start(300, [&] { fired.push_back("a@" + std::to_string(timers.NowMs())); });
  b = timers.Start(200, [&] {
    fired.push_back("b@" + std::to_string(timers.NowMs()));
    if (timers.NowMs() >= 400) timers.Stop(b);
  });
  timers.Start(0, [&] { fired.push_back("c"); });  // period 0 counts as 1 ms
  timers.Advance(0);
  EXPECT_TRUE(fired.empty());
  timers.Advance(1);
  EXPECT_EQ(fired, (std::vector<std::string>{"c"}));
  fired.clear();
  // Relies on ids counting from 1 in start order: 3 is the timer with period 0.
  timers.Stop(3);
  // Brings the clock to 900. Timer b stops itself in its tick at 400, so it has none at 600 or
  // 800.
  timers.Advance(899);
  EXPECT_EQ(fired, (std::vector<std::string>{"b@200", "a@300", "b@400", "a@600", "a@900"}));
  EXPECT_EQ(timers.RunningCount(), 1u);
  EXPECT_EQ(timers.NextDeadline(), std::optional<std::uint64_t>(1200));
}

// The next deadline is the first point after now on the grid of deadline plus whole periods. For
// 1000, 1350 and 100 the grid runs 1300, 1400, so the answer is 1400.
TEST(NextTimerDeadline, steps_one_period_or_skips_missed_ticks_on_the_grid) {
  struct Case {
    std::uint64_t deadline;
    std::uint64_t now;
    std::uint32_t period;
    std::uint64_t next;
  };
  const Case cases[] = {
      {1000, 1000, 100, 1100},                 // on time
      {1000, 1099, 100, 1100},                 // late, but within the period
      {1000, 1100, 100, 1200},                 // exactly one period late: that tick is skipped
      {1000, 1350, 100, 1400},                 // three ticks missed
      {1000, 5000, 1000, 6000}, {0, 7, 0, 8},  // period 0 counts as 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui::NextTimerDeadline(c.deadline, c.now, c.period), c.next) << c.deadline << " " << c.now;
}

TEST(ThreadTimerService, ticks_on_its_own_thread_and_stop_returns_with_no_tick_after) {
  auto timers = ui::CreateThreadTimerService();
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  std::thread::id tick_thread;
  const ui::TimerId id = timers->Start(1, [&] {
    std::lock_guard lock(mutex);
    ++ticks;
    tick_thread = std::this_thread::get_id();
    ticked.notify_one();
  });
  // With a period of an hour it does not tick here; it covers stopping a timer that has not fired
  // yet.
  const ui::TimerId idle = timers->Start(3600 * 1000, [] {});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ticked.wait_for(lock, std::chrono::seconds(60), [&] { return ticks >= 2; }));
    EXPECT_NE(tick_thread, std::this_thread::get_id());
  }
  // Called without the mutex: a tick in progress needs it to finish, and Stop must not return
  // before that tick is over.
  timers->Stop(id);
  int at_stop = 0;
  {
    std::lock_guard lock(mutex);
    at_stop = ticks;
  }
  timers->Stop(idle);
  timers->Stop(12345);  // unknown: ignored
  timers.reset();       // joins the thread
  // No lock is needed once the timer thread is joined. A tick after Stop would make the counts
  // differ.
  EXPECT_EQ(ticks, at_stop);
}

}  // namespace
