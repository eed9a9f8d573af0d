// SPDX-License-Identifier: MIT
// The engine's side of the UDP transport: the rendezvous setting through the engine API, the
// server's configuration, and the server and its listener following the first and the last task,
// with no rendezvous host (the default: nothing runs) and with the rendezvous double on 127.0.0.1
// reporting a public address other than the engine's (the engine is behind NAT and wants the
// transport).
#include "engine/task/udp_transport_side.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/base/udp_api.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/engine_dht.hpp"
#include "engine/task/engine_listeners.hpp"
#include "engine/task/engine_network.hpp"
#include "engine/task/lan_exchange.hpp"
#include "engine/task/work_thread.hpp"
#include "tests/engine/task/private_network.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/rendezvous_double/rendezvous_double.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::QUGetServer;
using test_support::WaitFor;
using testing::PrivateNetwork;

const std::uint32_t kEngineAddress = MakeIPv4(127, 0, 0, 2);

// `host` and `port` hold the last accepted setting. Each row calls the setter and then reads both
// values back, so a refusal that changed just one of them would show as well.
TEST(RendezvousSetting, the_engine_api_takes_a_host_and_port_it_can_use_and_refuses_the_rest) {
  // This name is exactly at the limit and is accepted. The row that appends one more character to
  // it is refused, so the two rows pin the boundary from both sides.
  const std::string longest(kMaxRendezvousHostLength, 'a');
  const struct {
    const char* name;
    std::string host;
    std::int32_t port;
    std::int32_t result;
  } cases[] = {
      {"a name", "rendezvous.test", 4000, kEngineOk},
      {"an address", "127.0.0.1", 82, kEngineOk},
      {"the longest name", longest, 1, kEngineOk},
      {"empty: the transport off", "", 65535, kEngineOk},
      {"a name too long", longest + "a", 82, kEngineInvalidArgument},
      {"a blank", "a b", 82, kEngineInvalidArgument},
      {"a line break", "a\r\nb", 82, kEngineInvalidArgument},
      {"port 0", "a", 0, kEngineInvalidArgument},
      {"port 65536", "a", 65536, kEngineInvalidArgument},
  };
  // A known setting goes in first, so that the rows are compared with a value this test chose and
  // not with what was there before.
  ASSERT_EQ(EngineSetRendezvousServer("before", 5), kEngineOk);
  std::string host = "before";
  std::int32_t port = 5;
  for (const auto& c : cases) {
    EXPECT_EQ(EngineSetRendezvousServer(c.host.c_str(), c.port), c.result) << c.name;
    // Only an accepted row moves the expectation. The empty host with port 65535 is the last
    // accepted one, so the five refused rows after it must all still read back "" and 65535.
    if (c.result == kEngineOk) {
      host = c.host;
      port = c.port;
    }
    EXPECT_EQ(GetRendezvousHost(), host) << c.name << ": a refused setting changes nothing";
    EXPECT_EQ(GetRendezvousPort(), port) << c.name;
  }
  // A null host is accepted and reads back as the empty host, which means the transport is off.
  EXPECT_EQ(EngineSetRendezvousServer(nullptr, 82), kEngineOk);
  EXPECT_EQ(GetRendezvousHost(), "");
}

