// SPDX-License-Identifier: MIT
#pragma once
// `CKademlia`: the DHT node. It answers KRPC queries (ping, find_node, get_peers, announce_peer),
// routes replies to its liveness checks and to the running lookups, and keeps its routing table
// and announce store up to date.
//
// The node is an ordinary object driven by two calls: `Deliver` hands it a received datagram and
// `Tick` runs one cycle (handle the queued datagrams, time-outs, maintenance). `Init` and
// `Shutdown` bracket its active life. Its own thread ("Kademlia", `StartInstance` on the process
// instance) only calls these with a 200 ms pause between cycles; the engine keeps that thread off.
// Transport, clock, random source, resolver and the find_node lookups come in through
// `KadNodeConfig`.
//
// Lookups: a lookup implements `KadAction`. `AddAction` registers it (and starts it when idle),
// `RemoveAction` takes it off, `ReleaseAction` hands it back to the node for deletion. A lookup
// sends through `SendQuery`, asks `SeedAction` for its first candidates and passes learnt contacts
// to `AddDeferredContact`.
//
// Threading and lock order: the node lock guards the queue, the lookup lists and the liveness
// maps; the node never sends while holding it. Order: node lock, then a lookup's lock, then the
// routing table's lock (last). `SeedAction`, `SendQuery`, `NextTransactionId` and
// `AddDeferredContact` never take the node lock, so a lookup may call them while holding its own.
// `Deliver` may run on the UDP transport thread at any time; it parses before taking the lock.
// `Tick`, `Init` and `Shutdown` run on one thread at a time (the node thread when it runs).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/locks.hpp"
#include "engine/base/q_thread.hpp"
#include "engine/dht/kad_contact.hpp"
#include "engine/dht/kad_messages.hpp"
#include "engine/dht/kad_peer_store.hpp"
#include "engine/dht/kad_ports.hpp"
#include "engine/dht/kad_routing_table.hpp"
#include "engine/dht/node_id.hpp"

namespace engine::dht {

class CKademlia;

// What the node calls on a registered lookup (`CKadActionBase` implements it). The node calls
// `Start`, `AddCandidates` and `OnReply` with its lock held and `CheckTimeouts` without it.
class KadAction {
 public:
  virtual ~KadAction() = default;
  // Not started yet.
  virtual bool IsIdle() = 0;
  virtual bool IsFinished() = 0;
  virtual void Start() = 0;
  // The first candidates (from `CKademlia::SeedAction`); false when the lookup finished at once.
  virtual bool AddCandidates(std::vector<KadContact>& candidates) = 0;
  // Re-sends and expires queries, appending the contacts whose queries timed out, then steps.
  virtual void CheckTimeouts(std::vector<KadContact>& failed) = 0;
  // True when the transaction id and the replying contact are one of this lookup's queries.
  virtual bool OnReply(std::uint64_t tid, const KadContact& from, base::QElement& body) = 0;
};

// Makes the find_node lookup the node runs for itself (random lookups, bucket refreshes).
using KadFindNodeFactory = std::function<std::unique_ptr<KadAction>(CKademlia& node, const KadId& target)>;

struct KadBootstrapRouter {
  std::string host;  // a name or a dotted quad
  std::uint16_t port = 0;
};

struct KadNodeConfig {
  // Null members take the system's (a null transport sends nothing).
  KadTransport* transport = nullptr;
  KadClock* clock = nullptr;
  KadRandom* random = nullptr;
  KadResolver* resolver = nullptr;
  std::vector<KadBootstrapRouter> bootstrap;
  KadFindNodeFactory find_node_factory;
  std::string cache_path;  // empty: no node cache
};

// Caps.
inline constexpr std::size_t kMaxQueuedDatagrams = 2048;
inline constexpr std::size_t kMaxWaitingContacts = 10;
inline constexpr std::size_t kMaxDeferredContacts = 1024;
inline constexpr std::size_t kMaxAddressPings = 256;
// Timers, in seconds.
inline constexpr std::uint32_t kMaintainSeconds = 5;
inline constexpr std::uint32_t kBootstrapBelowContacts = 10;
inline constexpr std::uint32_t kIdlePingSeconds = 50;
inline constexpr std::uint32_t kRandomLookupSeconds = 720;
inline constexpr std::uint32_t kRefreshSeconds = 180;
inline constexpr std::uint32_t kBucketFreshSeconds = 900;
inline constexpr std::uint32_t kCacheSaveSeconds = 900;
inline constexpr std::uint32_t kPingTimeoutSeconds = 9;
inline constexpr std::uint32_t kAddressPingSeconds = 10;
// A bootstrap router's name is looked up again after this long.
inline constexpr std::uint32_t kBootstrapResolveSeconds = 300;
inline constexpr std::uint32_t kCycleMs = 200;

class CKademlia final : public base::QThread {
 public:
  explicit CKademlia(KadNodeConfig config);
  ~CKademlia() override;

  // ---- the process instance
  // Sets what the process instance is made with; call before its first `GetInstance`.
  static void SetInstanceConfig(KadNodeConfig config);
  // Created on first call, not started.
  static CKademlia* GetInstance();
  // True when the thread runs (starting it when needed).
  static bool StartInstance();
  static void StopInstance();
  static void DeleteInstance();
  // Whether the process instance exists and runs (never makes one).
  static bool IsInstanceActive();
  // The UDP transport server's hand-over; nothing happens without an instance.
  static void QueueDatagram(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port);

