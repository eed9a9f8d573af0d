// SPDX-License-Identifier: MIT
// The shared listener over real TCP connections on 127.0.0.2: what stays pending and for how long,
// which task a connection goes to, the bounds a flood of connections meets, and how the listener
// follows the P2P switch and the engine's listen address. Time is the `now` each call is given.
#include "engine/task/engine_listeners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/lan_exchange.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/net.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::QStreamSocket;
using test_support::WaitFor;

const std::uint32_t kEngineAddress = MakeIPv4(127, 0, 0, 2);
constexpr std::int64_t kStart = 1000;  // engine seconds of the first pass
// Each byte fills a whole 20-byte info-hash. The first two belong to the fixture's tasks, and no
// task registers the third.
constexpr std::uint8_t kRouterHash = 0xA1;
constexpr std::uint8_t kOtherHash = 0xB2;
constexpr std::uint8_t kNobodysHash = 0xC3;

// Builds a 68-byte BitTorrent handshake: the length byte 19, the protocol name, 8 reserved zero
// bytes, the info-hash at offset 28 and the peer id at offset 48.
std::string Handshake(std::uint8_t hash_byte) {
  std::string h(68, '\0');
  h[0] = 19;
  std::memcpy(h.data() + 1, "BitTorrent protocol", 19);
  std::memset(h.data() + 28, hash_byte, 20);
  std::memset(h.data() + 48, 'P', 20);
  return h;
}

std::uint32_t GroupFor(std::int32_t port) {
  return MakeIPv4(239, 192, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF));
}

// A task with its info-hash among the engine's active ones; its thread never starts.
std::unique_ptr<TWorkThread> ActiveTask(std::uint8_t hash_byte) {
  auto t = std::make_unique<TWorkThread>();
  t->is_p2sp = true;
  const std::string h = Handshake(hash_byte);
  // The handshake goes in first, because it is the only place from which the registration can
  // learn this task's hash.
  std::memcpy(t->Handshake().data(), h.data(), h.size());
  t->RegisterInfoHash();
  return t;
}

// Runs one listener with two registered tasks and no threads of their own, so nothing is accepted
// or routed unless a test calls for it. The listen address, the port and the P2P switch are
// engine-wide and are set and restored here.
class ListenersTest : public test_support::SandboxedTest {
 protected:
  ListenersTest()
      : lan_port_(test_support::FreePort("127.0.0.1", nullptr, true)),
        lan_(GroupFor(lan_port_), lan_port_),
        listeners_(lan_) {
    engine::base::SetEngineListenAddress(kEngineAddress);
    port_ = test_support::FreePort("127.0.0.2");
    SetListenPort(port_);
    SetP2PEnabled(true);
    router_ = ActiveTask(kRouterHash);
    other_ = ActiveTask(kOtherHash);
  }
  // The listener stops while the tasks still exist, and then the engine-wide settings go back so
  // that the next test does not inherit them.
  ~ListenersTest() override {
    listeners_.StopListeners(true);
    router_.reset();
    other_.reset();
    SetP2PEnabled(false);
    SetListenPort(0);
    engine::base::SetEngineListenAddress(0);
  }

  void Listen() { ASSERT_TRUE(listeners_.EnsureListening(router_.get(), kStart)); }

  // A connection to the listener over which `bytes` went out.
  std::unique_ptr<QStreamSocket> Dial(const std::string& bytes, std::uint32_t from = 0) {
    // The system completes the connect before the listener accepts it, so a test can dial first
    // and run the accepting pass later. With empty `bytes` the connection stays at zero received
    // bytes, and a `from` of 0 names no particular source address.
    auto c = std::make_unique<QStreamSocket>();
    EXPECT_TRUE(c->Connect(kEngineAddress, port_, true, nullptr, from, nullptr));
    const auto n = static_cast<std::int32_t>(bytes.size());
    if (n > 0) {
      EXPECT_EQ(c->Send(bytes.data(), n), n);
    }
    return c;
  }

  std::size_t PendingCount() const { return listeners_.PendingConnections().size(); }

  // Matches on the port alone: the client's local port is the remote port the listener recorded.
  bool IsPendingFrom(const QStreamSocket& client) const {
    const auto pending = listeners_.PendingConnections();
    return std::any_of(pending.begin(), pending.end(),
                       [&](const PendingConnectionInfo& p) { return p.remote_port == client.GetLocalPort(); });
  }

