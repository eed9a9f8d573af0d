// SPDX-License-Identifier: MIT
#include "engine/base/locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.hpp"

namespace engine::base {
namespace {

// Runs `body` on another thread and waits for it.
template <typename F>
auto OnOtherThread(F body) {
  // The thread writes result and the caller reads it after the join, so no lock is needed. The
  // body must return a value whose type can be default-constructed.
  decltype(body()) result{};
  std::thread t([&] { result = body(); });
  t.join();
  return result;
}

TEST(QTMutexTest, needs_as_many_unlocks_as_locks_before_another_thread_gets_it) {
  QTMutex m;
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.Unlock());
  // Two of three levels are gone, and the one left must still keep the other thread out.
  EXPECT_FALSE(OnOtherThread([&] { return m.TryLock(); }));
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock()) << "a fourth unlock of three locks must fail";
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = m.TryLock();
    // The helper thread has to give back what it took, or it would end as the holder.
    if (got) m.Unlock();
    return got;
  }));
}

TEST(QTMutexTest, unlock_by_a_thread_that_does_not_hold_it_fails_and_changes_nothing) {
  QTMutex m;
  ASSERT_TRUE(m.Lock());
  EXPECT_FALSE(OnOtherThread([&] { return m.Unlock(); }));
  // The failed unlock must leave the holder's single level in place, which the next unlock then
  // frees.
  EXPECT_TRUE(m.IsHeldByCaller());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.IsHeldByCaller());
}

TEST(QTMutexTest, try_lock_by_a_second_thread_fails_at_once_while_held) {
  QTMutex m;
  ASSERT_TRUE(m.Lock());
  // If TryLock waited here, the join inside the helper would never return, because this thread
  // keeps the lock.
  EXPECT_FALSE(OnOtherThread([&] { return m.TryLock(); }));
  EXPECT_TRUE(m.TryLock()) << "the holder may nest through TryLock";
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.Unlock());
}

TEST(QTMutexTest, a_lock_whose_holder_thread_ended_is_taken_over_with_one_level) {
  QTMutex m;
  // The thread ends holding two levels, and the join makes sure it has ended before the main
  // thread locks.
  std::thread([&] {
    ASSERT_TRUE(m.Lock());
    ASSERT_TRUE(m.Lock());
  }).join();
  ASSERT_TRUE(m.Lock());
  EXPECT_TRUE(m.IsHeldByCaller());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock()) << "the dead holder's levels must not carry over";
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = m.TryLock();
    if (got) m.Unlock();
    return got;
  }));
}

TEST(QTMutexTest, destroying_a_lock_held_by_another_thread_waits_for_its_release) {
  auto* m = new QTMutex();
  std::atomic<bool> held{false}, released{false};
  std::thread holder([&] {
    ASSERT_TRUE(m->Lock());
    held = true;
    platform::SleepMs(50);
    // Set before the unlock, so a destructor that returns only after the release is sure to find
    // it true.
    released = true;
    m->Unlock();
  });
  // Without this wait the delete could run before the holder has taken the lock.
  ASSERT_TRUE(test_support::WaitFor([&] { return held.load(); }));
  delete m;
  EXPECT_TRUE(released.load());
  holder.join();
}

TEST(QTMutexTest, a_closed_lock_refuses_every_operation) {
  QTMutex m;
  EXPECT_TRUE(m.Close());
  EXPECT_FALSE(m.IsCreated());
  EXPECT_FALSE(m.Lock());
  EXPECT_FALSE(m.TryLock());
  EXPECT_FALSE(m.Unlock());
  EXPECT_FALSE(m.Close());
}

TEST(QTMutexTest, release_all_frees_every_level_and_reacquire_restores_them) {
  QTMutex m;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.Lock());
  // The returned level count has to be kept, because Reacquire needs it to restore the same depth.
  const std::uint32_t levels = m.ReleaseAll();
  EXPECT_EQ(levels, 3u);
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = m.TryLock();
    if (got) m.Unlock();
    return got;
  }));
  m.Reacquire(levels);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());
  EXPECT_EQ(m.ReleaseAll(), 0u) << "a caller holding nothing releases nothing";
}

