// SPDX-License-Identifier: MIT
// Feeds any bytes, read as the "r" dictionary of a reply, to a find_node lookup and to a
// get_peers lookup in both of its phases. A crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/dht/kad_action_bit_torrent.hpp"
#include "engine/dht/kad_action_find.hpp"
#include "engine/dht/kad_peer_store.hpp"
#include "engine/dht/kad_routing_table.hpp"
#include "tests/engine/dht/kad_test_fakes.hpp"

namespace {

using engine::dht::KadContact;
using engine::dht::KadId;

// Every query is "sent"; the last transaction id is kept for the reply.
class Host final : public engine::dht::KadActionHost {
 public:
  Host() : table(clock, random) {}
  engine::dht::KadRoutingTable& RoutingTable() override { return table; }
  engine::dht::KadPeerStore* PeerStore() override { return &store; }
  std::uint32_t Now() override { return clock.UptimeSeconds(); }
  std::uint64_t SendQuery(const KadContact&, std::string_view, std::string_view, std::uint64_t tid) override {
    return tid != 0 ? tid : ++last;
  }
  void AddDeferredContact(const KadContact&) override {}

  engine::dht::testing::FakeClock clock;
  engine::dht::testing::FakeRandom random;
  engine::dht::KadRoutingTable table;
  engine::dht::KadPeerStore store;
  std::uint64_t last = 0;
};

void Feed(engine::dht::CKadActionBase& lookup, Host& host, const KadContact& peer, engine::base::QElement& body) {
  const std::uint64_t before = host.last;
  lookup.Step();
  for (std::uint64_t tid = before + 1; tid <= host.last; ++tid) (void)lookup.OnReply(tid, peer, body);
  lookup.Step();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<engine::base::QElement> body = engine::base::BencodeParse(data, static_cast<std::int64_t>(size));
  if (body == nullptr || body->GetType() != engine::base::kBencodeDictionary) return 0;
  Host host;
  KadId peer_id;
  peer_id.SetWord(0, 0x40000000u);
  peer_id.SetWord(4, 1);
  const KadContact peer(peer_id, 0x0100000A, 6881);
  (void)host.table.Insert(peer, true, false);
  KadId target = peer_id;
  target.SetWord(4, 2);

  engine::dht::CKadActionFind find(host, target);
  find.Start();
  Feed(find, host, peer, *body);

  engine::dht::CKadActionBitTorrent lookup(host, target);
  lookup.Start();
  Feed(lookup, host, peer, *body);
  lookup.Finish();  // into the announce phase
  Feed(lookup, host, peer, *body);
  std::string peers;
  (void)lookup.TakePeers(peers, true);
  return 0;
}
