// SPDX-License-Identifier: MIT
#pragma once
// How a BitTorrent connection picks pieces while the task divides its pieces among web sources:
// it splits a private range off the far end of a web range (so that the web source and the peer
// work towards each other), walks its private range downwards, or takes single pieces from the
// tails of the web ranges.
//
// Free functions over the task's range list and a `RangePickScene` (the connection's and the
// store's answers), so that they are tested without sockets. Threads: the task's thread only.
#include <cstdint>

#include "engine/peers/web_range.hpp"

namespace engine::peers {

// What the range picks ask of the connection, its picker and the task.
class RangePickScene {
 public:
  // The picker's test: the remote has the piece, the task wants it, none of our requests lie in
  // it, and the task took it into its in-progress list.
  virtual bool Try(std::int32_t piece) = 0;
  virtual bool RemoteHas(std::int32_t piece) const = 0;
  virtual bool IsPieceWanted(std::int32_t piece) = 0;
  virtual bool IsPieceNeeded(std::int32_t piece) const = 0;
  virtual bool HasOwnRequest(std::int32_t piece) const = 0;
  virtual void AddInProgress(std::int32_t piece) = 0;
  virtual std::int32_t PieceLength() const = 0;
  virtual std::uint32_t Tick() const = 0;  // varies the range the scans start at
  virtual std::int64_t Now() const = 0;    // engine seconds
  virtual std::int32_t OwnRate() const = 0;

 protected:
  ~RangePickScene() = default;
};

// A private range must hold at least this many blocks.
inline constexpr std::int64_t kMinSplitBlocks = 24;
// The most blocks a private range takes for a peer at `rate` bytes per second: what its pipeline
// asks for before it picks again (two seconds at its rate, at most the requests it keeps in
// flight), and never below kMinSplitBlocks.
std::int64_t SplitBlockLimit(std::int64_t rate);

// The next piece for `self` from the task's web ranges, -1 for none.
std::int32_t PickFromWebRanges(WebRangeList& list, WebRangePeer& self, RangePickScene& scene);
// A private range split off the far end of one of the ranges (the highest run of at least
// kMinSplitBlocks blocks past the web source's next piece, cut to SplitBlockLimit from its top);
// its highest piece, or -1.
std::int32_t TakeSubRange(WebRangeList& list, WebRangePeer& self, RangePickScene& scene);
std::int32_t SplitSubRange(WebRangeList& list, WebRange& range, WebRangePeer& self, RangePickScene& scene);
// A single piece from the far end of a range, or -1.
std::int32_t PickFromRangeTail(WebRange& range, RangePickScene& scene);

}  // namespace engine::peers