  // Accepts until one connection is pending, then routes for `task` at `now` until it holds
  // `length` bytes (true) or was dropped (false).
  bool RouteUntilSettled(TWorkWithPeers& task, std::int64_t now, std::int32_t length) {
    // Remembers that the connection was seen once. An empty list means "not arrived yet" before
    // that and "dropped" after it, and without the flag the two could not be told apart.
    bool accepted = false;
    bool held = false;
    EXPECT_TRUE(WaitFor([&] {
      listeners_.AcceptIncomingConnections(now);
      accepted = accepted || PendingCount() > 0;
      if (!accepted) return false;
      listeners_.RouteIncomingConnections(task, now);
      const auto pending = listeners_.PendingConnections();
      // Looks at the front entry only, so the helper is meant for a list with a single connection.
      held = !pending.empty() && pending.front().received >= length;
      return pending.empty() || held;
    }));
    // False covers a dropped connection and also a wait that ran out, but the latter has already
    // failed the expectation above.
    return held;
  }

  // Accepts until every client's connection is pending (the listener's backlog is small, so
  // callers dial in batches).
  void AcceptAll(const std::vector<std::unique_ptr<QStreamSocket>>& clients, std::int64_t now) {
    // Waiting for the last client is enough, as connections are accepted in the order they were
    // dialled. Earlier ones may already have been pushed out of a full list, so they cannot be
    // asked for.
    EXPECT_TRUE(WaitFor([&] {
      listeners_.AcceptIncomingConnections(now);
      return IsPendingFrom(*clients.back());
    }));
  }

  // The order of these three matters: the group and port of `lan_` come from `lan_port_`, and
  // `listeners_` is built on `lan_`.
  std::int32_t lan_port_;
  LanExchanger lan_;
  EngineListeners listeners_;
  std::int32_t port_ = 0;
  std::unique_ptr<TWorkThread> router_;
  std::unique_ptr<TWorkThread> other_;
};

TEST(PendingConnectionRules, KeepAndPurgeAtTheirBoundaries) {
  // A routing pass keeps everything younger than 3 s, and at 3 and 4 s only connections with at
  // least 68 bytes, a full handshake. The purge is stricter by one second: it takes short ones
  // from 2 s and all from 4 s. A negative age fails both.
  struct Case {
    std::int64_t age;
    std::int32_t received;
    bool kept;    // by a routing pass
    bool purged;  // by the purge of a crowded list
  } cases[] = {
      {-1, 100, false, true}, {0, 0, true, false},  {1, 0, true, false},  {2, 0, true, true},  {2, 67, true, true},
      {2, 68, true, false},   {3, 67, false, true}, {3, 68, true, false}, {4, 68, true, true}, {5, 2000, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepsPendingConnection(c.age, c.received), c.kept) << c.age << " s, " << c.received << " bytes";
    EXPECT_EQ(PurgesPendingConnection(c.age, c.received), c.purged) << c.age << " s, " << c.received << " bytes";
  }
}

TEST(IsSameSubnet24, ComparesTheFirstThreeOctets) {
  // Only the last octet may differ.
  EXPECT_TRUE(IsSameSubnet24(MakeIPv4(127, 0, 0, 2), MakeIPv4(127, 0, 0, 200)));
  EXPECT_FALSE(IsSameSubnet24(MakeIPv4(127, 0, 0, 2), MakeIPv4(127, 0, 1, 2)));
  EXPECT_FALSE(IsSameSubnet24(MakeIPv4(10, 0, 0, 2), MakeIPv4(11, 0, 0, 2)));
}

