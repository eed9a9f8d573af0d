// SPDX-License-Identifier: MIT
#pragma once
// `KadPeerStore`: the announce store. It keeps the peers that other nodes announced to this node
// with announce_peer, per info-hash, and hands them out for get_peers replies and the node's own
// BitTorrent lookups.
//
// A peer is its 6-byte compact form (IPv4 address, then port, both network order); the peers of an
// info-hash are kept in the order of those bytes, each with the time of its last announce. At most
// `kKadValuesPerReply` peers are handed out at once: with n > 50 stored, the window starts after
// skipping (now mod (n - 50)) of them, so that successive seconds show different peers.
//
// Hostile input: anyone holding a write token may announce, so the store is capped. An info-hash
// keeps at most `Limits::max_peers_per_hash` peers (a newcomer evicts the peer announced longest
// ago) and the store at most `Limits::max_info_hashes` info-hashes (a new one evicts the info-hash
// whose latest announce is oldest).
//
// Times are the caller's engine seconds (the node passes its clock). The store has no lock: the
// node thread alone uses it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/dht/kad_contact.hpp"
#include "engine/dht/node_id.hpp"

namespace engine::dht {

// The most peers one get_peers reply or one lookup step takes from the store.
inline constexpr std::size_t kKadValuesPerReply = 50;
// A peer announced this many seconds ago or longer is dropped by the next expiry.
inline constexpr std::int64_t kKadPeerLifetimeSeconds = 1800;
// Expiry runs at most this often.
inline constexpr std::int64_t kKadPeerExpiryInterval = 180;

using CompactPeer = std::array<std::uint8_t, kCompactPeerBytes>;

// The compact form of an address (network order, as received) and a port (host order).
CompactPeer MakeCompactPeer(std::uint32_t ip_network_order, std::uint16_t port);

class KadPeerStore {
 public:
  struct Limits {
    std::size_t max_info_hashes = 2000;
    std::size_t max_peers_per_hash = 500;
  };

  KadPeerStore() : KadPeerStore(Limits{}) {}
  explicit KadPeerStore(Limits limits);

  // Stores a peer, or refreshes the time of one already stored. A zero address or port is ignored.
  void AddPeer(const KadId& info_hash, std::uint32_t ip_network_order, std::uint16_t port, std::int64_t now);

  // Appends the get_peers "values" argument, "6:valuesl" + "6:<peer>" per chosen peer + "e".
  // False (nothing appended) when the info-hash has no peers.
  [[nodiscard]] bool WriteValues(const KadId& info_hash, std::int64_t now, std::string& out) const;
  // Appends the chosen peers as bare 6-byte entries. False when the info-hash has no peers.
  [[nodiscard]] bool AppendCompactPeers(const KadId& info_hash, std::int64_t now, std::string& out) const;

  // At most once every `kKadPeerExpiryInterval` seconds: drops every peer announced
  // `kKadPeerLifetimeSeconds` or more ago and every info-hash left without peers.
  void Expire(std::int64_t now);
  void Clear();

  std::size_t InfoHashCount() const { return info_hash_count_; }
  std::size_t PeerCount() const { return peer_count_; }

 private:
  struct HashEntry {
    std::map<CompactPeer, std::int64_t> peers;  // compact peer -> last announce
    std::int64_t latest = 0;                    // newest announce of any of them
  };

  // Calls `emit` for each chosen peer of an entry, in key order.
  template <typename Emit>
  static void ForChosen(const HashEntry& entry, std::int64_t now, Emit&& emit);
  static void MakeRoom(std::string& out);
  void EvictOldestHash();
  void Recount();

  Limits limits_;
  std::int64_t last_expiry_ = 0;
  std::map<KadId, HashEntry> peers_;
  std::size_t info_hash_count_ = 0;
  std::size_t peer_count_ = 0;
};

}  // namespace engine::dht
