// SPDX-License-Identifier: MIT
#pragma once
// The engine's two clocks, kept by the clock thread "TimeEnsure":
// - `EngineNowSeconds`: 64-bit seconds since 1970;
// - `GetUptimeSeconds`: 32-bit seconds since the clock started, beginning at 1.
// Both are one atomic load. The clock thread recomputes them once a second from a tick base, so
// they never drift by rounding; a wrap of the tick count adds one second and re-bases them.
//
// All of the engine's time comes from one `ClockSource` (the system's unless a test installs its
// own), so timers of seconds to hours can be driven fast in tests.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/base/q_thread.hpp"
#include "platform/net.hpp"

namespace engine::base {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // Milliseconds, wrapping at 2^32.
  virtual std::uint32_t TickCount() = 0;
  // Seconds since 1970.
  virtual std::int64_t WallSeconds() = 0;
  // One of the clock thread's sleeps.
  virtual void SleepMs(std::uint32_t ms) = 0;
  // A task's pause between rounds: at most `ms`, over as soon as one of the `count` sockets is
  // readable; true when one is. A source with time of its own sleeps the whole pause (false).
  virtual bool SleepUntilReadable(std::uint32_t ms, const platform::SocketHandle* sockets, std::size_t count) {
    (void)sockets;
    (void)count;
    SleepMs(ms);
    return false;
  }
};

ClockSource& SystemClockSource();
// Installs the source every engine clock reads; null puts the system's back. Install it while no
// clock thread runs (before `TimeEnsure`, after `TimeEnsureStop`); it must outlive its use.
void SetClockSource(ClockSource* source);
ClockSource& CurrentClockSource();

// The tick count of the current source.
std::uint32_t EngineTickCount();

// The clock thread's arithmetic: the clock values at tick `t` from the base, re-basing on a wrap.
struct ClockBase {
  std::int64_t clock = 0;
  std::uint32_t uptime = 1;
  std::uint32_t tick = 0;
};
struct ClockValues {
  std::int64_t clock;
  std::uint32_t uptime;
};
ClockValues AdvanceClock(ClockBase& base, std::uint32_t t);

class QTimeThread final : public QThread {
 public:
  ~QTimeThread() override;
  void Run() override;
  void Refresh() override {}
  // Requests the stop and ends a sleep on the system clock at once, so that stopping the engine
  // does not wait out the rest of a slice.
  void RequestStopNow();

 private:
  // Sleeps one slice; on the system clock it ends early once `RequestStopNow` was called.
  void SleepSlice(ClockSource& src);

  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool woken_ = false;  // under wake_lock_
};

// Creates and starts the clock thread once.
void TimeEnsure();
// Stops and deletes the clock thread; a later `TimeEnsure` starts a new one (the 64-bit clock
// restarts from the wall clock, the uptime counter continues).
void TimeEnsureStop();
std::int64_t EngineNowSeconds();
std::uint32_t GetUptimeSeconds();

}  // namespace engine::base