// Each case settles at kStart and is then judged at kStart plus its age. The 47-byte cases stop
// one byte before the info-hash is complete at 48, so they are judged by age and not by hash. A
// complete handshake for no active task goes at once, even behind an HTTP head.
TEST_F(ListenersTest, an_unclaimed_connection_stays_as_long_as_its_bytes_allow) {
  Listen();
  const std::string nobodys = Handshake(kNobodysHash);
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t age;
    bool kept;
  } cases[] = {
      {"47 bytes, younger than 3 s", nobodys.substr(0, 47), 2, true},
      {"47 bytes at 3 s", nobodys.substr(0, 47), 3, false},
      {"70 bytes not starting with 19, at 4 s", std::string(70, 'x'), 4, true},
      {"70 bytes not starting with 19, at 5 s", std::string(70, 'x'), 5, false},
      {"handshake for another active task, at 4 s", Handshake(kOtherHash), 4, true},
      {"handshake for another active task, at 5 s", Handshake(kOtherHash), 5, false},
      {"handshake for no active task", nobodys, 0, false},
      {"the same behind an HTTP head", "GET / HTTP/1.0\r\n\r\n" + nobodys, 0, false},
      {"accepted in the future (the clock went back)", std::string(70, 'x'), -1, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QStreamSocket> client = Dial(c.bytes);
    // The connection is accepted at kStart with all its bytes read, so the later pass changes the
    // age and nothing else.
    const bool held = RouteUntilSettled(*router_, kStart, static_cast<std::int32_t>(c.bytes.size()));
    // Cases of age 0 are decided in the pass above. Age -1 routes at 999 a connection accepted at
    // 1000.
    if (held && c.age != 0) listeners_.RouteIncomingConnections(*router_, kStart + c.age);
    EXPECT_EQ(PendingCount(), c.kept ? 1u : 0u) << c.name;
    // Stopping empties the list, so a kept connection does not count in the next case.
    listeners_.StopListeners(true);
    Listen();
  }
}

TEST_F(ListenersTest, a_connection_goes_to_the_task_its_handshake_names) {
  Listen();
  std::unique_ptr<QStreamSocket> plain = Dial(Handshake(kRouterHash));
  std::unique_ptr<QStreamSocket> behind_head = Dial("POST /x HTTP/1.1\r\nHost: a\r\n\r\n" + Handshake(kRouterHash));
  std::unique_ptr<QStreamSocket> for_other = Dial(Handshake(kOtherHash));
  // No accepting call is needed, since a routing pass accepts as well. The 68 received bytes make
  // sure that the remaining handshake was fully read and still not taken by the router.
  EXPECT_TRUE(WaitFor([&] {
    listeners_.RouteIncomingConnections(*router_, kStart);
    const auto pending = listeners_.PendingConnections();
    return pending.size() == 1 && pending.front().received == 68;
  })) << "the router's two connections leave the list, the other task's waits";
  EXPECT_TRUE(IsPendingFrom(*for_other));
  // One second later the waiting connection is still young enough to be kept, so it leaves the
  // list because its own task claims it.
  listeners_.RouteIncomingConnections(*other_, kStart + 1);
  EXPECT_EQ(PendingCount(), 0u);
}

TEST_F(ListenersTest, a_flood_of_connections_meets_bounds) {
  Listen();
  {
    // One pass accepts at most eleven, however many wait.
    std::vector<std::unique_ptr<QStreamSocket>> clients;
    // All 20 connects finish while none is accepted, so the pass finds more waiting than it may
    // take.
    for (int i = 0; i < 20; ++i) clients.push_back(Dial(""));
    listeners_.AcceptIncomingConnections(kStart);
    EXPECT_EQ(PendingCount(), static_cast<std::size_t>(kMaxAcceptsPerPass));
    // Closing the listener also gets rid of the nine connections that were never accepted.
    listeners_.StopListeners(true);
    Listen();
  }
  // A crowded list is purged: more than 32 connections older than 1 s with few bytes all go.
  for (const std::size_t count : {kPurgePendingAbove, kPurgePendingAbove + 1}) {
    std::vector<std::unique_ptr<QStreamSocket>> clients;
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(Dial("0123456789"));
      // Accepts after every eighth client and after the last, so 33 clients arrive in four full
      // batches and one single.
      if (clients.size() % 8 == 0 || i + 1 == count) AcceptAll(clients, kStart);
    }
    // All the bytes are read at age 0, when nothing can be purged, so the next pass decides with
    // complete counts.
    EXPECT_TRUE(WaitFor([&] {
      listeners_.RouteIncomingConnections(*router_, kStart);
      const auto pending = listeners_.PendingConnections();
      return std::all_of(pending.begin(), pending.end(),
                         [](const PendingConnectionInfo& p) { return p.received == 10; });
    }));
    // At 2 s with 10 bytes a connection is still kept by the ordinary rule but qualifies for the
    // purge. Crowding is therefore the only thing that can remove it: 32 stay and 33 all go.
    listeners_.RouteIncomingConnections(*router_, kStart + 2);
    EXPECT_EQ(PendingCount(), count > kPurgePendingAbove ? 0u : count) << count << " pending";
    listeners_.StopListeners(true);
    Listen();
  }
  {
    // The list holds at most 256; the oldest make room.
    std::vector<std::unique_ptr<QStreamSocket>> clients;
    // Four more than the list holds. Clients 0 to 3 are the oldest and have to be the ones
    // missing.
    const std::size_t count = kMaxPendingConnections + 4;
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(Dial(""));
      // Batches of ten stay below the eleven that one pass accepts.
      if (clients.size() % 10 == 0 || i + 1 == count) AcceptAll(clients, kStart);
    }
    EXPECT_EQ(PendingCount(), kMaxPendingConnections);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(IsPendingFrom(*clients[i]), i >= 4) << "client " << i;
  }
}

