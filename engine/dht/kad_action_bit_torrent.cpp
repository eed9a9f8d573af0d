// SPDX-License-Identifier: MIT
#include "engine/dht/kad_action_bit_torrent.hpp"

#include <algorithm>
#include <cstring>

#include "engine/dht/kad_messages.hpp"
#include "engine/dht/kad_routing_table.hpp"

namespace engine::dht {

// Runs an info-hash lookup in two phases over one candidate walk: get_peers first, then
// announce_peer. `Restart` clears and seeds it, `Step` sends the queries, `ParseReply` sorts what
// comes back, and the first `Finish` turns the walk into the announce phase while the second ends
// it. `values_` links the phases: it records how many peers a contact returned, which picks the
// first announce targets, and later marks who was announced to.
CKadActionBitTorrent::CKadActionBitTorrent(KadActionHost& host, const KadId& info_hash)
    : CKadActionBase(host, info_hash, kMethodGetPeers, false, kLookupTimeLimitSeconds) {}

CKadActionBitTorrent::CKadActionBitTorrent(CKademlia& node, const KadId& info_hash)
    : CKadActionBase(MakeNodeActionHost(node), info_hash, kMethodGetPeers, false, kLookupTimeLimitSeconds) {}

void CKadActionBitTorrent::Start() { (void)Restart(true); }

bool CKadActionBitTorrent::Restart(bool use_local_store) {
  base::QAutoLock hold(&lock_);
  Clear();
  if (target_.IsZero()) return false;
  peers_.reserve(kLookupPeerReserve);
  // Must follow `Clear`, which sets the flag back to true.
  use_local_store_ = use_local_store;
  (void)Seed();
  return true;
}

void CKadActionBitTorrent::Clear() {
  base::QAutoLock hold(&lock_);
  CKadActionBase::Clear();
  announce_phase_ = false;
  query_name_ = kMethodGetPeers;
  successes_ = 0;
  use_local_store_ = true;
  ResetPeers();
  values_.clear();
  announce_targets_.clear();
}

// The string and the set are emptied together; a peer left in the set alone would be refused as a
// duplicate though no longer held.
void CKadActionBitTorrent::ResetPeers() {
  peers_.clear();
  peer_set_.clear();
}

bool CKadActionBitTorrent::AddCandidates(std::vector<KadContact>& contacts) {
  base::QAutoLock hold(&lock_);
  // Works on a copy, so the caller's list is not extended.
  std::vector<KadContact> list = contacts;
  std::size_t offered = 0;
  for (const KadContact& r : remembered_) {
    if (offered >= kRememberedOffered) break;
    if (std::find(list.begin(), list.end(), r) != list.end()) continue;
    list.push_back(r);
    ++offered;
  }
  // Contacts beyond the limit are dropped too: with 8 remembered and 2 of them already in the
  // list, five of the other six are added and the last is forgotten.
  remembered_.clear();
  return CKadActionBase::AddCandidates(list);
}

void CKadActionBitTorrent::Remember(const KadContact& contact) {
  if (std::find(remembered_.begin(), remembered_.end(), contact) == remembered_.end()) remembered_.push_back(contact);
}

void CKadActionBitTorrent::Finish() {
  base::QAutoLock hold(&lock_);
  // Does nothing before a start or after the end, so a repeated call cannot move the finish time.
  if (start_time_ == 0 || finish_time_ != 0) return;
  if (announce_phase_) {
    finish_time_ = Now();
    values_.clear();
    EmptyWorkingLists();
    return;
  }
  // The get_peers phase ends: the announce phase gets its own time and asks only the contacts
  // that gave a write token.
  announce_phase_ = true;
  query_name_ = kMethodAnnouncePeer;
  start_time_ = Now();
  EmptyWorkingLists();
  successes_ = 0;
  KadRoutingTable& table = host_.RoutingTable();
  for (const KadContact& c : candidates_) {
    // Marking contacts without a token as already queried keeps the announce walk from asking
    // them.
    if (table.GetContactToken(c).empty()) queried_.push_back(c);
  }
  announce_targets_.clear();
  for (const auto& [contact, count] : values_) {
    // A contact that answered with 0 peers, or more than 60, is not a first target but is still
    // remembered.
    if (count >= 1 && count <= kAnnounceTargetMaxPeers) announce_targets_.push_back(contact);
    Remember(contact);
  }
}

void CKadActionBitTorrent::Step() {
  base::QAutoLock hold(&lock_);
  if (start_time_ == 0 || finish_time_ != 0) return;
  if (use_local_store_) {
    // Cleared before the read, so the store is consulted at most once per restart.
    use_local_store_ = false;
    if (KadPeerStore* store = host_.PeerStore(); store != nullptr) {
      std::string local;
      if (store->AppendCompactPeers(target_, Now(), local)) {
        std::size_t budget = kKadValuesPerReply;
        (void)AddPeers(local.data(), local.size(), budget);
      }
    }
  }
  // The contacts that returned peers are the likeliest to sit closest to the info-hash: they are
  // announced to before the other token holders.
  if (announce_phase_ && in_flight_ < kLookupParallel) {
    std::vector<KadContact> walk = announce_targets_;
    std::stable_sort(walk.begin(), walk.end(), KadCloserToTarget(target_));
    for (std::size_t i = 0; i < walk.size() && in_flight_ < kLookupParallel; ++i) {
      // Walks past the sixth-closest target only while nobody has answered.
      if (i >= kAnnounceWalkWidth && !answered_.empty()) break;
      if (CanQuery(walk[i]) && SendQuery(walk[i], 0)) ++in_flight_;
    }
  }
  if (WalkCandidates()) EndTest();
}

bool CKadActionBitTorrent::SendQuery(const KadContact& contact, std::uint64_t tid) {
  // Bencoded dictionary keys must be in sorted order: info_hash, port, token. With port 8000 and
  // token "abcd" the announce part is "4:porti8000e5:token4:abcd".
  std::string arguments = "9:info_hash20:";
  const auto hash = target_.Bytes();
  arguments.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  if (announce_phase_ && query_name_ == kMethodAnnouncePeer) {
    arguments += "4:porti";
    arguments += std::to_string(announce_port_);
    arguments += "e5:token";
    const std::string token = host_.RoutingTable().GetContactToken(contact);
    arguments += std::to_string(token.size());
    arguments += ':';
    arguments += token;
    // Lets `ParseReply` recognise this contact's reply as an announce success; a peer count from
    // the first phase is kept.
    values_.try_emplace(contact, 0);
  }
  return SendArguments(contact, tid, arguments);
}

int CKadActionBitTorrent::AddPeers(const char* bytes, std::size_t length, std::size_t& budget) {
  int taken = 0;
  // A trailing partial entry is ignored: 20 bytes give entries at 0, 6 and 12, then 2 bytes
  // remain. `at` never passes `length`, so the unsigned subtraction cannot wrap.
  for (std::size_t at = 0; length - at >= kCompactPeerBytes && budget > 0; at += kCompactPeerBytes) {
    --budget;
    // Duplicates and peers over the size cap count as well, so a contact that returned only known
    // peers can still become an announce target.
    ++taken;
    CompactPeer peer{};
    std::memcpy(peer.data(), bytes + at, kCompactPeerBytes);
    if (peers_.size() + kCompactPeerBytes > kLookupMaxPeerBytes) continue;
    if (!peer_set_.insert(peer).second) continue;
    peers_.append(bytes + at, kCompactPeerBytes);
  }
  return taken;
}

void CKadActionBitTorrent::ParseReply(const KadContact& contact, base::QElement& body) {
  auto plain = [](const base::QElement* e) {
    return e != nullptr && e->GetType() == base::kBencodeLeaf && !e->HasInteger() && e->GetBytesLength() > 0;
  };
  if (base::QElement* values = body.FindValue("values", 6); values != nullptr) {
    // One budget is shared by all strings of the list, so splitting peers over many strings gains
    // nothing.
    std::size_t budget = kLookupValuesPerReply;
    int taken = 0;
    if (values->GetType() == base::kBencodeList) {
      const std::int64_t count = values->GetCount();
      for (std::int64_t i = 0; i < count && budget > 0; ++i) {
        const base::QElement* child = values->GetChild(i);
        if (plain(child))
          taken += AddPeers(child->GetBytes(), static_cast<std::size_t>(child->GetBytesLength()), budget);
      }
    } else if (plain(values)) {
      taken = AddPeers(values->GetBytes(), static_cast<std::size_t>(values->GetBytesLength()), budget);
    }
    values_[contact] = taken;
    return;
  }
  if (const base::QElement* nodes = FindString(&body, "nodes"); nodes != nullptr) {
    AddNodesFromReply(nodes->GetBytes(), static_cast<std::size_t>(nodes->GetBytesLength()), false);
    return;
  }
  if (announce_phase_ && values_.count(contact) != 0) {
    Remember(contact);
    ++successes_;
    // The sixth success ends the phase; `Finish` takes the lock again, as `Clear` does under
    // `Restart`.
    if (successes_ > kAnnounceEnough) Finish();
  }
}

bool CKadActionBitTorrent::TakePeers(std::string& out, bool empty_after) {
  base::QAutoLock hold(&lock_);
  if (peers_.empty()) return false;
  out += peers_;
  if (empty_after) {
    // Also forgets which peers were seen, so a later reply can deliver the same ones again.
    ResetPeers();
    peers_.reserve(kLookupPeerReserve);
  }
  return true;
}

// The port is read when each announce is built, so a change affects only later queries.
void CKadActionBitTorrent::SetAnnouncePort(std::uint16_t port) {
  base::QAutoLock hold(&lock_);
  announce_port_ = port;
}

std::uint16_t CKadActionBitTorrent::GetAnnouncePort() {
  base::QAutoLock hold(&lock_);
  return announce_port_;
}

// Stays true after the lookup has ended, until `Clear`.
bool CKadActionBitTorrent::InAnnouncePhase() {
  base::QAutoLock hold(&lock_);
  return announce_phase_;
}

int CKadActionBitTorrent::SuccessfulAnnounces() {
  base::QAutoLock hold(&lock_);
  return successes_;
}

}  // namespace engine::dht
