// SPDX-License-Identifier: MIT
#pragma once
// `QThread`: the base of every long-running engine thread.
//
// A thread is started and stopped from outside and stops cooperatively: `QThread::Run` polls
// `QThread::CheckStop`, `QThread::ShouldStop` or `QThread::IsStopRequested` in its loop, and
// `QThread::Stop` waits as long as that takes. Pausing holds the thread when it reaches one of
// those tests (or `QThread::SleepSeconds`) until it is unpaused or stopped.
//
// Lifetime: `QThread::Stop` returns only after the thread procedure has let go of the object, and
// the system thread is joined, so the object may be deleted right after it. Every derived class
// calls `QThread::Stop` in its own destructor: by the time the base destructor runs, the derived
// part that `Run` uses is gone (the base destructor stops too, as a last safety net).
//
// Thread ids are the engine's own never-reused 32-bit numbers (platform/thread.hpp); a thread runs
// while its recorded id is not 0.
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/base/locks.hpp"
#include "engine/base/q_str.hpp"

namespace engine::base {

class QThread {
 public:
  QThread() = default;
  QThread(const QThread&) = delete;
  QThread& operator=(const QThread&) = delete;
  virtual ~QThread();

  // The thread's body, called once per start.
  virtual void Run() = 0;
  // Run by `QThread::CallRefresh` under the own lock.
  virtual void Refresh() = 0;
  // Sleeps max(n, 1) seconds in whole seconds; ends early after a second when a stop was
  // requested, and holds still while paused.
  virtual void SleepSeconds(int n);
  virtual void Notify(int value);

  // False when a thread already runs or cannot be created. The name only names the thread for
  // debuggers.
  bool Start(const char* name);
  // Requests a stop and waits until the thread has ended. False, at once, when called by the
  // thread itself.
  bool Stop();
  // Sets stop requested without waiting; gives the current thread id (0 when none).
  bool RequestStop(platform::ThreadId* thread_id);
  // False while a thread with exactly this id runs.
  bool HasStopped(platform::ThreadId thread_id);
  bool IsRunning();
  // No lock.
  platform::ThreadId GetThreadId() const { return thread_id_.load(std::memory_order_acquire); }
  bool SetPause(bool pause);
  bool IsPaused();
  // No lock; called by the thread itself.
  bool ShouldStop() const;
  bool IsStopRequested();
  // Own lock held on entry and exit.
  void WaitWhilePaused();
  bool CheckStop();
  void CallRefresh();

  bool Lock() { return lock_.Lock(); }
  bool Unlock() { return lock_.Unlock(); }
  QTMutex* GetMutex() { return &lock_; }

  std::uint32_t GetStartCounter();
  std::uint32_t GetStartSecond();

 private:
  static void QThreadProc(QThread* self, platform::ThreadId id, std::array<char, 16> name);
  void WaitForEnd(platform::ThreadId id);

  QTMutex lock_;
  std::atomic<platform::ThreadId> thread_id_{0};
  std::thread handle_;  // under the own lock
  platform::ThreadId handle_id_ = 0;
  bool started_ = false;
  std::atomic<bool> stop_requested_{false};
  bool paused_ = false;
  std::uint32_t start_second_ = 0;
  bool refresh_guard_ = false;
  std::uint32_t start_counter_ = 0;
  // The start counter of the last run whose thread began: a body that ends before `Start` looks
  // again still counts as started.
  std::uint32_t began_counter_ = 0;
  QStr name_;  // stays empty
};

}  // namespace engine::base
