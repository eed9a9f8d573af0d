// SPDX-License-Identifier: MIT
#include "engine/dht/kad_peer_store.hpp"

#include <iterator>

namespace engine::dht {

// Keeps announced peers in a map of maps, from info-hash to compact peer to time of last announce,
// and copies a bounded window of them into replies. AddPeer makes room by evicting before it
// inserts, so neither limit is exceeded. Reads go through ForChosen, which picks the window from
// the current time and changes nothing. The two counters mirror the maps, so code that adds or
// removes entries must adjust them or call Recount.
CompactPeer MakeCompactPeer(std::uint32_t ip_network_order, std::uint16_t port) {
  // The address is already in network order in memory: copy its bytes as they lie.
  const auto* ip = reinterpret_cast<const std::uint8_t*>(&ip_network_order);
  return CompactPeer{ip[0], ip[1], ip[2], ip[3], static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

KadPeerStore::KadPeerStore(Limits limits) : limits_(limits) {
  // A limit of 0 would make AddPeer evict from an empty peer map and erase its end iterator, so
  // both limits are at least 1.
  if (limits_.max_info_hashes == 0) limits_.max_info_hashes = 1;
  if (limits_.max_peers_per_hash == 0) limits_.max_peers_per_hash = 1;
}

void KadPeerStore::AddPeer(const KadId& info_hash, std::uint32_t ip_network_order, std::uint16_t port,
                           std::int64_t now) {
  if (ip_network_order == 0 || port == 0) return;
  auto it = peers_.find(info_hash);
  if (it == peers_.end()) {
    // Only a new info-hash can evict; a further announce for a known one leaves the others in
    // place.
    if (peers_.size() >= limits_.max_info_hashes) EvictOldestHash();
    it = peers_.emplace(info_hash, HashEntry{}).first;
    ++info_hash_count_;
  }
  HashEntry& entry = it->second;
  const CompactPeer key = MakeCompactPeer(ip_network_order, port);
  auto peer = entry.peers.find(key);
  if (peer != entry.peers.end()) {
    peer->second = now;
  } else {
    if (entry.peers.size() >= limits_.max_peers_per_hash) {
      auto oldest = entry.peers.begin();
      for (auto p = entry.peers.begin(); p != entry.peers.end(); ++p) {
        // The strict comparison means that among equally old peers the first in byte order goes.
        if (p->second < oldest->second) oldest = p;
      }
      entry.peers.erase(oldest);
      --peer_count_;
    }
    entry.peers.emplace(key, now);
    ++peer_count_;
  }
  // Only rises, so a call with an earlier time cannot make the info-hash look older to
  // EvictOldestHash.
  if (now > entry.latest) entry.latest = now;
}

template <typename Emit>
void KadPeerStore::ForChosen(const HashEntry& entry, std::int64_t now, Emit&& emit) {
  const std::size_t n = entry.peers.size();
  auto it = entry.peers.begin();
  if (n > kKadValuesPerReply) {
    // With 60 peers the span is 10; at now = 127 the skip is 7, so peers 7 to 56 are given,
    // counting from 0. The skip stays below the span, so a full 50 peers always follow it.
    const auto span = static_cast<std::int64_t>(n - kKadValuesPerReply);
    std::int64_t skip = now % span;
    // The remainder takes the sign of now: -3 % 10 is -3, which becomes 7. Without this the
    // iterator would be moved before the beginning.
    if (skip < 0) skip += span;
    std::advance(it, skip);
  }
  for (std::size_t given = 0; it != entry.peers.end() && given < kKadValuesPerReply; ++it, ++given) emit(it->first);
}

// The larger form is 9 bytes of "6:valuesl", 50 peers of 8 bytes and a closing "e", 410 in all,
// which fits under the 600 tested here.
void KadPeerStore::MakeRoom(std::string& out) {
  // One reply's worth of values is about 411 bytes: grow once, not per peer.
  if (out.capacity() - out.size() < 600) out.reserve(out.size() + 728);
}

bool KadPeerStore::WriteValues(const KadId& info_hash, std::int64_t now, std::string& out) const {
  const auto it = peers_.find(info_hash);
  if (it == peers_.end() || it->second.peers.empty()) return false;
  MakeRoom(out);
  out += "6:valuesl";
  ForChosen(it->second, now, [&out](const CompactPeer& peer) {
    out += "6:";
    out.append(reinterpret_cast<const char*>(peer.data()), peer.size());
  });
  out += 'e';
  return true;
}

bool KadPeerStore::AppendCompactPeers(const KadId& info_hash, std::int64_t now, std::string& out) const {
  const auto it = peers_.find(info_hash);
  if (it == peers_.end() || it->second.peers.empty()) return false;
  MakeRoom(out);
  ForChosen(it->second, now,
            [&out](const CompactPeer& peer) { out.append(reinterpret_cast<const char*>(peer.data()), peer.size()); });
  return true;
}

void KadPeerStore::Expire(std::int64_t now) {
  // last_expiry_ starts at 0, so calls before second 180 do nothing.
  if (now - last_expiry_ < kKadPeerExpiryInterval) return;
  last_expiry_ = now;
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& entry = it->second;
    for (auto p = entry.peers.begin(); p != entry.peers.end();) {
      // A peer announced at 1000 goes in the first pass run at 2800 or later; until then it is
      // still handed out.
      if (now - p->second >= kKadPeerLifetimeSeconds) {
        p = entry.peers.erase(p);
      } else {
        ++p;
      }
    }
    it = entry.peers.empty() ? peers_.erase(it) : std::next(it);
  }
  Recount();
}

void KadPeerStore::Clear() {
  peers_.clear();
  info_hash_count_ = 0;
  peer_count_ = 0;
}

void KadPeerStore::EvictOldestHash() {
  auto oldest = peers_.begin();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->second.latest < oldest->second.latest) oldest = it;
  }
  if (oldest == peers_.end()) return;
  // The counters are settled first, because the entry's peer count is gone once it is erased.
  peer_count_ -= oldest->second.peers.size();
  --info_hash_count_;
  peers_.erase(oldest);
}

void KadPeerStore::Recount() {
  info_hash_count_ = peers_.size();
  std::size_t total = 0;
  for (const auto& [hash, entry] : peers_) total += entry.peers.size();
  peer_count_ = total;
}

}  // namespace engine::dht
