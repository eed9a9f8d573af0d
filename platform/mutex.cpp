// SPDX-License-Identifier: MIT
#include "platform/mutex.hpp"

#include <cerrno>

namespace platform {

// Wraps a robust pthread mutex and keeps its own record of holder and depth. Lock and TryLock pass
// the pthread result to Take, which updates that record while the mutex is held. Unlock consults
// it first.
NativeMutex::NativeMutex(Kind kind) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, kind == Kind::kRecursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

NativeMutex::~NativeMutex() { pthread_mutex_destroy(&mutex_); }

NativeMutex::Acquire NativeMutex::Take(int rc) {
  switch (rc) {
    case 0:
      if (owner_.load(std::memory_order_relaxed) == CurrentThreadId()) {
        ++depth_;
      } else {
        owner_.store(CurrentThreadId(), std::memory_order_relaxed);
        depth_ = 1;
      }
      return Acquire::kAcquired;
    case EOWNERDEAD:
      // The holder ended while holding it: the state it guarded is ours to repair.
      pthread_mutex_consistent(&mutex_);
      owner_.store(CurrentThreadId(), std::memory_order_relaxed);
      depth_ = 1;
      return Acquire::kAbandoned;
    case EBUSY:
      return Acquire::kBusy;
    default:
      return Acquire::kFailed;
  }
}

NativeMutex::Acquire NativeMutex::Lock() { return Take(pthread_mutex_lock(&mutex_)); }

NativeMutex::Acquire NativeMutex::TryLock() { return Take(pthread_mutex_trylock(&mutex_)); }

bool NativeMutex::Unlock() {
  // Relaxed order is enough: a thread stores only its own id, so it finds a match only if it wrote
  // the value itself.
  if (owner_.load(std::memory_order_relaxed) != CurrentThreadId() || depth_ == 0) return false;
  const std::uint32_t depth = depth_;
  // The record is cleared before the unlock, because afterwards another thread may already have
  // written its own; a failed unlock puts it back.
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&mutex_) != 0) {
    owner_.store(CurrentThreadId(), std::memory_order_relaxed);
    depth_ = depth;
    return false;
  }
  return true;
}

}  // namespace platform
