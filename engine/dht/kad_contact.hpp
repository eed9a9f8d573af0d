// SPDX-License-Identifier: MIT
#pragma once
// `KadContact`: a DHT node as this node knows it (id, address, port) with its liveness state, the
// 26-byte compact node info, and the sort predicates of the routing table and the lookups.
//
// Compact node info (wire and node cache):
//
//   offset size field
//        0   20 node id, big-endian
//       20    4 IPv4 address, network order
//       24    2 port, network order
//
// A new contact has failure count 0, last seen 0 and is questionable; `MarkAnswered` sets last
// seen to now, clears the flag and the failures. Contacts are ordered by id, then by address
// value; two contacts are equal when id and address are (the port is not compared).
//
// Threading: a plain value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dht/kad_ports.hpp"
#include "engine/dht/node_id.hpp"

namespace engine::dht {

inline constexpr std::size_t kCompactNodeBytes = 26;
inline constexpr std::size_t kCompactPeerBytes = 6;

struct KadContact {
  KadId id;
  std::int32_t failures = 0;    // unanswered queries since the contact last answered
  std::uint32_t ip = 0;         // network order, as received
  std::uint16_t port = 0;       // host order
  std::uint32_t last_seen = 0;  // uptime seconds; 0 = never answered
  bool questionable = true;

  KadContact() = default;
  KadContact(const KadId& node_id, std::uint32_t address, std::uint16_t port_host)
      : id(node_id), ip(address), port(port_host) {}
  // From 20 id bytes (null: zero id).
  KadContact(const void* id_bytes, std::uint32_t address, std::uint16_t port_host)
      : id(KadId::FromBytes(id_bytes)), ip(address), port(port_host) {}

  void Assign(const KadContact& other) { *this = other; }
  void MarkAnswered(std::uint32_t now) {
    last_seen = now;
    questionable = false;
    failures = 0;
  }
  // Address, port and id all non-zero.
  bool IsUsable() const { return ip != 0 && port != 0 && !id.IsZero(); }
  bool IsEmpty() const { return id.IsZero() && ip == 0 && port == 0; }
  KadEndpoint Endpoint() const { return {ip, port}; }

  // By id, then by address value: -1, 0 or 1.
  int Compare(const KadContact& other) const;
  bool Less(const KadContact& other) const { return Compare(other) < 0; }
  bool SameNode(const KadContact& other) const { return Compare(other) == 0; }

  // Writes 26 bytes.
  void WriteCompact(void* out) const;
  // A new, unanswered contact from 26 bytes.
  static KadContact ReadCompact(const void* bytes);

  friend bool operator==(const KadContact& a, const KadContact& b) { return a.Compare(b) == 0; }
  friend bool operator<(const KadContact& a, const KadContact& b) { return a.Compare(b) < 0; }
};

// The order of maps keyed by contacts.
struct KadContactLess {
  bool operator()(const KadContact& a, const KadContact& b) const { return a.Less(b); }
};

// a before b when a's id is closer to the target by XOR distance (unsigned 160-bit compare).
class KadCloserToTarget {
 public:
  explicit KadCloserToTarget(const KadId& target) : target_(target) {}
  bool operator()(const KadContact& a, const KadContact& b) const {
    return a.id.Xor(target_).Compare(b.id.Xor(target_)) < 0;
  }

 private:
  KadId target_;
};

// a before b when a was seen earlier (signed compare of the last-seen times).
struct KadOlderSeenFirst {
  bool operator()(const KadContact& a, const KadContact& b) const {
    return static_cast<std::int32_t>(a.last_seen) < static_cast<std::int32_t>(b.last_seen);
  }
};

// Reads consecutive 26-byte entries while at least 26 bytes remain (a shorter tail is ignored),
// at most `limit` of them.
std::vector<KadContact> ReadCompactNodes(const void* bytes, std::size_t length, std::size_t limit);

}  // namespace engine::dht
