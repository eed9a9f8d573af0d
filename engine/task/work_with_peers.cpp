// SPDX-License-Identifier: MIT
#include "engine/task/work_with_peers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/base/engine_clock.hpp"
#include "engine/base/locks.hpp"
#include "engine/base/q_str_list.hpp"
#include "engine/peers/web_retry.hpp"
#include "engine/task/engine_ip_filter.hpp"

namespace engine::task {

using engine::base::QAutoLock;
using engine::base::QStr;
using engine::base::RefPtr;

namespace {
constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order on this machine

// An unknown address on either side counts as a match, so this can only refine a URL match that
// was already made, as in `AddSource`; alone it would make unrelated records equal.
bool SameAddress(const TPeerId& a, const TPeerId& b) {
  return !a.address_known || !b.address_known || a.ipv4 == b.ipv4;
}
}  // namespace

QStr PercentEncodeBytes(const void* bytes, std::int64_t n) {
  static const char kHex[] = "0123456789abcdef";
  QStr out;
  if (bytes == nullptr || n <= 0) return out;
  std::string text;
  // Three output bytes per input byte is the worst case, reached when nothing is a letter or
  // digit. The byte 0x2F, for example, becomes "%2f": high nibble first, then the low one.
  text.reserve(static_cast<std::size_t>(n) * 3);
  for (std::int64_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<const unsigned char*>(bytes)[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  out.AssignBytes(text.data(), static_cast<std::int64_t>(text.size()));
  return out;
}

TWorkWithPeers::TWorkWithPeers() = default;

// The qualified name makes plain that this class's own `Reset` runs: during destruction, virtual
// dispatch no longer reaches an override in a derived class.
TWorkWithPeers::~TWorkWithPeers() { TWorkWithPeers::Reset(true, true); }

void TWorkWithPeers::Reset(bool a, bool b) {
  // This has to come before the handshake is zeroed below, because `InfoHash()` points into
  // `handshake_` and the engine's list is given that hash to find the entry.
  UnregisterInfoHash();
  TBaseWork::Reset(a, b);
  live_peer_count = 0;
  sending_count = 0;
  candidates_added = false;
  last_web_pass_ = last_bt_pass_ = 0;
  web_pass_done_ = bt_pass_done_ = false;
  web_idle_rounds_ = 0;
  peer_target = 6;
  handshake_.fill(0);
  // The connected list may contain null slots, hence the test. The pool needs none, since
  // `PoolPeer` returns before it would store a null.
  for (TPeerObject* p : connected_) {
    if (p != nullptr) p->Release();
  }
  connected_.clear();
  for (TPeerObject* p : pool_) p->Release();
  pool_.clear();
  candidates_.clear();
  removed_.clear();
  failed_source_ = {};
  handshake_addresses_.clear();
  web_failure = false;
  web_limit_ = kDefaultWebLimit;
  slow_web_seconds_ = 0;
  last_list_refresh_ = last_speed_trim_ = 0;
}

TPeerId* TWorkWithPeers::FindWebCandidate(const TPeerId& source) {
  for (RefPtr<TPeerId>& c : candidates_) {
    if (c && engine::peers::IsSameWebSource(*c, source)) return c.get();
  }
  return nullptr;
}

bool TWorkWithPeers::AddSource(const TPeerId& source, bool replace_peer_id, bool force_peer_id) {
  if (source.type == engine::peers::kPeerBitTorrent && source.address_known && source.ipv4 == kLoopback) return false;
  if (IsRefusedSource(source)) return false;
  // Web sources are matched by web identity, all others by URL or address. An existing candidate
  // is accepted before the removal list is consulted, so a source that is in both still counts as
  // known.
  if (source.IsWebSource()) {
    if (FindWebCandidate(source) != nullptr) return true;
    if (IsRemovedSource(source)) return false;
  } else {
    for (RefPtr<TPeerId>& c : candidates_) {
      if (MbsiCompare(c->url.GetText(), source.url) == 0 && SameAddress(*c, source)) return true;
      if (c->address_known && source.address_known && c->ipv4 == source.ipv4 && c->port == source.port &&
          c->type == source.type) {
        // A known record normally keeps its peer id. `replace_peer_id` overwrites it unless bytes
        // 16 to 18 read "UDP", and `force_peer_id` overwrites even those.
        if (force_peer_id || (replace_peer_id && std::memcmp(c->peer_id.data() + 16, "UDP", 3) != 0))
          c->peer_id = source.peer_id;
        return true;
      }
    }
  }
  RefPtr<TPeerId> copy = RefPtr<TPeerId>::Adopt(new TPeerId());
  copy->Assign(source);
  // Every BitTorrent copy starts at 19 whatever score the caller's record carries; other types
  // keep theirs.
  copy->score = source.type == engine::peers::kPeerBitTorrent ? 19 : source.score;
  copy->state = source.state;
  copy->max_connections = source.max_connections;
  RetagOwnClientPeerId(*copy);
  // The position is worked out while the list still lacks the copy, and it is only a starting
  // place: `SortCandidates` then orders the whole list.
  const std::size_t at = CandidateInsertPosition(source, replace_peer_id);
  candidates_.insert(candidates_.begin() + static_cast<std::ptrdiff_t>(at), std::move(copy));
  candidates_added = true;
  SortCandidates();
  return true;
}

// The returned pointer is borrowed: the candidate list holds the reference, so it must not be kept
// past a call that may remove candidates. Unlike `AddSource`, this neither sorts the list nor sets
// `candidates_added`.
TPeerId* TWorkWithPeers::FindOrAddPeer(std::uint32_t ipv4, std::int32_t port, std::int32_t type, bool at_front,
                                       std::int32_t score) {
  // Addresses come from trackers, LAN datagrams and peers: a record that no connection could use
  // would only grow the list.
  const bool valid = port >= 1 && port <= 65535 && ipv4 != 0 && ipv4 != 0xFFFFFFFFu;
  if (!valid) return nullptr;
  for (RefPtr<TPeerId>& c : candidates_) {
    if (c->ipv4 == ipv4 && c->port == port && c->type == type) {
      // A match refreshes the stored record instead of adding a second one. The score is
      // overwritten even when the new one is lower, and only a BitTorrent record keeps its peer
      // id.
      if (type != engine::peers::kPeerBitTorrent) c->peer_id.fill(0);
      c->score = score;
      return c.get();
    }
  }
  RefPtr<TPeerId> p = RefPtr<TPeerId>::Adopt(new TPeerId());
  p->ipv4 = ipv4;
  p->port = port;
  p->type = type;
  p->score = score;
  if (type == engine::peers::kPeerBitTorrent) {
    // A synthetic peer id: 14 zero bytes, the address and the port.
    std::memcpy(p->peer_id.data() + 14, &ipv4, 4);
    // The port goes in high byte first: 6881 is 0x1AE1, so byte 18 becomes 0x1A and byte 19
    // becomes 0xE1.
    p->peer_id[18] = static_cast<std::uint8_t>(port >> 8);
    p->peer_id[19] = static_cast<std::uint8_t>(port & 0xFF);
    p->max_connections = 1;
    p->address_known = true;
    p->score = std::max(19, score);
  }
  // Taken before the move below, which leaves `p` empty.
  TPeerId* raw = p.get();
  if (at_front || p->IsWebSource()) {
    candidates_.insert(candidates_.begin(), std::move(p));
  } else {
    candidates_.push_back(std::move(p));
  }
  // A preferred source (a LAN peer) gets room at the cost of two BitTorrent peers.
  if (raw->IsPreferred() && ConnectAllowance(CountHalfOpen()) < 1)
    (void)DropPeers(engine::peers::kPeerBitTorrent, 2, false);
  return raw;
}

bool TWorkWithPeers::IsHeldWith(const TPeerId& c, const TPeerId& source) const {
  // The record itself matches whatever its fields say. Any other record must share the address
  // first, and this holds for web sources too, before the test for its type is made.
  if (&c == &source) return true;
  if (c.ipv4 != source.ipv4) return false;
  if (c.type == engine::peers::kPeerBitTorrent) {
    return source.type == engine::peers::kPeerBitTorrent && c.port == source.port;
  }
  if (c.IsWebSource()) return engine::peers::IsSameWebSource(c, source);
  return c.url.CompareNoCase(source.url) == 0;
}

bool TWorkWithPeers::HoldOffSource(const TPeerId* source, bool hold, std::int32_t seconds) {
  if (source == nullptr) return false;
  bool matched = false;
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    TPeerId* c = it->get();
    if (IsHeldWith(*c, *source)) {
      matched = true;
      if (hold) {
        // Holds add up: two calls with 30 leave 60 more on the count. Zero or negative seconds
        // still add 1, so a hold is never without effect.
        c->hold_off += std::max(1, seconds);
      } else {
        if (c->IsWebSource()) {
          // The key is recorded before the erase, which may destroy the record `c` points to.
          // Removed at second 100 for 30 seconds, the source is refused by `AddSource` up to
          // second 129 and accepted again from 130.
          removed_.push_back(
              {engine::peers::WebSourceKey(*c), engine::base::EngineNowSeconds() + std::max(1, seconds)});
        }
        it = candidates_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return matched;
}

void TWorkWithPeers::HoldWebSourceUntil(const TPeerId* source, std::int64_t until) {
  if (source == nullptr) return;
  for (RefPtr<TPeerId>& c : candidates_) {
    // Taking the later time means that a short hold cannot cut a longer one short.
    if (c && IsHeldWith(*c, *source)) c->hold_until = std::max(c->hold_until, until);
  }
}

void TWorkWithPeers::NoteWebFailure(const TPeerId& source, engine::peers::WebFailure why) {
  if (why == engine::peers::WebFailure::kNone) return;
  LiveStatus().web_failure = static_cast<std::int32_t>(why);
  // The source is remembered along with the reason, so that `NoteSourceDelivered` clears the
  // failure only when this same source delivers.
  failed_source_ = engine::peers::WebSourceKey(source);
}

void TWorkWithPeers::SetSourceBack(const TPeerId* source, bool hold, std::int32_t seconds,
                                   engine::peers::WebFailure why) {
  if (source == nullptr) return;
  // A failed source asked again every pass brings nothing: the pass's wear of the hold-off
  // while nothing downloads is meant for sources that were only slow.
  if (hold) HoldWebSourceUntil(source, engine::base::EngineNowSeconds() + std::max(1, seconds));
  (void)HoldOffSource(source, hold, seconds);
  NoteWebFailure(*source, why);
}

void TWorkWithPeers::RetrySourceLater(const TPeerId* source, std::int32_t cap_seconds,
                                      std::optional<std::int64_t> retry_after, engine::peers::WebFailure why) {
  if (source == nullptr) return;
  // The run is the source's, whichever of its records (the peer's or the candidate) counted it.
  std::int32_t failures = source->passing_failures;
  for (const RefPtr<TPeerId>& c : candidates_) {
    if (c && IsHeldWith(*c, *source)) failures = std::max(failures, c->passing_failures);
  }
  // The count stops at the largest value, because incrementing it further would be signed
  // overflow.
  failures = failures < std::numeric_limits<std::int32_t>::max() ? failures + 1 : failures;
  // The slack is taken off and the result kept at zero or above, which the unsigned cast below
  // relies on. A delay of 5000 ms becomes 4750, and one of 100 ms becomes 0.
  const std::int64_t delay =
      std::max<std::int64_t>(engine::peers::RetryDelayMs(failures, cap_seconds, retry_after) - kRetryPassSlackMs, 0);
  const std::uint32_t from = engine::base::EngineTickCount();
  for (RefPtr<TPeerId>& c : candidates_) {
    if (!c || !IsHeldWith(*c, *source)) continue;
    // Every matching record gets the same count and the same start tick, so the next failure
    // continues the run whichever record reports it.
    c->passing_failures = failures;
    c->retry_from_tick = from;
    c->retry_delay_ms = static_cast<std::uint32_t>(delay);
    c->retry_pending = true;
  }
  NoteWebFailure(*source, why);
}

void TWorkWithPeers::NoteSourceDelivered(const TPeerId* source) {
  if (source == nullptr) return;
  for (RefPtr<TPeerId>& c : candidates_) {
    // The run ends on every matching record. One left with its old count would bring it back,
    // since `RetrySourceLater` takes the largest.
    if (c && IsHeldWith(*c, *source)) c->passing_failures = 0;
  }
  // Bad data is not made good by more data: that failure stands until another replaces it.
  const auto last = static_cast<engine::peers::WebFailure>(LiveStatus().web_failure);
  if (last != engine::peers::WebFailure::kBadPiece && !failed_source_.IsEmpty() &&
      engine::peers::IsSameWebSource(failed_source_.View(), engine::peers::IdentityOf(*source))) {
    LiveStatus().web_failure = static_cast<std::int32_t>(engine::peers::WebFailure::kNone);
    failed_source_ = {};
  }
}

bool TWorkWithPeers::IsRemovedSource(const TPeerId& source) {
  const std::int64_t now = engine::base::EngineNowSeconds();
  // Expired removals are dropped first, so whatever remains in the list is still in force when the
  // match is made.
  std::erase_if(removed_, [now](const RemovedSource& r) { return now >= r.until; });
  const engine::peers::WebSourceIdentity id = engine::peers::IdentityOf(source);
  return std::any_of(removed_.begin(), removed_.end(),
                     [&](const RemovedSource& r) { return engine::peers::IsSameWebSource(r.source.View(), id); });
}

void TWorkWithPeers::AdoptConnectedPeer(TPeerObject* peer) {
  if (peer == nullptr) return;
  connected_.push_back(peer);
  // The count is raised before it is assigned, so the first peer after a `Reset` gets number 1.
  peer->running_number = ++live_peer_count;
}

void TWorkWithPeers::ReleasePeer(TPeerObject* peer) {
  // Only a peer that left the connected list lowers the count, so that running numbers do not
  // repeat.
  if (peer != nullptr) --live_peer_count;
  // Called for null as well, because `PoolPeer` trims before it looks at the pointer.
  PoolPeer(peer);
}

void TWorkWithPeers::PoolPeer(TPeerObject* peer) {
  // Emptied before it would pass the cap + 12, so that it never holds more.
  if (static_cast<std::int32_t>(pool_.size()) >= Settings().connection_cap + 12) {
    for (TPeerObject* p : pool_) p->Release();
    pool_.clear();
  }
  if (peer == nullptr) return;
  // A peer stored twice could be handed to two users and would be released twice. It is reset on
  // the way in, which is why `TakePooledPeer` can hand it out as it is.
  if (std::find(pool_.begin(), pool_.end(), peer) == pool_.end()) {
    peer->Reset();
    pool_.push_back(peer);
  }
}

TPeerObject* TWorkWithPeers::TakePooledPeer(std::int32_t type) {
  const auto at =
      std::find_if(pool_.begin(), pool_.end(), [type](const TPeerObject* p) { return p->GetType() == type; });
  if (at == pool_.end()) return nullptr;
  // Copied out first, because the erase invalidates the iterator. No `Release` follows: the pool's
  // reference passes to the caller.
  TPeerObject* peer = *at;
  pool_.erase(at);
  return peer;
}

void TWorkWithPeers::CompactConnectedPeers() {
  std::vector<TPeerObject*> kept;
  kept.reserve(connected_.size());
  for (TPeerObject* p : connected_) {
    // The first occurrence stays and the order is kept, which matters to the drops that work from
    // the end of the list. Repeats go without a `Release`, so the peer that stays keeps its
    // reference.
    if (p != nullptr && std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(p);
  }
  connected_.swap(kept);
}

void TWorkWithPeers::SetConnectionLimits(std::int32_t web, std::int32_t bt) {
  QAutoLock l(GetMutex());
  web_limit_ = web;
  bt_limit_ = bt;
}

void TWorkWithPeers::AddWebSources(const char* urls, const char* host_names) {
  // The flag and both lists change under one lock, so a reader holding it never sees the flag set
  // before the lines are in.
  QAutoLock l(GetMutex());
  WebSourceUrls().AddLines(urls);
  WebSourceHosts().AddLines(host_names);
  has_web_sources = true;
}

void TWorkWithPeers::ClearWebSources() {
  QAutoLock l(GetMutex());
  WebSourceUrls().DeleteAll();
  WebSourceHosts().DeleteAll();
  has_web_sources = false;
}

int TWorkWithPeers::AddWebSourceText(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  QAutoLock l(GetMutex());
  // The separator goes only between texts: "a" followed by "b" gives "a", a line break, then "b",
  // with none at the end.
  if (!source_text_.IsEmpty()) source_text_.AppendText("\r\n");
  source_text_.AppendText(text);
  return 1;
}

void TWorkWithPeers::ApplyIpFilter() { CopyEngineIpFilter(ip_filter_); }

// The hash is read from bytes 28 to 47 of the handshake, so the handshake must be filled in before
// this call and left unchanged until `UnregisterInfoHash`.
void TWorkWithPeers::RegisterInfoHash() { RegisterActiveInfoHash(this, InfoHash()); }

void TWorkWithPeers::UnregisterInfoHash() { UnregisterActiveInfoHash(this, InfoHash()); }

}  // namespace engine::task
