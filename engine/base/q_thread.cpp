// SPDX-License-Identifier: MIT
#include "engine/base/q_thread.hpp"

#include <cstring>
#include <system_error>

#include "engine/base/engine_clock.hpp"
#include "platform/thread.hpp"

namespace engine::base {
namespace {
// Start and Stop poll the thread's state in steps of this length.
constexpr std::uint32_t kPollMs = 5;
constexpr std::uint32_t kPauseStepMs = 1000;
}  // namespace

QThread::~QThread() {
  if (!Stop()) {
    // Deleted by its own thread: it cannot be joined from here.
    QAutoLock l(&lock_);
    if (handle_.joinable()) handle_.detach();
  }
}

void QThread::SleepSeconds(int n) {
  for (;;) {
    platform::SleepMs(1000);
    if (--n <= 0) return;
    if (IsStopRequested()) return;
  }
}

void QThread::Notify(int) {}

bool QThread::Start(const char* name) {
  QAutoLock l(&lock_);
  // A thread that exists but has not yet set its started byte counts as running too: starting a
  // second one would run two bodies on one object.
  if (thread_id_.load(std::memory_order_relaxed) != 0) return false;
  // The previous thread has cleared its id under this lock and now only returns.
  if (handle_.joinable()) handle_.join();

  stop_requested_.store(false, std::memory_order_relaxed);
  paused_ = false;
  started_ = false;
  start_second_ = 0;
  refresh_guard_ = false;
  ++start_counter_;

  std::array<char, 16> cut{};
  if (name != nullptr) std::strncpy(cut.data(), name, cut.size() - 1);

  const platform::ThreadId id = platform::NewThreadId();
  thread_id_.store(id, std::memory_order_release);
  try {
    handle_ = std::thread(&QThread::QThreadProc, this, id, cut);
  } catch (const std::system_error&) {
    thread_id_.store(0, std::memory_order_release);
    return false;
  }
  handle_id_ = id;

  const std::uint32_t counter = start_counter_;
  while (began_counter_ != counter && thread_id_.load(std::memory_order_relaxed) == id) {
    const std::uint32_t levels = lock_.ReleaseAll();
    platform::SleepMs(kPollMs);
    lock_.Reacquire(levels);
  }
  return began_counter_ == counter;
}

void QThread::QThreadProc(QThread* self, platform::ThreadId id, std::array<char, 16> name) {
  if (self == nullptr) return;
  platform::AdoptThreadId(id);
  platform::SetCurrentThreadName(name.data());
  try {
    std::uint32_t counter = 0;
    bool stop_already = false;
    {
      QAutoLock l(&self->lock_);
      if (self->thread_id_.load(std::memory_order_relaxed) != platform::CurrentThreadId()) return;
      counter = self->start_counter_;
      self->started_ = true;
      self->began_counter_ = counter;
      self->start_second_ = GetUptimeSeconds();
      stop_already = self->stop_requested_.load(std::memory_order_relaxed);
    }
    platform::SleepMs(5);

    bool threw = false;
    if (!stop_already) {
      try {
        self->Run();
      } catch (...) {
        threw = true;
      }
    }
    // Levels of the own lock that a throwing Run still held are released before the run state is
    // reset: once the id is 0, Stop may return and the owner may delete the object.
    if (threw) {
      while (self->lock_.Unlock()) {
      }
    }
    QAutoLock l(&self->lock_);
    if (self->start_counter_ == counter &&
        self->thread_id_.load(std::memory_order_relaxed) == platform::CurrentThreadId()) {
      self->started_ = false;
      self->refresh_guard_ = false;
      self->thread_id_.store(0, std::memory_order_release);
    }
  } catch (...) {
  }
}

void QThread::WaitForEnd(platform::ThreadId id) {
  // Own lock held on entry and exit.
  while (thread_id_.load(std::memory_order_relaxed) == id) {
    const std::uint32_t levels = lock_.ReleaseAll();
    platform::SleepMs(kPollMs);
    lock_.Reacquire(levels);
  }
  // Reap the system thread unless a new start has already taken its place (it reaped it then).
  if (handle_id_ == id && handle_.joinable()) handle_.join();
}

bool QThread::Stop() {
  QAutoLock l(&lock_);
  const platform::ThreadId id = thread_id_.load(std::memory_order_relaxed);
  if (id == 0) {
    if (handle_.joinable() && handle_.get_id() != std::this_thread::get_id()) handle_.join();
    return true;
  }
  if (id == platform::CurrentThreadId()) return false;
  stop_requested_.store(true, std::memory_order_relaxed);
  WaitForEnd(id);
  return true;
}

bool QThread::RequestStop(platform::ThreadId* thread_id) {
  QAutoLock l(&lock_);
  const platform::ThreadId id = thread_id_.load(std::memory_order_relaxed);
  if (thread_id != nullptr) *thread_id = id;
  if (id == 0) return false;
  stop_requested_.store(true, std::memory_order_relaxed);
  return true;
}

bool QThread::HasStopped(platform::ThreadId thread_id) {
  QAutoLock l(&lock_);
  const platform::ThreadId id = thread_id_.load(std::memory_order_relaxed);
  if (id != 0 && id == thread_id) return false;
  if (id == 0 && thread_id != 0 && handle_id_ == thread_id && handle_.joinable() &&
      handle_.get_id() != std::this_thread::get_id())
    handle_.join();
  return true;
}

bool QThread::IsRunning() {
  QAutoLock l(&lock_);
  return thread_id_.load(std::memory_order_relaxed) != 0 && started_;
}

bool QThread::SetPause(bool pause) {
  QAutoLock l(&lock_);
  const bool runs = thread_id_.load(std::memory_order_relaxed) != 0;
  paused_ = runs && pause;
  return runs;
}

bool QThread::IsPaused() {
  QAutoLock l(&lock_);
  return thread_id_.load(std::memory_order_relaxed) != 0 && paused_;
}

bool QThread::ShouldStop() const {
  return thread_id_.load(std::memory_order_acquire) == 0 || stop_requested_.load(std::memory_order_relaxed);
}

bool QThread::IsStopRequested() {
  QAutoLock l(&lock_);
  if (paused_) WaitWhilePaused();
  return stop_requested_.load(std::memory_order_relaxed);
}

void QThread::WaitWhilePaused() {
  while (thread_id_.load(std::memory_order_relaxed) != 0) {
    if (stop_requested_.load(std::memory_order_relaxed) || !paused_) return;
    const std::uint32_t levels = lock_.ReleaseAll();
    platform::SleepMs(kPauseStepMs);
    lock_.Reacquire(levels);
  }
}

void QThread::CallRefresh() {
  QAutoLock l(&lock_);
  if (thread_id_.load(std::memory_order_relaxed) != 0 && !refresh_guard_) {
    refresh_guard_ = true;
    Refresh();
    refresh_guard_ = false;
  }
}

bool QThread::CheckStop() {
  QAutoLock l(&lock_);
  CallRefresh();
  if (paused_) WaitWhilePaused();
  return ShouldStop();
}

std::uint32_t QThread::GetStartCounter() {
  QAutoLock l(&lock_);
  return start_counter_;
}

std::uint32_t QThread::GetStartSecond() {
  QAutoLock l(&lock_);
  return start_second_;
}

}  // namespace engine::base