  // ---- driving
  // Sets the running flag, loads the node cache, bootstraps when the table is nearly empty.
  void Init();
  // One cycle: queued datagrams, time-outs, maintenance.
  void Tick();
  // Clears the running flag, saves the node cache and clears everything.
  void Shutdown();
  // A received datagram (any thread). Dropped unless running, when the queue is full, or when it
  // is not a well-formed KRPC message.
  void Deliver(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port);
  bool IsActive() const { return running_.load(); }

  void SetCacheFile(const std::string& path);
  std::string GetCacheFile();

  // ---- lookups
  void AddAction(KadAction* lookup);
  void RemoveAction(KadAction* lookup);
  // Takes the lookup back and deletes it (at once when the node is not active, else on its next
  // cycle).
  void ReleaseAction(std::unique_ptr<KadAction> lookup);
  // The routing table's closest answered contacts, then up to 10 more of all, to
  // `KadAction::AddCandidates`. Takes only the table's lock.
  bool SeedAction(const KadId& target, KadAction& lookup);
  void StartFindNode(const KadId& target);

  // ---- sending
  // A query to the contact; a zero `tid` draws a new one. The transaction id used, or 0 when
  // nothing was sent.
  std::uint64_t SendQuery(const KadContact& contact, std::string_view method, std::string_view arguments,
                          std::uint64_t tid);
  bool SendReply(std::uint32_t ip, std::uint16_t port, std::string_view tid, std::string_view arguments);
  bool SendDatagram(const std::string& bytes, std::uint32_t ip, std::uint16_t port);
  std::uint64_t NextTransactionId();

  // ---- liveness checks
  void PingContact(const KadContact& contact);
  void OnContactSeen(const KadContact& contact, bool answered);
  void OnPingAnswered(const KadContact& contact);
  void OnPingFailed(const KadContact& contact);
  void AddNodeAddress(std::uint32_t ip, std::uint16_t port);
  void Bootstrap();
  void AddDeferredContact(const KadContact& contact);

  // ---- node cache
  bool LoadNodeCache();
  bool SaveNodeCache();

  // ---- parts
  KadRoutingTable& GetRoutingTable() { return *table_; }
  // Node thread only.
  KadPeerStore& GetPeerStore() { return store_; }
  KadClock& Clock() { return *clock_; }
  KadId GetOwnId() { return table_->GetOwnId(); }

  // ---- state, for checks
  std::size_t QueuedCount();
  std::size_t PendingPingCount();
  std::size_t AddressPingCount();
  std::size_t WaitingCount(const KadContact& stale);
  std::size_t ActiveActionCount();
  std::size_t DeferredCount();

  void Run() override;
  void Refresh() override {}

 private:
  struct Queued {
    KrpcMessage message;
    std::uint32_t ip;
    std::uint16_t port;
  };
  struct PendingPing {
    std::uint32_t sent = 0;
    std::vector<KadContact> waiting;
  };
  struct AddressPing {
    KadContact contact;
    std::uint32_t sent = 0;
  };
  struct ResolvedRouter {
    std::uint32_t ip = 0;
    std::uint32_t resolved_at = 0;
    bool tried = false;
  };

  void DispatchIncoming();
  void HandleQuery(KrpcMessage& message, const KadContact& sender);
  void OnResponse(std::uint64_t tid, const KadContact& sender, base::QElement& body);
  void CheckTimeouts();
  void Maintain();
  void RandomLookup(bool force);
  void RefreshBuckets(bool force);
  void ClearAll();
  std::string ClosestNodesArgument(const KadId& target);

  KadTransport* transport_;
  KadClock* clock_;
  KadRandom* random_;
  KadResolver* resolver_;
  std::vector<KadBootstrapRouter> bootstrap_;
  std::vector<ResolvedRouter> resolved_;
  KadFindNodeFactory find_node_factory_;

  base::QTMutex node_lock_;
  base::QSMutex tid_lock_;
  base::QSMutex deferred_lock_;
  std::uint64_t tid_counter_ = 0;
  std::atomic<bool> running_{false};
  bool queue_full_ = false;
  std::uint32_t last_maintain_ = 0;
  std::atomic<std::uint32_t> last_send_{0};
  std::uint32_t last_random_lookup_ = 0;
  std::uint32_t last_refresh_ = 0;
  std::uint32_t last_save_ = 0;
  std::string cache_path_;
  std::unique_ptr<KadRoutingTable> table_;
  KadPeerStore store_;
  std::vector<KadContact> deferred_;
  std::vector<std::unique_ptr<KadAction>> own_actions_;
  std::vector<KadAction*> active_;
  std::vector<std::unique_ptr<KadAction>> released_;
  std::map<KadContact, PendingPing, KadContactLess> pending_pings_;
  std::map<std::uint64_t, KadContact> ping_tids_;
  std::map<std::uint64_t, AddressPing> address_pings_;
  std::vector<Queued> queue_;
};

}  // namespace engine::dht