TEST_F(ListenersTest, a_connection_from_outside_the_local_network_makes_the_engine_reachable) {
  Listen();
  struct Case {
    std::uint32_t from;
    bool reachable;
  } cases[] = {
      {kEngineAddress, false},
      {MakeIPv4(127, 0, 0, 77), false},
      {MakeIPv4(127, 0, 1, 9), true},
  };
  for (const Case& c : cases) {
    // Both flags are engine-wide, so they are cleared for each case. Otherwise one outside
    // connection would answer for the next case too.
    SetEngineReachable(false);
    SetUdpListenerSuppressed(false);
    std::unique_ptr<QStreamSocket> client = Dial("", c.from);
    EXPECT_TRUE(WaitFor([&] {
      listeners_.AcceptIncomingConnections(kStart);
      return PendingCount() == 1;
    }));
    EXPECT_EQ(IsEngineReachable(), c.reachable) << c.from;
    // The same outside connection that proves the engine reachable also suppresses the UDP
    // listener.
    EXPECT_EQ(IsUdpListenerSuppressed(), c.reachable) << c.from;
    listeners_.StopListeners(true);
    Listen();
  }
}

TEST_F(ListenersTest, listens_on_the_engine_address_and_gives_each_task_the_published_one) {
  ASSERT_TRUE(listeners_.EnsureListening(router_.get(), kStart));
  EXPECT_TRUE(listeners_.IsListening());
  EXPECT_EQ(listeners_.PublishedIPv4(), kEngineAddress);
  EXPECT_EQ(listeners_.PublishedPort(), port_);
  EXPECT_STREQ(listeners_.ListenAddressText().GetText(), "127.0.0.2");
  const std::string text = "127.0.0.2 : " + std::to_string(port_);
  // The address is written into the status of the task that made the check, so each task learns it
  // through its own call.
  EXPECT_STREQ(router_->LiveStatus().listen_address_text.GetText(), text.c_str());
  EXPECT_EQ(router_->LiveStatus().listen_ipv4, kEngineAddress);
  EXPECT_EQ(router_->LiveStatus().listen_port, port_);
  EXPECT_TRUE(lan_.IsJoined());

  // Another task's check keeps the listener and what waits on it.
  std::unique_ptr<QStreamSocket> client = Dial(std::string(10, 'x'));
  // The waiting connection serves as a witness: had the second task's check reopened the listener,
  // it would be gone.
  ASSERT_TRUE(RouteUntilSettled(*router_, kStart, 10));
  ASSERT_TRUE(listeners_.EnsureListening(other_.get(), kStart + 1));
  EXPECT_STREQ(other_->LiveStatus().listen_address_text.GetText(), text.c_str());
  EXPECT_TRUE(IsPendingFrom(*client));
}

