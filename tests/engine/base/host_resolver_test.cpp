// SPDX-License-Identifier: MIT
#include "engine/base/host_resolver.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/net_address.hpp"
#include "platform/net_errors.hpp"
#include "tests/engine/base/net_test_support.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::base {
namespace {

using testing::ScopedResolver;
using testing::ScriptedResolver;

// Lookups run on a worker thread while the caller waits for a limited time, and these tests check
// what reaches the caller when the lookup succeeds, fails, is refused or comes too late. Most
// tests install a resolver through ScopedResolver, run a Lookup and compare its outputs with the
// filler they held before the call. Closing the scripted resolver holds a worker back and opening
// it lets the worker end. The fixture waits for the worker count to reach zero around each test,
// since the tests share that count. The constant below fills outputs, so one that still holds it
// was not written.
constexpr std::int32_t kUntouched = -7;

struct Lookup {
  // The four extra words hold filler behind the size the resolver may fill, so a write past that
  // size is caught.
  std::uint32_t buffer[kResolveBufferSize / 4 + 4];
  std::int32_t length = kUntouched;
  std::int32_t count = kUntouched;
  std::int32_t error = kUntouched;

  Lookup() { std::memset(buffer, 0xAB, sizeof buffer); }
  bool Run(const char* host, std::uint32_t ms) {
    return ResolveHostWithTimeout(host, buffer, &length, &count, &error, ms);
  }
  // Takes an index in words, not bytes, and scans on through the extra words at the end.
  bool BufferUntouchedFrom(std::size_t first) const {
    for (std::size_t i = first; i < sizeof buffer / 4; ++i) {
      if (buffer[i] != 0xABABABABu) return false;
    }
    return true;
  }
};

class HostResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::WaitFor([] { return ResolverWorkersRunning() == 0; }));
  }
  void TearDown() override {
    // Opening must come before the wait: a worker held at the closed resolver would not end, and
    // resolver_ is destroyed after this.
    resolver_.Open();
    EXPECT_TRUE(test_support::WaitFor([] { return ResolverWorkersRunning() == 0; }));
  }
  ScriptedResolver resolver_;
};

TEST_F(HostResolverTest, refuses_a_missing_host_or_buffer_or_a_zero_wait_without_a_worker) {
  ScopedResolver installed(&resolver_);
  resolver_.Close();  // a worker, if one were started, would still be running afterwards
  Lookup lookup;
  EXPECT_FALSE(lookup.Run(nullptr, 1000));
  EXPECT_EQ(lookup.error, platform::kErrorInvalidParameter);
  Lookup zero;
  EXPECT_FALSE(zero.Run("peer.example", 0));
  EXPECT_EQ(zero.error, platform::kErrorInvalidParameter);
  std::int32_t error = 0;
  EXPECT_FALSE(ResolveHostWithTimeout("peer.example", nullptr, nullptr, nullptr, &error, 1000));
  EXPECT_EQ(error, platform::kErrorInvalidParameter);
  EXPECT_EQ(ResolverWorkersRunning(), 0u);
  EXPECT_EQ(resolver_.calls.load(), 0);
  EXPECT_TRUE(zero.BufferUntouchedFrom(0));
}

TEST_F(HostResolverTest, stores_whole_addresses_up_to_the_buffer_and_drops_the_rest) {
  ScopedResolver installed(&resolver_);
  const struct {
    std::size_t found;
    // 256 addresses of 4 bytes fill 1024 bytes exactly, so the last case drops 44 of its 300.
    std::int32_t stored;
  } cases[] = {{1, 1}, {255, 255}, {256, 256}, {300, 256}};
  for (const auto& c : cases) {
    resolver_.count = c.found;
    Lookup lookup;
    ASSERT_TRUE(lookup.Run("many.example", kResolveWaitForever)) << c.found;
    EXPECT_EQ(lookup.count, c.stored);
    EXPECT_EQ(lookup.length, 4);
    EXPECT_EQ(lookup.error, 0);
    for (std::int32_t i = 0; i < c.stored; ++i) {
      // Addresses count up from 1 across two bytes: index 255 gives n = 256, which is 10.0.1.0.
      const auto n = static_cast<std::uint32_t>(i + 1);
      EXPECT_EQ(lookup.buffer[i], MakeIPv4(10, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)));
    }
    // Nothing is written past the 1024 bytes.
    EXPECT_TRUE(lookup.BufferUntouchedFrom(static_cast<std::size_t>(c.stored))) << c.found;
  }
}

