// SPDX-License-Identifier: MIT
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Runs twenty rounds of ten threads that insert their ids into one shared set, so an id seen
// earlier, the main thread's included, fails the insert. A second test reserves an id up front and
// has a new thread adopt it.
TEST(ThreadIdTest, ids_are_never_zero_and_never_reused_by_later_threads) {
  std::set<ThreadId> seen{CurrentThreadId()};
  std::mutex m;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&] {
        const ThreadId id = CurrentThreadId();
        EXPECT_EQ(id, CurrentThreadId()) << "a thread keeps its id";
        std::lock_guard<std::mutex> l(m);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second) << "id " << id << " was handed out twice";
      });
    }
    // Joining here ends the round's threads before the next ones start, which would expose ids
    // recycled from finished threads.
    for (auto& t : threads) t.join();
  }
}

TEST(ThreadIdTest, a_reserved_id_becomes_the_new_threads_own) {
  const ThreadId reserved = NewThreadId();
  ThreadId seen = 0;
  std::thread([&] {
    AdoptThreadId(reserved);
    seen = CurrentThreadId();
  }).join();
  EXPECT_EQ(seen, reserved);
  EXPECT_NE(CurrentThreadId(), reserved);
}

}  // namespace
}  // namespace platform
