// SPDX-License-Identifier: MIT
#include "engine/dht/kad_action_find.hpp"

#include <algorithm>

#include "engine/dht/kad_messages.hpp"
#include "engine/dht/kad_peer_store.hpp"
#include "engine/dht/kad_routing_table.hpp"

namespace engine::dht {
namespace {

// Runs iterative lookups: Start seeds a candidate list from the routing table, Step asks the
// closest candidates, and OnReply feeds the contacts named in replies back into that list. A reply
// only adds candidates; the next queries leave on a later step, which CheckTimeouts triggers.
// Whether start_time_ and finish_time_ are zero tells idle, running and finished apart. The
// candidates survive the finish so that GetClosest can rank them. The base class tracks the
// queries, while CKadActionFind builds the arguments and picks the nodes out of a reply.
bool Contains(const std::vector<KadContact>& list, const KadContact& contact) {
  return std::find(list.begin(), list.end(), contact) != list.end();
}

// The port fills the low 16 bits and the address the bits above, so two different endpoints cannot
// share a key. The address is widened to 64 bits first, or the shift would lose its upper half.
std::uint64_t AddressKey(const KadContact& contact) { return (std::uint64_t{contact.ip} << 16) | contact.port; }

// Holds only a reference, so the node must outlive the lookup that owns this host.
class NodeActionHost final : public KadActionHost {
 public:
  explicit NodeActionHost(CKademlia& node) : node_(node) {}
  KadRoutingTable& RoutingTable() override { return node_.GetRoutingTable(); }
  KadPeerStore* PeerStore() override { return &node_.GetPeerStore(); }
  std::uint32_t Now() override { return node_.Clock().UptimeSeconds(); }
  std::uint64_t SendQuery(const KadContact& contact, std::string_view method, std::string_view arguments,
                          std::uint64_t tid) override {
    return node_.SendQuery(contact, method, arguments, tid);
  }
  void AddDeferredContact(const KadContact& contact) override { node_.AddDeferredContact(contact); }

