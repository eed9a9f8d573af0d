// SPDX-License-Identifier: MIT
#pragma once
// The division of a task's pieces among its sources: the lists of `WebRange`s for HTTP and FTP
// sources and of the block requests that peers give back unfinished (the records are in
// engine/peers/web_range.hpp), and the arithmetic of both.
//
// The list work is done by free functions over a `WebRangeList` and a `RangeScene` (the task's
// clocks, counts and the store's view), so that it is tested without a task; `TWorkWithPieces`
// calls them with its own lists.
//
// Invariants kept for every range handed to a web source: 0 <= first <= last < piece count, it
// does not start inside a range another peer holds (the split is the one exception: the old range
// may keep the new range's first piece when nothing else is left to it) and it still holds a
// piece that the store needs.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/byte_block.hpp"
#include "engine/base/ref_object.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/peers/web_range.hpp"

namespace engine::task {

class TPieces;

using engine::peers::BlockRequest;
using engine::peers::FreeBlockRequest;
using engine::peers::FreeBlockRequests;
using engine::peers::NewBlockRequest;
using engine::peers::PieceNeeds;
using engine::peers::WebRange;
using engine::peers::WebRangeList;
using engine::peers::WebRangePeer;

// The store's answer; a null store needs nothing.
class StorePieceNeeds final : public PieceNeeds {
 public:
  explicit StorePieceNeeds(const TPieces* store) : store_(store) {}
  bool IsNeeded(std::int32_t piece) const override;

 private:
  const TPieces* store_;
};

// ---- pure arithmetic ----

struct PieceSpan {
  std::int32_t first = -1;
  std::int32_t last = -1;
  bool operator==(const PieceSpan&) const = default;
};

// The span of the source with ordinal k when N pieces go to `sources` sources; {-1, -1} when that
// source gets none (k at or past the number of sources that get a span, or no pieces).
PieceSpan SourceSpan(std::int32_t piece_count, std::int32_t sources, std::int32_t k);

// The number of ranges a span is cut into, from the source's current maximum of parallel
// connections: min((len + 4) / 5, current, len), at least 1 (a maximum of 0 or less counts as 1).
std::int32_t SpanRangeCount(std::int32_t length, std::int32_t current_max);

// Range j of `count` ranges of a span.
PieceSpan SpanRange(const PieceSpan& span, std::int32_t count, std::int32_t j);

// The peer's share of a split, in percent.
std::int32_t SplitShare(std::int32_t own_rate, std::int32_t owner_rate, bool took_before);
// The number of pieces a split takes from a range with `remaining` pieces left (0: no split).
std::int32_t SplitPieces(std::int32_t remaining, std::int32_t own_rate, std::int32_t owner_rate, bool took_before);

// How many times a piece may already be in progress for one more peer to take it.
std::int32_t InProgressCap(std::int32_t connected_peers, std::int32_t unfinished_pieces);

// The random start piece, always below the piece count (0 for no pieces).
std::int32_t RandomStart(std::uint32_t tick, std::int32_t piece_count, std::int32_t done_pieces);

// Whether a range lies inside the torrent's pieces: 0 <= first <= last < N and first <= next.
bool RangeFits(const WebRange& range, std::int32_t piece_count);

// A byte span a server answered for a request of bytes [want_from, want_to] of a file of
// `file_length` bytes (inclusive ends; `answered_total` is the length the server claims, -1 when
// it gave none).
enum class AnsweredSpan : std::int32_t {
  kFits = 0,
  kBadSpan = 1,         // negative, reversed or empty
  kPastFile = 2,        // reaches past the file
  kOutsideRequest = 3,  // does not start at the requested byte or runs past the request
  kWrongTotal = 4,      // the server's length of the file differs
};
AnsweredSpan CheckAnsweredSpan(std::int64_t want_from, std::int64_t want_to, std::int64_t from, std::int64_t to,
                               std::int64_t answered_total, std::int64_t file_length);

// ---- the range list ----

struct RangeScene {
  std::int64_t now = 0;    // engine seconds
  std::uint32_t tick = 0;  // milliseconds
  std::int32_t piece_count = 0;
  std::int32_t unfinished = 0;
  std::int32_t piece_length = 0;
  const PieceNeeds* needs = nullptr;
};

// Appends the ranges of the web sources among `candidates` (`idle` of them idle); false when
// nothing was appended. A list that already holds ranges is left as it is (false).
bool EngageRanges(WebRangeList& list, const std::vector<engine::base::RefPtr<engine::peers::TPeerId>>& candidates,
                  std::int32_t idle, std::int32_t piece_count);

// Hands a range to `peer`; false when none can be had.
bool AssignRange(WebRangeList& list, WebRangePeer& peer, const RangeScene& scene);

// The range `peer` would split, or null.
WebRange* PickRangeToSplit(const WebRangeList& list, const WebRangePeer& peer, const RangeScene& scene);

// Removes and deletes a range; false when it is not in the list.
bool RemoveRange(WebRangeList& list, const WebRange* range);

// Puts `list` in front of `returned`, in its order, and empties it. Records past the torrent
// (`block_count` blocks; no check when it is below 0) or of a length outside 1..16384 are freed.
void MergeRequests(std::vector<BlockRequest*>& returned, std::vector<BlockRequest*>& list, std::int64_t block_count);

// Moves the returned requests of the first fitting piece to `peer_list` (see
// `TWorkWithPieces::TakeReturnedRequests`). `excluded` may be null.
bool TakeRequests(std::vector<BlockRequest*>& returned, std::vector<BlockRequest*>& peer_list,
                  const engine::base::ByteBlock& have, std::int32_t n, const engine::base::ByteBlock* excluded,
                  std::int32_t piece_length, const PieceNeeds& needs, std::uint32_t now);

}  // namespace engine::task
