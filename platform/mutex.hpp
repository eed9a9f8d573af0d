// SPDX-License-Identifier: MIT
#pragma once
// The mutex object under the engine's lock classes: a Windows mutex's semantics on a pthread mutex.
//
// - A lock whose holder thread ended without unlocking is taken over by the next locker and
//   reported as kAbandoned (robust mutex), as a Windows mutex reports WAIT_ABANDONED.
// - Unlock by a thread that does not hold the mutex fails and changes nothing.
// - kRecursive lets the holder lock again (it must unlock as often), as a Windows mutex and a
//   critical section do; kPlain refuses a second lock by the holder.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/thread.hpp"

namespace platform {

class NativeMutex {
 public:
  enum class Kind { kPlain, kRecursive };
  enum class Acquire { kAcquired, kAbandoned, kBusy, kFailed };

  explicit NativeMutex(Kind kind);
  ~NativeMutex();
  NativeMutex(const NativeMutex&) = delete;
  NativeMutex& operator=(const NativeMutex&) = delete;

  [[nodiscard]] Acquire Lock();
  [[nodiscard]] Acquire TryLock();
  [[nodiscard]] bool Unlock();

 private:
  Acquire Take(int rc);
  pthread_mutex_t mutex_;
  // The holder, kept here so that an unlock by another thread is refused before it reaches the
  // system mutex. Written only by the holder; others only compare it with their own id.
  std::atomic<ThreadId> owner_{0};
  std::uint32_t depth_ = 0;
};

}  // namespace platform
