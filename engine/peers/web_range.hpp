// SPDX-License-Identifier: MIT
#pragma once
// The records that tie a peer to the task's division of pieces: a `WebRange` of pieces that an
// HTTP or FTP source (or a BitTorrent peer's private split) works through, the `WebRangePeer` side
// of a peer that owns one, and the 12-byte `BlockRequest` records of `RequestRecordPool` that peers
// keep and give back. The list work over them is the task's (engine/task/web_ranges.hpp).
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/ref_object.hpp"
#include "engine/peers/peer_id.hpp"

namespace engine::peers {

class WebRangePeer;

struct WebRange {
  std::int32_t first = -1;
  std::int32_t last = -1;
  std::int32_t next = -1;
  std::int32_t blocks_received = 0;
  bool exhausted = false;
  bool another_pass = false;
  // Split off by a BitTorrent peer; never handed to a web source.
  bool is_private = false;
  std::int64_t assigned_at = 0;  // the task's engine seconds
  engine::base::RefPtr<TPeerId> source;
  WebRangePeer* owner = nullptr;
};

using WebRangeList = std::vector<std::unique_ptr<WebRange>>;

// What the range work needs of a peer that works on ranges (the HTTP and FTP peers, and a
// BitTorrent peer's private range). The peer keeps its current range and the count of ranges it
// took; the task only sets them.
class WebRangePeer {
 public:
  virtual std::int32_t RangeRate() const = 0;  // download bytes per second
  // The piece this peer fetched last (-1 before the first).
  virtual std::int32_t LastFetchedPiece() const = 0;
  virtual TPeerId* RangeSource() const = 0;
  // Lets go of the current range. A range in the task's list must come out of it ownerless; the
  // task clears the owner afterwards in any case.
  virtual void ReleaseRange() = 0;
  // True when the current range was finished (it may then be removed from the task's list and
  // deleted: the caller does not touch it afterwards).
  virtual bool CompleteRange() = 0;

  WebRange* current_range = nullptr;
  std::int32_t ranges_taken = 0;

 protected:
  ~WebRangePeer() = default;
};

// One block request, a 12-byte record of `RequestRecordPool`.
struct BlockRequest {
  std::int32_t block = 0;  // global 16 KiB block number
  std::int32_t length = 0;
  std::uint32_t stamp = 0;  // `GetUptimeSeconds` when appended
};
static_assert(sizeof(BlockRequest) == 12);

// Null when the pool gives nothing.
BlockRequest* NewBlockRequest(std::int32_t block, std::int32_t length, std::uint32_t stamp);
void FreeBlockRequest(BlockRequest* request);
// Frees every record and empties the list.
void FreeBlockRequests(std::vector<BlockRequest*>& list);

// Whether the store still needs a piece (not had, not excluded).
class PieceNeeds {
 public:
  virtual bool IsNeeded(std::int32_t piece) const = 0;

 protected:
  ~PieceNeeds() = default;
};

}  // namespace engine::peers
