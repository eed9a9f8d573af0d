// SPDX-License-Identifier: MIT
// The UDP transport server's thread: the pauses between passes, the hand-over of KRPC datagrams
// to the DHT node (simulated network, passes run by the test), and the thread itself on real
// loopback sockets with the rendezvous double: bind and resolution retried, `Stop` prompt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/udp_transport.hpp"
#include "platform/thread.hpp"
#include "tests/engine/base/net_test_support.hpp"
#include "tests/engine/base/udp_server_pair.hpp"
#include "tests/engine/base/udp_sim_network.hpp"

namespace engine::base {
namespace {

using namespace std::chrono_literals;
using testing::FakeUdpClock;
using testing::kSimUdpPort;
using testing::LoopbackServerConfig;
using testing::PortFree;
using testing::RendezvousDouble;
using testing::SimNetwork;
using testing::SimPort;
using testing::SimServerConfig;
using testing::WaitUntil;

// Tests how the server paces its passes, hands KRPC datagrams to the DHT node and runs its own
// thread. The first two parts need no server thread: the test feeds the pacer directly, or
// advances a fake clock, delivers the simulated wire and calls `RunPass` itself. The fixture tests
// start the real thread on loopback sockets, so they poll for results with `WaitUntil`, and the
// test thread must keep answering as the rendezvous double. Several check that `Stop` returns
// while the server is waiting for something.
const std::uint32_t kIpServer = MakeIPv4(127, 0, 0, 2);
const std::uint32_t kIpPeer = MakeIPv4(127, 0, 0, 5);
const std::uint32_t kIpRendezvous = MakeIPv4(127, 0, 0, 1);

TEST(UdpPassPacerTest, pauses_follow_what_the_passes_read) {
  struct Step {
    int reads;
    bool error;
    std::chrono::milliseconds pause;
  };
  const Step steps[] = {
      {0, false, 10ms},                                      // first empty pass
      {0, false, 10ms}, {0, false, 10ms}, {0, false, 40ms},  // more than three empty passes in a row
      {0, false, 40ms}, {5, false, 0ms},   // the queue ran dry: straight on, the empty count starts again
      {0, false, 10ms}, {18, false, 2ms},  // a burst
      {19, false, 2ms}, {0, true, 2ms},    // a read error
  };
  // One pacer takes all the steps, because the pause depends on the passes before. The fourth
  // empty pass in a row is the first to give 40 ms; after the pass with 5 reads, an empty one is
  // back at 10 ms. The last step has no reads but an error, and the error decides: 2 ms instead of
  // 10.
  UdpPassPacer pacer;
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(pacer.After(s.reads, s.error), s.pause) << "step " << i;
    ++i;
  }
}

// Stands in for the DHT node. Its fields have no lock, which suits tests where `RunPass` runs on
// the test's own thread.
class RecordingSink final : public UdpDhtSink {
 public:
  bool IsActive() const override { return active; }
  void Deliver(std::span<const std::uint8_t> datagram, std::uint32_t ip, std::int32_t port) override {
    // Copied, since the span need not be valid once this call has returned.
    got.emplace_back(datagram.begin(), datagram.end());
    from_ip = ip;
    from_port = port;
    // Runs inside the hand-over, so a test can act while the server is still waiting for the node.
    if (on_deliver) on_deliver(ip, port);
  }

