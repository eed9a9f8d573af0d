// SPDX-License-Identifier: MIT
// A network of DHT nodes in one process: each node's datagrams travel through a simulated wire to
// the node at the destination address, every node is ticked in turn once per 200 ms of a shared
// fake clock. Deterministic and fast; no sockets, no threads.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/dht/kad_action_bit_torrent.hpp"
#include "engine/dht/kad_action_find.hpp"
#include "engine/dht/kademlia.hpp"
#include "tests/engine/dht/kad_test_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::dht {
namespace {

using testing::FakeRandom;
using testing::Ip;

constexpr std::uint16_t kPort = 6881;

// The engine's uptime clock has run for a while when a node starts; its first maintenance then
// also makes the random lookup near its own id that takes it into its neighbours' tables.
class SimClock final : public KadClock {
 public:
  std::uint32_t UptimeSeconds() override { return static_cast<std::uint32_t>(1 + ms_ / 1000); }
  std::uint32_t TickMs() override { return static_cast<std::uint32_t>(5000 + ms_); }
  void AdvanceMs(std::uint64_t ms) { ms_ += ms; }

 private:
  std::uint64_t ms_ = 1'000'000;
};

struct Datagram {
  std::string bytes;
  KadEndpoint from;
  KadEndpoint to;
};

class SimNetwork;

class SimTransport final : public KadTransport {
 public:
  SimTransport(SimNetwork& net, KadEndpoint self) : net_(net), self_(self) {}
  bool Send(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) override;

 private:
  SimNetwork& net_;
  KadEndpoint self_;
};

// The bootstrap router's name resolves to the first node.
class SimResolver final : public KadResolver {
 public:
  explicit SimResolver(std::uint32_t router) : router_(router) {}
  std::optional<std::uint32_t> ResolveIPv4(const std::string& host) override {
    if (host == "router.sim") return router_;
    return std::nullopt;
  }

 private:
  std::uint32_t router_;
};

struct SimNode {
  KadEndpoint address;
  std::unique_ptr<FakeRandom> random;
  std::unique_ptr<SimTransport> transport;
  std::unique_ptr<CKademlia> node;
  bool alive = true;
};

class SimNetwork {
 public:
  SimNetwork() : resolver_(AddressOf(0).ip) {}
  ~SimNetwork() {
    for (auto& n : nodes_) {
      if (n->node != nullptr && n->node->IsActive()) n->node->Shutdown();
    }
  }

  static KadEndpoint AddressOf(std::size_t i) {
    return {Ip(10, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(i % 200 / 100),
               static_cast<std::uint8_t>(i % 100 + 1)),
            kPort};
  }

  // Adds a node (bootstrapping from node 0) and starts it. `seed` decides its id.
  std::size_t AddNode(std::uint64_t seed, const std::string& cache_path = "") {
    const std::size_t index = nodes_.size();
    auto n = std::make_unique<SimNode>();
    n->address = AddressOf(index);
    MakeNodeObject(*n, seed, cache_path, index != 0);
    nodes_.push_back(std::move(n));
    by_address_[Key(nodes_.back()->address)] = index;
    nodes_.back()->node->Init();
    return index;
  }

  // Stops a node (saving its cache) and starts a new object at the same address: a restart.
  void Restart(std::size_t index, std::uint64_t seed, const std::string& cache_path, bool bootstrap) {
    SimNode& n = *nodes_[index];
    if (n.node->IsActive()) n.node->Shutdown();
    n.node.reset();
    MakeNodeObject(n, seed, cache_path, bootstrap);
    n.node->Init();
  }

  void Kill(std::size_t index) { nodes_[index]->alive = false; }

  void Send(const KadEndpoint& from, const void* bytes, std::size_t length, const KadEndpoint& to) {
    ++datagrams_;
    wire_.push_back({std::string(static_cast<const char*>(bytes), length), from, to});
  }

  // One 200 ms cycle: deliver what is on the wire, then tick every node in turn.
  void Round() {
    std::deque<Datagram> now;
    now.swap(wire_);
    for (const Datagram& d : now) {
      const auto it = by_address_.find(Key(d.to));
      if (it == by_address_.end()) continue;
      SimNode& target = *nodes_[it->second];
      if (!target.alive || !Alive(d.from)) continue;
      target.node->Deliver(d.bytes.data(), d.bytes.size(), d.from.ip, d.from.port);
    }
    for (auto& n : nodes_) {
      if (n->alive) n->node->Tick();
    }
    clock_.AdvanceMs(kCycleMs);
  }
  void RunSeconds(std::uint32_t seconds) {
    for (std::uint32_t i = 0; i < seconds * 1000 / kCycleMs; ++i) Round();
  }
  // Rounds until `done` holds (at most `max_seconds`); true when it held.
  template <typename Done>
  bool RunUntil(Done&& done, std::uint32_t max_seconds) {
    for (std::uint32_t i = 0; i < max_seconds * 1000 / kCycleMs; ++i) {
      if (done()) return true;
      Round();
    }
    return done();
  }

