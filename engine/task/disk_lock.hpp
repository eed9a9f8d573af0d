// SPDX-License-Identifier: MIT
#pragma once
// The global pieces lock: one lock, shared by every task of the process, that serialises the
// opening, growing, reading and writing of all payload files and the writing of the partial-piece
// cache files, so that the tasks' disk work never interleaves seeks on one disk.
//
// It is a leaf lock (nothing else is taken while it is held) and recursive for its holder. A
// disk-space wait releases it before sleeping. `ReleasePiecesLockHeldByCaller` is for a task
// thread's exception path, which may leave a guard's scope without running it.
#include <cstdint>

namespace engine::task {

void LockPiecesLock();
void UnlockPiecesLock();
// Releases every level the calling thread holds; returns how many there were.
std::uint32_t ReleasePiecesLockHeldByCaller();
// Whether the calling thread holds the lock (for assertions in tests).
bool IsPiecesLockHeldByCaller();

// Scoped use of the pieces lock: `Lock` takes it once (when disk serialisation is enabled, which
// it always is), `Unlock` releases it when held, the end of the scope releases it.
class DiskLockGuard {
 public:
  explicit DiskLockGuard(bool lock_now = false);
  ~DiskLockGuard();
  DiskLockGuard(const DiskLockGuard&) = delete;
  DiskLockGuard& operator=(const DiskLockGuard&) = delete;

  void Lock();
  void Unlock();
  bool IsLocked() const { return locked_; }

 private:
  bool enabled_;
  bool locked_ = false;
};

}  // namespace engine::task