  bool active = true;
  std::vector<std::vector<std::uint8_t>> got;
  std::uint32_t from_ip = 0;
  std::int32_t from_port = 0;
  std::function<void(std::uint32_t, std::int32_t)> on_deliver;
};

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(UdpDhtHandOverTest, krpc_datagrams_go_to_an_active_node_only) {
  // `kNone` installs no sink, while `kInactive` installs one that answers false. With the
  // transport on, both count as `no_dht`.
  enum class Node { kNone, kActive, kInactive };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    Node node;
    bool transport_on;
    std::size_t delivered;
    std::uint64_t no_dht;
    std::uint64_t transport_off;
    bool port_open;
  };
  // Starts with 0x11 rather than 'd', so it does not pass for KRPC. With the transport off it is
  // counted in `transport_off`, even though the node keeps the port open.
  std::vector<std::uint8_t> peer_sized(64, 0x11);
  const Case cases[] = {
      {"9-byte 'd' goes to the node", Bytes("d1:ad1:xe"), Node::kActive, true, 1, 0, 0, true},
      {"8-byte 'd' is not KRPC", Bytes("d1:a1:xe"), Node::kActive, true, 0, 0, 0, true},
      {"inactive node: dropped", Bytes("d1:ad1:xe"), Node::kInactive, true, 0, 1, 0, true},
      {"no node: dropped", Bytes("d1:ad1:xe"), Node::kNone, true, 0, 1, 0, true},
      {"transport off, node active: the port stays for it", Bytes("d1:ad1:xe"), Node::kActive, false, 1, 0, 0, true},
      {"transport off, node active: other datagrams dropped", peer_sized, Node::kActive, false, 0, 0, 1, true},
      {"transport off, node inactive: port closed", Bytes("d1:ad1:xe"), Node::kInactive, false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdpClock clock;
    SimNetwork net{clock, 7};
    SimPort port{net};
    SimPort peer{net};
    ASSERT_TRUE(peer.Open(kIpPeer, 6000));
    QUInternalServer server(SimServerConfig(kIpServer, UdpPeerId{}, kIpRendezvous), port, clock);
    server.SetRendezvousAddress(kIpRendezvous);
    RecordingSink sink;
    sink.active = c.node == Node::kActive;
    if (c.node != Node::kNone) server.SetDhtSink(&sink);
    server.RunPass();  // binds
    // Makes the later port check meaningful: a port found closed at the end was open before the
    // transport went off.
    ASSERT_TRUE(port.IsOpen());
    if (!c.transport_on) server.SetTransportOn(false);
    // The counters run on over the server's life, so the row compares differences from this point.
    const UdpDropCounters before = server.Drops();
    ASSERT_EQ(peer.SendTo(c.datagram, kIpServer, kSimUdpPort), 0);
    // The order matters: the clock moves first so that the datagram is due, `Deliver` puts it in
    // the port, and the pass then reads it.
    clock.Advance(1);
    net.Deliver();
    server.RunPass();
    EXPECT_EQ(sink.got.size(), c.delivered);
    if (c.delivered > 0) {
      EXPECT_EQ(sink.got[0], c.datagram);
      EXPECT_EQ(sink.from_ip, kIpPeer);
      EXPECT_EQ(sink.from_port, 6000);
    }
    EXPECT_EQ(server.Drops().no_dht - before.no_dht, c.no_dht);
    EXPECT_EQ(server.Drops().transport_off - before.transport_off, c.transport_off);
    EXPECT_EQ(port.IsOpen(), c.port_open);
    // The sink is declared after the server and so destroyed before it; detaching it leaves the
    // server no dangling pointer.
    server.SetDhtSink(nullptr);
  }
}

TEST(UdpDhtHandOverTest, the_node_may_send_from_another_thread_while_it_takes_a_datagram) {
  // The node's lock sits between its own threads and the server: a hand-over under the server's
  // lock would dead-lock against a node thread that sends.
  FakeUdpClock clock;
  SimNetwork net{clock, 7};
  SimPort port{net};
  SimPort peer{net};
  ASSERT_TRUE(peer.Open(kIpPeer, 6000));
  QUInternalServer server(SimServerConfig(kIpServer, UdpPeerId{}, kIpRendezvous), port, clock);
  RecordingSink sink;
  bool sent = false;
  bool in_time = false;
  sink.on_deliver = [&](std::uint32_t ip, std::int32_t from_port) {
    // Shared with the node thread so that the promise outlives this callback if the wait below
    // gives up and the thread is detached.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    std::thread node(
        [&server, done, ip, from_port] { done->set_value(server.SendDatagram(Bytes("d1:rd1:ye"), ip, from_port)); });
    // Bounded so that a deadlock shows up as a failed assertion instead of a test that hangs.
    in_time = result.wait_for(10s) == std::future_status::ready;
    if (in_time) {
      sent = result.get();
      node.join();
    } else {
      // Joining here could block for good: a send stuck on the server's lock cannot go on until
      // this callback returns.
      node.detach();
    }
  };
  server.SetDhtSink(&sink);
  server.RunPass();
  ASSERT_EQ(peer.SendTo(Bytes("d1:qd1:xe"), kIpServer, kSimUdpPort), 0);
  clock.Advance(1);
  net.Deliver();
  server.RunPass();
  ASSERT_TRUE(in_time) << "the node's send waited for the server's lock";
  EXPECT_TRUE(sent);
  clock.Advance(1);
  net.Deliver();
  ASSERT_EQ(peer.inbox.size(), 1u);
  EXPECT_EQ(peer.inbox.front().bytes, Bytes("d1:rd1:ye"));
  server.SetDhtSink(nullptr);
}

