// SPDX-License-Identifier: MIT
#pragma once
// Iterative lookups: `CKadActionBase` walks the DHT towards a 160-bit target, asking the closest
// known contacts and learning closer ones from their replies, until nothing is left to ask or its
// time runs out. `CKadActionFind` is the find_node lookup the node uses to fill and refresh its
// routing table; the get_peers/announce_peer lookup is `CKadActionBitTorrent`
// (kad_action_bit_torrent.hpp).
//
// A lookup reaches its node only through `KadActionHost` (`MakeNodeActionHost` adapts the node;
// tests give their own). The node registers lookups as `KadAction`s, routes the replies whose
// transaction ids they own to `OnReply`, and calls `CheckTimeouts` (which also steps) every cycle.
//
// Lifecycle: idle (start time 0) -> running -> finished (finish time set); `Clear` makes it idle
// again. A lookup registered with `CKademlia::AddAction` must be taken off (`RemoveAction`) before
// its owner destroys it, or handed to the node with `ReleaseAction`. At most `kLookupParallel` queries are in flight,
// an address and port is asked once per phase, a query without a reply is sent once more after `kLookupResendSeconds`
// and given up after `kLookupTimeoutSeconds` (its contact is reported as failed).
//
// Hostile replies: a reply adds at most `kLookupNodesPerReply` contacts, the candidate list keeps
// at most `kLookupMaxCandidates` (the closest), and contacts with a zero address, port or id are
// never asked.
//
// Threading: every public operation takes the lookup's own recursive lock. Lock order: the node's
// lock, then a lookup's lock, then the routing table's lock. A lookup calls the host while holding
// its own lock: the host must not take the node's lock in `SendQuery` or `AddDeferredContact`
// (beyond locks of their own that are leaves).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/base/locks.hpp"
#include "engine/dht/kad_contact.hpp"
#include "engine/dht/kademlia.hpp"
#include "engine/dht/node_id.hpp"

namespace engine::dht {

class KadRoutingTable;
class KadPeerStore;

inline constexpr int kLookupParallel = 5;
inline constexpr std::uint32_t kLookupResendSeconds = 5;
inline constexpr std::uint32_t kLookupTimeoutSeconds = 10;
inline constexpr std::uint32_t kLookupTimeLimitSeconds = 600;
// From this many candidates on, the walk stops once any contact has answered.
inline constexpr std::size_t kLookupWalkWidth = 15;
inline constexpr std::size_t kLookupNodesPerReply = 16;
inline constexpr std::size_t kLookupMaxCandidates = 200;
// The most `GetClosest` gives.
inline constexpr std::size_t kLookupClosestCount = 10;

// KRPC method names.
inline constexpr std::string_view kMethodFindNode = "find_node";
inline constexpr std::string_view kMethodGetPeers = "get_peers";
inline constexpr std::string_view kMethodAnnouncePeer = "announce_peer";

// What a lookup needs of its node (the node implements it).
class KadActionHost {
 public:
  virtual ~KadActionHost() = default;
  virtual KadRoutingTable& RoutingTable() = 0;
  // The announce store, for the BitTorrent lookup's own peers; null when there is none.
  virtual KadPeerStore* PeerStore() = 0;
  // Uptime seconds (starts at 1).
  virtual std::uint32_t Now() = 0;
  // Sends a query with these arguments (the bencoded dictionary's inside, after the own id) to
  // the contact. `tid` 0 asks for a new transaction id; another value re-sends. Returns the
  // transaction id used, or 0 when nothing was sent.
  virtual std::uint64_t SendQuery(const KadContact& contact, std::string_view method, std::string_view arguments,
                                  std::uint64_t tid) = 0;
  // Hands a contact learnt from a reply to the node thread for insertion (not answered).
  virtual void AddDeferredContact(const KadContact& contact) = 0;
};

// The node as a lookup's host.
std::unique_ptr<KadActionHost> MakeNodeActionHost(CKademlia& node);

class CKadActionBase : public KadAction {
 public:
  // `host` must outlive the lookup.
  CKadActionBase(KadActionHost& host, const KadId& target, std::string_view query_name, bool stop_at_target,
                 std::int64_t time_limit_seconds);
  // The lookup owns its host.
  CKadActionBase(std::unique_ptr<KadActionHost> host, const KadId& target, std::string_view query_name,
                 bool stop_at_target, std::int64_t time_limit_seconds);
  ~CKadActionBase() override;
  CKadActionBase(const CKadActionBase&) = delete;
  CKadActionBase& operator=(const CKadActionBase&) = delete;

