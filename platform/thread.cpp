// SPDX-License-Identifier: MIT
#include "platform/thread.hpp"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {
// Hands out numeric thread ids and wraps sleeping and thread naming. A thread draws its id from
// the shared counter on its first CurrentThreadId call unless AdoptThreadId set one before; a
// non-zero id is not replaced.
std::atomic<ThreadId> next_id{1};
thread_local ThreadId current_id = 0;
}  // namespace

ThreadId NewThreadId() {
  ThreadId id = next_id.fetch_add(1, std::memory_order_relaxed);
  // 2^32 thread starts would be needed to wrap; 0 stays reserved for "no thread" even then.
  if (id == 0) id = next_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

ThreadId CurrentThreadId() {
  if (current_id == 0) current_id = NewThreadId();
  return current_id;
}

void AdoptThreadId(ThreadId id) {
  if (current_id == 0) current_id = id;
}

void SleepMs(std::uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so an interrupted sleep resumes instead of starting
  // over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void SetCurrentThreadName(const char* name) {
  if (name == nullptr) return;
  // Linux allows 15 characters plus NUL and refuses longer names outright.
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace platform
