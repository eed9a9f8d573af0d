// SPDX-License-Identifier: MIT
// The engine's network side: installed by the engine's start and removed by its shutdown, the
// listener following the first and the last task, configured "btnode://" lines becoming
// candidates in the 15-second pass, and the connection pass following the P2P switch.
#include "engine/task/engine_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/engine_listeners.hpp"
#include "engine/task/lan_exchange.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/net.hpp"
#include "tests/engine/task/private_network.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::QStreamSocket;
using engine::peers::kPeerBitTorrent;
using engine::peers::kPeerHttp;
using test_support::WaitFor;
using testing::PrivateNetwork;

const std::uint32_t kEngineAddress = MakeIPv4(127, 0, 0, 2);

// Stands in for a connected peer without a socket. It reports success and a live connection, which
// leaves its type as the thing that tells one instance from another in the connection pass. The
// private destructor keeps it off the stack and stops a delete through FakePeer; a delete has to
// go through the base class.
class FakePeer final : public TPeerObject {
 public:
  explicit FakePeer(std::int32_t type) : TPeerObject(type) {}
  bool OnReceive() override { return true; }
  bool IsConnected() const override { return true; }

 private:
  ~FakePeer() override = default;
};

TEST(EngineNetworkInstall, the_engine_start_installs_it_where_nothing_else_is) {
  EngineNetworkSide& engine_side = EngineNetworkSideInstance();
  // Declared outside the loop so that it outlives the round in which the global pointers refer to
  // it.
  PrivateNetwork own;
  struct Case {
    const char* name;
    EngineNetworkSide* installed_before;
    EngineNetworkSide* while_running;
  } cases[] = {
      {"nothing installed", nullptr, &engine_side},
      {"a test's own side", &own.side, &own.side},
  };
  // Round one starts from null, so the engine puts in its own side and shutdown brings back null.
  // Round two starts with a side already in place, which must still be there both while the engine
  // runs and after it has stopped.
  for (const Case& c : cases) {
    SetEngineNetwork(c.installed_before);
    SetTaskSteps(c.installed_before);
    ASSERT_EQ(EngineInit(""), kEngineOk) << c.name;
    EXPECT_EQ(GetEngineNetwork(), c.while_running) << c.name;
    EXPECT_EQ(GetTaskSteps(), c.while_running) << c.name;
    ASSERT_EQ(EngineShutdown(), kEngineOk) << c.name;
    EXPECT_EQ(GetEngineNetwork(), c.installed_before) << c.name << ": only the engine's own side goes";
    EXPECT_EQ(GetTaskSteps(), c.installed_before) << c.name;
    // The second round leaves the pointers on `own`, a local; without this they would dangle once
    // the test returns.
    SetEngineNetwork(nullptr);
    SetTaskSteps(nullptr);
  }
}

class NetworkSideTest : public test_support::SandboxedTest {
 protected:
  // These settings are process-wide, not held by the fixture, so whatever is set here has to be
  // undone in the destructor or it leaks into the next test.
  NetworkSideTest() {
    engine::base::SetEngineListenAddress(kEngineAddress);
    port_ = test_support::FreePort("127.0.0.2");
    SetListenPort(port_);
    SetP2PEnabled(true);
    SetEngineNetwork(&net_.side);
    SetTaskSteps(&net_.side);
  }
  // The pointers are cleared first because they lead into net_, which is destroyed only after this
  // body has run. The listeners stop before the port and address they were started with are reset
  // to 0.
  ~NetworkSideTest() override {
    SetEngineNetwork(nullptr);
    SetTaskSteps(nullptr);
    net_.listeners.StopListeners(true);
    SetP2PEnabled(false);
    SetListenPort(0);
    engine::base::SetEngineListenAddress(0);
  }

  PrivateNetwork net_;
  std::int32_t port_ = 0;
};

TEST_F(NetworkSideTest, the_listener_lives_from_the_first_task_to_the_last) {
  auto first = std::make_unique<TWorkThread>();
  ASSERT_TRUE(net_.side.EnsureListening(first.get()));
  ASSERT_TRUE(net_.listeners.IsListening());
  QStreamSocket client;
  ASSERT_TRUE(client.Connect(kEngineAddress, port_, false, nullptr, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }));
  // Ten filler bytes are fewer than the 68 of a BitTorrent handshake, so the connection is
  // expected to wait among the pending ones.
  ASSERT_EQ(client.Send("xxxxxxxxxx", 10), 10);
  // Routing is repeated inside the wait because the connection and its bytes arrive in their own
  // time, and a single call could come too early.
  ASSERT_TRUE(WaitFor([&] {
    net_.side.RouteIncomingConnections(*first);
    return net_.listeners.PendingConnections().size() == 1;
  }));

  // A second task changes nothing of what the first one started.
  auto second = std::make_unique<TWorkThread>();
  ASSERT_TRUE(net_.side.EnsureListening(second.get()));
  EXPECT_TRUE(net_.listeners.IsListening());
  EXPECT_EQ(net_.listeners.PublishedPort(), port_);
  EXPECT_EQ(net_.listeners.PendingConnections().size(), 1u);
  EXPECT_TRUE(net_.lan.IsJoined());
  // A task that finds the listener already running still gets the listen address written into its
  // own status.
  EXPECT_STREQ(second->LiveStatus().listen_address_text.GetText(), first->LiveStatus().listen_address_text.GetText());
  // Destroying the task is the whole signal; the test makes no separate call to stop listening.
  // With one of two tasks left, nothing may change.
  second.reset();
  EXPECT_TRUE(net_.listeners.IsListening());
  EXPECT_EQ(net_.listeners.PendingConnections().size(), 1u);

  // The last task gone: the listener, what waited on it and the LAN group all go.
  first.reset();
  EXPECT_FALSE(net_.listeners.IsListening());
  EXPECT_EQ(net_.listeners.PendingConnections().size(), 0u);
  EXPECT_EQ(net_.listeners.PublishedPort(), 0);
  EXPECT_FALSE(net_.lan.IsJoined());
  EXPECT_TRUE(IsUdpListenerSuppressed());
  // The close reaches the client's socket with a delay, so the read is retried until it reports a
  // negative result.
  EXPECT_TRUE(WaitFor([&] { return client.Receive(1) < 0; })) << "the pending connection was closed";
}

