// SPDX-License-Identifier: MIT
#include "engine/task/web_ranges.hpp"

#include <algorithm>
#include <new>

#include "engine/base/block_pool.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/work_with_pieces.hpp"

namespace engine::task {

using engine::base::ByteBlock;
using engine::base::RefPtr;
using engine::peers::TPeerId;

namespace {

// Applies when the caller of TakeRequests passes 0 or less as its limit.
constexpr std::int32_t kDefaultTake = 16;
// Used in two ways: AssignRange may take an untouched range away after this time, and
// PickRangeToSplit spares an owner without speed until then.
constexpr std::int64_t kStaleSeconds = 10;
constexpr std::int64_t kShortEstimateSeconds = 10;
constexpr std::int32_t kFewUnfinished = 4;
constexpr std::int64_t kFreshSeconds = 3;

// A missing peer and a negative rate both count as 0, which Estimate treats as "will not finish".
std::int32_t Rate(const WebRangePeer* peer) { return peer == nullptr ? 0 : std::max(peer->RangeRate(), 0); }

// Whether a piece from the range's walk start to its last piece is still needed.
bool HoldsNeededPiece(const WebRange& r, const PieceNeeds* needs) {
  if (needs == nullptr) return true;
  // Another pass walks the whole range again, so it starts at first. Otherwise a fully walked
  // range (next = last + 1) runs no step and is reported as holding nothing.
  for (std::int32_t p = r.another_pass ? r.first : std::max(r.next, r.first); p <= r.last; ++p) {
    if (needs->IsNeeded(p)) return true;
  }
  return false;
}

// The bounds are checked first, so the store is not asked about pieces outside the torrent.
bool CanHand(const WebRange& r, const RangeScene& scene) {
  return RangeFits(r, scene.piece_count) && HoldsNeededPiece(r, scene.needs);
}

// Sets both directions of the link, range to owner and peer to range, which must agree. The time
// starts the staleness clock, and the count ends the peer's newcomer treatment in SplitShare and
// PickRangeToSplit.
void Hand(WebRange& r, WebRangePeer& peer, const RangeScene& scene) {
  r.assigned_at = scene.now;
  r.owner = &peer;
  peer.current_range = &r;
  ++peer.ranges_taken;
}

// The seconds the owner needs for the rest of the range; false when unbounded (owner rate 0).
bool Estimate(const WebRange& r, std::int32_t piece_length, std::int64_t* seconds) {
  // Pieces left times piece length over the rate, with the product in 64 bits: 10 pieces of 262144
  // bytes at 131072 bytes a second give 20 seconds.
  const std::int32_t owner_rate = Rate(r.owner);
  if (owner_rate <= 0) return false;
  *seconds = static_cast<std::int64_t>(r.last - r.next + 1) * std::max(piece_length, 0) / owner_rate;
  return true;
}

// Only a range held by another peer with pieces left to walk qualifies, so whoever gets a result
// from PickRangeToSplit may use its owner without a null check.
bool SplitCandidate(const WebRange& r, const WebRangePeer& peer, const RangeScene& scene) {
  return r.owner != nullptr && r.owner != &peer && !r.exhausted && !r.is_private && RangeFits(r, scene.piece_count) &&
         r.next <= r.last;
}

std::int64_t PieceOfBlock(std::int32_t block, std::int32_t piece_length) {
  std::int64_t piece = -1;
  std::int32_t offset = 0;
  if (!GlobalBlockToPiece(block, piece_length, &piece, &offset)) return -1;
  return piece;
}

}  // namespace

bool StorePieceNeeds::IsNeeded(std::int32_t piece) const { return store_ != nullptr && store_->IsPieceNeeded(piece); }

// ---- pure arithmetic

PieceSpan SourceSpan(std::int32_t piece_count, std::int32_t sources, std::int32_t k) {
  if (piece_count <= 0 || sources <= 0 || k < 0) return {};
  // With no more pieces than sources each piece is a span of its own: 3 pieces for 5 sources serve
  // ordinals 0 to 2, and 3 and 4 get none.
  if (piece_count <= sources) {
    if (k >= piece_count) return {};
    return {k, k};
  }
  if (k >= sources) return {};
  const std::int32_t share = piece_count / sources;
  const std::int32_t start = share * k;
  // The last source also takes the remainder of the division: 10 pieces among 3 sources give 0-2,
  // 3-5 and 6-9.
  return {start, k == sources - 1 ? piece_count - 1 : start + share - 1};
}

std::int32_t SpanRangeCount(std::int32_t length, std::int32_t current_max) {
  if (length <= 0) return 0;
  // A source whose maximum is 0 still gets its span, in one range.
  const std::int32_t n = std::min({(length + 4) / 5, std::max(current_max, 1), length});
  return std::max(n, 1);
}

PieceSpan SpanRange(const PieceSpan& span, std::int32_t count, std::int32_t j) {
  const std::int32_t length = span.last - span.first + 1;
  if (length <= 0 || count <= 0 || count > length || j < 0 || j >= count) return {};
  // The last range absorbs the remainder: span 10-16 in 2 ranges has step 3 and gives 10-12 and
  // 13-16.
  const std::int32_t step = length / count;
  const std::int32_t first = span.first + step * j;
  return {first, j == count - 1 ? span.last : first + step - 1};
}

// Half for a peer that has taken no range yet, since its rate says little; later its part of the
// combined rate. A peer more than twice as fast gets one point more: rates 300 against 100 give
// 75, then 76.
std::int32_t SplitShare(std::int32_t own_rate, std::int32_t owner_rate, bool took_before) {
  const std::int64_t own = std::max(own_rate, 0);
  const std::int64_t owner = std::max(owner_rate, 0);
  std::int64_t m = 50;
  if (took_before && own + owner > 0) m = 100 * own / (own + owner);
  if (m < 100 && 2 * owner < own) ++m;
  return static_cast<std::int32_t>(m);
}

std::int32_t SplitPieces(std::int32_t remaining, std::int32_t own_rate, std::int32_t owner_rate, bool took_before) {
  if (remaining <= 0) return 0;
  const std::int64_t m = SplitShare(own_rate, owner_rate, took_before);
  // Rounding down can yield 0, which makes SplitRange give up: 3 pieces at a share of 20 percent
  // are 0.6. A single remaining piece is taken whole instead.
  std::int64_t e = remaining <= 1 ? 1 : static_cast<std::int64_t>(remaining) * m / 100;
  // The faster peer gets one piece more here as well: 10 pieces at 76 percent are 7, then 8.
  if (e < remaining && 2 * static_cast<std::int64_t>(std::max(owner_rate, 0)) < std::max(own_rate, 0)) ++e;
  return static_cast<std::int32_t>(std::min<std::int64_t>(e, remaining));
}

// The cap shrinks as more pieces are open, so that peers double up mainly near the end. 300 peers
// with 40 pieces open give 100 - 40 = 60; 10 peers with 500 open give 64 - 500, raised to 1.
std::int32_t InProgressCap(std::int32_t connected_peers, std::int32_t unfinished_pieces) {
  const std::int64_t base = std::max<std::int64_t>(std::max(connected_peers, 0) / 3, 64);
  return static_cast<std::int32_t>(std::max<std::int64_t>(base - unfinished_pieces, 1));
}

std::int32_t RandomStart(std::uint32_t tick, std::int32_t piece_count, std::int32_t done_pieces) {
  if (piece_count <= 0) return 0;
  const std::int64_t done = std::max(done_pieces, 0);
  // The spread grows with progress: tick 1000, 100 pieces and 10 done give 1000 % 206 = 176, then
  // 76, and 86 after the shift below. With nothing done the start lies within the first 6 pieces.
  const std::int64_t r = static_cast<std::int64_t>(tick) % (20 * done + 6) % piece_count;
  // Past the done pieces, wrapping so that the start stays a piece of the torrent.
  return static_cast<std::int32_t>(done > 1 ? (r + done) % piece_count : r);
}

// There is no upper bound on next: a fully walked range still fits, and HoldsNeededPiece or
// SplitCandidate has to sort it out.
bool RangeFits(const WebRange& range, std::int32_t piece_count) {
  return range.first >= 0 && range.first <= range.last && range.last < piece_count && range.next >= range.first;
}

AnsweredSpan CheckAnsweredSpan(std::int64_t want_from, std::int64_t want_to, std::int64_t from, std::int64_t to,
                               std::int64_t answered_total, std::int64_t file_length) {
  // The order decides which verdict is given when several apply: a wrong total is reported before
  // a span past the file.
  if (from < 0 || to < from || want_from < 0 || want_to < want_from) return AnsweredSpan::kBadSpan;
  if (answered_total >= 0 && answered_total != file_length) return AnsweredSpan::kWrongTotal;
  if (to >= file_length) return AnsweredSpan::kPastFile;
  // A shorter answer is accepted: for a request of 0-99, an answer of 0-49 fits, while 1-99 does
  // not.
  if (from != want_from || to > want_to) return AnsweredSpan::kOutsideRequest;
  return AnsweredSpan::kFits;
}

// ---- the range list

bool EngageRanges(WebRangeList& list, const std::vector<RefPtr<TPeerId>>& candidates, std::int32_t idle,
                  std::int32_t piece_count) {
  if (piece_count <= 0 || idle <= 0 || !list.empty()) return false;
  // The count below and the loop after it must share this test, or the ordinals k would no longer
  // match the number of sources. HasInfo comes before Info because the info may be absent.
  auto eligible = [](TPeerId* s) {
    return s != nullptr && s->IsWebSource() && !(s->HasInfo() && s->Info().fetch_into_memory);
  };
  const auto visited = static_cast<std::int32_t>(
      std::count_if(candidates.begin(), candidates.end(), [&](const RefPtr<TPeerId>& s) { return eligible(s.get()); }));
  // The pieces are divided among the sources that get a span, so that the spans cover exactly
  // the torrent's pieces.
  const std::int32_t sources = std::min(idle, visited);
  if (sources <= 0) return false;
  std::int32_t k = 0;
  for (const RefPtr<TPeerId>& s : candidates) {
    if (!eligible(s.get())) continue;
    const PieceSpan span = SourceSpan(piece_count, sources, k++);
    // Once one ordinal gets no span, the later ones get none either. An absent span must stop
    // here, because -1 - -1 + 1 would count it as one piece long.
    if (span.first < 0) break;
    const std::int32_t count = SpanRangeCount(span.last - span.first + 1, s->max_connections);
    // The source's maximum is overwritten with the ranges it really got, so a later engagement
    // starts from this value unless something raises it.
    s->max_connections = count;
    for (std::int32_t j = 0; j < count; ++j) {
      const PieceSpan piece_range = SpanRange(span, count, j);
      auto r = std::make_unique<WebRange>();
      r->first = r->next = piece_range.first;
      r->last = piece_range.last;
      r->source = RefPtr<TPeerId>::Share(s.get());
      list.push_back(std::move(r));
    }
  }
  return !list.empty();
}

// The first pass looks for the range that will take its owner longest and spares those about to
// finish. The second, with looser rules, is only for a peer that has taken no range yet.
WebRange* PickRangeToSplit(const WebRangeList& list, const WebRangePeer& peer, const RangeScene& scene) {
  const std::int64_t own_rate = Rate(&peer);
  WebRange* best = nullptr;
  std::int64_t best_estimate = -1;
  for (const auto& r : list) {
    if (!SplitCandidate(*r, peer, scene)) continue;
    const std::int64_t owner_rate = Rate(r->owner);
    const std::int64_t age = scene.now - r->assigned_at;
    // An owner without speed may just be connecting, so it is left alone for its first 10 seconds.
    if (age <= kStaleSeconds && owner_rate == 0) continue;
    // Splitting off a single last piece means fetching it twice, which is worth it only for a peer
    // at least twice as fast.
    if (r->next == r->last && owner_rate > 0 && own_rate < 2 * owner_rate) continue;
    std::int64_t estimate = 0;
    // Here the owner has no speed and its grace time is over; no finite estimate could be worse,
    // so the search ends.
    if (!Estimate(*r, scene.piece_length, &estimate)) return r.get();
    // A range that ends within 10 seconds is not worth splitting while 4 or more pieces are open;
    // below that, every bit of help counts.
    if (estimate <= kShortEstimateSeconds && scene.unfinished >= kFewUnfinished) continue;
    // Starting from -1 lets an estimate of 0 win, and on a tie the earlier range stays.
    if (estimate > best_estimate) {
      best = r.get();
      best_estimate = estimate;
    }
  }
  if (best != nullptr || peer.ranges_taken > 0) return best;
  for (const auto& r : list) {
    if (!SplitCandidate(*r, peer, scene)) continue;
    // The newcomer's pass spares only a range that is both at most 3 seconds old and down to its
    // last piece.
    if (scene.now - r->assigned_at <= kFreshSeconds && r->last - r->next + 1 <= 1) continue;
    std::int64_t estimate = 0;
    if (!Estimate(*r, scene.piece_length, &estimate)) return r.get();
    if (estimate > best_estimate) {
      best = r.get();
      best_estimate = estimate;
    }
  }
  return best;
}

namespace {

bool SplitRange(WebRangeList& list, WebRangePeer& peer, const RangeScene& scene) {
  const std::int32_t own_rate = Rate(&peer);
  // A peer that had its chance and shows no speed gets no split; a newcomer with rate 0 may still
  // try.
  if (own_rate == 0 && peer.ranges_taken > 0) return false;
  WebRange* old_range = PickRangeToSplit(list, peer, scene);
  if (old_range == nullptr) return false;
  // Trailing pieces the store already has are cut off, so the new range ends at a needed piece.
  // The cut stops at next and stays in force even if the split is given up below.
  if (scene.needs != nullptr) {
    while (old_range->last > old_range->next && !scene.needs->IsNeeded(old_range->last)) --old_range->last;
  }
  // Nothing left that the store needs: no range is made of had pieces.
  if (!HoldsNeededPiece(*old_range, scene.needs)) return false;
  WebRangePeer* old_owner = old_range->owner;
  const std::int32_t owner_rate = Rate(old_owner);
  const std::int32_t e =
      SplitPieces(old_range->last - old_range->next + 1, own_rate, owner_rate, peer.ranges_taken > 0);
  if (e <= 0) return false;

  auto fresh = std::make_unique<WebRange>();
  // The new range is the tail, so the old owner can go on from next undisturbed. With next 10,
  // last 19 and 5 pieces taken, it becomes 15-19 and the old one ends at 14.
  fresh->first = fresh->next = old_range->last - e + 1;
  fresh->last = old_range->last;
  fresh->source = RefPtr<TPeerId>::Share(peer.RangeSource());
  // With one piece left, say 19, the new range is 19-19 and the old one keeps 19 too, because last
  // must not fall below next.
  old_range->last = std::max(fresh->first - 1, old_range->next);
  // The restarted clock gives an owner without speed another 10 seconds before the first pass
  // picks this range again.
  old_range->assigned_at = scene.now;
  WebRange* taken = fresh.get();
  // Appended before the old owner is asked: completing may delete the old range from the list.
  list.push_back(std::move(fresh));
  Hand(*taken, peer, scene);
  // CompleteRange must stay first: when it returns true the old range may be gone, and the short
  // circuit keeps it from being read. When both hold the same last piece, a peer three times as
  // fast gets it alone.
  if (!old_owner->CompleteRange() && old_range->next == old_range->last && old_range->last == taken->first &&
      static_cast<std::int64_t>(own_rate) >= 3 * static_cast<std::int64_t>(owner_rate)) {
    old_range->exhausted = true;
    old_owner->ReleaseRange();
    old_range->owner = nullptr;
  }
  return true;
}

}  // namespace

// Tries in order of least disturbance: the range that continues the peer's last piece, a free
// range, a second pass or a stale range of another peer, and last a split.
bool AssignRange(WebRangeList& list, WebRangePeer& peer, const RangeScene& scene) {
  if (list.empty()) return false;
  // A range this peer still holds is let go first, so that no range stays owned by a peer that
  // has moved on.
  if (WebRange* held = peer.current_range) {
    peer.ReleaseRange();
    // Looked up after the release: the peer may have deleted a range of its own.
    const bool listed = std::any_of(list.begin(), list.end(), [held](const auto& r) { return r.get() == held; });
    // The held pointer is followed only after it was found in the list, since the release may have
    // deleted its range.
    if (listed && held->owner == &peer) held->owner = nullptr;
    peer.current_range = nullptr;
  }

  // Going on right behind the last fetched piece keeps the peer's work contiguous: after piece 14
  // it looks for a range whose next is 15.
  const std::int32_t want = peer.LastFetchedPiece() + 1;
  for (const auto& r : list) {
    if (!r->exhausted && !r->is_private && r->owner == nullptr && r->next == want && CanHand(*r, scene)) {
      Hand(*r, peer, scene);
      return true;
    }
  }

  const std::size_t n = list.size();
  // The tick picks the starting point, so peers asking at different times spread over the list: 5
  // ranges at tick 1003 are tried as 3, 4, 0, 1, 2. The empty list was turned away above, so n is
  // not 0.
  const std::size_t p = scene.tick % n;
  for (std::size_t i = 0; i < n; ++i) {
    WebRange& r = *list[(p + i) % n];
    // Ranges marked for another pass wait for the loop below, so ranges on their first pass go
    // first.
    if (!r.exhausted && !r.another_pass && !r.is_private && r.owner == nullptr && CanHand(r, scene)) {
      Hand(r, peer, scene);
      return true;
    }
  }

  for (const auto& r : list) {
    if ((r->exhausted && !r->another_pass) || r->is_private) continue;
    const bool again = r->owner == nullptr && r->another_pass;
    // Stale means held by another peer for more than 10 seconds without one block received, so
    // taking it away loses no data.
    const bool stale = r->owner != nullptr && r->owner != &peer && !r->another_pass && r->blocks_received == 0 &&
                       r->next == r->first && scene.now - r->assigned_at > kStaleSeconds;
    // Checked before the owner is stripped, so nobody loses a range that this peer could not be
    // given.
    if ((!again && !stale) || !CanHand(*r, scene)) continue;
    if (stale) {
      WebRangePeer* old_owner = r->owner;
      old_owner->ReleaseRange();
      r->owner = nullptr;
      // The old owner's link is cleared only if it still points here; the release may already have
      // changed it.
      if (old_owner->current_range == r.get()) old_owner->current_range = nullptr;
    }
    Hand(*r, peer, scene);
    return true;
  }

  return SplitRange(list, peer, scene);
}

// Compares addresses only and does not touch any peer, so a current_range that points to this
// range must be cleared by the caller.
bool RemoveRange(WebRangeList& list, const WebRange* range) {
  auto at = std::find_if(list.begin(), list.end(), [range](const auto& r) { return r.get() == range; });
  if (at == list.end()) return false;
  list.erase(at);
  return true;
}

// With 50 blocks, merging 3, 99, 4 into 7, 8 frees 99 and gives 3, 4, 7, 8.
void MergeRequests(std::vector<BlockRequest*>& returned, std::vector<BlockRequest*>& list, std::int64_t block_count) {
  if (list.empty()) return;
  auto keep = list.begin();
  for (BlockRequest* r : list) {
    const bool fits = r != nullptr && r->block >= 0 && r->length > 0 && r->length <= kBlockSize &&
                      (block_count < 0 || r->block < block_count);
    if (fits) {
      *keep++ = r;
    } else {
      FreeBlockRequest(r);
    }
  }
  // Only the part up to keep is inserted; what lies behind it are leftover pointers to records
  // already freed or moved, which clear drops without freeing.
  returned.insert(returned.begin(), list.begin(), keep);
  list.clear();
}

// First picks one piece, then moves only that piece's requests, so a call does not scatter the
// peer over several pieces.
bool TakeRequests(std::vector<BlockRequest*>& returned, std::vector<BlockRequest*>& peer_list, const ByteBlock& have,
                  std::int32_t n, const ByteBlock* excluded, std::int32_t piece_length, const PieceNeeds& needs,
                  std::uint32_t now) {
  // The limit is for the whole peer list, not for this call: with a limit of 16 and 10 already
  // held, at most 6 are added.
  const std::size_t limit = static_cast<std::size_t>(n <= 0 ? kDefaultTake : n);
  std::int64_t chosen = -1;
  std::int64_t previous = -1;
  for (const BlockRequest* r : returned) {
    const std::int64_t piece = PieceOfBlock(r->block, piece_length);
    // Neighbouring requests of one piece are tested once; blocks that map to no piece are passed
    // over.
    if (piece < 0 || piece == previous) continue;
    previous = piece;
    if (have.TestBit(piece) && !(excluded != nullptr && excluded->TestBit(piece)) &&
        needs.IsNeeded(static_cast<std::int32_t>(piece))) {
      chosen = piece;
      break;
    }
  }
  if (chosen < 0) return false;

  auto keep = returned.begin();
  for (BlockRequest* r : returned) {
    const bool held = std::any_of(peer_list.begin(), peer_list.end(), [r](const BlockRequest* q) {
      return q->block == r->block && q->length == r->length;
    });
    // A request for the same block and length as one the peer holds stays in the returned list, so
    // the peer does not ask twice. Each record ends up in exactly one of the two lists.
    if (peer_list.size() < limit && !held && PieceOfBlock(r->block, piece_length) == chosen) {
      r->stamp = now;
      peer_list.push_back(r);
    } else {
      *keep++ = r;
    }
  }
  returned.erase(keep, returned.end());
  // Also true when nothing was moved but the peer list already held requests.
  return !peer_list.empty();
}

// ---- the members of the piece layer

namespace {

std::int32_t CountIdleWebSources(const std::vector<RefPtr<TPeerId>>& candidates) {
  return static_cast<std::int32_t>(std::count_if(candidates.begin(), candidates.end(), [](const RefPtr<TPeerId>& s) {
    return s && (s->type & engine::peers::kWebSourceMask) != 0 && s->state == 0;
  }));
}

}  // namespace

std::int32_t TWorkWithPieces::UnfinishedPieces() {
  return std::max(LiveStatus().piece_count - LiveStatus().done_pieces, 0);
}

bool TWorkWithPieces::EngageWebRanges() {
  return EngageRanges(web_ranges_, Candidates(), CountIdleWebSources(Candidates()), LiveStatus().piece_count);
}

void TWorkWithPieces::ReengageWebRanges() {
  // Every peer lets go, BitTorrent peers of their private splits too: the list and all its ranges go.
  for (TPeerObject* p : ConnectedPeers()) {
    if (p == nullptr || p->current_range == nullptr) continue;
    p->ReleaseRange();
    p->current_range = nullptr;
  }
  // Must follow the loop above: clearing deletes the ranges, and a peer still linked to one would
  // keep a dangling pointer.
  web_ranges_.clear();
  (void)EngageWebRanges();
}

bool TWorkWithPieces::AssignWebRange(WebRangePeer& peer) {
  // The scene points to this local object, so it is valid only for the duration of the call.
  const StorePieceNeeds needs(pieces_.get());
  const RangeScene scene{engine::base::EngineNowSeconds(), engine::base::EngineTickCount(),
                         LiveStatus().piece_count,         UnfinishedPieces(),
                         LiveStatus().piece_length,        &needs};
  return AssignRange(web_ranges_, peer, scene);
}

WebRange* TWorkWithPieces::PickRangeToSplit(const WebRangePeer& peer) {
  const StorePieceNeeds needs(pieces_.get());
  const RangeScene scene{engine::base::EngineNowSeconds(), engine::base::EngineTickCount(),
                         LiveStatus().piece_count,         UnfinishedPieces(),
                         LiveStatus().piece_length,        &needs};
  // Qualified because the plain name would find this member instead of the free function.
  return engine::task::PickRangeToSplit(web_ranges_, peer, scene);
}

bool TWorkWithPieces::TakeReturnedRequests(std::vector<BlockRequest*>& list, const ByteBlock& have, std::int32_t n,
                                           const ByteBlock* excluded) {
  if (!pieces_) return false;
  const StorePieceNeeds needs(pieces_.get());
  return TakeRequests(returned_requests_, list, have, n, excluded, pieces_->GetPieceLength(), needs,
                      engine::base::GetUptimeSeconds());
}

bool TWorkWithPieces::MergeReturnedRequests(std::vector<BlockRequest*>& list) {
  if (list.empty()) return true;
  // While stopping, the records are freed instead of queued, since nobody will take them again.
  if (IsStopping()) {
    FreeBlockRequests(list);
    return true;
  }
  // Rounded up so that a short last block counts: 40000 bytes are 3 blocks of 16384. Without a
  // store the -1 turns the upper check off.
  const std::int64_t blocks = pieces_ ? (pieces_->GetTotalLength() + kBlockSize - 1) / kBlockSize : -1;
  MergeRequests(returned_requests_, list, blocks);
  return true;
}

// The list has one entry for each time a piece was taken up, so duplicates are meaningful. Adding
// appends one, releasing removes all entries of the piece, and the plain call removes one.
bool TWorkWithPieces::UpdatePieceInProgress(std::int32_t piece, bool add, bool release) {
  auto& list = InProgress();
  if (add) {
    if (piece < 0 || piece >= LiveStatus().piece_count) return false;
    const auto connected = static_cast<std::int32_t>(std::count_if(ConnectedPeers().begin(), ConnectedPeers().end(),
                                                                   [](const TPeerObject* p) { return p != nullptr; }));
    const std::int32_t cap = InProgressCap(connected, UnfinishedPieces());
    // Refused only above the cap, so with a cap of 1 a second entry is accepted and a third is
    // not.
    if (std::count(list.begin(), list.end(), piece) > cap) return false;
    list.push_back(piece);
    return true;
  }
  if (release) {
    // In the end game with more than 3 pieces open the store keeps the piece as it is, though its
    // entries are still removed.
    if (!IsStopping() && (!end_game || UnfinishedPieces() <= 3) && pieces_) pieces_->ReleasePiece(piece);
    const auto end = std::remove(list.begin(), list.end(), piece);
    const bool had = end != list.end();
    list.erase(end, list.end());
    return had;
  }
  const auto at = std::find(list.begin(), list.end(), piece);
  if (at == list.end()) return false;
  list.erase(at);
  return true;
}

std::int32_t TWorkWithPieces::RandomStartPiece() {
  const std::int32_t n = LiveStatus().piece_count;
  if (!Settings().random_order || n <= 0) return 0;
  // The store's own count is preferred; the status count stands in while there is no store.
  const std::int32_t done = pieces_ ? pieces_->GetDonePieces() : LiveStatus().done_pieces;
  return RandomStart(engine::base::EngineTickCount(), n, done);
}

// A piece count of 0 would leave 0 unfinished, so it is excluded explicitly.
bool TWorkWithPieces::IsNearlyComplete() { return LiveStatus().piece_count > 0 && UnfinishedPieces() <= 2; }

void TWorkWithPieces::AddDiscardedBytes(std::int64_t n) { discarded_bytes += n; }

// Unlike ReengageWebRanges this does not make the peers let go, so they must have released their
// ranges before the list deletes them.
void TWorkWithPieces::ResetWebWork() {
  web_ranges_.clear();
  FreeBlockRequests(returned_requests_);
}

}  // namespace engine::task
