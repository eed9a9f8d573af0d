// SPDX-License-Identifier: MIT
// The candidate bookkeeping of `TWorkWithPeers`: scoring and holding off sources, the connection
// allowance, dropping connected peers, and telling whether an incoming connection is for the task.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/base/engine_clock.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/work_with_peers.hpp"

namespace engine::task {

using engine::base::QStreamSocket;
using engine::base::RefPtr;
using engine::peers::kPeerBitTorrent;
using engine::peers::kPeerTracker;

namespace {

// Ranks possible sources and decides when each may be tried, and which connected peers give way. A
// lost source goes through ScoreSource, which raises its hold_off and may move it to the end of
// candidates_; HoldOffTick then wears that number down call by call and tells when the source is
// ready again. Dropping sorts connected_, works from its end, releases the peer and sorts the
// candidates afterwards. Handshake addresses noted earlier spare a source one charge for repeated
// closes. The free functions hold the connection arithmetic and the check of an incoming stream's
// first bytes.
constexpr std::int64_t kTrackerInterval = 600;  // seconds between two contacts of one tracker
constexpr std::int32_t kMoreHeadBytes = 1024;
constexpr char kProtocolName[] = "BitTorrent protocol";

// Hold-offs come from network-driven amounts; keep them from wrapping.
std::int32_t AddSaturated(std::int32_t a, std::int64_t b) {
  // The sum is taken in 64 bits before clamping, so 2147483647 plus 5 stays 2147483647 instead of
  // turning into a negative hold-off, which would read as ready.
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

bool IsFinishedMemoryFetch(const TPeerId* source) {
  return source != nullptr && source->IsMemoryFetch() && const_cast<TPeerId*>(source)->Info().fetch_complete;
}

// One word of the HTTP head check; see `IsHttpCamouflageDone`.
bool PassesHeadCheck(QStreamSocket& connection, const char* word) {
  const std::int32_t n = connection.GetReceivedLength();
  if (n <= 0) return false;
  const char* data = connection.GetReceivedData();
  // A different first byte means there is no such head, so the word passes and nothing is
  // consumed. Once the first byte matches, the whole word must follow.
  if (data[0] != word[0]) return true;
  const auto word_length = static_cast<std::int32_t>(std::strlen(word));
  if (n <= word_length || std::memcmp(data, word, static_cast<std::size_t>(word_length)) != 0) return false;
  if (connection.Receive(kMoreHeadBytes) <= 0) return false;
  // Pointer and length are fetched again because Receive may have changed both since `data` was
  // read.
  const std::int32_t body = FindHttpBodyStart(connection.GetReceivedData(), connection.GetReceivedLength());
  if (body < 0) return false;
  connection.SetCamouflaged(true);
  connection.Consume(body, false);
  return true;
}

}  // namespace

std::int32_t ConnectAllowanceFor(std::int32_t half_open, std::int32_t half_open_limit, std::int32_t cap,
                                 std::int32_t connected, bool reachable) {
  // Twice the half-open limit is allowed, but never more than the cap. With 3 half open, limit 10,
  // cap 52, 40 connected and a reachable engine, the limit becomes 20, the step of 16 shrinks to
  // 52 - 40 = 12, and 3 + 12 stays under 20, so 12 is returned.
  std::int32_t limit = std::min(half_open_limit, cap);
  limit = std::min(2 * limit, cap);
  const std::int32_t d = (!reachable && cap >= 100) ? 32 : 16;
  std::int32_t allowance = connected + d > cap ? cap - connected : d;
  // Keeps the half-open total one below the limit: 12 half open plus 12 new against 20 gives 20 -
  // 12 - 1 = 7. The result can be negative when the limit is already reached, hence the floor of 0
  // below.
  if (half_open + allowance >= limit) allowance = limit - half_open - 1;
  return std::max(allowance, 0);
}

std::int32_t FindHttpBodyStart(const char* data, std::int32_t n) {
  if (data == nullptr || n <= 0) return -1;
  const std::string_view text(data, static_cast<std::size_t>(n));
  // A CRLF blank line wins even if a bare "\n\n" stands earlier. The result is the offset just
  // past the blank line, so it equals n when no body byte has arrived; -1 means the head is
  // incomplete.
  std::size_t at = text.find("\r\n\r\n");
  if (at != std::string_view::npos) return static_cast<std::int32_t>(at + 4);
  at = text.find("\n\n");
  if (at != std::string_view::npos) return static_cast<std::int32_t>(at + 2);
  return -1;
}

bool IsHttpCamouflageDone(QStreamSocket& connection) {
  // The words are tested in turn on whatever the previous one left in the buffer. A handshake
  // starts with byte 19, which matches none of the first letters, so it passes all three
  // untouched. If a stripped head leaves the buffer empty, the next word returns false.
  for (const char* word : {"HTTP", "POST", "GET"}) {
    if (!PassesHeadCheck(connection, word)) return false;
  }
  return true;
}

bool TWorkWithPeers::IsIncomingForTask(QStreamSocket& connection) const {
  if (!IsHttpCamouflageDone(connection)) return false;
  // A handshake needs 48 bytes up to the end of the info hash: the length byte, 19 of protocol
  // name, 8 reserved and 20 of hash, which therefore starts at offset 28.
  if (connection.GetReceivedLength() <= 47) return false;
  const auto* data = reinterpret_cast<const std::uint8_t*>(connection.GetReceivedData());
  return data[0] == 19 && std::memcmp(data + 1, kProtocolName, 19) == 0 && std::memcmp(data + 28, InfoHash(), 20) == 0;
}

void TWorkWithPeers::NoteHandshakeAddress(std::uint32_t ipv4) {
  if (!HasHandshakeAddress(ipv4)) handshake_addresses_.push_back(ipv4);
}

bool TWorkWithPeers::HasHandshakeAddress(std::uint32_t ipv4) const {
  return std::find(handshake_addresses_.begin(), handshake_addresses_.end(), ipv4) != handshake_addresses_.end();
}

void TWorkWithPeers::ScoreSource(const TPeerId& source, TPeerObject* peer, std::int32_t amount,
                                 bool download_complete) {
  if (peer != nullptr && peer->TransferState().incoming) return;
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const RefPtr<TPeerId>& c) { return c && c->Equals(source); });
  if (it == candidates_.end()) return;
  TPeerId& c = **it;
  // With other connections still open, one lost connection is not held against the whole web
  // source: it gets a hold of about 2 if it had none, and close_count stays as it is.
  if (c.IsWebSource() && c.open_connections > 1) {
    if (c.hold_off <= 0) c.hold_off = AddSaturated(c.hold_off, 2);
    return;
  }
  // A noted address is used up here, so it excuses one close. Otherwise repeats cost 3 for each
  // earlier close after the first: close_count 3 adds (3 - 1) * 3 = 6.
  auto known = std::find(handshake_addresses_.begin(), handshake_addresses_.end(), c.ipv4);
  if (known != handshake_addresses_.end()) {
    handshake_addresses_.erase(known);
  } else {
    c.hold_off = AddSaturated(c.hold_off, static_cast<std::int64_t>(std::max(c.close_count - 1, 0)) * 3);
  }
  c.hold_off = AddSaturated(c.hold_off, amount);
  c.close_count = AddSaturated(c.close_count, 1);

