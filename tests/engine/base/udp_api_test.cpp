// SPDX-License-Identifier: MIT
// The process-wide calls of the UDP transport on a real loopback socket, with the rendezvous
// double on 127.0.0.1: start-up checks, the calls without a server, clean-up and start again,
// the DHT's datagrams, `QUSelect` across the server's deletion, and the stop's log line.
#include "engine/base/udp_api.hpp"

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
#include "engine/base/engine_log.hpp"
#include "engine/base/net_address.hpp"
#include "platform/thread.hpp"
#include "tests/engine/base/udp_server_pair.hpp"
#include "tests/engine/base/udp_sim_network.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::base {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServerConfig;
using testing::PortFree;
using testing::RendezvousDouble;
using testing::WaitUntil;

const std::uint32_t kIpServer = MakeIPv4(127, 0, 0, 2);
const std::uint32_t kIpPeer = MakeIPv4(127, 0, 0, 5);
const std::uint32_t kIpRendezvous = MakeIPv4(127, 0, 0, 1);
constexpr int kNotInitialised = 10093;

class UdpApiTest : public test_support::SandboxedTest {
 protected:
  // Port 0 lets the system pick a free port for the rendezvous double, so the port must be open
  // before LocalPort() is read into the configuration. No server is started here: each test
  // decides when, and with which edits, it calls QUStartup.
  UdpApiTest() {
    TimeEnsure();
    EXPECT_TRUE(rendezvous_port.Open(kIpRendezvous, 0));
    config = LoopbackServerConfig(kIpServer, UdpPeerId{'P', 'p', 4, 4, 4, 4, 4, 4}, rendezvous_port.LocalPort());
  }
  // The server is process-wide and would otherwise live on into the next test. This body runs
  // before the members are destroyed, so the server is gone while the port and the double still
  // exist, and the clock is stopped last.
  ~UdpApiTest() override {
    QUDestroyServer();
    TimeEnsureStop();
  }

  // Pumps the double from the test's own thread on each poll: without Process() the server's
  // registration would get no answer and the wait would run out. The null check comes first
  // because the server may not exist.
  bool WaitRegistered() {
    return WaitUntil([&] {
      rendezvous.Process();
      return QUGetServer() != nullptr && QUGetServer()->Registered();
    });
  }

  UdpServerConfig config;
  SocketDatagramPort rendezvous_port;
  RendezvousDouble rendezvous{rendezvous_port};
};

TEST_F(UdpApiTest, calls_without_a_server_fail_as_not_initialised) {
  std::uint8_t byte = 0;
  UdpAddress address;
  std::vector<UdpSocketId> set{1};
  struct Case {
    const char* name;
    std::function<int()> call;
    int failed;  // what the call gives on failure
  };
  // Calls that hand out a socket id fail with 0, since no valid id is 0; the others fail with -1,
  // as 0 is success or a count for them.
  const Case cases[] = {
      {"socket", [] { return static_cast<int>(QUSocket()); }, 0},
      {"bind", [] { return QUBind(1, 6881); }, -1},
      {"listen", [] { return QUListen(1, 5); }, -1},
      {"connect",
       [&] {
         return QUConnect(1, UdpAddress{kIpPeer, 6881, {}});
       },
       -1},
      {"accept", [&] { return static_cast<int>(QUAccept(1, &address)); }, 0},
      {"send", [&] { return QUSend(1, std::span(&byte, 1)); }, -1},
      {"recv", [&] { return QURecv(1, std::span(&byte, 1)); }, -1},
      {"close", [] { return QUCloseSocket(1); }, -1},
      {"sockname", [&] { return QUGetSockName(1, &address); }, -1},
      {"select", [&] { return QUSelect(&set, nullptr, nullptr, 0); }, -1},
  };
  for (const Case& c : cases) {
    // Clears the error left by the previous row; otherwise its 10093 would let a call pass that
    // sets no error at all.
    QUInternalServer::SetLastError(0);
    EXPECT_EQ(c.call(), c.failed) << c.name;
    EXPECT_EQ(QUGetLastError(), kNotInitialised) << c.name;
  }
  EXPECT_EQ(QUGetServer(), nullptr);
  EXPECT_FALSE(QUIsBehindNat());
  EXPECT_FALSE(QUNatPortKnown());
  EXPECT_FALSE(QUSendDatagram(std::span(&byte, 1), kIpPeer, 6881));
  QUCleanup();
  QUSetLocalAddress(kIpServer, 9000);
  QUStopServer();
  EXPECT_EQ(QUGetServer(), nullptr);
}