// One server on 127.0.0.2 over a real socket and the engine's clocks; the rendezvous double on
// 127.0.0.1, answered by the test thread.
class UdpServerThreadTest : public ::testing::Test {
 protected:
  // The double takes a port chosen by the system, and the server's config is built from it, so the
  // server has to be created here in the body. Failures use EXPECT because gtest's fatal
  // assertions cannot be used in a constructor.
  UdpServerThreadTest() {
    TimeEnsure();
    EXPECT_TRUE(rendezvous_port.Open(kIpRendezvous, 0));
    config = LoopbackServerConfig(kIpServer, UdpPeerId{'T', 't', 3, 3, 3, 3, 3, 3}, rendezvous_port.LocalPort());
    EXPECT_NE(config.local_port, 0);
    server = std::make_unique<QUInternalServer>(config, port, EngineUdpClock());
  }
  ~UdpServerThreadTest() override {
    // Ends the server, and with it its thread, before the engine time it runs on is stopped.
    server.reset();
    TimeEnsureStop();
  }

  // Answers the double on every poll. No other thread does so, and without an answer the server
  // would never count as registered.
  bool WaitRegistered() {
    return WaitUntil([&] {
      rendezvous.Process();
      return server->Registered();
    });
  }

  UdpServerConfig config;
  SocketDatagramPort rendezvous_port;
  RendezvousDouble rendezvous{rendezvous_port};
  SocketDatagramPort port;
  std::unique_ptr<QUInternalServer> server;
};

TEST_F(UdpServerThreadTest, registers_then_stops_and_frees_the_port) {
  ASSERT_TRUE(server->Start());
  EXPECT_FALSE(server->Start()) << "a second start while running";
  ASSERT_TRUE(WaitRegistered());
  EXPECT_TRUE(server->IsThreadRunning());
  EXPECT_TRUE(server->InReceiveLoop());
  EXPECT_EQ(rendezvous.counts.registrations, 1);
  // The double reports the address it saw. On loopback that is the server's own, hence no NAT.
  EXPECT_EQ(server->PublicIp(), kIpServer);
  EXPECT_EQ(server->PublicPort(), static_cast<std::uint32_t>(config.local_port));
  EXPECT_FALSE(server->IsBehindNat());
  EXPECT_FALSE(PortFree(kIpServer, config.local_port));
  server->Stop();
  EXPECT_FALSE(server->IsThreadRunning());
  EXPECT_FALSE(server->InReceiveLoop());
  EXPECT_TRUE(PortFree(kIpServer, config.local_port));
}

