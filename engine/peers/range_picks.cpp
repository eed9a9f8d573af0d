// SPDX-License-Identifier: MIT
#include "engine/peers/range_picks.hpp"

#include <algorithm>
#include <memory>

#include "engine/peers/piece_picker.hpp"

namespace engine::peers {
namespace {

// A web source (not a BitTorrent peer's split) works on the range.
bool WebSourceWorksOn(const WebRange& range) { return range.owner != nullptr && !range.is_private; }

bool IsListedRange(const WebRangeList& list, const WebRange* range) {
  return std::any_of(list.begin(), list.end(), [range](const auto& r) { return r.get() == range; });
}

void DeleteRange(WebRangeList& list, const WebRange* range) {
  auto at = std::find_if(list.begin(), list.end(), [range](const auto& r) { return r.get() == range; });
  if (at != list.end()) list.erase(at);
}

}  // namespace

std::int64_t SplitBlockLimit(std::int64_t rate) { return std::max<std::int64_t>(PickTarget(rate), kMinSplitBlocks); }

std::int32_t SplitSubRange(WebRangeList& list, WebRange& range, WebRangePeer& self, RangePickScene& scene) {
  const std::int32_t low = range.next + (WebSourceWorksOn(range) ? 1 : 0);
  const std::int64_t piece_length = std::max(scene.PieceLength(), 0);
  const auto blocks = [piece_length](std::int32_t pieces) { return piece_length * pieces / 16384; };
  const std::int64_t most = SplitBlockLimit(scene.OwnRate());
  std::int32_t high = -1;
  std::int32_t lowest = -1;
  for (std::int32_t p = range.last; p >= low && p >= 0; --p) {
    const bool passes = scene.RemoteHas(p) && scene.IsPieceWanted(p) && !scene.HasOwnRequest(p);
    if (passes) {
      if (high < 0) high = p;
      lowest = p;
      // No more than the peer's pipeline holds: every piece of the split is kept from the web
      // source working up the range, which would find nothing left after its next piece, and
      // from other peers, which would stay idle, until this peer gets to it.
      if (blocks(high - lowest + 1) >= most) break;
      continue;
    }
    if (high < 0) continue;
    // A long enough run is taken as it stands; a short one is dropped and the scan goes on. The
    // run stays contiguous: pieces past a gap may be worked on by others.
    if (blocks(high - lowest + 1) >= kMinSplitBlocks) break;
    high = lowest = -1;
  }
  if (high < 0 || blocks(high - lowest + 1) < kMinSplitBlocks) return -1;

  auto split = std::make_unique<WebRange>();
  split->first = lowest;
  split->last = split->next = high;
  split->is_private = true;
  split->assigned_at = scene.Now();
  split->source = range.source;
  split->owner = &self;
  range.assigned_at = scene.Now();
  self.current_range = split.get();
  ++self.ranges_taken;
  for (std::int32_t p = lowest; p <= high; ++p) scene.AddInProgress(p);
  list.push_back(std::move(split));
  return high;
}

std::int32_t TakeSubRange(WebRangeList& list, WebRangePeer& self, RangePickScene& scene) {
  const std::size_t n = list.size();
  if (n == 0) return -1;
  const std::size_t start = scene.Tick() % n;
  for (std::size_t i = 0; i < n; ++i) {
    WebRange& r = *list[(start + i) % n];
    if (r.exhausted || r.is_private) continue;
    const std::int32_t piece = SplitSubRange(list, r, self, scene);
    if (piece >= 0) return piece;
  }
  return -1;
}

std::int32_t PickFromRangeTail(WebRange& range, RangePickScene& scene) {
  if (range.exhausted) return -1;
  const bool slower = WebSourceWorksOn(range) && scene.OwnRate() < 3LL * range.owner->RangeRate();
  const std::int32_t low = range.next + (slower ? 1 : 0);
  std::int32_t ended_at = -1;
  for (std::int32_t p = range.last; p >= low && p >= 0; --p) {
    if (scene.Try(p)) return p;
    if (scene.IsPieceWanted(p)) {
      ended_at = p;
      break;
    }
    if (!scene.IsPieceNeeded(p)) range.last = std::max(range.next, p - 1);
  }
  if (ended_at < 0) return -1;
  // Below a piece someone works on: a lone wanted piece between two that are not.
  for (std::int32_t p = ended_at - 1; p >= low && p >= 0; --p) {
    if (!scene.IsPieceWanted(p - 1) && !scene.IsPieceWanted(p + 1) && scene.Try(p)) return p;
  }
  return -1;
}

std::int32_t PickFromWebRanges(WebRangeList& list, WebRangePeer& self, RangePickScene& scene) {
  WebRange* own = self.current_range;
  if (own != nullptr && !IsListedRange(list, own)) own = self.current_range = nullptr;
  if (own == nullptr || !own->is_private) {
    const std::int32_t piece = TakeSubRange(list, self, scene);
    if (piece >= 0) return piece;
  } else if (own->first < own->next) {
    own->next -= 1;
    return own->next;
  } else {
    self.current_range = nullptr;
    DeleteRange(list, own);
    const std::int32_t piece = TakeSubRange(list, self, scene);
    if (piece >= 0) return piece;
  }
  const std::size_t n = list.size();
  if (n == 0) return -1;
  const std::size_t start = scene.Tick() % n;
  for (std::size_t i = 0; i < n; ++i) {
    WebRange& r = *list[(start + i) % n];
    if ((r.exhausted && !r.another_pass) || r.is_private) continue;
    const std::int32_t piece = PickFromRangeTail(r, scene);
    if (piece >= 0) return piece;
  }
  return -1;
}

}  // namespace engine::peers