TEST_F(UdpApiTest, startup_checks_the_configuration_and_starts_once) {
  struct Case {
    const char* name;
    std::function<void(UdpServerConfig&)> edit;
  };
  const Case refused[] = {
      {"empty host", [](UdpServerConfig& c) { c.rendezvous_host.clear(); }},
      {"time-out 0", [](UdpServerConfig& c) { c.timeout_seconds = 0; }},
      {"rendezvous port 0", [](UdpServerConfig& c) { c.rendezvous_port = 0; }},
      {"local port 70000", [](UdpServerConfig& c) { c.local_port = 70000; }},
  };
  // Each edit goes to a fresh copy of a valid configuration, so one field alone causes the
  // refusal; 70000 does not fit a 16-bit port.
  for (const Case& c : refused) {
    UdpServerConfig bad = config;
    c.edit(bad);
    EXPECT_EQ(QUStartup(bad), -1) << c.name;
    EXPECT_EQ(QUGetServer(), nullptr) << c.name;
  }
  // 5 is below the smallest interval the server keeps: it is raised to 10, not refused.
  config.keep_alive_seconds = 5;
  ASSERT_EQ(QUStartup(config), 0);
  QUInternalServer* server = QUGetServer();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->IsThreadRunning());
  EXPECT_EQ(server->Config().keep_alive_seconds, 10);

  // Already running: 0, and the first configuration stays.
  UdpServerConfig again = config;
  again.keep_alive_seconds = 60;
  EXPECT_EQ(QUStartup(again), 0);
  EXPECT_EQ(QUGetServer(), server);
  EXPECT_EQ(server->Config().keep_alive_seconds, 10);
}

TEST_F(UdpApiTest, the_address_report_tells_the_nat_state_and_port) {
  const std::uint32_t kPublic = MakeIPv4(192, 0, 2, 10);
  rendezvous.switches.reported = tools::rendezvous::Endpoint{kPublic, 45000};
  ASSERT_EQ(QUStartup(config), 0);
  // No race here: the double answers in Process(), which this test first reaches through
  // WaitRegistered(), so no report can have arrived yet.
  EXPECT_FALSE(QUIsBehindNat()) << "nothing is known before the report";
  EXPECT_FALSE(QUNatPortKnown());
  ASSERT_TRUE(WaitRegistered());
  EXPECT_TRUE(QUIsBehindNat());
  EXPECT_TRUE(QUNatPortKnown());
  EXPECT_EQ(QUGetServer()->PublicPort(), 45000u);
}

TEST_F(UdpApiTest, cleanup_keeps_the_thread_and_startup_rebinds) {
  ASSERT_EQ(QUStartup(config), 0);
  ASSERT_TRUE(WaitRegistered());
  EXPECT_FALSE(QUIsBehindNat());
  EXPECT_TRUE(QUNatPortKnown()) << "the observed port of the registration";
  EXPECT_FALSE(PortFree(kIpServer, config.local_port));

  QUCleanup();
  // Polled because the port may be released some time after QUCleanup returns, unlike after
  // QUDestroyServer, where the next test checks just once.
  ASSERT_TRUE(WaitUntil([&] { return PortFree(kIpServer, config.local_port); }));
  ASSERT_NE(QUGetServer(), nullptr);
  EXPECT_TRUE(QUGetServer()->IsThreadRunning());
  EXPECT_FALSE(QUNatPortKnown());
  EXPECT_EQ(QUSocket(), 0u);
  EXPECT_EQ(QUGetLastError(), 10022) << "the transport is off";

  EXPECT_EQ(QUStartup(config), 0);
  ASSERT_TRUE(WaitRegistered());
  EXPECT_EQ(rendezvous.counts.registrations, 2);
  EXPECT_FALSE(PortFree(kIpServer, config.local_port));
  EXPECT_NE(QUSocket(), 0u);
}

TEST_F(UdpApiTest, destroy_stops_the_thread_frees_the_port_and_logs) {
  CreateEngineLog();
  const std::string base = sandbox_ / "job";
  EngineLog()->SetLogPath(base.c_str());
  EngineLog()->SetLevels(0, 2);
  ASSERT_EQ(QUStartup(config), 0);
  ASSERT_TRUE(WaitRegistered());
  QUDestroyServer();
  EXPECT_EQ(QUGetServer(), nullptr);
  // Checked once, without waiting: QUDestroyServer must return only after the thread has ended and
  // its socket is closed, so the log line read below has to be written by then too.
  EXPECT_TRUE(PortFree(kIpServer, config.local_port));
  EXPECT_EQ(QUSocket(), 0u);
  EXPECT_EQ(QUGetLastError(), kNotInitialised);
  const std::string text = test_support::ReadFileOr(EngineLog()->FileForChannel(22));
  EXPECT_NE(text.find("UDPServer Thread Stopped.. "), std::string::npos) << text;
  DestroyEngineLog();

  // A new start after the deletion makes a new server.
  ASSERT_EQ(QUStartup(config), 0);
  ASSERT_TRUE(WaitRegistered());
}