TEST_F(HostResolverTest, a_failed_lookup_reports_its_error_and_leaves_the_result_alone) {
  ScopedResolver installed(&resolver_);
  resolver_.error = platform::kWsaHostNotFound;
  Lookup lookup;
  EXPECT_FALSE(lookup.Run("gone.example", 50));
  EXPECT_EQ(lookup.error, platform::kWsaHostNotFound);
  EXPECT_EQ(lookup.count, kUntouched);
  EXPECT_EQ(lookup.length, kUntouched);
  EXPECT_TRUE(lookup.BufferUntouchedFrom(0));
}

TEST_F(HostResolverTest, a_worker_that_ends_after_its_caller_gave_up_writes_nothing) {
  ScopedResolver installed(&resolver_);
  resolver_.Close();
  Lookup late;
  // The 20 ms run out while the worker is held, and the untouched error tells this apart from a
  // failed lookup.
  EXPECT_FALSE(late.Run("slow.example", 20));
  EXPECT_EQ(late.error, kUntouched);  // the worker had not ended
  EXPECT_EQ(ResolverWorkersRunning(), 1u);

  resolver_.Open();
  ASSERT_TRUE(test_support::WaitFor([] { return ResolverWorkersRunning() == 0; }));
  EXPECT_EQ(resolver_.calls.load(), 1);
  // Lookup late is still in scope here, so a write by the worker after the timeout would show.
  EXPECT_TRUE(late.BufferUntouchedFrom(0));
  EXPECT_EQ(late.count, kUntouched);
  EXPECT_EQ(late.error, kUntouched);

  // The next lookup gets its own answer.
  Lookup next;
  ASSERT_TRUE(next.Run("slow.example", kResolveWaitForever));
  EXPECT_EQ(next.count, 1);
}

TEST_F(HostResolverTest, concurrent_lookups_each_get_their_own_answer) {
  class NamedResolver final : public NameResolver {
   public:
    // The address is the number the name ends in.
    int Resolve(const char* name, std::vector<std::uint32_t>* addresses) override {
      // For "h705" this gives 705, so the address is 10.1.2.193.
      const int n = std::stoi(std::string(name).substr(1));
      addresses->push_back(MakeIPv4(10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)));
      return 0;
    }
  } named;
  ScopedResolver installed(&named);
  std::vector<std::thread> threads;
  // Each thread counts in its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        // No two threads ask for the same number, so an answer handed to the wrong caller is
        // noticed.
        const int n = t * 100 + i;
        Lookup lookup;
        const std::string name = "h" + std::to_string(n);
        if (!lookup.Run(name.c_str(), kResolveWaitForever) || lookup.count != 1 ||
            lookup.buffer[0] != MakeIPv4(10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n))) {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  // No worker may still be using the local resolver when it is destroyed at the end of this test.
  EXPECT_TRUE(test_support::WaitFor([] { return ResolverWorkersRunning() == 0; }));
}

TEST_F(HostResolverTest, the_system_resolver_answers_localhost_and_refuses_a_reserved_name) {
  // No ScopedResolver is installed here, so the lookups go to the default resolver.
  Lookup local;
  ASSERT_TRUE(local.Run("localhost", 5000));
  EXPECT_EQ(local.count, 1);
  EXPECT_EQ(local.buffer[0], MakeIPv4(127, 0, 0, 1));

  Lookup numeric;
  ASSERT_TRUE(numeric.Run("127.0.0.2", 5000));
  EXPECT_EQ(numeric.buffer[0], MakeIPv4(127, 0, 0, 2));

  Lookup missing;
  // The .invalid top-level domain is reserved and never resolves.
  EXPECT_FALSE(missing.Run("no-such-host.invalid", 50));
  EXPECT_EQ(missing.error, platform::kWsaHostNotFound);
}

}  // namespace
}  // namespace engine::base
