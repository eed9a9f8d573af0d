// SPDX-License-Identifier: MIT
#include "tests/support/manual_clock.hpp"

#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace test_support {

// Keeps a test in step with the engine's clock thread: its sleeps are cut short and counted,
// StartClockThread waits for that count to grow, and ScopedClockSource stops the thread before
// each change of source.
void ManualClockSource::SleepMs(std::uint32_t) {
  sleeps_.fetch_add(1);
  platform::SleepMs(1);
}

void ManualClockSource::StartClockThread() {
  // Read before the start, since the thread may sleep before TimeEnsure returns.
  const std::uint64_t before = sleeps_.load();
  engine::base::TimeEnsure();
  // The thread takes its base before its first sleep.
  WaitFor([&] { return sleeps_.load() > before; });
}

void ManualClockSource::AdvanceMs(std::uint32_t ms) {
  tick_.fetch_add(ms);
  // Carries part seconds over: a rest of 700 plus 600 ms adds 1 second and leaves 300.
  const std::uint32_t rest = wall_rest_ms_.load() + ms;
  wall_.fetch_add(rest / 1000);
  wall_rest_ms_.store(rest % 1000);
}

ScopedClockSource::ScopedClockSource(engine::base::ClockSource* source) {
  engine::base::TimeEnsureStop();
  engine::base::SetClockSource(source);
}

ScopedClockSource::~ScopedClockSource() {
  engine::base::TimeEnsureStop();
  engine::base::SetClockSource(nullptr);
}

bool WaitFor(const std::function<bool()>& condition, int timeout_ms) {
  const std::uint64_t deadline = platform::MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  while (!condition()) {
    // The condition may have come true during the last sleep, so it is asked once more.
    if (platform::MonotonicMs() >= deadline) return condition();
    platform::SleepMs(1);
  }
  return true;
}

}  // namespace test_support