// A node whose answers come from a thread of its own while the server hands it a datagram.
class AnsweringNode final : public UdpDhtSink {
 public:
  bool IsActive() const override { return true; }
  // Sends the answer from a second thread and waits for it here, inside the server's call. If the
  // server held its lock while delivering, that send could not finish; after 10 s the node then
  // sets `stuck` instead of hanging the test.
  void Deliver(std::span<const std::uint8_t> datagram, std::uint32_t ip, std::int32_t port) override {
    received.fetch_add(1);
    if (datagram.size() < 2) return;
    const std::uint8_t answer[] = {'d', '1', ':', 'r', 'd', 'e', datagram[1], 'e'};
    // Shared with the sender, which may outlive this call: after a time-out it is detached and
    // still has to set its result somewhere valid.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::thread sender([done, answer, ip, port] { done->set_value(QUSendDatagram(answer, ip, port)); });
    if (result.wait_for(10s) == std::future_status::ready) {
      if (result.get()) answered.fetch_add(1);
      sender.join();
    } else {
      // A join would wait for the very send that is stuck behind this call.
      stuck.store(true);
      sender.detach();
    }
  }

  std::atomic<int> received{0};
  std::atomic<int> answered{0};
  std::atomic<bool> stuck{false};
};

TEST_F(UdpApiTest, the_dht_node_takes_krpc_datagrams_and_answers_through_the_server) {
  ASSERT_EQ(QUStartup(config), 0);
  ASSERT_TRUE(WaitRegistered());
  AnsweringNode node;
  QUSetDhtSink(&node);
  QDatagramSocket peer;
  peer.SetBlocking(false);
  ASSERT_TRUE(peer.Bind(0, kIpPeer));
  const std::string query = "dXquery:pe";  // 10 bytes, starts with 'd'
  ASSERT_TRUE(peer.SendTo(query.data(), static_cast<std::int32_t>(query.size()), kIpServer, config.local_port));
  std::uint8_t got[64];
  std::int32_t n = 0;
  ASSERT_TRUE(WaitUntil([&] { return (n = peer.ReceiveFrom(got, sizeof got)) > 0; }));
  // The answer can arrive before the node has counted it.
  ASSERT_TRUE(WaitUntil([&] { return node.answered.load() == 1 || node.stuck.load(); }));
  EXPECT_FALSE(node.stuck.load()) << "the node's send waited for the server's lock";
  EXPECT_EQ(node.received.load(), 1);
  ASSERT_EQ(n, 8);
  EXPECT_EQ(got[6], 'X');
  EXPECT_EQ(peer.GetSenderPort(), config.local_port);
  // The node is a local and dies before the fixture's destructor deletes the server, so the server
  // must let go of it first.
  QUSetDhtSink(nullptr);
}

TEST_F(UdpApiTest, select_waiting_without_limit_ends_when_the_server_is_deleted) {
  ASSERT_EQ(QUStartup(config), 0);
  const UdpSocketId listener = QUSocket();
  ASSERT_NE(listener, 0u);
  ASSERT_EQ(QUBind(listener, 6881), 0);
  ASSERT_EQ(QUListen(listener, 1024), 0);
  std::vector<UdpSocketId> none{listener};
  // Limit 0 polls once: with no connection waiting the listener is not readable and the result is
  // 0. The waiter below passes -1, which sets no limit.
  EXPECT_EQ(QUSelect(&none, nullptr, nullptr, 0), 0);
  auto waiter = std::async(std::launch::async, [&] {
    std::vector<UdpSocketId> read{listener};
    const int result = QUSelect(&read, nullptr, nullptr, -1);
    return std::make_pair(result, QUGetLastError());
  });
  // Nothing makes sure the waiter is inside QUSelect yet. Either order must give the same outcome:
  // a select that is waiting is ended with -1 and 10093, and one that starts later finds no server
  // and fails alike.
  QUDestroyServer();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  const auto [result, error] = waiter.get();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, kNotInitialised);
}

}  // namespace
}  // namespace engine::base
