// SPDX-License-Identifier: MIT
// `QUInternalServer::Select` over two servers on the simulated network: readiness by record state,
// the errors, and waits that leave the server to other threads and end on arrivals or shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/base/udp_transport.hpp"
#include "tests/engine/base/udp_server_pair.hpp"

namespace engine::base {
namespace {

using namespace std::chrono_literals;
using testing::kIdA;
using testing::kIdB;
using testing::kService;
using testing::SimServerPair;
using Set = std::vector<UdpSocketId>;

const std::uint32_t kIpA = MakeIPv4(127, 0, 0, 2);
const std::uint32_t kIpB = MakeIPv4(127, 0, 0, 3);
const std::uint32_t kIpRendezvous = MakeIPv4(127, 0, 0, 1);

// What one `Select` call gave.
struct Selected {
  int result;
  Set read, write, error;
  int last_error;
};

Selected Poll(QUInternalServer& s, Set read, Set write, Set error, std::int32_t timeout_ms = 0) {
  Selected out{0, std::move(read), std::move(write), std::move(error), 0};
  out.result = s.Select(&out.read, &out.write, &out.error, timeout_ms);
  out.last_error = QUInternalServer::LastError();
  return out;
}

class UdpSelectTest : public ::testing::Test, protected SimServerPair {
 protected:
  UdpSelectTest() : SimServerPair(kIpA, kIpB, kIpRendezvous, 3) {}

  // B listens, A connects; stops once B's listener has an established connection waiting.
  bool Handshake() {
    listener = b.Socket();
    EXPECT_EQ(b.Bind(listener, kService), 0);
    EXPECT_EQ(b.Listen(listener, 1024), 0);
    for (int i = 0; i < 3; ++i) Step();
    client = a.Socket();
    EXPECT_EQ(a.Connect(client, UdpAddress{kIpB, kService, kIdB}), -1);
    return RunUntil([&] { return Poll(b, {listener}, {}, {}).result == 1; }, 20'000);
  }

  bool Establish() {
    if (!Handshake()) return false;
    server = b.Accept(listener, nullptr);
    return server != 0 && RunUntil([&] { return a.StateOf(client) == UdpState::kEstablished; }, 5000);
  }

  UdpSocketId listener = 0, client = 0, server = 0;
};

TEST_F(UdpSelectTest, readiness_follows_the_records_state) {
  // Nothing is ready while the handshake is under way: the sets come back empty.
  listener = b.Socket();
  ASSERT_EQ(b.Bind(listener, kService), 0);
  ASSERT_EQ(b.Listen(listener, 1024), 0);
  client = a.Socket();
  a.Connect(client, UdpAddress{kIpB, kService, kIdB});
  Selected s = Poll(a, {client}, {client}, {client});
  EXPECT_EQ(s.result, 0);
  EXPECT_TRUE(s.read.empty() && s.write.empty() && s.error.empty());
  s = Poll(b, {listener}, {}, {});
  EXPECT_EQ(s.result, 0);
  ASSERT_EQ(a.CloseSocket(client), 0);
  ASSERT_EQ(b.CloseSocket(listener), 0);

  // A listener is readable once an established connection waits for `Accept`, and no longer after.
  ASSERT_TRUE(Handshake());
  server = b.Accept(listener, nullptr);
  ASSERT_NE(server, 0u);
  EXPECT_EQ(Poll(b, {listener}, {}, {}).result, 0);
  ASSERT_TRUE(RunUntil([&] { return a.StateOf(client) == UdpState::kEstablished; }, 5000));

  // An established connection with an empty window: writable only.
  s = Poll(b, {server}, {server}, {server});
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.write, Set{server});
  EXPECT_TRUE(s.read.empty() && s.error.empty());

  // Data waiting: readable as well.
  const std::uint8_t hello[] = "hello";
  ASSERT_GT(a.Send(client, hello), 0);
  ASSERT_TRUE(RunUntil([&] { return Poll(b, {server}, {}, {}).result == 1; }, 2000));
  s = Poll(b, {server, listener}, {server}, {});
  EXPECT_EQ(s.result, 2);
  EXPECT_EQ(s.read, Set{server});

  // A full send window is not writable; acknowledgements free it without waiting for a timer to
  // tidy the window.
  const std::vector<std::uint8_t> bulk(20'000, 0x5A);
  ASSERT_GT(a.Send(client, bulk), 0);
  EXPECT_EQ(Poll(a, {}, {client}, {}).result, 0);
  ASSERT_TRUE(RunUntil([&] { return Poll(a, {}, {client}, {}).result == 1; }, 1000));

  // Closed by the remote: readable, writable and in error.
  ASSERT_EQ(a.CloseSocket(client), 0);
  ASSERT_TRUE(RunUntil([&] { return b.StateOf(server) == UdpState::kClosed; }, 1000));
  s = Poll(b, {server}, {server}, {server});
  EXPECT_EQ(s.result, 3);
  EXPECT_EQ(s.read, Set{server});
  EXPECT_EQ(s.write, Set{server});
  EXPECT_EQ(s.error, Set{server});
}

TEST_F(UdpSelectTest, errors) {
  const UdpSocketId s = b.Socket();
  struct Case {
    const char* name;
    bool with_sets;
    UdpSocketId id;
    int error;
  };
  const Case cases[] = {
      {"no set", false, s, 10022},
      {"a record the server does not hold", true, 0x1234567, 10038},
  };
  for (const Case& c : cases) {
    Set read{c.id};
    EXPECT_EQ(b.Select(c.with_sets ? &read : nullptr, nullptr, nullptr, 0), -1) << c.name;
    EXPECT_EQ(QUInternalServer::LastError(), c.error) << c.name;
  }
  b.SetTransportOn(false);
  Set read;
  EXPECT_EQ(b.Select(&read, nullptr, nullptr, 0), -1);
  EXPECT_EQ(QUInternalServer::LastError(), 10022);
}

TEST_F(UdpSelectTest, a_time_out_empties_the_sets) {
  ASSERT_TRUE(Establish());
  const Selected s = Poll(b, {server}, {}, {server}, 1);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.last_error, 0);
  EXPECT_TRUE(s.read.empty() && s.error.empty());
}

TEST_F(UdpSelectTest, a_waiter_leaves_the_server_to_other_threads_and_wakes_on_arrival) {
  ASSERT_TRUE(Establish());
  auto waiter = std::async(std::launch::async, [&] { return Poll(b, {server}, {}, {}, -1); });
  // The waiter holds no lock: this thread sends on the same server meanwhile.
  const std::uint8_t ping[] = "ping";
  EXPECT_EQ(b.Send(server, ping), static_cast<std::int32_t>(sizeof ping));
  EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
  const std::uint8_t pong[] = "pong";
  ASSERT_GT(a.Send(client, pong), 0);
  ASSERT_TRUE(RunUntil([&] { return b.Readable(server); }, 2000));
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  const Selected s = waiter.get();
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(s.read, Set{server});
}

TEST_F(UdpSelectTest, shutdown_ends_a_wait_without_limit) {
  ASSERT_TRUE(Establish());
  auto waiter = std::async(std::launch::async, [&] { return Poll(b, {server}, {}, {}, -1); });
  b.BeginShutdown();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  const Selected s = waiter.get();
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.last_error, 10093);
}

}  // namespace
}  // namespace engine::base