TEST(QTMutexTest, keeps_concurrent_increments_exact) {
  QTMutex m;
  // A plain int on purpose: if the lock let two threads in together, increments could be lost and
  // the total would fall short of 16000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        QAutoLock l(&m);
        QAutoLock nested(&m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
}

TEST(QSMutexTest, nests_for_its_holder_and_refuses_others) {
  QSMutex m;
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  EXPECT_FALSE(OnOtherThread([&] { return m.TryLock(); }));
  EXPECT_FALSE(OnOtherThread([&] { return m.Unlock(); }));
  EXPECT_TRUE(m.Unlock());
  // One of two levels is still held, so the other thread is refused again.
  EXPECT_FALSE(OnOtherThread([&] { return m.TryLock(); }));
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());
}

TEST(QAutoLockTest, a_null_mutex_does_nothing) {
  QAutoLock l(nullptr);
  EXPECT_FALSE(l.IsLocked());
  l.Lock();
  l.Unlock();
  EXPECT_FALSE(l.IsLocked());
}

TEST(QAutoLockTest, a_failed_lock_is_never_unlocked) {
  QTMutex m;
  ASSERT_TRUE(m.Close());
  {
    // The constructor's lock fails on the closed mutex, so the holder has no level to give back at
    // the end of its scope.
    QAutoLock l(&m);
    EXPECT_FALSE(l.IsLocked());
  }
}

TEST(QAutoLockTest, an_early_release_is_not_repeated_by_the_destructor) {
  QTMutex m;
  // If the destructor unlocked a second time it would use up this level, and the first unlock
  // after the block would fail.
  ASSERT_TRUE(m.Lock());  // an outer level the holder keeps
  {
    QAutoLock l(&m);
    EXPECT_TRUE(l.IsLocked());
    l.Unlock();
    EXPECT_FALSE(l.IsLocked());
  }
  // Exactly the outer level is left.
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());
}

TEST(QAutoLockTest, locking_twice_through_one_holder_takes_one_level) {
  QTMutex m;
  {
    QAutoLock l(&m);
    // The constructor already holds a level. Had this call taken another, one would be left after
    // the scope and the unlock below would succeed.
    l.Lock();
  }
  EXPECT_FALSE(m.Unlock());
}

TEST(QAutoCritSecTest, holds_the_section_for_its_scope) {
  std::unique_ptr<CriticalSection> section;
  InitializeCriticalSection(section);
  std::atomic<bool> inside{false};
  int value = 0;
  // Declared outside the block because it is joined after the section is released; a join inside
  // would wait for a thread that is itself waiting for the section.
  std::thread other;
  {
    QAutoCritSec cs(section.get());
    other = std::thread([&] {
      QAutoCritSec again(section.get());
      inside = true;
      value = 2;
    });
    // Gives the other thread time to get in, should the section fail to keep it out.
    platform::SleepMs(20);
    EXPECT_FALSE(inside.load());
    // Written before the section is released, so the other thread's 2 must be the final value.
    value = 1;
  }
  other.join();
  EXPECT_EQ(value, 2);
}

TEST(EngineLockTest, lock_engine_takes_the_engine_wide_lock) {
  ASSERT_TRUE(LockEngine());
  EXPECT_TRUE(EngineGlobalLock().IsHeldByCaller());
  EXPECT_FALSE(OnOtherThread([] { return EngineGlobalLock().TryLock(); }));
  // The lock is shared by the whole engine, so it must be given back before other tests run.
  EXPECT_TRUE(UnlockEngine());
  EXPECT_FALSE(UnlockEngine());
}

}  // namespace
}  // namespace engine::base