TEST_F(NetworkSideTest, btnode_lines_become_bit_torrent_candidates_once_per_start) {
  auto task = std::make_unique<TWorkThread>();
  task->is_p2sp = true;
  // The marks are the line's tag before and after one refresh pass. A line that cannot be parsed
  // keeps its fresh mark, while one that parses is marked as added even if it yields no candidate.
  struct Line {
    const char* text;
    std::int32_t mark_before;
    std::int32_t mark_after;
  } lines[] = {
      {"btnode://127.0.0.3:6881", kMarkFresh, kMarkAdded},  {"BTNODE://127.0.0.4:51413", kMarkFresh, kMarkAdded},
      {"btnode://127.0.0.5", kMarkFresh, kMarkAdded},        // no port: nothing to connect to
      {"btnode://127.0.0.6:99999", kMarkFresh, kMarkFresh},  // does not parse
      {"btnode://127.0.0.1:6881", kMarkFresh, kMarkAdded},   // parses, refused as a peer
      {"btnode://127.0.0.3:6881", kMarkAdded, kMarkAdded},   // taken in an earlier pass
  };
  for (const Line& l : lines) task->SourceList().Add(l.text, -1)->set_tag(l.mark_before);

  auto candidates = [&] {
    std::vector<std::string> out;
    for (const auto& c : task->Candidates()) {
      char text[engine::base::kIPv4TextSize];
      EXPECT_EQ(c->type, kPeerBitTorrent);
      out.push_back(std::string(engine::base::FormatIPv4(text, c->ipv4)) + ":" + std::to_string(c->port));
    }
    // Sorted so that the comparison does not depend on the order in which the task keeps its
    // candidates.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Tags come out in list order, which lets them be compared one to one with the table.
  auto marks = [&] {
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < task->SourceList().GetCount(); ++i) out.push_back(task->SourceList().GetAt(i).tag());
    return out;
  };
  const std::vector<std::string> expected{"127.0.0.3:6881", "127.0.0.4:51413"};
  std::vector<std::int32_t> expected_marks;
  for (const Line& l : lines) expected_marks.push_back(l.mark_after);

  net_.side.RefreshSources(*task);
  EXPECT_EQ(candidates(), expected);
  EXPECT_EQ(marks(), expected_marks);
  EXPECT_EQ(task->LiveStatus().status_code, kStatusNone) << "no host was looked up";
  net_.side.RefreshSources(*task);
  EXPECT_EQ(candidates(), expected) << "a second pass takes nothing";

  // After a stop the lines are fresh again; taking them again adds no second copy.
  task->ResetSourceStates();
  EXPECT_EQ(marks()[0], kMarkFresh);
  net_.side.RefreshSources(*task);
  EXPECT_EQ(candidates(), expected);
  EXPECT_EQ(marks(), expected_marks);
}

TEST_F(NetworkSideTest, the_connection_pass_drops_bit_torrent_peers_while_p2p_is_off) {
  auto task = std::make_unique<TWorkThread>();
  task->is_p2sp = true;
  // Counts live entries of one type; the null check allows for empty slots in the peer list.
  auto count = [&](std::int32_t type) {
    int n = 0;
    for (TPeerObject* p : task->ConnectedPeers()) n += p != nullptr && p->GetType() == type ? 1 : 0;
    return n;
  };
  // Three peers make the limit of two per pass visible: the first pass with P2P off goes from 3 to
  // 1, the second from 1 to 0.
  for (int i = 0; i < 3; ++i) task->AdoptConnectedPeer(new FakePeer(kPeerBitTorrent));
  task->AdoptConnectedPeer(new FakePeer(kPeerHttp));

  net_.side.ConnectSources(*task);
  EXPECT_EQ(count(kPeerBitTorrent), 3) << "with P2P on nobody is dropped";
  SetP2PEnabled(false);
  net_.side.ConnectSources(*task);
  EXPECT_EQ(count(kPeerBitTorrent), 1) << "two per pass";
  EXPECT_EQ(count(kPeerHttp), 1) << "web peers stay";
  net_.side.ConnectSources(*task);
  EXPECT_EQ(count(kPeerBitTorrent), 0);
  EXPECT_EQ(count(kPeerHttp), 1);
}

}  // namespace
}  // namespace engine::task
