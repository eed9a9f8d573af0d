// SPDX-License-Identifier: MIT
#include "engine/task/piece_checker.hpp"

#include <algorithm>
#include <cstring>

namespace engine::task {

// Hashes submitted pieces and compares their digests with the expected ones. A check goes from the
// queue into CheckFront, run by either the calling thread or the background thread, and becomes an
// outcome that stays until it is collected. One mutex guards the queue, the flags and the byte
// count; it is released during hashing so that submitting can go on.
bool FeedPieceBytes(const PieceBlockBuffer& buffer, std::int32_t piece_size, std::int32_t from, std::int32_t to,
                    engine::base::SHA1Context* context) {
  const std::int32_t unit = buffer.UnitSize();
  if (unit <= 0) return from >= to;
  std::int32_t at = from;
  while (at < to) {
    const std::int32_t u = at / unit;
    const char* block = buffer.UnitData(u);
    if (block == nullptr) return false;
    const std::int32_t unit_end = std::min(piece_size, (u + 1) * unit);
    // With 131072-byte units, a 300000-byte piece fed from 16384 goes in as 114688, 131072 and
    // 37856 bytes.
    const std::int32_t take = std::min(to, unit_end) - at;
    if (engine::base::SHA1Input(context, block + (at - u * unit), take) != engine::base::shaSuccess) return false;
    at += take;
  }
  return true;
}

bool PassesCheck(PieceChecker::Check check) {
  if (check.buffer == nullptr || check.hash == nullptr) return false;
  if (!FeedPieceBytes(*check.buffer, check.piece_size, check.from, check.piece_size, &check.context)) return false;
  std::uint8_t digest[engine::base::kSha1HashSize];
  if (engine::base::SHA1Result(&check.context, digest) != engine::base::shaSuccess) return false;
  return std::memcmp(digest, check.hash, sizeof digest) == 0;
}

// The thread starts here and uses the other members at once, so thread_ must stay the last one
// declared.
PieceChecker::PieceChecker() : thread_([this] { Run(); }) {}

PieceChecker::~PieceChecker() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void PieceChecker::Submit(const Check& check) {
  const std::int64_t bytes = std::max(check.piece_size - check.from, 0);
  std::unique_lock<std::mutex> hold(lock_);
  // A count of zero admits a piece larger than the limit, which could otherwise wait forever. With
  // 3 MiB pending, a 2 MiB piece waits.
  if (pending_bytes_ != 0 && pending_bytes_ + bytes > kMaxPendingBytes) {
    WakeLocked();
    done_.wait(hold, [&] { return pending_bytes_ == 0 || pending_bytes_ + bytes <= kMaxPendingBytes; });
  }
  pending_bytes_ += bytes;
  queued_.push_back(check);
  // A thread at work takes the check from the queue by itself.
  if (pending_bytes_ >= kWakeCheckerBytes) WakeLocked();
}

bool PieceChecker::CheckOneHere() {
  std::unique_lock<std::mutex> hold(lock_);
  if (thread_on_ || checking_ || queued_.empty()) return false;
  CheckFront(hold);
  return true;
}

void PieceChecker::Wake() {
  std::lock_guard<std::mutex> hold(lock_);
  WakeLocked();
}

bool PieceChecker::HasQueued() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !queued_.empty();
}

void PieceChecker::WakeLocked() {
  if (thread_on_ || queued_.empty()) return;
  // Set before the notify, since the wait in Run tests this flag; from here on CheckOneHere
  // declines.
  thread_on_ = true;
  work_.notify_one();
}

void PieceChecker::CheckFront(std::unique_lock<std::mutex>& hold) {
  const Check check = queued_.front();
  queued_.pop_front();
  // The check has left the queue, so this flag is what keeps WaitIdle from returning during the
  // unlocked hashing.
  checking_ = true;
  hold.unlock();
  const bool passed = PassesCheck(check);
  hold.lock();
  checking_ = false;
  // Same clamped amount that Submit added, so the count returns to exactly zero.
  pending_bytes_ -= std::max(check.piece_size - check.from, 0);
  finished_.push_back({check.index, passed});
  if (queued_.empty()) thread_on_ = false;
  done_.notify_all();
}

void PieceChecker::TakeFinished(std::vector<Outcome>* out) {
  std::lock_guard<std::mutex> hold(lock_);
  out->insert(out->end(), finished_.begin(), finished_.end());
  finished_.clear();
}

void PieceChecker::WaitIdle() {
  std::unique_lock<std::mutex> hold(lock_);
  WakeLocked();
  done_.wait(hold, [this] { return queued_.empty() && !checking_; });
}

void PieceChecker::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_.wait(hold, [this] { return stop_ || (thread_on_ && !queued_.empty()); });
    if (stop_) return;
    CheckFront(hold);
  }
}

}  // namespace engine::task