  CKademlia& Node(std::size_t i) { return *nodes_[i]->node; }
  KadContact ContactOf(std::size_t i) { return KadContact(Node(i).GetOwnId(), nodes_[i]->address.ip, kPort); }
  std::size_t Size() const { return nodes_.size(); }
  bool IsAlive(std::size_t i) const { return nodes_[i]->alive; }
  std::uint64_t Datagrams() const { return datagrams_; }
  SimClock& Clock() { return clock_; }

 private:
  static std::uint64_t Key(const KadEndpoint& e) { return (std::uint64_t{e.ip} << 16) | e.port; }
  bool Alive(const KadEndpoint& e) const {
    const auto it = by_address_.find(Key(e));
    return it == by_address_.end() || nodes_[it->second]->alive;
  }
  void MakeNodeObject(SimNode& n, std::uint64_t seed, const std::string& cache_path, bool bootstrap) {
    n.random = std::make_unique<FakeRandom>(seed);
    n.transport = std::make_unique<SimTransport>(*this, n.address);
    KadNodeConfig config;
    config.transport = n.transport.get();
    config.clock = &clock_;
    config.random = n.random.get();
    config.resolver = &resolver_;
    if (bootstrap) config.bootstrap = {{"router.sim", kPort}};
    config.find_node_factory = MakeFindNodeFactory();
    config.cache_path = cache_path;
    n.node = std::make_unique<CKademlia>(std::move(config));
  }

  SimClock clock_;
  SimResolver resolver_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::map<std::uint64_t, std::size_t> by_address_;
  std::deque<Datagram> wire_;
  std::uint64_t datagrams_ = 0;
};

bool SimTransport::Send(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) {
  net_.Send(self_, bytes, length, {ip, port});
  return true;
}

// A lookup owned by the test, registered with a node for its lifetime.
template <typename Lookup>
class Registered {
 public:
  Registered(CKademlia& node, const KadId& target) : node_(node), lookup_(node, target) {}
  ~Registered() { node_.RemoveAction(&lookup_); }
  Lookup& operator*() { return lookup_; }
  Lookup* operator->() { return &lookup_; }
  void Add() { node_.AddAction(&lookup_); }

 private:
  CKademlia& node_;
  Lookup lookup_;
};

class KadSimNetwork : public test_support::SandboxedTest {
 protected:
  static constexpr std::size_t kNodes = 60;

  void Grow(std::size_t count, std::uint64_t first_seed) {
    for (std::size_t i = 0; i < count; ++i) {
      net_.AddNode(first_seed + i * 7919);
      net_.RunSeconds(2);
    }
  }
  // Lets the tables settle: random lookups and bucket refreshes run meanwhile.
  void Settle() { net_.RunSeconds(1500); }

  // A find_node lookup from `from` for node `to`'s id; true when it finished with `to` first.
  bool FindsNode(std::size_t from, std::size_t to) {
    Registered<CKadActionFind> lookup(net_.Node(from), net_.Node(to).GetOwnId());
    lookup.Add();
    if (!net_.RunUntil([&] { return lookup->IsFinished(); }, 120)) return false;
    std::vector<KadContact> closest;
    lookup->GetClosest(closest);
    return !closest.empty() && closest[0] == net_.ContactOf(to);
  }