TEST_F(UdpServerThreadTest, a_failed_bind_is_retried_until_the_port_is_free) {
  auto holder = std::make_unique<QDatagramSocket>();
  holder->SetBlocking(false);
  ASSERT_TRUE(holder->Bind(config.local_port, kIpServer));
  // Set before `Start`, so that the first failure already uses the short pauses.
  server->SetRetryPauses(1ms, 1ms);
  ASSERT_TRUE(server->Start());
  // The loop is entered even though the bind fails, so this flag does not mean that a socket is
  // open.
  ASSERT_TRUE(WaitUntil([&] { return server->InReceiveLoop(); }));
  rendezvous.Process();
  EXPECT_EQ(rendezvous.counts.registrations, 0) << "nothing goes out without a socket";
  EXPECT_EQ(server->PublicIp(), 0u);
  holder.reset();
  ASSERT_TRUE(WaitRegistered());
  EXPECT_EQ(rendezvous.counts.registrations, 1);
}

TEST_F(UdpServerThreadTest, an_unresolved_host_is_retried_until_it_resolves) {
  std::atomic<int> calls{0};
  server->SetRetryPauses(1ms, 1ms);
  ASSERT_TRUE(server->Start([&](const std::string& host) {
    EXPECT_EQ(host, "127.0.0.1");
    // Calls 1 and 2 fail and the third gives the address. A final count of 3 also shows that no
    // lookup follows a success.
    return ++calls < 3 ? kInaddrNone : kIpRendezvous;
  }));
  ASSERT_TRUE(WaitRegistered());
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(UdpServerThreadTest, stop_ends_the_long_pause_after_a_failed_resolution) {
  // Atomic because the server's side raises it while the test thread reads it.
  std::atomic<int> calls{0};
  // A stop that waited for this pause would never return.
  server->SetRetryPauses(1ms, std::chrono::hours(24));
  ASSERT_TRUE(server->Start([&](const std::string&) {
    ++calls;
    return kInaddrNone;
  }));
  // Waits for the first lookup so that `Stop` meets a server whose resolution is failing, not one
  // that has yet to begin.
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  server->Stop();
  EXPECT_FALSE(server->IsThreadRunning());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(PortFree(kIpServer, config.local_port));
}

TEST_F(UdpServerThreadTest, stop_abandons_a_lookup_that_hangs) {
  // The default lookup goes through the installed resolver; this one holds every lookup. It lives
  // as long as the process: the abandoned lookup still runs on its worker.
  static testing::ScriptedResolver resolver;
  testing::ScopedResolver installed(&resolver);
  resolver.Close();
  // The static resolver keeps its count if the test is repeated in one process, so the wait below
  // looks for a rise, not a fixed number.
  const int before = resolver.calls.load();
  // Replaces the fixture's server, not yet started, with one whose host is a name instead of a
  // dotted address.
  server = std::make_unique<QUInternalServer>(
      [&] {
        UdpServerConfig c = config;
        c.rendezvous_host = "rendezvous.example";
        return c;
      }(),
      port, EngineUdpClock());
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(WaitUntil([&] { return resolver.calls.load() > before; }));
  server->Stop();
  EXPECT_FALSE(server->IsThreadRunning());
  EXPECT_FALSE(server->InReceiveLoop());
  // Released after the checks: opened any earlier, the lookup could finish and `Stop` would have
  // nothing to abandon.
  resolver.Open();
}

TEST_F(UdpServerThreadTest, transport_off_closes_the_port_and_on_again_rebinds_and_registers) {
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(WaitRegistered());
  server->SetTransportOn(false);
  // The public address is gone as soon as the call returns, while the port is closed a little
  // later, hence the polling below.
  EXPECT_EQ(server->PublicIp(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return PortFree(kIpServer, config.local_port); }));
  EXPECT_TRUE(server->IsThreadRunning());
  server->SetTransportOn(true);
  ASSERT_TRUE(WaitRegistered());
  // The second registration proves that the server registered anew and did not just keep its old
  // state.
  EXPECT_EQ(rendezvous.counts.registrations, 2);
  EXPECT_FALSE(PortFree(kIpServer, config.local_port));
}

}  // namespace
}  // namespace engine::base