  if (peer == nullptr || peer->GetType() != kPeerBitTorrent) return;
  if (peer->IsConnected() && !peer->IsUselessTooLong()) return;
  // Example: amount 10, hold_off 0, close_count 3 and 50 candidates. The steps above give 6 + 10 =
  // 16 and close_count 4; here a = 10, b = max(3, 10) = 10, and 10 * 50 exceeds 400, so the factor
  // is 2 and hold_off ends at 16 + 25 = 41.
  const std::int64_t a = (amount < 0 || amount > 4095) ? 1 : amount;
  const std::int64_t b = std::max<std::int64_t>(c.close_count - 1, a);
  const std::int64_t factor = b * static_cast<std::int64_t>(candidates_.size()) <= 400 ? 1 : 2;
  c.hold_off = AddSaturated(c.hold_off, factor * a + 5);
  if (download_complete) c.hold_off = AddSaturated(c.hold_off, 20);
  if (c.hold_off <= 0) c.hold_off = 10;
  // Moves the entry to the end while the others keep their order. `it` must not be used as this
  // source's position after that.
  if (it + 1 != candidates_.end()) std::rotate(it, it + 1, candidates_.end());
}

bool TWorkWithPeers::HoldOffTick(TPeerId& source) {
  if (!source.address_known) return false;
  // A web source that failed waits out its hold or its retry delay, however the count wears away
  // meanwhile.
  const std::uint32_t tick = engine::base::EngineTickCount();
  source.ForgetRetryOver(tick);
  const bool failed = source.WaitsOutFailure(engine::base::EngineNowSeconds(), tick);
  const bool single = source.type == kPeerBitTorrent || source.type == kPeerTracker;
  // Peers and trackers get one connection at a time, while web sources may have up to
  // max_connections.
  if (single && source.open_connections > 0) return false;
  if (source.IsWebSource()) {
    if (source.open_connections >= source.max_connections) return false;
    // Further connections to a web source wait until its file size is known.
    if (source.open_connections > 0 && source.FileSize() <= 0) return false;
    if (source.open_connections == 0) {
      // Earlier requests shorten the hold of a web source that has no open connection: above 15
      // they clear it, and 6 to 15 divide it by 10, so 45 becomes 4. With a current speed of 0 the
      // later step then turns that 4 into 0.
      const std::int32_t requests = source.checked_pieces;
      if (requests > 15) {
        source.hold_off = 0;
        return !failed;
      }
      if (requests > 5) {
        source.hold_off = source.hold_off < 10 ? 0 : source.hold_off / 10;
      } else if (requests >= 1) {
        source.hold_off = source.hold_off < 5 ? 0 : source.hold_off / 5;
      }
    }
    if (LiveStatus().current_speed == 0) source.hold_off = source.hold_off <= 10 ? 0 : source.hold_off / 10;
  }
  // Returns before the decrement, so a tracker's hold does not wear down during the interval.
  if (source.type == kPeerTracker && engine::base::EngineNowSeconds() - source.last_attempt_time < kTrackerInterval)
    return false;
  // A hold of 1 reaches 0 here and the source is ready in the same call.
  if (source.hold_off > 0) --source.hold_off;
  return source.hold_off <= 0 && !failed;
}

