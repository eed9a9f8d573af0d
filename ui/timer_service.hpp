// SPDX-License-Identifier: MIT
#pragma once
// Periodic timers, in place of the multimedia timers: a thread of their own, or ticks by hand in tests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace ui {

using TimerId = std::uint32_t;  // never 0, never reused by one service

class TimerService {
 public:
  virtual ~TimerService() = default;
  // A periodic timer of `period_ms` (at least 1). `on_tick` runs on the service's thread: it must
  // only read thread-safe state and post to the UiLoop, never touch windows.
  virtual TimerId Start(std::uint32_t period_ms, std::function<void()> on_tick) = 0;
  // After Stop returns the callback is not running and will not run again. Unknown ids are ignored.
  // Must not be called from inside that timer's own callback.
  virtual void Stop(TimerId id) = 0;
};

// One std::thread on the monotonic clock; ticks that were missed (a slow callback, a suspended
// machine) are skipped, not caught up, and callbacks never overlap. The destructor stops the thread.
std::unique_ptr<TimerService> CreateThreadTimerService();

// The next deadline of a periodic timer after `deadline` fired at `now_ms`: one period on, or, when
// that is already past, the first multiple of the period after `now_ms` (missed ticks are skipped).
std::uint64_t NextTimerDeadline(std::uint64_t deadline, std::uint64_t now_ms, std::uint32_t period_ms);

// Time moves only by Advance(); callbacks run inside Advance on the caller's thread, in deadline
// order (timers due at the same moment in the order they were started).
class ManualTimerService final : public TimerService {
 public:
  TimerId Start(std::uint32_t period_ms, std::function<void()> on_tick) override;
  void Stop(TimerId id) override;

  void Advance(std::uint64_t ms);
  std::uint64_t NowMs() const { return now_ms_; }
  bool IsRunning(TimerId id) const;
  std::size_t RunningCount() const;
  // The earliest deadline of a running timer.
  std::optional<std::uint64_t> NextDeadline() const;

 private:
  struct Timer {
    std::uint32_t period_ms;
    std::uint64_t deadline;
    std::shared_ptr<std::function<void()>> on_tick;
  };
  mutable std::mutex mutex_;
  std::map<TimerId, Timer> timers_;
  TimerId next_id_ = 1;
  std::uint64_t now_ms_ = 0;
};

}  // namespace ui
