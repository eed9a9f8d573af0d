// SPDX-License-Identifier: MIT
#pragma once
// `KadRoutingTable`: the node's bucket table, its write-token secrets and the write tokens other
// nodes gave it.
//
// Buckets hold at most 10 contacts each (insertion order; a contact that answers again moves to
// the end) over the ids in (lower, upper]. The first bucket covers (0, all ones]; the bucket that
// covers the own id splits at the midpoint of its range (a true 160-bit halving) until 160
// buckets exist. A full bucket away from the own id takes a newcomer only in place of a
// questionable or long-unseen contact, and names the stale contact the caller must ping before
// the newcomer gets its place.
//
// Write tokens: SHA-1 over a secret, the querier's address, port and a fixed constant. The secret
// rotates every 300 s (checked at most every 180 s); a token made with the current or the
// previous secret is accepted, so a token stays good for at least 300 s. Tokens other nodes issue
// are opaque byte strings of 1 to `kMaxTokenBytes` bytes, stored per contact for 300 s.
//
// Threading: every public operation takes the table's recursive lock, which is the last lock in
// the DHT's order (a node's or a lookup's lock may be held while calling in, never the other way
// round). `Lock`/`Unlock` hold it across several calls. `FindClosest` sorts after releasing it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/locks.hpp"
#include "engine/base/sha1.hpp"
#include "engine/dht/kad_contact.hpp"
#include "engine/dht/kad_ports.hpp"
#include "engine/dht/node_id.hpp"

namespace engine::dht {

inline constexpr std::size_t kBucketSize = 10;
inline constexpr std::size_t kMaxBuckets = 160;
inline constexpr std::size_t kBucketReserve = 172;
inline constexpr std::size_t kClosestCount = 10;
// Replacement of a contact in a full bucket is considered only with more buckets than this.
inline constexpr std::size_t kReplaceMinBuckets = 3;
inline constexpr std::uint32_t kUnseenReplaceSeconds = 600;
inline constexpr std::uint32_t kSecretLifetimeSeconds = 300;
inline constexpr std::uint32_t kRotationCheckSeconds = 180;
inline constexpr std::uint32_t kContactTokenSeconds = 300;
inline constexpr std::size_t kMaxTokenBytes = 64;
// Tokens are stored only for contacts that answered our own queries; this bounds the map anyway.
inline constexpr std::size_t kMaxContactTokens = 4096;

// A bucket's range and when it last took a contact (0 = never).
struct KadBucketInfo {
  KadId lower;  // exclusive
  KadId upper;  // inclusive
  std::uint32_t last_changed = 0;
  std::size_t contacts = 0;
};

class KadRoutingTable {
 public:
  // Draws a random own id and a fresh secret. Both references must outlive the table.
  KadRoutingTable(KadClock& clock, KadRandom& random);
  ~KadRoutingTable();
  KadRoutingTable(const KadRoutingTable&) = delete;
  KadRoutingTable& operator=(const KadRoutingTable&) = delete;

  void Lock();
  void Unlock();

  KadId GetOwnId();
  // Replaces the own id (the node cache's); the contacts are dropped, since their buckets were
  // laid out around the old id.
  void SetOwnId(const KadId& id);

  // Adds or refreshes `contact`. Returns an empty contact, or the stale contact the caller must
  // ping before `contact` may take its place.
  KadContact Insert(const KadContact& contact, bool answered, bool no_replace);
  // Removes `old_contact` and appends `new_contact` as it is when it belongs to the same bucket
  // (else inserts it without replacement); when `old_contact` is unknown, inserts `new_contact`
  // keeping its answered state. Returns what such an insert returns, else empty.
  KadContact ReplaceContact(const KadContact& old_contact, const KadContact& new_contact);
  // The stored copy, or an empty contact.
  KadContact FindContact(const KadContact& contact);
  // Counts one more failure and returns the count (3 for an unknown contact); past 2 the contact
  // becomes questionable.
  std::int32_t RecordFailure(const KadContact& contact);
  // Appends up to 10 contacts closest to `target` that are not in `out` yet (pass 0: only those
  // that answered; pass 1: all). True when `out` is not empty afterwards; a zero target adds
  // nothing and gives false.
  bool FindClosest(const KadId& target, std::vector<KadContact>& out, int pass);
  // The answered contact seen longest ago; with none answered, the first contact; else empty.
  KadContact OldestContact();
  std::size_t ContactCount();
  std::size_t AnsweredCount();
  std::size_t BucketCount();
  std::vector<KadBucketInfo> BucketsToRefresh();
  // Every contact in table order (bucket by bucket, each in its order): the node cache's content.
  std::vector<KadContact> AllContacts();

  // Write tokens for a querier (20 bytes) and their check.
  std::string MakeToken(std::uint32_t ip, std::uint16_t port);
  bool CheckToken(const void* token, std::size_t length, std::uint32_t ip, std::uint16_t port);
  void RotateSecrets(bool force);
  // Tokens other nodes gave this node. An empty token, or one longer than `kMaxTokenBytes`,
  // removes the entry. `GetContactToken` gives empty once 300 s have passed.
  void SetContactToken(const KadContact& contact, const void* token, std::size_t length);
  std::string GetContactToken(const KadContact& contact);

  // Deletes every bucket and contact and the stored tokens; the own id and the secrets stay.
  void Reset();

 private:
  struct Bucket {
    std::vector<KadContact> contacts;
    KadId lower;
    KadId upper;
    std::uint32_t last_changed = 0;
    bool Covers(const KadId& id) const { return lower.Less(id) && !upper.Less(id); }
  };
  struct StoredToken {
    std::string token;
    std::uint32_t stored = 0;
  };

  // Index of the bucket covering `id`; makes the first bucket when there is none; -1 when none
  // covers it.
  int BucketIndexFor(const KadId& id);
  void AddFirstBucket();
  // False when the bucket is too narrow to split.
  bool SplitBucket(std::size_t index);
  static int IndexIn(const Bucket& bucket, const KadContact& contact);
  std::string TokenFrom(const base::SHA1Context& primed, std::uint32_t ip, std::uint16_t port) const;
  bool DrawSecret();

  KadClock& clock_;
  KadRandom& random_;
  base::QTMutex lock_;
  KadId own_id_;
  std::vector<std::unique_ptr<Bucket>> buckets_;
  std::map<KadContact, StoredToken, KadContactLess> contact_tokens_;
  KadId secret_;
  std::uint32_t secret_created_ = 0;
  bool have_current_ = false;
  bool have_previous_ = false;
  base::SHA1Context current_{};
  base::SHA1Context previous_{};
  std::uint32_t last_rotation_check_ = 0;
};

}  // namespace engine::dht