std::int32_t TWorkWithPeers::CountIdleSources(std::int32_t mask, bool unused_only, bool size_must_match) const {
  const std::int64_t total = const_cast<TWorkWithPeers*>(this)->LiveStatus().total_length;
  std::int32_t count = 0;
  for (const RefPtr<TPeerId>& c : candidates_) {
    if (!c || (c->type & mask) == 0 || c->state != 0) continue;
    if (unused_only && c->close_count > 0) continue;
    if (size_must_match && c->IsWebSource() && c->FileSize() != total) continue;
    ++count;
  }
  return count;
}

std::int32_t TWorkWithPeers::CountAwaitedWebSources() const {
  const std::int64_t now = engine::base::EngineNowSeconds();
  const std::uint32_t tick = engine::base::EngineTickCount();
  return static_cast<std::int32_t>(
      std::count_if(candidates_.begin(), candidates_.end(), [now, tick](const RefPtr<TPeerId>& c) {
        // A redirect, either way, says the data is elsewhere: a chain of them is followed a pass at a
        // time and would hold the peers for as many seconds.
        return c && c->IsWebSource() && c->state == 0 && c->close_count <= 0 && c->hold_off <= 0 &&
               !c->WaitsOutFailure(now, tick) &&
               !(c->HasInfo() && (c->Info().redirected || c->Info().redirect_count > 0));
      }));
}

bool TWorkWithPeers::IsRejectedPeerId(const std::uint8_t* peer_id) const {
  if (IsWebTask()) return true;
  if (peer_id == nullptr) return false;
  // Before the piece layer builds the handshake the own id is all zeros and matches nobody.
  const std::uint8_t* own = OwnPeerId();
  if (std::all_of(own, own + 20, [](std::uint8_t b) { return b == 0; })) return false;
  return std::memcmp(peer_id, own, 20) == 0;
}

void TWorkWithPeers::SetSourcePieceCount(const TPeerId& source, std::int32_t count) {
  for (RefPtr<TPeerId>& c : candidates_) {
    // Matches by address and port, first hit only. Clearing close_count makes the repeat charge
    // start over, while a hold_off already set remains.
    if (c && c->ipv4 == source.ipv4 && c->port == source.port) {
      c->remote_pieces = count;
      c->close_count = 0;
      return;
    }
  }
}

std::int32_t TWorkWithPeers::ConnectAllowance(std::int32_t half_open) {
  return ConnectAllowanceFor(half_open, GetHalfOpenLimit(), Settings().connection_cap,
                             static_cast<std::int32_t>(connected_.size()), IsEngineReachable());
}

void TWorkWithPeers::SortCandidates() {
  std::vector<RefPtr<TPeerId>> kept;
  kept.reserve(candidates_.size());
  for (RefPtr<TPeerId>& c : candidates_) {
    if (!c) continue;
    // Duplicates are the same object held twice, not records that merely compare equal. Entries
    // are moved out, so candidates_ holds nulls until the swap.
    const bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const RefPtr<TPeerId>& k) { return k.get() == c.get(); });
    if (!seen) kept.push_back(std::move(c));
  }
  // A stable sort keeps ties in place, so a source that ScoreSource moved to the end stays behind
  // its equals.
  std::stable_sort(kept.begin(), kept.end(), [](const RefPtr<TPeerId>& a, const RefPtr<TPeerId>& b) {
    return engine::peers::CompareSources(a.get(), b.get()) < 0;
  });
  candidates_.swap(kept);
}