 private:
  CKademlia& node_;
};

}  // namespace

std::unique_ptr<KadActionHost> MakeNodeActionHost(CKademlia& node) { return std::make_unique<NodeActionHost>(node); }

CKadActionBase::CKadActionBase(KadActionHost& host, const KadId& target, std::string_view query_name,
                               bool stop_at_target, std::int64_t time_limit_seconds)
    : host_(host),
      target_(target),
      query_name_(query_name),
      stop_at_target_(stop_at_target),
      time_limit_(time_limit_seconds) {}

CKadActionBase::CKadActionBase(std::unique_ptr<KadActionHost> host, const KadId& target, std::string_view query_name,
                               bool stop_at_target, std::int64_t time_limit_seconds)
    : owned_host_(std::move(host)),
      host_(*owned_host_),
      target_(target),
      query_name_(query_name),
      stop_at_target_(stop_at_target),
      time_limit_(time_limit_seconds) {}

CKadActionBase::~CKadActionBase() = default;

// Clear and Seed lock again inside this hold, which the recursive lock permits. Holding it across
// both keeps other threads from seeing the cleared but unseeded state.
void CKadActionBase::Start() {
  base::QAutoLock hold(&lock_);
  Clear();
  (void)Seed();
}

bool CKadActionBase::Seed() {
  // Returns without finishing, so after Start a lookup with a zero target is idle, not finished.
  if (target_.IsZero()) return false;
  std::vector<KadContact> seeds;
  KadRoutingTable& table = host_.RoutingTable();
  table.FindClosest(target_, seeds, 0);
  table.FindClosest(target_, seeds, 1);
  return AddCandidates(seeds);
}

void CKadActionBase::Finish() {
  base::QAutoLock hold(&lock_);
  // Uptime starts at 1, so the stored time is never mistaken for the 0 that means not finished.
  finish_time_ = Now();
  EmptyWorkingLists();
}

// Leaves candidates_ alone because GetClosest reads it after the finish; Clear empties it
// separately.
void CKadActionBase::EmptyWorkingLists() {
  in_flight_ = 0;
  pending_.clear();
  queried_.clear();
  queried_addresses_.clear();
  answered_.clear();
}

void CKadActionBase::Clear() {
  base::QAutoLock hold(&lock_);
  start_time_ = 0;
  finish_time_ = 0;
  EmptyWorkingLists();
  candidates_.clear();
}

void CKadActionBase::GetClosest(std::vector<KadContact>& out) {
  base::QAutoLock hold(&lock_);
  if (finish_time_ == 0) return;
  // Sorts a copy, so asking for the result does not reorder the lookup's own list.
  std::vector<KadContact> sorted = candidates_;
  std::stable_sort(sorted.begin(), sorted.end(), KadCloserToTarget(target_));
  const std::size_t most = stop_at_target_ ? 1 : kLookupClosestCount;
  for (std::size_t i = 0; i < sorted.size() && i < most; ++i) out.push_back(sorted[i]);
}

bool CKadActionBase::AddCandidates(std::vector<KadContact>& contacts) {
  base::QAutoLock hold(&lock_);
  if (contacts.empty()) {
    Finish();
    return false;
  }
  // Moves the lookup out of idle and starts the time limit; adding contacts to a running lookup
  // starts the limit afresh.
  start_time_ = Now();
  const KadId own = host_.RoutingTable().GetOwnId();
  bool appended = false;
  for (const KadContact& c : contacts) {
    if (c.id == own) continue;
    candidates_.push_back(c);
    appended = true;
  }
  if (!appended) {
    Finish();
    return false;
  }
  TrimCandidates();
  return true;
}

void CKadActionBase::TrimCandidates() {
  if (candidates_.size() <= kLookupMaxCandidates) return;
  std::stable_sort(candidates_.begin(), candidates_.end(), KadCloserToTarget(target_));
  candidates_.resize(kLookupMaxCandidates);
}

// A yes has a side effect: the contact and its address are recorded before anything is sent. If
// the send then fails, the contact is not tried again until the lists are emptied.
bool CKadActionBase::CanQuery(const KadContact& contact) {
  if (in_flight_ >= kLookupParallel) return false;
  // A reply may name any address: never send to one that cannot be a node.
  if (!contact.IsUsable()) return false;
  if (contact.id == host_.RoutingTable().GetOwnId()) return false;
  const std::uint64_t key = AddressKey(contact);
  // The address key stops one endpoint from being asked again under another id. IsQueried compares
  // id and address without the port, so it also stops the same node offered with a different port.
  if (queried_addresses_.count(key) != 0 || IsQueried(contact)) return false;
  queried_addresses_.insert(key);
  queried_.push_back(contact);
  return true;
}

bool CKadActionBase::IsCandidate(const KadContact& contact) const { return Contains(candidates_, contact); }
bool CKadActionBase::HasAnswered(const KadContact& contact) const { return Contains(answered_, contact); }
bool CKadActionBase::IsQueried(const KadContact& contact) const { return Contains(queried_, contact); }

bool CKadActionBase::SendArguments(const KadContact& contact, std::uint64_t tid, std::string_view arguments) {
  const std::uint64_t used = host_.SendQuery(contact, query_name_, arguments, tid);
  // A re-send returns false because its entry is already in pending_; reporting it as new would
  // make the walk count it twice.
  if (used == 0 || tid != 0) return false;
  pending_[used] = Pending{contact, Now(), false};
  return true;
}

bool CKadActionBase::WalkCandidates() {
  // Returns true rather than false so that Step still runs EndTest, and a lookup with all slots
  // busy can run out of time.
  if (in_flight_ >= kLookupParallel) return true;
  std::stable_sort(candidates_.begin(), candidates_.end(), KadCloserToTarget(target_));
  // Walk a copy: finishing the lookup on the way may change the list.
  const std::vector<KadContact> walk = candidates_;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    // Indexes 0 to 14 are visited as long as slots are free. From index 15 on the walk continues
    // only while nobody has answered, so a run of dead close contacts does not end the lookup
    // early.
    if (i >= kLookupWalkWidth && !answered_.empty()) break;
    // The target only has to appear among the candidates; it need not have answered.
    if (stop_at_target_ && walk[i].id == target_) {
      Finish();
      return false;
    }
    if (in_flight_ >= kLookupParallel) break;
    if (CanQuery(walk[i]) && SendQuery(walk[i], 0)) ++in_flight_;
  }
  return true;
}

void CKadActionBase::EndTest() {
  if (finish_time_ != 0) return;
  // With a start at 100 and a limit of 600, second 699 is still in time and 700 is not. A limit of
  // 0 or less means no limit.
  const bool in_time = time_limit_ <= 0 || static_cast<std::int64_t>(Now() - start_time_) < time_limit_;
  // This runs after the walk, so zero in flight means that the walk found nobody it could ask.
  if (in_flight_ > 0 && in_time) return;
  Finish();
}

void CKadActionBase::Step() {
  base::QAutoLock hold(&lock_);
  if (start_time_ == 0 || finish_time_ != 0) return;
  if (WalkCandidates()) EndTest();
}

