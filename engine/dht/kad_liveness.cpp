// SPDX-License-Identifier: MIT
// The node's contact liveness checks: a stale contact is pinged before a newcomer may take its
// place; newcomers wait on it, at most 10 per stale contact. Also the bootstrap from addresses
// whose node ids are not known yet.
#include <algorithm>

#include "engine/base/net_address.hpp"
#include "engine/dht/kademlia.hpp"

namespace engine::dht {
namespace {

// Decides which contacts keep their place in the routing table. OnContactSeen offers a contact to
// the table; if the table names a stale one, that one is pinged and the newcomer joins its waiting
// list. OnPingAnswered and OnPingFailed then take the list and offer the waiters again, or let the
// first replace the contact that failed. The pending pings are shared under node_lock_, and
// bootstrap addresses use the same ping path with a zero id.
void AppendWaiting(std::vector<KadContact>& waiting, const KadContact& c) {
  if (waiting.size() >= kMaxWaitingContacts) return;
  if (std::find(waiting.begin(), waiting.end(), c) != waiting.end()) return;
  waiting.push_back(c);
}

}  // namespace

void CKademlia::PingContact(const KadContact& contact) {
  const std::uint64_t tid = SendQuery(contact, "ping", {}, 0);
  if (tid == 0) return;
  const std::uint32_t now = clock_->UptimeSeconds();
  base::QAutoLock hold(&node_lock_);
  // Without an id the contact cannot be told apart in pending_pings_, so the ping is tracked by
  // its transaction id alone.
  if (contact.id.IsZero()) {
    address_pings_[tid] = {contact, now};
    return;
  }
  // An existing entry keeps its first send time and its waiters; only the new transaction id is
  // added.
  if (pending_pings_.find(contact) == pending_pings_.end()) pending_pings_[contact].sent = now;
  ping_tids_[tid] = contact;
}

void CKademlia::OnContactSeen(const KadContact& contact, bool answered) {
  const KadContact stale = table_->Insert(contact, answered, false);
  if (!stale.IsUsable() || stale == contact) return;
  base::QAutoLock hold(&node_lock_);
  if (pending_pings_.find(stale) == pending_pings_.end()) {
    // PingContact takes node_lock_ itself, so the lock is let go around it. The map may change
    // meanwhile, and a ping that was not sent leaves no entry, hence the fresh search below.
    hold.Unlock();
    PingContact(stale);
    hold.Lock();
  }
  const auto it = pending_pings_.find(stale);
  if (it == pending_pings_.end()) return;
  KadContact waiter = contact;
  if (answered) waiter.MarkAnswered(clock_->UptimeSeconds());
  AppendWaiting(it->second.waiting, waiter);
}

void CKademlia::OnPingAnswered(const KadContact& contact) {
  (void)table_->Insert(contact, true, false);
  std::vector<KadContact> waiting;
  {
    base::QAutoLock hold(&node_lock_);
    const auto it = pending_pings_.find(contact);
    if (it != pending_pings_.end()) {
      // The list is moved out so that the loop below runs without the lock: OnContactSeen takes it
      // and may add to pending_pings_.
      waiting = std::move(it->second.waiting);
      pending_pings_.erase(it);
    }
  }
  for (const KadContact& w : waiting) OnContactSeen(w, false);
}

void CKademlia::OnPingFailed(const KadContact& contact) {
  std::vector<KadContact> waiting;
  std::int32_t failures = 0;
  {
    base::QAutoLock hold(&node_lock_);
    const auto it = pending_pings_.find(contact);
    if (it == pending_pings_.end()) {
      hold.Unlock();
      (void)table_->RecordFailure(contact);
      return;
    }
    waiting = std::move(it->second.waiting);
    pending_pings_.erase(it);
    for (auto t = ping_tids_.begin(); t != ping_tids_.end();) {
      t = t->second == contact ? ping_tids_.erase(t) : std::next(t);
    }
    failures = table_->RecordFailure(contact);
  }
  // A first failure leaves the contact in place and offers the waiters again, which may lead to
  // another ping. From the second failure on, the first waiter takes its place.
  if (failures < 2) {
    for (const KadContact& w : waiting) OnContactSeen(w, false);
    return;
  }
  if (waiting.empty()) return;
  const KadContact first = waiting.front();
  waiting.erase(waiting.begin());
  const KadContact next_stale = table_->ReplaceContact(contact, first);
  if (next_stale.IsUsable() && !(next_stale == first)) {
    PingContact(next_stale);
    base::QAutoLock hold(&node_lock_);
    const auto it = pending_pings_.find(next_stale);
    if (it != pending_pings_.end()) {
      // The remaining waiters move on to the next stale contact, still under the cap and without
      // duplicates.
      for (const KadContact& w : waiting) AppendWaiting(it->second.waiting, w);
    }
    return;
  }
  for (const KadContact& w : waiting) OnContactSeen(w, false);
}

void CKademlia::AddNodeAddress(std::uint32_t ip, std::uint16_t port) {
  if (!base::IsValidIPv4(ip) || port == 0) return;
  {
    base::QAutoLock hold(&node_lock_);
    if (address_pings_.size() >= kMaxAddressPings) return;
  }
  PingContact(KadContact(KadId(), ip, port));
}

void CKademlia::Bootstrap() {
  const std::uint32_t now = clock_->UptimeSeconds();
  for (std::size_t i = 0; i < bootstrap_.size(); ++i) {
    ResolvedRouter& router = resolved_[i];
    // A name is looked up once per period, so a slow or missing resolver cannot hold up every
    // maintenance.
    if (!router.tried || now - router.resolved_at >= kBootstrapResolveSeconds) {
      // Set before the result is known, so a failed lookup, stored as address 0, also waits a full
      // period before the next try.
      router.tried = true;
      router.resolved_at = now;
      router.ip = resolver_->ResolveIPv4(bootstrap_[i].host).value_or(0);
    }
    if (router.ip != 0) AddNodeAddress(router.ip, bootstrap_[i].port);
  }
}

// Uses a lock of its own because a lookup calls this while holding its lock, and the node's lock
// must be taken before a lookup's.
void CKademlia::AddDeferredContact(const KadContact& contact) {
  base::QAutoLock hold(&deferred_lock_);
  if (deferred_.size() >= kMaxDeferredContacts) return;
  if (std::find(deferred_.begin(), deferred_.end(), contact) != deferred_.end()) return;
  deferred_.push_back(contact);
}

}  // namespace engine::dht