void TWorkWithPeers::DropConnectedAt(std::size_t index, bool lower_score) {
  TPeerObject* peer = connected_[index];
  connected_.erase(connected_.begin() + static_cast<std::ptrdiff_t>(index));
  if (lower_score && peer->GetSource() != nullptr) {
    TPeerId* source = peer->GetSource();
    // Each such drop costs one point, down to a floor of 20.
    source->score = std::max(source->score - 1, 20);
  }
  ReleasePeer(peer);
}

void TWorkWithPeers::SortConnectedPeers() {
  CompactConnectedPeers();
  // One time serves all comparisons; reading the clock inside the comparator could make the order
  // inconsistent during the sort.
  const std::int64_t now = engine::base::EngineNowSeconds();
  std::stable_sort(connected_.begin(), connected_.end(), [now](const TPeerObject* a, const TPeerObject* b) {
    return engine::peers::ComparePeers(a, b, now) < 0;
  });
}

bool TWorkWithPeers::DropOneFromEnd(std::int32_t mask, std::int32_t n, bool by_speed) {
  SortConnectedPeers();
  if (connected_.empty() || n <= 0) return false;
  std::int64_t slow = -1;
  if (by_speed) {
    // A fifth of the average speed per peer: 100000 bytes/s over 10 peers gives 2000. The empty
    // check above keeps this from dividing by zero.
    slow = LiveStatus().current_speed / static_cast<std::int64_t>(connected_.size()) / 5;
  }
  // Here n is the size of the window at the end of the list, not a number of peers to drop; at
  // most one goes.
  const std::size_t first = connected_.size() > static_cast<std::size_t>(n) ? connected_.size() - n : 0;
  for (std::size_t i = connected_.size(); i-- > first;) {
    TPeerObject* peer = connected_[i];
    if ((peer->GetType() & mask) == 0 || IsFinishedMemoryFetch(peer->GetSource())) continue;
    if (by_speed && !(peer->DownloadRate() <= slow || peer->DownloadRate() < 1)) continue;
    DropConnectedAt(i, true);
    SortCandidates();
    return true;
  }
  return false;
}

std::int32_t TWorkWithPeers::DropPeers(std::int32_t mask, std::int32_t n, bool one) {
  if (one) return DropOneFromEnd(mask, n, false) ? 1 : 0;
  SortConnectedPeers();
  std::int32_t dropped = 0;
  // Walking backwards keeps the unvisited indexes valid after each erase. Here n does count the
  // drops, and scores are left alone.
  for (std::size_t i = connected_.size(); i-- > 0 && dropped < n;) {
    if ((connected_[i]->GetType() & mask) == 0) continue;
    DropConnectedAt(i, false);
    ++dropped;
  }
  if (dropped > 0) SortCandidates();
  return dropped;
}

std::int32_t TWorkWithPeers::DropPeersBySpeed(std::int32_t mask, std::int32_t n, bool by_speed) {
  if (!by_speed) return DropPeers(mask, n, false);
  return DropOneFromEnd(mask, n, true) ? 1 : 0;
}

bool TWorkWithPeers::IsRefusedSource(const TPeerId& source) {
  // The web-task test is needed because IsRejectedPeerId answers true for every id in such a task.
  if (source.type == kPeerBitTorrent && !IsWebTask() && IsRejectedPeerId(source.peer_id.data())) return true;
  const TWorkStatus& status = LiveStatus();
  return source.address_known && status.listen_port != 0 && source.ipv4 == status.listen_ipv4 &&
         source.port == status.listen_port;
}

std::size_t TWorkWithPeers::CandidateInsertPosition(const TPeerId& source, bool replace_peer_id) const {
  if (!source.IsWebSource() && !replace_peer_id) return 0;
  std::size_t first = candidates_.size(), last = candidates_.size();
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (!candidates_[i] || candidates_[i]->score != source.score) continue;
    if (first == candidates_.size()) first = i;
    last = i;
  }
  if (first == candidates_.size()) return 0;
  // A single match would make the modulo below divide by zero. With matches from 4 to 9 and tick
  // 1003, the position is 4 + 1003 % 5 = 7.
  if (first == last) return first;
  return first + engine::base::EngineTickCount() % (last - first);
}

void TWorkWithPeers::RetagOwnClientPeerId(TPeerId& copy) {
  if (std::memcmp(copy.peer_id.data() + 16, "UDP", 3) != 0) return;
  copy.peer_id[0] = 0x00;
  copy.peer_id[1] = 0x01;
  copy.peer_id[2] = 'T';
  copy.peer_id[3] = 'v';
}

}  // namespace engine::task