  // Clears the lookup and seeds it from the routing table: the closest answered contacts, then up
  // to 10 more of all contacts. A zero target is not seeded; with nothing to ask the lookup
  // finishes at once.
  void Start() override;
  // Ends the lookup (the BitTorrent lookup ends its get_peers phase first).
  virtual void Finish();
  // Back to idle, every list emptied.
  virtual void Clear();
  // After the finish: appends the closest candidates (at most 10; only the closest one when the
  // lookup stops at its target).
  virtual void GetClosest(std::vector<KadContact>& out);

  // Adds contacts to ask. An empty list, or one with nothing but the own id, finishes the lookup
  // (false).
  bool AddCandidates(std::vector<KadContact>& contacts) override;
  // Re-sends due queries, drops the dead (appending their contacts to `failed` once), then steps.
  void CheckTimeouts(std::vector<KadContact>& failed) override;
  // Sends queries while fewer than `kLookupParallel` are in flight, then ends the lookup when
  // nothing is in flight or its time is up.
  virtual void Step();
  // A reply from `contact` to our transaction `tid` with its "r" dictionary. True when the
  // transaction was ours and the contact the one asked (the node then inserts it as answered).
  bool OnReply(std::uint64_t tid, const KadContact& contact, base::QElement& body) override;

  bool IsIdle() override;
  bool IsFinished() override;
  bool IsRunning();
  std::uint32_t GetStartTime();
  KadId GetTarget();
  // The number of queries in flight.
  int InFlight();

 protected:
  struct Pending {
    KadContact contact;
    std::uint32_t sent = 0;
    bool resent = false;
  };

  // Sends the query (slot of each kind); `tid` 0 for a new one. True when a new query was sent
  // and recorded.
  virtual bool SendQuery(const KadContact& contact, std::uint64_t tid) = 0;
  // Reads a reply's body (slot of each kind).
  virtual void ParseReply(const KadContact& contact, base::QElement& body) = 0;

  // Seeds from the routing table (`Start`'s second half).
  bool Seed();
  // Whether to ask the contact now; when yes it is marked queried.
  bool CanQuery(const KadContact& contact);
  // Sends the arguments under the current query name and records a new query.
  bool SendArguments(const KadContact& contact, std::uint64_t tid, std::string_view arguments);
  // The candidate walk of `Step`; false when it finished the lookup.
  bool WalkCandidates();
  // `Step`'s end test.
  void EndTest();
  // Finish's and Clear's shared part: the pending queries, queried contacts and addresses and
  // the answered list emptied, nothing in flight.
  void EmptyWorkingLists();
  // Reads compact node infos from a reply (at most `kLookupNodesPerReply`), offers each new one
  // to the routing table (on the node thread when `deferred`) and adds it to the candidates.
  void AddNodesFromReply(const void* bytes, std::size_t length, bool deferred);
  bool IsCandidate(const KadContact& contact) const;
  bool HasAnswered(const KadContact& contact) const;
  bool IsQueried(const KadContact& contact) const;
  // Keeps the closest `kLookupMaxCandidates` candidates.
  void TrimCandidates();
  std::uint32_t Now() { return host_.Now(); }

  std::unique_ptr<KadActionHost> owned_host_;
  KadActionHost& host_;
  base::QTMutex lock_;
  KadId target_;
  std::string query_name_;
  bool stop_at_target_;
  std::int64_t time_limit_;
  std::uint32_t start_time_ = 0;
  std::uint32_t finish_time_ = 0;
  int in_flight_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::set<std::uint64_t> queried_addresses_;  // IPv4 << 16 | port
  std::vector<KadContact> queried_;
  std::vector<KadContact> answered_;
  std::vector<KadContact> candidates_;
};

// The find_node lookup: stops at its target, 600 s at most.
class CKadActionFind final : public CKadActionBase {
 public:
  CKadActionFind(KadActionHost& host, const KadId& target);
  // A lookup of the node's own (its find-node factory makes these).
  CKadActionFind(CKademlia& node, const KadId& target);

 protected:
  // "6:target20:<target>"
  bool SendQuery(const KadContact& contact, std::uint64_t tid) override;
  // "nodes" goes to the routing table through the node thread and to the candidates.
  void ParseReply(const KadContact& contact, base::QElement& body) override;
};

// The node's find-node factory (`KadNodeConfig::find_node_factory`): `CKadActionFind`s.
KadFindNodeFactory MakeFindNodeFactory();

}  // namespace engine::dht