  SimNetwork net_;
};

TEST_F(KadSimNetwork, nodes_joining_through_one_router_find_each_other) {
  Grow(kNodes, 1);
  Settle();
  for (std::size_t i = 0; i < kNodes; ++i) {
    EXPECT_GE(net_.Node(i).GetRoutingTable().AnsweredCount(), 8u) << "node " << i;
  }
  // The first and the last to join, and a spread of pairs between.
  for (std::size_t from = 0; from < kNodes; from += 3) {
    const std::size_t to = (from * 7 + 11) % kNodes;
    if (to != from) {
      EXPECT_TRUE(FindsNode(from, to)) << from << " -> " << to;
    }
  }
  EXPECT_TRUE(FindsNode(kNodes - 1, 1));
  EXPECT_TRUE(FindsNode(1, kNodes - 1));
}

TEST_F(KadSimNetwork, a_peer_announced_by_one_node_is_found_by_another) {
  Grow(kNodes, 101);
  Settle();
  KadId hash;
  hash.SetWord(0, 0x5EED0000u);
  hash.SetWord(4, 77);
  {
    Registered<CKadActionBitTorrent> announcer(net_.Node(7), hash);
    announcer->SetAnnouncePort(7007);
    announcer.Add();
    ASSERT_TRUE(net_.RunUntil([&] { return announcer->IsFinished(); }, 1300));
    EXPECT_GE(announcer->SuccessfulAnnounces(), 3);
  }
  Registered<CKadActionBitTorrent> seeker(net_.Node(50), hash);
  seeker.Add();
  ASSERT_TRUE(net_.RunUntil([&] { return seeker->InAnnouncePhase() || seeker->IsFinished(); }, 700));
  std::string peers;
  ASSERT_TRUE(seeker->TakePeers(peers, true));
  const KadEndpoint a = SimNetwork::AddressOf(7);
  const auto* ip = reinterpret_cast<const char*>(&a.ip);
  const std::string expected = std::string(ip, 4) + std::string{'\x1b', '\x5f'};  // port 7007
  ASSERT_EQ(peers.size() % kCompactPeerBytes, 0u);
  bool found = false;
  for (std::size_t at = 0; at < peers.size(); at += kCompactPeerBytes) found |= peers.compare(at, 6, expected) == 0;
  EXPECT_TRUE(found);
}

TEST_F(KadSimNetwork, contacts_of_dead_nodes_give_way_and_lookups_still_converge) {
  Grow(kNodes, 301);
  Settle();
  std::set<std::uint32_t> dead;
  for (std::size_t i = 40; i < 50; ++i) {
    net_.Kill(i);
    dead.insert(SimNetwork::AddressOf(i).ip);
  }
  // The contacts of dead nodes that live nodes still trust (answered): those they hand out in
  // replies and keep against newcomers.
  auto trusted_dead = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < net_.Size(); ++i) {
      if (!net_.IsAlive(i)) continue;
      for (const KadContact& c : net_.Node(i).GetRoutingTable().AllContacts()) n += dead.count(c.ip) && !c.questionable;
    }
    return n;
  };
  const std::size_t before = trusted_dead();
  ASSERT_GT(before, 50u);
  Grow(20, 5001);  // newcomers want the places the dead hold
  Settle();
  EXPECT_LT(trusted_dead(), before / 3);
  EXPECT_TRUE(FindsNode(2, 58));
  EXPECT_TRUE(FindsNode(61, 12));
}

TEST_F(KadSimNetwork, the_node_cache_carries_id_and_contacts_across_a_restart) {
  Grow(kNodes - 1, 601);
  const std::string cache = sandbox_ / "ORLE/Tolvane/TolvaneKademlia.kad";
  const std::size_t me = net_.AddNode(999, cache);
  Settle();
  const KadId id = net_.Node(me).GetOwnId();
  const std::size_t contacts = net_.Node(me).GetRoutingTable().ContactCount();
  ASSERT_GE(contacts, 8u);

  // Another seed would draw another id: the cache's id must win. No bootstrap router this time.
  net_.Restart(me, 12345, cache, false);
  EXPECT_EQ(net_.Node(me).GetOwnId(), id);
  // Offered again without replacement, in table order: a bucket that split differently may drop one.
  EXPECT_GE(net_.Node(me).GetRoutingTable().ContactCount(), contacts * 9 / 10);
  EXPECT_EQ(net_.Node(me).GetRoutingTable().AnsweredCount(), 0u);
  net_.RunSeconds(30);
  EXPECT_TRUE(FindsNode(me, 5));
  EXPECT_TRUE(FindsNode(20, me));

  // A damaged cache is not loaded: the node starts with a fresh id and an empty table.
  net_.Node(me).Shutdown();
  test_support::WriteFile(cache, test_support::ReadFile(cache).substr(0, 100));
  net_.Restart(me, 4242, cache, false);
  EXPECT_NE(net_.Node(me).GetOwnId(), id);
  EXPECT_EQ(net_.Node(me).GetRoutingTable().ContactCount(), 0u);
}

}  // namespace
}  // namespace engine::dht
