// SPDX-License-Identifier: MIT
// The DHT node against libtorrent's DHT (python3-libtorrent) on loopback: ping, find_node,
// get_peers and announce_peer in both directions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/dht/kad_action_bit_torrent.hpp"
#include "engine/dht/kad_action_find.hpp"
#include "engine/dht/kademlia.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/kad_socket_transport.hpp"
#include "tests/support/programs.hpp"

namespace engine::dht {
namespace {

using test_support::ChildProcess;
using test_support::KadSocketTransport;

// libtorrent runs in real time, so our node does too.
class SteadyClock final : public KadClock {
 public:
  std::uint32_t UptimeSeconds() override { return static_cast<std::uint32_t>(1000 + Elapsed().count() / 1000); }
  std::uint32_t TickMs() override { return static_cast<std::uint32_t>(Elapsed().count()); }

 private:
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string Hex(const KadId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : id.Bytes()) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

KadId HashOf(std::uint32_t top) {
  KadId id;
  id.SetWord(0, top);
  id.SetWord(2, 0x1234u);
  id.SetWord(4, 99);
  return id;
}

class DhtInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(transport_.Bind(base::MakeIPv4(127, 0, 0, 3)));
    KadNodeConfig config;
    config.transport = &transport_;
    config.clock = &clock_;
    config.find_node_factory = MakeFindNodeFactory();
    node_ = std::make_unique<CKademlia>(std::move(config));
    node_->Init();

    lt_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{test_support::kPython, test_support::SupportScript("lt_dht_node.py"), "--ip",
                                 "127.0.0.2", "--limit", "240"},
        true);
    const auto line = lt_->ReadLine(20000);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->rfind("listening 127.0.0.2:", 0), 0u) << *line;
    lt_port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->find(':') + 1)));
  }
  void TearDown() override {
    if (lt_ != nullptr) {
      (void)lt_->WriteLine("quit");
      (void)lt_->Wait(10000);
    }
    if (node_ != nullptr) node_->Shutdown();
  }

  // Runs our node (its datagrams, then a cycle) and reads libtorrent's lines until `done` holds
  // or `seconds` passed. Each wait for a line is the pause between cycles.
  bool RunUntil(const std::function<bool()>& done, int seconds,
                const std::function<void(const std::string&)>& on_line = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      (void)transport_.Pump(*node_);
      node_->Tick();
      if (done()) return true;
      if (const auto line = lt_->ReadLine(50); line.has_value()) {
        EXPECT_EQ(line->rfind("error", 0), std::string::npos) << *line;
        if (on_line) on_line(*line);
      }
    }
    return done();
  }

  KadContact LibtorrentContact() {
    std::vector<KadContact> all = node_->GetRoutingTable().AllContacts();
    for (const KadContact& c : all) {
      if (c.ip == base::MakeIPv4(127, 0, 0, 2) && c.port == lt_port_) return c;
    }
    return {};
  }

  SteadyClock clock_;
  KadSocketTransport transport_;
  std::unique_ptr<CKademlia> node_;
  std::unique_ptr<ChildProcess> lt_;
  std::uint16_t lt_port_ = 0;
};

TEST_F(DhtInterop, both_nodes_ping_look_up_and_announce_to_each_other) {
  // ping: libtorrent answers our address-only ping and becomes an answered contact.
  node_->AddNodeAddress(base::MakeIPv4(127, 0, 0, 2), lt_port_);
  ASSERT_TRUE(RunUntil([&] { return !LibtorrentContact().questionable; }, 20));
  const KadContact lt = LibtorrentContact();

  // libtorrent learns of us and queries us (with its own short transaction ids): it must get
  // answers to keep us in its table.
  ASSERT_TRUE(lt_->WriteLine("add 127.0.0.3 " + std::to_string(transport_.Port())));
  int lt_nodes = 0;
  auto read_nodes = [&](const std::string& line) {
    if (line.rfind("nodes ", 0) == 0) lt_nodes = std::stoi(line.substr(6));
  };
  int cycles = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        if (lt_nodes == 0 && ++cycles % 20 == 0) (void)lt_->WriteLine("nodes");
        return lt_nodes > 0;
      },
      30, read_nodes));

  // find_node: our lookup for libtorrent's id ends with libtorrent first.
  {
    CKadActionFind find(*node_, lt.id);
    node_->AddAction(&find);
    EXPECT_TRUE(RunUntil([&] { return find.IsFinished(); }, 30));
    std::vector<KadContact> closest;
    find.GetClosest(closest);
    ASSERT_FALSE(closest.empty());
    EXPECT_EQ(closest[0], lt);
    node_->RemoveAction(&find);
  }

  // get_peers and announce_peer from us: libtorrent's 4-byte write token goes back to it, and its
  // own lookup then finds our peer.
  const KadId ours = HashOf(0x3A000000u);
  {
    CKadActionBitTorrent lookup(*node_, ours);
    lookup.SetAnnouncePort(7777);
    node_->AddAction(&lookup);
    EXPECT_TRUE(RunUntil([&] { return lookup.IsFinished(); }, 60));
    EXPECT_GE(lookup.SuccessfulAnnounces(), 1);
    node_->RemoveAction(&lookup);
  }
  ASSERT_TRUE(lt_->WriteLine("get_peers " + Hex(ours)));
  std::string peers_line;
  EXPECT_TRUE(RunUntil([&] { return !peers_line.empty(); }, 60,
                       [&](const std::string& line) {
                         if (line.rfind("peers " + Hex(ours), 0) == 0) peers_line = line;
                       }));
  EXPECT_NE(peers_line.find("127.0.0.3:7777"), std::string::npos) << peers_line;

  // announce_peer from libtorrent (its listening port): it asks us for a token and stores its
  // peer with us; our next lookup of that info-hash finds it.
  const KadId theirs = HashOf(0x5B000000u);
  ASSERT_TRUE(lt_->WriteLine("announce " + Hex(theirs)));
  std::string stored;
  EXPECT_TRUE(RunUntil([&] { return node_->GetPeerStore().AppendCompactPeers(theirs, 1, stored); }, 60));
  CKadActionBitTorrent seeker(*node_, theirs);
  node_->AddAction(&seeker);
  EXPECT_TRUE(RunUntil([&] { return seeker.InAnnouncePhase() || seeker.IsFinished(); }, 60));
  std::string peers;
  ASSERT_TRUE(seeker.TakePeers(peers, true));
  const std::string expected =
      std::string("\x7f\x00\x00\x02", 4) + static_cast<char>(lt_port_ >> 8) + static_cast<char>(lt_port_ & 0xFF);
  EXPECT_NE(peers.find(expected), std::string::npos);
  node_->RemoveAction(&seeker);
}

}  // namespace
}  // namespace engine::dht
