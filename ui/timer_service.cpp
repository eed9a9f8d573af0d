// SPDX-License-Identifier: MIT
#include "ui/timer_service.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace ui {

// Runs periodic callbacks from a list of timers, either on a dedicated thread paced by the steady
// clock or inside Advance() on a simulated one. In both, Start adds an entry due one period ahead,
// and a loop picks the earliest due entry, moves its deadline on and calls the callback with the
// mutex released, so a callback may start timers. The threaded loop sleeps on changed_, and Stop
// waits on idle_ for a running callback to end.
std::uint64_t NextTimerDeadline(std::uint64_t deadline, std::uint64_t now_ms, std::uint32_t period_ms) {
  const std::uint64_t period = std::max<std::uint32_t>(1, period_ms);
  const std::uint64_t next = deadline + period;
  // Otherwise, with deadline 100, period 30 and now 175, 130 has passed, 75 % 30 is 15 and the
  // result is 175 + 30 - 15 = 190, still on the grid 100, 130, 160, 190.
  if (next > now_ms) return next;
  // Late by one period or more: skip to the first tick of the original grid after now.
  return now_ms + period - (now_ms - deadline) % period;
}

namespace {

class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService() : thread_([this] { Loop(); }) {}

  ~ThreadTimerService() override {
    {
      // Set under the lock so the loop cannot miss it between testing stopping_ and going to
      // sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  TimerId Start(std::uint32_t period_ms, std::function<void()> on_tick) override {
    std::lock_guard lock(mutex_);
    const TimerId id = next_id_++;
    const std::uint32_t period = std::max<std::uint32_t>(1, period_ms);
    timers_.push_back({id, period, NowMs() + period, std::move(on_tick)});
    changed_.notify_all();
    return id;
  }

  void Stop(TimerId id) override {
    std::unique_lock lock(mutex_);
    std::erase_if(timers_, [&](const Timer& t) { return t.id == id; });
    // Wait out a callback of this timer that is running now.
    idle_.wait(lock, [&] { return running_ != id; });
  }

 private:
  struct Timer {
    TimerId id;
    std::uint32_t period_ms;
    std::uint64_t deadline;
    std::function<void()> on_tick;
  };

  static std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (timers_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto due = std::min_element(timers_.begin(), timers_.end(),
                                  [](const Timer& a, const Timer& b) { return a.deadline < b.deadline; });
      const std::uint64_t now = NowMs();
      if (due->deadline > now) {
        // A new timer or a spurious wake-up can end this wait early, so the earliest deadline is
        // chosen again afterwards.
        changed_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(due->deadline)));
        continue;
      }
      // Done before unlocking, because Start or Stop may then change timers_ and leave `due`
      // dangling.
      due->deadline = NextTimerDeadline(due->deadline, now, due->period_ms);
      running_ = due->id;
      // A copy: Stop() may erase the timer while its callback runs unlocked.
      std::function<void()> on_tick = due->on_tick;
      lock.unlock();
      on_tick();
      lock.lock();
      // Ids start at 1, so 0 means that no callback is running.
      running_ = 0;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable idle_;
  std::vector<Timer> timers_;
  TimerId next_id_ = 1;
  TimerId running_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace

std::unique_ptr<TimerService> CreateThreadTimerService() { return std::make_unique<ThreadTimerService>(); }

TimerId ManualTimerService::Start(std::uint32_t period_ms, std::function<void()> on_tick) {
  std::lock_guard lock(mutex_);
  const TimerId id = next_id_++;
  // With a period of 0 the deadline would stand still and Advance would never finish.
  const std::uint32_t period = std::max<std::uint32_t>(1, period_ms);
  timers_[id] = Timer{period, now_ms_ + period, std::make_shared<std::function<void()>>(std::move(on_tick))};
  return id;
}

void ManualTimerService::Stop(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

void ManualTimerService::Advance(std::uint64_t ms) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = now_ms_ + ms;
  for (;;) {
    // The earliest due timer; ties go to the lower (earlier started) id.
    auto due = timers_.end();
    // Searched afresh after each callback, which may have started or stopped timers.
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.deadline <= target && (due == timers_.end() || it->second.deadline < due->second.deadline))
        due = it;
    if (due == timers_.end()) break;
    // During a callback the clock shows the tick's own time: a timer of 20 started by a tick at 30
    // is due at 50, within this same Advance if the target reaches that far.
    now_ms_ = due->second.deadline;
    // Nothing is skipped here: a timer of 30 started at 0 ticks at 30, 60 and 90 in one
    // Advance(100).
    due->second.deadline += due->second.period_ms;
    auto on_tick = due->second.on_tick;
    lock.unlock();
    (*on_tick)();
    lock.lock();
  }
  now_ms_ = target;
}

bool ManualTimerService::IsRunning(TimerId id) const {
  std::lock_guard lock(mutex_);
  return timers_.count(id) != 0;
}

std::size_t ManualTimerService::RunningCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::optional<std::uint64_t> ManualTimerService::NextDeadline() const {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> next;
  for (const auto& [id, t] : timers_)
    if (!next || t.deadline < *next) next = t.deadline;
  return next;
}

}  // namespace ui
