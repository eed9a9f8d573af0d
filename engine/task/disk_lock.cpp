// SPDX-License-Identifier: MIT
#include "engine/task/disk_lock.hpp"

#include "engine/base/locks.hpp"

namespace engine::task {
namespace {

// The engine-wide disk-serialisation switch; always on in this program.
constexpr bool kDiskSerialisation = true;

engine::base::QTMutex& PiecesLock() {
  static engine::base::QTMutex lock;
  return lock;
}

}  // namespace

void LockPiecesLock() {
  // QTMutex::Lock fails only when the lock cannot be made; the disk work then runs unserialised,
  // which is safe (each file has one owner), only slower for the disk.
  (void)PiecesLock().Lock();
}

void UnlockPiecesLock() { PiecesLock().Unlock(); }

std::uint32_t ReleasePiecesLockHeldByCaller() { return PiecesLock().ReleaseAll(); }

bool IsPiecesLockHeldByCaller() { return PiecesLock().IsHeldByCaller(); }

DiskLockGuard::DiskLockGuard(bool lock_now) : enabled_(kDiskSerialisation) {
  if (lock_now) Lock();
}

DiskLockGuard::~DiskLockGuard() { Unlock(); }

void DiskLockGuard::Lock() {
  if (!enabled_ || locked_) return;
  LockPiecesLock();
  locked_ = true;
}

void DiskLockGuard::Unlock() {
  if (!locked_) return;
  UnlockPiecesLock();
  locked_ = false;
}

}  // namespace engine::task
