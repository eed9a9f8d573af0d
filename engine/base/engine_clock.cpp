// SPDX-License-Identifier: MIT
#include "engine/base/engine_clock.hpp"

#include <atomic>
#include <chrono>

#include "engine/base/engine_log.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace engine::base {
namespace {

// Serves the engine's time from two atomics that one background thread refreshes about once a
// second. `TimeEnsure` creates that thread under the engine lock, `Run` derives both values from
// the tick count through `AdvanceClock`, and the getters start the thread on first use and then
// just load. Reading ticks, wall time and sleeps through a replaceable source lets the same loop
// run on another clock. `TimeEnsureStop` detaches the thread object before stopping and deleting
// it.
class SystemSource final : public ClockSource {
 public:
  std::uint32_t TickCount() override { return platform::TickCount(); }
  std::int64_t WallSeconds() override { return platform::WallSeconds(); }
  void SleepMs(std::uint32_t ms) override { platform::SleepMs(ms); }
  bool SleepUntilReadable(std::uint32_t ms, const platform::SocketHandle* sockets, std::size_t count) override {
    int error = 0;
    const int readable = count == 0 ? 0 : platform::WaitSocketsReadable(sockets, count, ms, &error);
    // A wait that fails at once must not turn the pause into a spin.
    if (count == 0 || readable < 0) platform::SleepMs(ms);
    return readable > 0;
  }
};

// Null stands for the system source, so nothing has to be installed at start-up.
std::atomic<ClockSource*> source{nullptr};
// 0 means not yet set: `Run` then reads the wall clock, and `EngineNowSeconds` falls back to it.
std::atomic<std::int64_t> clock64{0};
std::atomic<std::uint32_t> uptime{1};
std::atomic<QTimeThread*> clock_thread{nullptr};

// Ten slices of 100 ms make one round of about a second. Extra delay in a round does no harm,
// since the values come from ticks and not from counting rounds.
constexpr std::uint32_t kSliceMs = 100;
constexpr int kSlices = 10;

}  // namespace

ClockSource& SystemClockSource() {
  // Never destroyed: the clock thread may still read it while the process exits.
  static SystemSource* const s = new SystemSource;
  return *s;
}

void SetClockSource(ClockSource* s) { source.store(s, std::memory_order_release); }

ClockSource& CurrentClockSource() {
  ClockSource* s = source.load(std::memory_order_acquire);
  return s != nullptr ? *s : SystemClockSource();
}

std::uint32_t EngineTickCount() { return CurrentClockSource().TickCount(); }

ClockValues AdvanceClock(ClockBase& base, std::uint32_t t) {
  if (t < base.tick) {
    base.clock += 1;
    base.uptime += 1;
    base.tick = t;
    return {base.clock, base.uptime};
  }
  // Dividing the whole distance from the base keeps remainders from piling up: with a base tick of
  // 5000, tick 7999 gives 2 seconds and tick 8000 gives 3.
  const std::uint32_t elapsed = (t - base.tick) / 1000;
  return {base.clock + elapsed, base.uptime + elapsed};
}

QTimeThread::~QTimeThread() { Stop(); }

void QTimeThread::Run() {
  // Taken once for the thread's whole life, so a source installed later is not noticed by this
  // loop.
  ClockSource& src = CurrentClockSource();
  ClockBase base;
  base.clock = clock64.load(std::memory_order_relaxed);
  base.uptime = uptime.load(std::memory_order_relaxed);
  base.tick = src.TickCount();
  if (base.clock == 0) {
    base.clock = src.WallSeconds();
    clock64.store(base.clock, std::memory_order_relaxed);
  }
  for (;;) {
    const ClockValues v = AdvanceClock(base, src.TickCount());
    clock64.store(v.clock, std::memory_order_relaxed);
    uptime.store(v.uptime, std::memory_order_relaxed);
    for (int slice = 0; slice < kSlices; ++slice) {
      SleepSlice(src);
      // The last slice skips this test because the one after the loop follows at once.
      if (slice < kSlices - 1 && IsStopRequested()) break;
    }
    if (IsStopRequested()) return;
  }
}

void QTimeThread::SleepSlice(ClockSource& src) {
  // A test's clock source decides how its sleeps pass.
  if (&src != &SystemClockSource()) {
    src.SleepMs(kSliceMs);
    return;
  }
  std::unique_lock<std::mutex> hold(wake_lock_);
  // The predicate covers both a spurious wake-up and a stop requested before the wait began; in
  // the latter case the wait returns immediately.
  wake_.wait_for(hold, std::chrono::milliseconds(kSliceMs), [this] { return woken_; });
}

// The stop is requested before the wake-up, so a thread that wakes finds it set. Changing `woken_`
// under the lock keeps the notification from falling between the sleeper's check and its wait.
void QTimeThread::RequestStopNow() {
  (void)RequestStop(nullptr);
  {
    std::lock_guard<std::mutex> hold(wake_lock_);
    woken_ = true;
  }
  wake_.notify_all();
}

void TimeEnsure() {
  if (clock_thread.load(std::memory_order_acquire) != nullptr) return;
  QTimeThread* t = nullptr;
  if (LockEngine()) {
    if (clock_thread.load(std::memory_order_acquire) == nullptr) {
      // Cleared before the new thread is published, so that its `Run` starts from the current wall
      // time. `uptime` is left alone and goes on counting.
      clock64.store(0, std::memory_order_relaxed);
      clock_thread.store(new QTimeThread(), std::memory_order_release);
    }
    t = clock_thread.load(std::memory_order_acquire);
    UnlockEngine();
  }
  // Refused harmlessly when a racing caller has started it already.
  if (t != nullptr) t->Start("TimeEnsure");
}

void TimeEnsureStop() {
  if (clock_thread.load(std::memory_order_acquire) == nullptr) return;
  QTimeThread* t = nullptr;
  if (LockEngine()) {
    // The exchange hands the pointer to one caller only; a second stopper gets null and returns,
    // so the object is deleted once.
    t = clock_thread.exchange(nullptr, std::memory_order_acq_rel);
    UnlockEngine();
  }
  if (t == nullptr) return;
  t->RequestStopNow();
  t->Stop();
  if (CTolvaneLogApi* log = EngineLog()) log->Write("Time Ensure Thread Stopped.. ", 22, 22);
  delete t;
}

std::int64_t EngineNowSeconds() {
  if (clock_thread.load(std::memory_order_acquire) == nullptr) TimeEnsure();
  const std::int64_t c = clock64.load(std::memory_order_relaxed);
  // Covers the gap between creating the thread and its first store, and a start refused by the
  // engine lock.
  return c != 0 ? c : CurrentClockSource().WallSeconds();
}

std::uint32_t GetUptimeSeconds() {
  if (clock_thread.load(std::memory_order_acquire) == nullptr) TimeEnsure();
  return uptime.load(std::memory_order_relaxed);
}

}  // namespace engine::base