TEST(UdpServerConfigForEngine, carries_the_setting_the_first_eight_bytes_of_the_engine_id_and_the_port) {
  std::array<std::uint8_t, 16> id{};
  // The bytes run from 0xA0 to 0xAF and are all different, so a peer id cut from the wrong end or
  // in another order would not match the expected 0xA0 to 0xA7.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const engine::base::UdpServerConfig c = MakeUdpServerConfig("host", 4000, id, kEngineAddress, 6881);
  EXPECT_EQ(c.rendezvous_host, "host");
  EXPECT_EQ(c.rendezvous_port, 4000);
  // The 52 and 30 seconds are not among the arguments: MakeUdpServerConfig supplies them itself,
  // so a change of those values there has to be made here too.
  EXPECT_EQ(c.keep_alive_seconds, 52);
  EXPECT_EQ(c.timeout_seconds, 30);
  EXPECT_EQ(c.local_ip, kEngineAddress);
  EXPECT_EQ(c.local_port, 6881);
  EXPECT_EQ(c.peer_id, (engine::base::UdpPeerId{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
}

// The listen address, the port, the P2P switch and the network hooks are set through free
// functions and outlive a single test. The constructor therefore sets them before any task exists,
// and the destructor puts each back, so the next test starts from the same state.
class UdpTransportSideTest : public test_support::SandboxedTest {
 protected:
  UdpTransportSideTest() {
    // Paired with TimeEnsureStop, the last step of the destructor, so the clock covers the whole
    // teardown.
    engine::base::TimeEnsure();
    engine::base::SetEngineListenAddress(kEngineAddress);
    // The number has to be free for UDP as well as TCP, because the transport registers from the
    // same port number the TCP listener uses.
    port_ = test_support::FreePort("127.0.0.2", nullptr, /*also_udp=*/true);
    SetListenPort(port_);
    SetP2PEnabled(true);
    // Both hooks point into `net_`, a member of this fixture, so they must be cleared before the
    // member is destroyed.
    SetEngineNetwork(&net_.side);
    SetTaskSteps(&net_.side);
  }
  // The body runs before `net_` is destroyed. It unhooks the pointers into `net_` first, then
  // stops the listeners and the transport, and only after that resets the address, port and host
  // they were started with.
  ~UdpTransportSideTest() override {
    SetEngineNetwork(nullptr);
    SetTaskSteps(nullptr);
    net_.listeners.StopListeners(true);
    DestroyUdpTransport();
    (void)SetRendezvousServer("", kDefaultRendezvousPort);
    SetP2PEnabled(false);
    SetListenPort(0);
    engine::base::SetEngineListenAddress(0);
    engine::base::TimeEnsureStop();
  }

  PrivateNetwork net_;
  std::int32_t port_ = 0;
};

TEST_F(UdpTransportSideTest, without_a_rendezvous_host_nothing_of_the_transport_runs) {
  // Creating a task is the event that starts the transport when a host is set. Here the fixture
  // has set none, so the server pointer must stay null.
  auto task = std::make_unique<TWorkThread>();
  EXPECT_FALSE(IsUdpTransportRunning());
  EXPECT_EQ(QUGetServer(), nullptr);
  ASSERT_TRUE(net_.side.EnsureListening(task.get()));
  EXPECT_TRUE(net_.listeners.IsListening());
  EXPECT_EQ(QUGetServer(), nullptr) << "the listener does not bring the server up";
  EXPECT_FALSE(task->IsNatTraversalWanted());
  task.reset();
  EXPECT_FALSE(IsUdpTransportRunning());
}

TEST_F(UdpTransportSideTest, with_a_host_the_first_task_starts_it_the_listener_opens_and_the_last_task_ends_it) {
  // Port 0 lets the system choose a free port. LocalPort() then tells the engine where the double
  // listens, so no fixed number can collide.
  engine::base::SocketDatagramPort rendezvous_port;
  ASSERT_TRUE(rendezvous_port.Open(MakeIPv4(127, 0, 0, 1), 0));
  tools::rendezvous::RendezvousDouble rendezvous{rendezvous_port};
  // A public address other than the engine's own: the engine is behind NAT.
  rendezvous.switches.reported = tools::rendezvous::Endpoint{MakeIPv4(10, 9, 9, 9), 0};
  // The host has to be set before the first task is created, since that creation is what starts
  // the transport.
  ASSERT_EQ(EngineSetRendezvousServer("127.0.0.1", rendezvous_port.LocalPort()), kEngineOk);

  auto task = std::make_unique<TWorkThread>();
  ASSERT_TRUE(IsUdpTransportRunning());
  ASSERT_NE(QUGetServer(), nullptr);
  ASSERT_TRUE(net_.side.EnsureListening(task.get()));
  // EnsureListening opened the TCP listener alone in the test above. With the server running, the
  // same call also opens the transport's listener, which shows as its backlog.
  EXPECT_EQ(QUGetServer()->Backlog(), engine::base::kUdpTransportListenBacklog) << "the transport's listener is open";
  // It registers from the listen port: the one peers learn for the TCP listener too.
  ASSERT_TRUE(WaitFor([&] {
    // The double is driven from inside the predicate, so that the registration can be answered
    // while the test is waiting for it.
    rendezvous.Process();
    return QUGetServer()->Registered() && task->IsNatTraversalWanted();
  }));
  ASSERT_FALSE(rendezvous.Log().empty());
  // The first datagram logged must come from the engine's listen port; a transport bound to a port
  // of its own choice would fail here.
  EXPECT_EQ(rendezvous.Log().front().from.port, port_);
  EXPECT_TRUE(engine::base::QUIsBehindNat());

  // A second task changes nothing; the last one gone releases the transport's connections.
  auto second = std::make_unique<TWorkThread>();
  EXPECT_TRUE(IsUdpTransportRunning());
  second.reset();
  EXPECT_TRUE(task->IsNatTraversalWanted());
  task.reset();
  EXPECT_FALSE(IsUdpTransportRunning());
  // The NAT port learned through the rendezvous is forgotten together with the transport, so a
  // later start cannot work with an old one.
  EXPECT_FALSE(IsUdpNatPortKnown());
}

// Whether a thread of this process carries `name`.
bool HasThreadNamed(const std::string& name) {
  // Linux shows each thread of the process as a directory here, with the thread's name in `comm`.
  // The kernel keeps at most 15 characters, which "Kademlia" fits.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    // A thread may end between the listing and the read. The read then fails and the entry is
    // passed over.
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// The double plays the rendezvous server and the DHT router at once, so a query from a DHT node
// would land in the log this test reads.
TEST_F(UdpTransportSideTest, the_dht_node_never_starts_and_sends_nothing_even_with_a_router_to_reach) {
  engine::base::SocketDatagramPort rendezvous_port;
  ASSERT_TRUE(rendezvous_port.Open(MakeIPv4(127, 0, 0, 1), 0));
  tools::rendezvous::RendezvousDouble rendezvous{rendezvous_port};
  ASSERT_EQ(EngineSetRendezvousServer("127.0.0.1", rendezvous_port.LocalPort()), kEngineOk);
  // The router a running node would ask first: the double, which logs every datagram it gets.
  SetDhtBootstrapRouters({{"127.0.0.1", static_cast<std::uint16_t>(rendezvous_port.LocalPort())}});

  auto task = std::make_unique<TWorkThread>();
  ASSERT_TRUE(net_.side.EnsureListening(task.get()));
  // Waiting for the registration first proves that datagrams from the engine do reach the double.
  // Without it, an empty log would pass the checks below and prove nothing.
  ASSERT_TRUE(WaitFor([&] {
    rendezvous.Process();
    return QUGetServer() != nullptr && QUGetServer()->Registered();
  }));
  EXPECT_FALSE(IsDhtEnabled());
  EXPECT_FALSE(engine::dht::CKademlia::IsInstanceActive());
  EXPECT_FALSE(HasThreadNamed("Kademlia"));
  for (const auto& d : rendezvous.Log()) {
    // front() needs at least one byte, so an empty datagram stops the test before the next check.
    ASSERT_FALSE(d.bytes.empty());
    // A KRPC message is a bencoded dictionary and therefore starts with 'd'.
    EXPECT_NE(d.bytes.front(), 'd') << "a KRPC datagram left the transport's port";
  }
  task.reset();
  // The fixture does not reset the router list, so the test that sets it clears it.
  SetDhtBootstrapRouters({});
}

}  // namespace
}  // namespace engine::task