TEST_F(ListenersTest, with_p2p_off_everything_closes_and_tasks_read_service_disabled) {
  Listen();
  ASSERT_TRUE(listeners_.EnsureListening(other_.get(), kStart));
  // This task makes no check while the listener is up, so it never records an address that could
  // be withdrawn.
  auto never_listened = std::make_unique<TWorkThread>();
  std::unique_ptr<QStreamSocket> client = Dial(std::string(10, 'x'));
  ASSERT_TRUE(RouteUntilSettled(*router_, kStart, 10));

  SetP2PEnabled(false);
  // The check that does the closing still returns true. Once the listener is gone, further checks
  // with P2P off return false.
  EXPECT_TRUE(listeners_.EnsureListening(router_.get(), kStart + 1));
  EXPECT_FALSE(listeners_.IsListening());
  EXPECT_EQ(PendingCount(), 0u);
  EXPECT_EQ(listeners_.PublishedIPv4(), 0u);
  EXPECT_EQ(listeners_.PublishedPort(), 0);
  EXPECT_STREQ(listeners_.ListenAddressText().GetText(), "");
  EXPECT_FALSE(lan_.IsJoined());
  EXPECT_STREQ(router_->LiveStatus().listen_address_text.GetText(), kServiceDisabledText);
  EXPECT_EQ(router_->LiveStatus().listen_port, 0);
  // The other task recorded the address too; its own check, after the listener is gone, tells it.
  EXPECT_FALSE(listeners_.EnsureListening(other_.get(), kStart + 1));
  EXPECT_STREQ(other_->LiveStatus().listen_address_text.GetText(), kServiceDisabledText);
  // With no address recorded earlier, the text stays empty and does not change to the disabled
  // message.
  EXPECT_FALSE(listeners_.EnsureListening(never_listened.get(), kStart + 1));
  EXPECT_STREQ(never_listened->LiveStatus().listen_address_text.GetText(), "");

  SetP2PEnabled(true);
  // The port setting was left alone, so the listener comes back at the same address and the
  // disabled text is replaced.
  ASSERT_TRUE(listeners_.EnsureListening(router_.get(), kStart + 2));
  EXPECT_STREQ(router_->LiveStatus().listen_address_text.GetText(), ("127.0.0.2 : " + std::to_string(port_)).c_str());
}

TEST_F(ListenersTest, a_port_that_cannot_be_bound_is_tried_again_by_the_next_routing_pass) {
  // Holds the exact address and port the engine wants, so that its own bind fails.
  auto blocker = std::make_unique<QStreamSocket>();
  ASSERT_TRUE(blocker->Listen(port_, kEngineAddress, nullptr));
  EXPECT_FALSE(listeners_.EnsureListening(router_.get(), kStart));
  EXPECT_FALSE(listeners_.IsListening());
  EXPECT_EQ(listeners_.PublishedPort(), 0);
  // This pass tries again while the port is still taken, and the failure leaves the listener
  // closed without harm to the next try.
  listeners_.RouteIncomingConnections(*router_, kStart);
  EXPECT_FALSE(listeners_.IsListening());
  blocker.reset();
  // No EnsureListening call comes in between: the routing pass alone reopens the listener once the
  // port is free.
  listeners_.RouteIncomingConnections(*router_, kStart + 1);
  EXPECT_TRUE(listeners_.IsListening());
  EXPECT_EQ(listeners_.PublishedPort(), port_);
}

TEST_F(ListenersTest, the_address_check_every_180_s_follows_the_engine_listen_address) {
  // The address is compared again only when more than 180 s have passed. At 180 s the new address
  // goes unnoticed, and at 181 s the listener moves and loses what was waiting. With an unchanged
  // address even a due check leaves the list alone.
  struct Case {
    const char* name;
    std::uint32_t new_address;
    std::int64_t after;
    std::uint32_t published;
    bool pending_kept;
  } cases[] = {
      {"same address, 181 s later", kEngineAddress, 181, kEngineAddress, true},
      {"new address, 180 s later", MakeIPv4(127, 0, 0, 3), 180, kEngineAddress, true},
      {"new address, 181 s later", MakeIPv4(127, 0, 0, 3), 181, MakeIPv4(127, 0, 0, 3), false},
  };
  for (const Case& c : cases) {
    // The previous case may have left another address set, so it is put back before the listener
    // opens.
    engine::base::SetEngineListenAddress(kEngineAddress);
    Listen();
    std::unique_ptr<QStreamSocket> client = Dial(std::string(10, 'x'));
    ASSERT_TRUE(RouteUntilSettled(*router_, kStart, 10)) << c.name;
    engine::base::SetEngineListenAddress(c.new_address);
    // No routing pass runs at this time. One would drop the 10-byte connection for its age, and
    // the pending count would no longer show whether the listener was reopened.
    ASSERT_TRUE(listeners_.EnsureListening(router_.get(), kStart + c.after)) << c.name;
    EXPECT_EQ(listeners_.PublishedIPv4(), c.published) << c.name;
    EXPECT_EQ(router_->LiveStatus().listen_ipv4, c.published) << c.name;
    EXPECT_EQ(PendingCount(), c.pending_kept ? 1u : 0u) << c.name;
    listeners_.StopListeners(true);
  }
}

}  // namespace
}  // namespace engine::task
