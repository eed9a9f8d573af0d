// SPDX-License-Identifier: MIT
// The connection side of `TWorkWithPeers`: which candidates may be connected now, the two
// connection passes (web sources, BitTorrent peers), incoming connections the engine routed to the
// task, and the counts over the connected peers that these rules read.
//
// "Transfer state" below is a peer's `PeerTransferState`, whose first byte is the incoming flag:
// state 0 is a connection the task opened, state 1 one it accepted.
#include <algorithm>
#include <cstring>

#include "engine/base/engine_clock.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/work_with_peers.hpp"

namespace engine::task {

using engine::base::QStreamSocket;
using engine::base::RefPtr;
using engine::peers::kPeerBitTorrent;
using engine::peers::kPeerTracker;
using engine::peers::kWebSourceMask;

namespace {

bool IsFinishedMemoryFetch(const TPeerId* source) {
  return source != nullptr && source->IsMemoryFetch() && const_cast<TPeerId*>(source)->Info().fetch_complete;
}

bool InState(const TPeerObject& p, std::int32_t state) {
  return static_cast<std::int32_t>(p.TransferState().incoming ? 1 : 0) == state;
}

bool IsComplete(TWorkStatus& s) { return s.piece_count > 0 && s.done_pieces >= s.piece_count; }

}  // namespace

// ---- which candidates may go

bool TWorkWithPeers::CanConnect(TPeerId& source) {
  if (!source.HasAddress() || !HoldOffTick(source)) return false;
  if (ip_filter_.IsBlocked(source.ipv4)) return false;
  if (source.IsWebSource()) return !IsComplete(LiveStatus());
  if (source.type == kPeerTracker) return true;
  return !HasConnectedAddress(source.ipv4, source.port, 0) && !IsPeerIdConnected(source.peer_id.data(), source.ipv4);
}

bool TWorkWithPeers::ConnectSources(TPeerId& source, std::int32_t done, std::int32_t budget, std::int32_t* count) {
  std::int32_t made = 0;
  std::int32_t end = source.max_connections;
  if (source.IsWebSource() && !source.IsMemoryFetch()) end = std::max(end, Settings().web_connections_per_source);
  while (source.open_connections < end) {
    TPeerObject* peer = CreatePeer(source.type);
    if (peer == nullptr) break;
    source.open_connections += 1;
    source.connection_attempts += 1;
    if (!peer->Connect(&source)) {
      // A peer that took the source gives its connection back when it is reset.
      if (peer->GetSource() != &source && source.open_connections > 0) source.open_connections -= 1;
      PoolPeer(peer);
      break;
    }
    AdoptConnectedPeer(peer);
    source.last_attempt_time = engine::base::EngineNowSeconds();
    ++made;
    const bool single = source.type == kPeerBitTorrent || source.type == kPeerTracker ||
                        (source.IsWebSource() && source.FileSize() <= 0);
    // The budget is a limit, not a target to pass by one.
    if (single || done + made >= budget) break;
  }
  if (count != nullptr) *count = made;
  return made > 0;
}

void TWorkWithPeers::ConnectWebSources() {
  const std::int64_t now = engine::base::EngineNowSeconds();
  if (web_pass_done_ && now == last_web_pass_) return;
  web_pass_done_ = true;
  last_web_pass_ = now;
  const std::int32_t w = CountLinks(kWebSourceMask);
  if (w >= web_limit_) return;
  const std::int32_t free = web_limit_ - w;
  std::int32_t made = 0;
  // Connecting changes no candidate list, but a held reference keeps each record for its turn.
  for (std::size_t i = 0; i < candidates_.size() && made < free; ++i) {
    RefPtr<TPeerId> c = candidates_[i];
    if (!c || !c->IsWebSource() || !CanConnect(*c)) continue;
    std::int32_t n = 0;
    if (!ConnectSources(*c, made, free, &n)) c->close_count += 1;
    made += n;
  }
  if (made == 0 && ++web_idle_rounds_ >= 10) {
    // Ten passes without a new connection: more mirrors, new lookups, and fresh picks from the
    // application's list connected at once.
    ConnectMoreWebSources(false);
    ResolveSources();
    (void)PickWebSources(free, true);
    web_idle_rounds_ = 0;
  }
  SortCandidates();
}

void TWorkWithPeers::ConnectBitTorrentPeers() {
  if (!IsP2PEnabled()) return;
  const std::int64_t now = engine::base::EngineNowSeconds();
  if (bt_pass_done_ && now == last_bt_pass_) return;
  bt_pass_done_ = true;
  last_bt_pass_ = now;
  const std::int32_t b = CountLinks(kPeerBitTorrent);
  if (b >= bt_limit_) return;
  // Within the free connections, and no more new ones than the half-open rule lets start now.
  const std::int32_t free = std::min(bt_limit_ - b, ConnectAllowance(CountHalfOpen()));
  std::int32_t made = 0;
  for (std::size_t i = 0; i < candidates_.size() && made < free; ++i) {
    RefPtr<TPeerId> c = candidates_[i];
    if (!c || c->IsWebSource() || c->IsMemoryFetch() || IsFinishedMemoryFetch(c.get()) || !CanConnect(*c)) continue;
    std::int32_t n = 0;
    if (!ConnectSources(*c, made, free, &n)) c->close_count += 1;
    made += n;
  }
}

// ---- incoming connections

bool TWorkWithPeers::AcceptIncoming(QStreamSocket* connection) {
  if (connection == nullptr) return false;
  const std::int32_t cap = Settings().connection_cap;
  if (static_cast<std::int32_t>(connected_.size()) < cap + 4 || CountHandshaken() < cap) {
    return AcceptConnection(connection);
  }
  return false;
}

bool TWorkWithPeers::AcceptConnection(QStreamSocket* connection) {
  if (connection == nullptr || !IsAcceptableIncoming(*connection)) return false;
  TPeerObject* peer = CreatePeer(kPeerBitTorrent);
  if (peer == nullptr) return false;
  // From here the peer owns the socket: a peer that fails at once goes back to the pool, which
  // closes it, and the connection counts as taken.
  if (!peer->AttachSocket(connection) || !peer->OnConnected()) {
    PoolPeer(peer);
    return true;
  }
  AdoptConnectedPeer(peer);
  return true;
}

bool TWorkWithPeers::IsAcceptableIncoming(QStreamSocket& connection) const {
  if (connection.GetReceivedLength() < static_cast<std::int32_t>(kHandshakeSize)) return true;
  if (connection.IsUdpTransport() && !IsNatTraversalWanted()) return false;
  const auto* peer_id = reinterpret_cast<const std::uint8_t*>(connection.GetReceivedData()) + 48;
  return !IsRejectedPeerId(peer_id) && !HasConnectedPeer(peer_id, connection.GetRemoteIp(), 1);
}

// ---- the connected peers

bool TWorkWithPeers::HasConnectedAddress(std::uint32_t ipv4, std::int32_t port, std::int32_t state) const {
  return std::any_of(connected_.begin(), connected_.end(), [&](const TPeerObject* p) {
    if (p == nullptr || !p->IsActive() || !InState(*p, state)) return false;
    const TPeerId* s = p->GetSource();
    return s != nullptr && s->type == kPeerBitTorrent && s->ipv4 == ipv4 && s->port == port;
  });
}

bool TWorkWithPeers::HasConnectedPeer(const std::uint8_t* peer_id, std::uint32_t ipv4, std::int32_t state) const {
  if (peer_id == nullptr) return false;
  return std::any_of(connected_.begin(), connected_.end(), [&](const TPeerObject* p) {
    if (p == nullptr || !p->IsActive() || !InState(*p, state)) return false;
    const TPeerId* s = p->GetSource();
    return s != nullptr && s->type == kPeerBitTorrent && s->ipv4 == ipv4 &&
           std::memcmp(s->peer_id.data(), peer_id, 20) == 0;
  });
}

bool TWorkWithPeers::IsPeerIdConnected(const std::uint8_t* peer_id, std::uint32_t ipv4) const {
  if (peer_id == nullptr) return false;
  return std::any_of(connected_.begin(), connected_.end(), [&](const TPeerObject* p) {
    if (p == nullptr || !p->IsConnected()) return false;
    const TPeerId* s = p->GetSource();
    return s != nullptr && s->ipv4 == ipv4 && std::memcmp(s->peer_id.data(), peer_id, 20) == 0;
  });
}

std::int32_t TWorkWithPeers::CountConnected() const {
  return static_cast<std::int32_t>(std::count_if(
      connected_.begin(), connected_.end(), [](const TPeerObject* p) { return p != nullptr && p->IsConnected(); }));
}

std::int32_t TWorkWithPeers::CountHalfOpen() const {
  return static_cast<std::int32_t>(std::count_if(connected_.begin(), connected_.end(), [](const TPeerObject* p) {
    return p != nullptr && !p->IsConnected() && !p->TransferState().incoming;
  }));
}

std::int32_t TWorkWithPeers::CountLinks(std::int32_t mask) const {
  return static_cast<std::int32_t>(std::count_if(connected_.begin(), connected_.end(), [mask](const TPeerObject* p) {
    return p != nullptr && p->IsActive() && !IsFinishedMemoryFetch(p->GetSource()) &&
           (mask == 0 || (p->GetType() & mask) != 0);
  }));
}

std::int32_t TWorkWithPeers::CountHandshaken() const {
  return static_cast<std::int32_t>(std::count_if(connected_.begin(), connected_.end(), [](const TPeerObject* p) {
    return p != nullptr && p->IsActive() && p->TransferState().incoming;
  }));
}

std::int32_t TWorkWithPeers::DropUnreliableCandidates() {
  std::vector<const TPeerId*> seen;
  seen.reserve(candidates_.size());
  std::int32_t removed = 0;
  std::erase_if(candidates_, [&](const RefPtr<TPeerId>& c) {
    if (!c || std::find(seen.begin(), seen.end(), c.get()) != seen.end()) return true;
    seen.push_back(c.get());
    if (!c->IsUnreliable()) return false;
    ++removed;
    return true;
  });
  return removed;
}

}  // namespace engine::task
