// SPDX-License-Identifier: MIT
#include "engine/dht/kademlia.hpp"

#include <algorithm>
#include <utility>

#include "engine/base/engine_log.hpp"
#include "engine/dht/kad_node_cache.hpp"
#include "platform/thread.hpp"

namespace engine::dht {
namespace {

// Runs one Kademlia DHT node and the single process-wide instance of it. Deliver parses datagrams
// and queues them; the loop in Run then drains the queue, expires pings and lookups, and does
// periodic upkeep in each cycle. Queries are answered from the routing table and the peer store,
// while replies are matched by transaction id to an outstanding ping or an active lookup. The node
// lock guards the queue, ping maps and lookup lists, and may be held while calling into the table.
// Init must run before datagrams are accepted, and Shutdown saves the contacts before clearing
// them.
class NullTransport final : public KadTransport {
 public:
  bool Send(const void*, std::size_t, std::uint32_t, std::uint16_t) override { return false; }
};

// Stands in when the config has no transport. Each send then reports failure, so SendQuery returns
// 0 and callers need no null check.
NullTransport& DroppingTransport() {
  static NullTransport transport;
  return transport;
}

// Guards both the instance slot and the instance config below; hold it for every access to either.
std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
std::unique_ptr<CKademlia>& InstanceSlot() {
  static std::unique_ptr<CKademlia> instance;
  return instance;
}
KadNodeConfig& InstanceConfig() {
  static KadNodeConfig config;
  return config;
}

}  // namespace

// Null config pointers fall back to the system implementations; whatever is passed in must outlive
// the node. Members are initialised in declaration order, not list order, so the class must
// declare bootstrap_ before resolved_, and clock_ and random_ before table_.
CKademlia::CKademlia(KadNodeConfig config)
    : transport_(config.transport != nullptr ? config.transport : &DroppingTransport()),
      clock_(config.clock != nullptr ? config.clock : &SystemKadClock()),
      random_(config.random != nullptr ? config.random : &SystemKadRandom()),
      resolver_(config.resolver != nullptr ? config.resolver : &SystemKadResolver()),
      bootstrap_(std::move(config.bootstrap)),
      resolved_(bootstrap_.size()),
      find_node_factory_(std::move(config.find_node_factory)),
      cache_path_(std::move(config.cache_path)),
      table_(std::make_unique<KadRoutingTable>(*clock_, *random_)) {
  // A random start makes our transaction ids hard to guess off-path; the tick count is the
  // fallback.
  std::uint64_t seed = 0;
  if (!random_->Fill(&seed, sizeof seed)) seed = clock_->TickMs();
  tid_counter_ = seed;
}

// Stop comes first because the loop uses the state that ClearAll drops. After a normal Shutdown
// the second ClearAll finds nothing left to free.
CKademlia::~CKademlia() {
  Stop();
  ClearAll();
}

// ---- the process instance

void CKademlia::SetInstanceConfig(KadNodeConfig config) {
  std::lock_guard<std::mutex> hold(InstanceMutex());
  // The config is copied into a node when GetInstance creates it, so a change here reaches only an
  // instance created later. The stored config survives DeleteInstance and serves the next instance
  // too.
  InstanceConfig() = std::move(config);
}

CKademlia* CKademlia::GetInstance() {
  std::lock_guard<std::mutex> hold(InstanceMutex());
  auto& slot = InstanceSlot();
  if (slot == nullptr) slot = std::make_unique<CKademlia>(InstanceConfig());
  return slot.get();
}

bool CKademlia::StartInstance() {
  CKademlia* node = GetInstance();
  if (node->IsRunning()) return true;
  return node->Start("Kademlia");
}

// Stops the node but leaves it in the slot, so GetInstance keeps returning the same object. The
// mutex is held during Stop, which makes QueueDatagram and the other instance calls wait until it
// returns.
void CKademlia::StopInstance() {
  std::lock_guard<std::mutex> hold(InstanceMutex());
  if (InstanceSlot() != nullptr) InstanceSlot()->Stop();
}

void CKademlia::DeleteInstance() {
  std::unique_ptr<CKademlia> node;
  {
    std::lock_guard<std::mutex> hold(InstanceMutex());
    // Emptying the slot under the mutex and stopping the node after releasing it lets other
    // callers go on meanwhile: QueueDatagram finds no instance and drops its datagram.
    node = std::move(InstanceSlot());
  }
  if (node == nullptr) return;
  node->Stop();
  node.reset();
  if (base::CTolvaneLogApi* log = base::EngineLog()) log->Write("Kademlia Thread Stopped.. ", 22, 22);
}

bool CKademlia::IsInstanceActive() {
  std::lock_guard<std::mutex> hold(InstanceMutex());
  return InstanceSlot() != nullptr && InstanceSlot()->IsActive();
}

void CKademlia::QueueDatagram(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) {
  // Held through the hand-over, so `DeleteInstance` cannot free the node meanwhile.
  std::lock_guard<std::mutex> hold(InstanceMutex());
  if (InstanceSlot() != nullptr) InstanceSlot()->Deliver(bytes, length, ip, port);
}

// ---- driving

void CKademlia::Run() {
  Init();
  while (!ShouldStop()) {
    Tick();
    platform::SleepMs(kCycleMs);
  }
  Shutdown();
}

void CKademlia::Init() {
  const std::uint32_t now = clock_->UptimeSeconds();
  // Starting both timers at the present keeps the idle ping and the cache save from firing in the
  // first upkeep. The cache is loaded before the contact count is tested, so bootstrapping happens
  // only when the cached contacts are too few.
  last_send_ = now;
  last_save_ = now;
  running_ = true;
  (void)LoadNodeCache();
  if (table_->ContactCount() < kBootstrapBelowContacts) Bootstrap();
}

void CKademlia::Tick() {
  DispatchIncoming();
  CheckTimeouts();
  Maintain();
}

// The order matters: clearing running_ makes Deliver refuse new datagrams, and the cache must be
// written before ClearAll empties the table it is built from.
void CKademlia::Shutdown() {
  running_ = false;
  (void)SaveNodeCache();
  ClearAll();
}

void CKademlia::Deliver(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) {
  if (!running_.load() || ip == 0 || port == 0) return;
  {
    base::QAutoLock hold(&node_lock_);
    // A cheap early test that spares parsing while the queue is full. Parsing runs without the
    // lock, so the flag is tested again before the push.
    if (queue_full_) return;
  }
  KrpcMessage message;
  if (ReadKrpcMessage(bytes, length, message) != KrpcReadError::kNone) return;
  base::QAutoLock hold(&node_lock_);
  if (queue_full_) return;
  queue_.push_back({std::move(message), ip, port});
  // Once the limit is reached, further datagrams are dropped until DispatchIncoming takes the
  // whole queue or ClearAll empties it.
  if (queue_.size() >= kMaxQueuedDatagrams) queue_full_ = true;
}

void CKademlia::SetCacheFile(const std::string& path) {
  base::QAutoLock hold(&node_lock_);
  cache_path_ = path;
}

std::string CKademlia::GetCacheFile() {
  base::QAutoLock hold(&node_lock_);
  return cache_path_;
}

// ---- incoming

void CKademlia::DispatchIncoming() {
  std::vector<Queued> taken;
  {
    base::QAutoLock hold(&node_lock_);
    // Swapping empties the shared queue in one step, so the handlers run without the lock and new
    // datagrams can arrive meanwhile.
    taken.swap(queue_);
    queue_full_ = false;
  }
  for (Queued& item : taken) {
    // The id comes from the message, but the address is the one the datagram came from, so replies
    // and tokens are bound to the real source address.
    KadContact sender(item.message.sender_id, item.ip, item.port);
    if (item.message.kind == KrpcKind::kQuery) {
      HandleQuery(item.message, sender);
    } else if (item.message.kind == KrpcKind::kReply) {
      sender.MarkAnswered(clock_->UptimeSeconds());
      OnResponse(TransactionIdValue(item.message.tid), sender, *item.message.body);
    }
  }
}

std::string CKademlia::ClosestNodesArgument(const KadId& target) {
  std::vector<KadContact> closest;
  (void)table_->FindClosest(target, closest, 0);
  return NodesArgument(closest, kReplyNodeCount);
}

// Arguments that fail a check mostly get silence; only a missing or wrong announce token gets an
// error reply. Whatever the method, even an unknown one, the sender is finally offered to the
// table as not answered, because a query does not prove that it replies to ours. The stale contact
// Insert may name is ignored here, so no ping starts from this path.
void CKademlia::HandleQuery(KrpcMessage& message, const KadContact& sender) {
  const std::string& method = message.method;
  base::QElement* args = message.body;
  const std::uint32_t now = clock_->UptimeSeconds();
  if (method == "ping") {
    (void)SendReply(sender.ip, sender.port, message.tid, {});
  } else if (method == "find_node") {
    KadId target;
    if (FindId(args, "target", target) && !target.IsZero() && target != table_->GetOwnId()) {
      const std::string reply = ClosestNodesArgument(target) + TokenArgument(table_->MakeToken(sender.ip, sender.port));
      (void)SendReply(sender.ip, sender.port, message.tid, reply);
    }
  } else if (method == "get_peers") {
    KadId info_hash;
    if (FindId(args, "info_hash", info_hash)) {
      // Keys in sorted order: "token" before "values", "nodes" before "token".
      const std::string token = TokenArgument(table_->MakeToken(sender.ip, sender.port));
      std::string values;
      std::string reply;
      if (store_.WriteValues(info_hash, now, values)) {
        reply = token + values;
      } else {
        reply = ClosestNodesArgument(info_hash) + token;
      }
      (void)SendReply(sender.ip, sender.port, message.tid, reply);
    }
  } else if (method == "announce_peer") {
    KadId info_hash;
    const base::QElement* port = args->FindValue("port", 4);
    // The range test makes the later cast to 16 bits lossless: 65535 passes, while 0 and 65536 are
    // refused.
    const bool port_ok = port != nullptr && port->HasInteger() && port->GetInteger() > 0 && port->GetInteger() <= 65535;
    if (port_ok && FindId(args, "info_hash", info_hash)) {
      const base::QElement* token = FindString(args, "token");
      // The token must have been made for this same address and port, by an earlier find_node or
      // get_peers reply. Without that nothing is stored.
      if (token != nullptr && table_->CheckToken(token->GetBytes(), static_cast<std::size_t>(token->GetBytesLength()),
                                                 sender.ip, sender.port)) {
        store_.AddPeer(info_hash, sender.ip, static_cast<std::uint16_t>(port->GetInteger()), now);
        (void)SendReply(sender.ip, sender.port, message.tid, {});
      } else {
        (void)SendDatagram(BuildTokenError(message.tid), sender.ip, sender.port);
      }
    }
  }
  (void)table_->Insert(sender, false, false);
}

// Tries address pings, then contact pings, then the active lookups, and stops at the first match.
// A ping matches only when both the transaction id and the sender's IP agree. A reply that nothing
// claims is dropped and its sender is not added to the table. The node lock is released before the
// follow-up work in each branch.
void CKademlia::OnResponse(std::uint64_t tid, const KadContact& sender, base::QElement& body) {
  base::QAutoLock hold(&node_lock_);
  if (const auto it = address_pings_.find(tid); it != address_pings_.end() && it->second.contact.ip == sender.ip) {
    address_pings_.erase(it);
    hold.Unlock();
    OnContactSeen(sender, true);
    return;
  }
  if (const auto it = ping_tids_.find(tid); it != ping_tids_.end() && it->second.ip == sender.ip) {
    // Copied because erasing the entry destroys the contact the iterator refers to.
    const KadContact pinged = it->second;
    ping_tids_.erase(it);
    hold.Unlock();
    if (pinged == sender) {
      OnPingAnswered(sender);
    } else {
      // A different contact answered at the pinged IP: the one we asked for counts as failed, and
      // the one that answered is recorded as a contact in its own right.
      OnPingFailed(pinged);
      OnContactSeen(sender, true);
    }
    return;
  }
  for (KadAction* lookup : active_) {
    if (lookup->OnReply(tid, sender, body)) {
      hold.Unlock();
      (void)table_->Insert(sender, true, false);
      return;
    }
  }
}

// ---- cycle

void CKademlia::CheckTimeouts() {
  // Collects everything due under the locks, then acts on it after releasing them. The order is:
  // time out pings, retire finished lookups, let active lookups report timeouts, free retired
  // lookups, and lastly process failed and deferred contacts.
  const std::uint32_t now = clock_->UptimeSeconds();
  std::vector<KadContact> failed;
  std::vector<KadAction*> active;
  std::vector<std::unique_ptr<KadAction>> released;
  std::vector<KadContact> deferred;
  {
    base::QAutoLock hold(&node_lock_);
    for (const auto& [contact, ping] : pending_pings_) {
      if (now - ping.sent <= kPingTimeoutSeconds) continue;
      failed.push_back(contact);
      // Forgets every transaction id sent to this contact, so a late reply no longer matches a
      // ping. The pending entry itself stays, since the outer loop is still walking that map.
      for (auto it = ping_tids_.begin(); it != ping_tids_.end();) {
        it = it->second == contact ? ping_tids_.erase(it) : std::next(it);
      }
    }
    for (auto it = address_pings_.begin(); it != address_pings_.end();) {
      it = now - it->second.sent >= kAddressPingSeconds ? address_pings_.erase(it) : std::next(it);
    }
    for (auto it = own_actions_.begin(); it != own_actions_.end();) {
      if ((*it)->IsFinished()) {
        KadAction* done = it->get();
        active_.erase(std::remove(active_.begin(), active_.end(), done), active_.end());
        released_.push_back(std::move(*it));
        it = own_actions_.erase(it);
      } else {
        ++it;
      }
    }
    // The snapshot and the swap share one lock hold. A lookup passed to ReleaseAction after this
    // point lands in the emptied released_ and lives until the next pass, so the raw pointers in
    // the snapshot stay valid during the loop below. An owner must therefore hand over an active
    // lookup through ReleaseAction rather than delete it while the node runs.
    active = active_;
    released.swap(released_);
  }
  {
    base::QAutoLock hold(&deferred_lock_);
    deferred.swap(deferred_);
  }
  for (KadAction* lookup : active) {
    std::vector<KadContact> timed_out;
    lookup->CheckTimeouts(timed_out);
    for (const KadContact& c : timed_out) {
      // A contact that missed both a ping and a lookup query is counted as one failure in this
      // pass, not two.
      if (std::find(failed.begin(), failed.end(), c) == failed.end()) failed.push_back(c);
    }
  }
  released.clear();
  for (const KadContact& c : failed) OnPingFailed(c);
  for (const KadContact& c : deferred) OnContactSeen(c, false);
}

void CKademlia::Maintain() {
  const std::uint32_t now = clock_->UptimeSeconds();
  if (last_maintain_ != 0 && now - last_maintain_ < kMaintainSeconds) return;
  last_maintain_ = now;
  // Holding the table lock across both calls makes the two counts describe the same state.
  table_->Lock();
  const std::size_t contacts = table_->ContactCount();
  const std::size_t answered = table_->AnsweredCount();
  table_->Unlock();
  if (contacts < kBootstrapBelowContacts) Bootstrap();
  store_.Expire(now);
  table_->RotateSecrets(false);
  RandomLookup(false);
  std::size_t own = 0;
  {
    base::QAutoLock hold(&node_lock_);
    own = own_actions_.size();
  }
  // The lookup RandomLookup may just have started is already in the count, hence one is allowed.
  // With 9 answered contacts and 1 own lookup every bucket is refreshed; with 10 answered, or 2
  // lookups, the normal interval applies.
  RefreshBuckets(answered <= 9 && own <= 1);
  if (now - last_send_.load() > kIdlePingSeconds) {
    const KadContact oldest = table_->OldestContact();
    // An empty table yields an empty contact, which this test filters out.
    if (oldest.IsUsable()) PingContact(oldest);
  }
  if (now - last_save_ > kCacheSaveSeconds) {
    // Set before the write, so a failed save is tried again only after a full interval.
    last_save_ = now;
    (void)SaveNodeCache();
  }
}

// Looks up an id numerically close to our own, to find neighbours. The offset is the tick count
// modulo 0x0FFFFFFF: a tick count of 1,000,000 adds 1,000,000, and the largest offset is
// 268,435,454. Force skips only the interval test.
void CKademlia::RandomLookup(bool force) {
  const std::uint32_t now = clock_->UptimeSeconds();
  if (!force && now - last_random_lookup_ < kRandomLookupSeconds) return;
  StartFindNode(table_->GetOwnId().Add(clock_->TickMs() % 0x0FFFFFFFu));
  last_random_lookup_ = now;
}

// Starts one lookup per bucket that has gone without a change for too long. The first refresh, a
// forced one, and buckets that never took a contact (last_changed 0) skip the freshness test.
void CKademlia::RefreshBuckets(bool force) {
  const std::uint32_t now = clock_->UptimeSeconds();
  if (!force && now - last_refresh_ < kRefreshSeconds) return;
  const bool refreshed_before = last_refresh_ != 0;
  const std::vector<KadBucketInfo> buckets = table_->BucketsToRefresh();
  last_refresh_ = now;
  for (const KadBucketInfo& bucket : buckets) {
    if (!force && refreshed_before && bucket.last_changed != 0 && now - bucket.last_changed < kBucketFreshSeconds) {
      continue;
    }
    // The midpoint of the bucket's range, computed with the true shift so it stays inside it.
    StartFindNode(bucket.lower.Add(bucket.upper.Subtract(bucket.lower).ShiftRight1()));
  }
}

void CKademlia::ClearAll() {
  // Declared outside the locked blocks so that the lookups are destroyed at the end of the
  // function, when no lock is held. Lookups owned elsewhere are only dropped from active_; their
  // owners still hold them.
  std::vector<std::unique_ptr<KadAction>> doomed;
  {
    base::QAutoLock hold(&node_lock_);
    for (auto& own : own_actions_) doomed.push_back(std::move(own));
    for (auto& done : released_) doomed.push_back(std::move(done));
    own_actions_.clear();
    released_.clear();
    active_.clear();
    queue_.clear();
    queue_full_ = false;
    pending_pings_.clear();
    ping_tids_.clear();
    address_pings_.clear();
    table_->Reset();
    store_.Clear();
  }
  {
    base::QAutoLock hold(&deferred_lock_);
    deferred_.clear();
  }
}

// ---- lookups

void CKademlia::AddAction(KadAction* lookup) {
  // Adding a lookup twice lists it once, and only an idle one is started. Start runs with the node
  // lock held. Ownership stays with the caller.
  if (lookup == nullptr) return;
  base::QAutoLock hold(&node_lock_);
  if (std::find(active_.begin(), active_.end(), lookup) == active_.end()) active_.push_back(lookup);
  if (lookup->IsIdle()) lookup->Start();
}

void CKademlia::RemoveAction(KadAction* lookup) {
  base::QAutoLock hold(&node_lock_);
  active_.erase(std::remove(active_.begin(), active_.end(), lookup), active_.end());
}

// Takes ownership of a lookup and ends its activity. While the node runs, deletion is left to
// CheckTimeouts, which may be using the pointer at this moment.
void CKademlia::ReleaseAction(std::unique_ptr<KadAction> lookup) {
  if (lookup == nullptr) return;
  RemoveAction(lookup.get());
  if (!running_.load()) return;  // deleted here, at once
  base::QAutoLock hold(&node_lock_);
  released_.push_back(std::move(lookup));
}

// Fills the candidates in two passes over the same list: up to 10 answered contacts first, then up
// to 10 more of either sort, so at most 20. False for a zero target.
bool CKademlia::SeedAction(const KadId& target, KadAction& lookup) {
  if (target.IsZero()) return false;
  std::vector<KadContact> candidates;
  (void)table_->FindClosest(target, candidates, 0);
  (void)table_->FindClosest(target, candidates, 1);
  return lookup.AddCandidates(candidates);
}

void CKademlia::StartFindNode(const KadId& target) {
  if (!find_node_factory_) return;
  std::unique_ptr<KadAction> lookup = find_node_factory_(*this, target);
  if (lookup == nullptr) return;
  KadAction* raw = lookup.get();
  // Held across both steps so that CheckTimeouts cannot see the lookup as owned but not yet
  // active. AddAction takes the same lock again, so it must be recursive.
  base::QAutoLock hold(&node_lock_);
  own_actions_.push_back(std::move(lookup));
  AddAction(raw);
}

// ---- sending

std::uint64_t CKademlia::NextTransactionId() {
  base::QAutoLock hold(&tid_lock_);
  ++tid_counter_;
  // 0 means "nothing sent" to callers.
  if (tid_counter_ == 0) ++tid_counter_;
  return tid_counter_;
}

// Returns the transaction id used, or 0 when nothing was sent. Passing 0 as tid draws a fresh id;
// any other value is used as given.
std::uint64_t CKademlia::SendQuery(const KadContact& contact, std::string_view method, std::string_view arguments,
                                   std::uint64_t tid) {
  if (contact.ip == 0 || contact.port == 0) return 0;
  const std::uint64_t used = tid != 0 ? tid : NextTransactionId();
  const std::string message = BuildQuery(table_->GetOwnId(), method, arguments, TransactionIdBytes(used));
  if (message.empty() || !SendDatagram(message, contact.ip, contact.port)) return 0;
  return used;
}

bool CKademlia::SendReply(std::uint32_t ip, std::uint16_t port, std::string_view tid, std::string_view arguments) {
  const std::string message = BuildReply(table_->GetOwnId(), arguments, tid);
  return !message.empty() && SendDatagram(message, ip, port);
}

bool CKademlia::SendDatagram(const std::string& bytes, std::uint32_t ip, std::uint16_t port) {
  if (bytes.empty()) return false;
  const bool sent = transport_->Send(bytes.data(), bytes.size(), ip, port);
  // Updated even when the send failed; Maintain measures the idle time from the last attempt.
  last_send_ = clock_->UptimeSeconds();
  return sent;
}

// ---- node cache

bool CKademlia::LoadNodeCache() {
  const std::string path = GetCacheFile();
  if (path.empty()) return false;
  NodeCacheContent content;
  // The reader returns true on failure, in which case the table and the own id stay as they were.
  if (ReadNodeCacheFile(path, content)) return false;
  // Must precede the inserts, because changing the own id drops all contacts.
  table_->SetOwnId(content.own_id);
  // Cached contacts enter as not answered and may not displace others, since nothing has been
  // heard from them in this run.
  for (const KadContact& c : ReadCompactNodes(content.table.data(), content.table.size(), SIZE_MAX)) {
    (void)table_->Insert(c, false, true);
  }
  return true;
}

bool CKademlia::SaveNodeCache() {
  const std::string path = GetCacheFile();
  if (path.empty()) return false;
  const std::vector<KadContact> contacts = table_->AllContacts();
  std::string compact(contacts.size() * kCompactNodeBytes, '\0');
  for (std::size_t i = 0; i < contacts.size(); ++i) contacts[i].WriteCompact(compact.data() + i * kCompactNodeBytes);
  // The writer also returns true on failure, hence the negation.
  return !WriteNodeCacheFile(path, BuildNodeCacheImage(table_->GetOwnId(), compact));
}

// ---- state

std::size_t CKademlia::QueuedCount() {
  // The counts from here on are snapshots; another thread may change them as soon as the lock is
  // released.
  base::QAutoLock hold(&node_lock_);
  return queue_.size();
}

std::size_t CKademlia::PendingPingCount() {
  base::QAutoLock hold(&node_lock_);
  return pending_pings_.size();
}

std::size_t CKademlia::AddressPingCount() {
  base::QAutoLock hold(&node_lock_);
  return address_pings_.size();
}

// Number of newcomers waiting on the ping to this stale contact, or 0 when no such ping is
// pending.
std::size_t CKademlia::WaitingCount(const KadContact& stale) {
  base::QAutoLock hold(&node_lock_);
  const auto it = pending_pings_.find(stale);
  return it == pending_pings_.end() ? 0 : it->second.waiting.size();
}

std::size_t CKademlia::ActiveActionCount() {
  base::QAutoLock hold(&node_lock_);
  return active_.size();
}

std::size_t CKademlia::DeferredCount() {
  base::QAutoLock hold(&deferred_lock_);
  return deferred_.size();
}

}  // namespace engine::dht
