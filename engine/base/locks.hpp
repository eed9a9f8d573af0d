// SPDX-License-Identifier: MIT
#pragma once
// The engine's lock classes.
//
// `QTMutex` is recursive for its holder and records the holder's thread id, so it can tell whether
// the caller holds it; `QTMutex::Unlock` fails exactly when the caller holds no level. `QSMutex`
// is a plain wrapper whose nesting follows the underlying mutex (the holder may lock again and must
// unlock as often). Both take over a lock whose holder thread ended without unlocking.
//
// Lock order: `EngineApiLock` before `EngineGlobalLock` and before a task's own lock; a thread's own
// lock before the telemetry queue's section and the log's section; the UDP server's lock before the
// block-pool locks. The failed-host list lock, the resolver map lock, the pieces lock, the block-pool
// locks and the log's section are leaves.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace engine::base {

class QBaseMutex {
 public:
  QBaseMutex() = default;
  QBaseMutex(const QBaseMutex&) = delete;
  QBaseMutex& operator=(const QBaseMutex&) = delete;
  virtual ~QBaseMutex() = default;

  virtual bool Create() = 0;
  virtual bool Close() = 0;
  [[nodiscard]] virtual bool Lock() = 0;
  [[nodiscard]] virtual bool TryLock() = 0;
  virtual bool Unlock() = 0;

 protected:
  std::unique_ptr<platform::NativeMutex> handle_;
};

class QTMutex final : public QBaseMutex {
 public:
  QTMutex();
  ~QTMutex() override;

  bool Create() override;
  // Waits for the lock when another thread holds it, then destroys it.
  bool Close() override;
  [[nodiscard]] bool Lock() override;
  [[nodiscard]] bool TryLock() override;
  bool Unlock() override;

  bool IsCreated() const { return handle_ != nullptr; }
  // Whether the calling thread holds at least one level.
  bool IsHeldByCaller() const;
  // Releases every level the caller holds and returns how many there were (0 when it holds none);
  // `QTMutex::Reacquire` takes that many again. For waits that must let other threads in.
  std::uint32_t ReleaseAll();
  void Reacquire(std::uint32_t levels);

 private:
  // Written only by the holder; other threads only compare it with their own id.
  std::atomic<platform::ThreadId> owner_{0};
  std::uint32_t count_ = 0;
};

class QSMutex final : public QBaseMutex {
 public:
  QSMutex();
  ~QSMutex() override;

  bool Create() override;
  bool Close() override;
  [[nodiscard]] bool Lock() override;
  [[nodiscard]] bool TryLock() override;
  bool Unlock() override;
};

// Holds one level of a lock for a scope. A null mutex makes every call a no-op; a failed lock is
// never unlocked.
class QAutoLock {
 public:
  explicit QAutoLock(QBaseMutex* mutex, bool lock_now = true);
  ~QAutoLock();
  QAutoLock(const QAutoLock&) = delete;
  QAutoLock& operator=(const QAutoLock&) = delete;

  void Lock();
  // Early release; when it fails the holder stays marked locked and the destructor tries again.
  void Unlock();
  bool IsLocked() const { return locked_; }

 private:
  QBaseMutex* mutex_;
  bool locked_ = false;
};

// The critical section of the log (and of other leaf users): recursive, owned by its user.
using CriticalSection = platform::NativeMutex;

inline void InitializeCriticalSection(std::unique_ptr<CriticalSection>& section) {
  section = std::make_unique<CriticalSection>(CriticalSection::Kind::kRecursive);
}

// Holds a critical section for a scope.
class QAutoCritSec {
 public:
  QAutoCritSec(CriticalSection* section, bool enter_now = true);
  ~QAutoCritSec();
  QAutoCritSec(const QAutoCritSec&) = delete;
  QAutoCritSec& operator=(const QAutoCritSec&) = delete;

  void Enter();
  void Leave();

 private:
  bool entered_ = false;
  CriticalSection* section_;
};

// The engine-wide lock (registration of tasks, the shared listeners, the clock thread's creation).
QTMutex& EngineGlobalLock();
// Taken inside `EngineGlobalLock` by the engine-wide bandwidth split.
QTMutex& BandwidthLock();
// The lock around every call of the engine API.
QTMutex& EngineApiLock();

[[nodiscard]] bool LockEngine();
bool UnlockEngine();

}  // namespace engine::base