void CKadActionBase::CheckTimeouts(std::vector<KadContact>& failed) {
  base::QAutoLock hold(&lock_);
  if (start_time_ == 0 || finish_time_ != 0) return;
  const std::uint32_t now = Now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    // Age counts from the first send, since a re-send leaves `sent` unchanged. A query is repeated
    // once from age 6 and dropped at age 10.
    const std::uint32_t age = now - p.sent;
    if (age >= kLookupTimeoutSeconds) {
      if (in_flight_ > 0) --in_flight_;
      if (!Contains(failed, p.contact)) failed.push_back(p.contact);
      it = pending_.erase(it);
      continue;
    }
    if (age > kLookupResendSeconds && !p.resent) {
      p.resent = true;
      (void)SendQuery(p.contact, it->first);
    }
    ++it;
  }
  // Recounts from the map, which corrects the slot count before Step uses it to decide how many
  // queries may leave.
  in_flight_ = static_cast<int>(pending_.size());
  Step();
}

bool CKadActionBase::OnReply(std::uint64_t tid, const KadContact& contact, base::QElement& body) {
  base::QAutoLock hold(&lock_);
  if (start_time_ == 0 || finish_time_ != 0) return false;
  const auto it = pending_.find(tid);
  // The transaction id alone is not enough: the reply must also come from the id and address that
  // were asked. A mismatch leaves the query pending, so the right contact can still answer.
  if (it == pending_.end() || !(it->second.contact == contact)) return false;
  pending_.erase(it);
  if (in_flight_ > 0) --in_flight_;
  // A contact that answered before still frees its slot, but its token and nodes are not read
  // again.
  if (finish_time_ == 0 && !HasAnswered(contact)) {
    answered_.push_back(contact);
    // Tokens are opaque: whatever length the other node issues is kept and echoed.
    if (const base::QElement* token = FindString(&body, "token");
        token != nullptr && token->GetBytesLength() > 0 &&
        static_cast<std::size_t>(token->GetBytesLength()) <= kMaxTokenBytes) {
      host_.RoutingTable().SetContactToken(contact, token->GetBytes(),
                                           static_cast<std::size_t>(token->GetBytesLength()));
    }
    ParseReply(contact, body);
  }
  return true;
}

void CKadActionBase::AddNodesFromReply(const void* bytes, std::size_t length, bool deferred) {
  const std::vector<KadContact> nodes = ReadCompactNodes(bytes, length, kLookupNodesPerReply);
  for (const KadContact& c : nodes) {
    // Skips known contacts, including those added earlier in this loop, so a reply that repeats a
    // node adds it once.
    if (IsCandidate(c)) continue;
    if (deferred) {
      host_.AddDeferredContact(c);
    } else {
      (void)host_.RoutingTable().Insert(c, false, false);
    }
    candidates_.push_back(c);
  }
  TrimCandidates();
}

bool CKadActionBase::IsIdle() {
  base::QAutoLock hold(&lock_);
  return start_time_ == 0;
}

bool CKadActionBase::IsFinished() {
  base::QAutoLock hold(&lock_);
  return finish_time_ != 0;
}

bool CKadActionBase::IsRunning() {
  base::QAutoLock hold(&lock_);
  return !target_.IsZero() && start_time_ != 0 && finish_time_ == 0;
}

std::uint32_t CKadActionBase::GetStartTime() {
  base::QAutoLock hold(&lock_);
  return start_time_;
}

KadId CKadActionBase::GetTarget() {
  base::QAutoLock hold(&lock_);
  return target_;
}

int CKadActionBase::InFlight() {
  base::QAutoLock hold(&lock_);
  return in_flight_;
}

// ---- CKadActionFind

CKadActionFind::CKadActionFind(KadActionHost& host, const KadId& target)
    : CKadActionBase(host, target, kMethodFindNode, true, kLookupTimeLimitSeconds) {}

CKadActionFind::CKadActionFind(CKademlia& node, const KadId& target)
    : CKadActionBase(MakeNodeActionHost(node), target, kMethodFindNode, true, kLookupTimeLimitSeconds) {}

bool CKadActionFind::SendQuery(const KadContact& contact, std::uint64_t tid) {
  // Bencoded dictionary keys must be sorted; the own id is written before these arguments, and
  // "id" sorts before "target".
  std::string arguments = "6:target20:";
  const auto target = target_.Bytes();
  arguments.append(reinterpret_cast<const char*>(target.data()), target.size());
  return SendArguments(contact, tid, arguments);
}

void CKadActionFind::ParseReply(const KadContact& /*contact*/, base::QElement& body) {
  if (const base::QElement* nodes = FindString(&body, "nodes"); nodes != nullptr) {
    AddNodesFromReply(nodes->GetBytes(), static_cast<std::size_t>(nodes->GetBytesLength()), true);
  }
}

KadFindNodeFactory MakeFindNodeFactory() {
  return [](CKademlia& node, const KadId& target) -> std::unique_ptr<KadAction> {
    return std::make_unique<CKadActionFind>(node, target);
  };
}

}  // namespace engine::dht
