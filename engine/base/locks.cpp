// SPDX-License-Identifier: MIT
#include "engine/base/locks.hpp"

namespace engine::base {

using Acquire = platform::NativeMutex::Acquire;

namespace {
// Recursive and scoped locks over the platform's native mutex, plus the engine-wide lock
// instances. QTMutex does its own nesting: an owner id and a level count sit above a native mutex
// taken once, set after it is taken and cleared before it is released. QSMutex leaves nesting to a
// recursive native mutex. The scope guards remember whether their own acquisition succeeded, so
// they release just what they took. An abandoned native mutex counts as acquired.
bool Acquired(Acquire a) { return a == Acquire::kAcquired || a == Acquire::kAbandoned; }
}  // namespace

// ---- QTMutex

QTMutex::QTMutex() { Create(); }

QTMutex::~QTMutex() { Close(); }

bool QTMutex::Create() {
  // The underlying mutex is taken once, for the outermost level only, so it never nests.
  handle_ = std::make_unique<platform::NativeMutex>(platform::NativeMutex::Kind::kPlain);
  owner_.store(0, std::memory_order_relaxed);
  count_ = 0;
  return true;
}

bool QTMutex::IsHeldByCaller() const { return owner_.load(std::memory_order_relaxed) == platform::CurrentThreadId(); }

bool QTMutex::Lock() {
  const platform::ThreadId me = platform::CurrentThreadId();
  // Relaxed order is enough: the caller's own id can be here only if this same thread stored it.
  // The check comes first because the native mutex is of the plain kind, which its holder must not
  // lock twice.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++count_;
    return true;
  }
  if (!handle_) return false;
  if (!Acquired(handle_->Lock())) return false;
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
  return true;
}

bool QTMutex::TryLock() {
  const platform::ThreadId me = platform::CurrentThreadId();
  const platform::ThreadId owner = owner_.load(std::memory_order_relaxed);
  if (owner != 0) {
    if (owner != me) return false;
    ++count_;
    return true;
  }
  if (!handle_) return false;
  if (!Acquired(handle_->TryLock())) return false;
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
  return true;
}

bool QTMutex::Unlock() {
  if (owner_.load(std::memory_order_relaxed) != platform::CurrentThreadId() || count_ == 0) return false;
  if (--count_ > 0) return true;
  // Cleared while the native mutex is still held; after the release the next holder may already
  // have stored its id, and this store would wipe it.
  owner_.store(0, std::memory_order_relaxed);
  if (!handle_ || !handle_->Unlock()) {
    owner_.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    count_ = 1;
    return false;
  }
  return true;
}

std::uint32_t QTMutex::ReleaseAll() {
  if (!IsHeldByCaller()) return 0;
  const std::uint32_t levels = count_;
  // Collapses the nesting so that one Unlock frees the native mutex. With three levels held, 3 is
  // returned, and Reacquire(3) locks once and sets the count back to 3.
  count_ = 1;
  if (!Unlock()) {
    count_ = levels;
    return 0;
  }
  return levels;
}

void QTMutex::Reacquire(std::uint32_t levels) {
  if (levels == 0 || !Lock()) return;
  count_ = levels;
}

bool QTMutex::Close() {
  if (!handle_) return false;
  const platform::ThreadId me = platform::CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) != me) {
    // Another holder: wait for it to let go before the mutex goes away.
    if (!Acquired(handle_->Lock())) return false;
    owner_.store(me, std::memory_order_relaxed);
    count_ = 1;
  }
  // Once the handle is moved out, later Lock calls fail on the null test. The old mutex is
  // unlocked below and destroyed on return.
  std::unique_ptr<platform::NativeMutex> old = std::move(handle_);
  owner_.store(0, std::memory_order_relaxed);
  count_ = 0;
  (void)old->Unlock();
  return true;
}

// ---- QSMutex

QSMutex::QSMutex() { Create(); }

QSMutex::~QSMutex() { Close(); }

bool QSMutex::Create() {
  handle_ = std::make_unique<platform::NativeMutex>(platform::NativeMutex::Kind::kRecursive);
  return true;
}

bool QSMutex::Close() {
  if (!handle_) return false;
  if (!Acquired(handle_->Lock())) return false;
  std::unique_ptr<platform::NativeMutex> old = std::move(handle_);
  (void)old->Unlock();
  return true;
}

bool QSMutex::Lock() { return handle_ && Acquired(handle_->Lock()); }

bool QSMutex::TryLock() { return handle_ && Acquired(handle_->TryLock()); }

bool QSMutex::Unlock() { return handle_ && handle_->Unlock(); }

// ---- QAutoLock

QAutoLock::QAutoLock(QBaseMutex* mutex, bool lock_now) : mutex_(mutex) {
  if (lock_now) Lock();
}

QAutoLock::~QAutoLock() {
  if (mutex_ != nullptr && locked_) mutex_->Unlock();
}

void QAutoLock::Lock() {
  if (mutex_ != nullptr && !locked_) locked_ = mutex_->Lock();
}

void QAutoLock::Unlock() {
  if (mutex_ != nullptr && locked_ && mutex_->Unlock()) locked_ = false;
}

// ---- QAutoCritSec

QAutoCritSec::QAutoCritSec(CriticalSection* section, bool enter_now) : section_(section) {
  if (enter_now) Enter();
}

QAutoCritSec::~QAutoCritSec() { Leave(); }

void QAutoCritSec::Enter() {
  if (section_ != nullptr && !entered_) entered_ = Acquired(section_->Lock());
}

void QAutoCritSec::Leave() {
  if (section_ != nullptr && entered_) {
    // Cleared first, so a failed unlock is not tried again, unlike QAutoLock::Unlock, which keeps
    // its mark.
    entered_ = false;
    (void)section_->Unlock();
  }
}

// ---- engine-wide locks

QTMutex& EngineGlobalLock() {
  // Built on the first call with thread-safe initialisation, so constructors of other static
  // objects can use it.
  static QTMutex lock;
  return lock;
}

QTMutex& BandwidthLock() {
  static QTMutex lock;
  return lock;
}

QTMutex& EngineApiLock() {
  static QTMutex lock;
  return lock;
}

bool LockEngine() { return EngineGlobalLock().Lock(); }

bool UnlockEngine() { return EngineGlobalLock().Unlock(); }

}  // namespace engine::base
