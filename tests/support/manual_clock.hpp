// SPDX-License-Identifier: MIT
#pragma once
// A clock source that tests move by hand, so timers of seconds to hours run in milliseconds.
#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/base/engine_clock.hpp"

namespace test_support {

class ManualClockSource final : public engine::base::ClockSource {
 public:
  explicit ManualClockSource(std::uint32_t start_tick = 1000, std::int64_t start_wall = 1700000000)
      : tick_(start_tick), wall_(start_wall) {}

  std::uint32_t TickCount() override { return tick_.load(); }
  std::int64_t WallSeconds() override { return wall_.load(); }
  // The clock thread's sleeps last a millisecond: it then sees every change promptly.
  void SleepMs(std::uint32_t ms) override;

  void SetTick(std::uint32_t tick) { tick_.store(tick); }
  // Starts the clock thread when none runs and waits until it has taken its base, so that every
  // later advance counts.
  void StartClockThread();
  // Moves the tick count (wrapping as the real one does) and the wall clock together.
  void AdvanceMs(std::uint32_t ms);

 private:
  std::atomic<std::uint32_t> tick_;
  std::atomic<std::int64_t> wall_;
  std::atomic<std::uint32_t> wall_rest_ms_{0};
  std::atomic<std::uint64_t> sleeps_{0};
};

// Installs a source for the scope of a test, with no clock thread running before or after.
class ScopedClockSource {
 public:
  explicit ScopedClockSource(engine::base::ClockSource* source);
  ~ScopedClockSource();
  ScopedClockSource(const ScopedClockSource&) = delete;
  ScopedClockSource& operator=(const ScopedClockSource&) = delete;
};

// Polls `condition` every millisecond until it holds or `timeout_ms` passed; returns its last value.
// For waiting on another thread's reaction, never on a timer.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 5000);

}  // namespace test_support
