// SPDX-License-Identifier: MIT
// Termination signals sent to this process arrive as calls on the watcher's thread, one per
// signal, and none after the watcher is gone.
#include "platform/termination_requests.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

TEST(TerminationRequests, each_signal_becomes_one_call_and_the_process_lives_on) {
  platform::BlockTerminationSignals();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int> seen;
  {
    std::string error;
    auto requests = platform::TerminationRequests::Watch(
        [&](int signal) {
          std::lock_guard<std::mutex> guard(mutex);
          seen.push_back(signal);
          arrived.notify_all();
        },
        &error);
    ASSERT_NE(requests, nullptr) << error;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(
          arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty() && seen.back() == signal; }));
    }
  }
  // The watcher is gone: a signal now stays pending (blocked) and calls nothing.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  // Take it, so nothing is left for the end of the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int taken = 0;
  EXPECT_EQ(sigwait(&set, &taken), 0);
}

}  // namespace
