// SPDX-License-Identifier: MIT
#pragma once
// What a peer that fetches pieces through the task's web ranges (the HTTP and FTP sources) asks of
// its task: the piece layer's view of what is wanted, the range list, the returned requests and the
// store. The task implements it once; unit tests give their own.
//
// Threads: the owning task's thread only.
#include <cstdint>
#include <vector>

#include "engine/peers/peer_id.hpp"
#include "engine/peers/stored_block.hpp"
#include "engine/peers/web_range.hpp"

namespace engine::peers {

class WebPeerTask {
 public:
  virtual ~WebPeerTask() = default;
  // The task has its store and the store is loaded.
  virtual bool ArePiecesReady() const = 0;
  virtual std::int32_t PieceCount() const = 0;
  virtual std::int32_t PieceLength() const = 0;
  // The store needs the piece and (outside the end game) no other peer works on it.
  virtual bool IsPieceWanted(std::int32_t piece) = 0;
  virtual bool IsPieceNeeded(std::int32_t piece) const = 0;
  // The piece's length (-1 for none) and its stored bytes.
  virtual std::int32_t GetPieceState(std::int32_t piece, std::int32_t* stored) const = 0;
  virtual bool HasGlobalBlock(std::int64_t block) const = 0;
  virtual bool IsEndGame() const = 0;
  virtual bool IsDownloadComplete() const = 0;
  // The piece a blocking read waits for, -1 for none.
  virtual std::int32_t PendingReadPiece() const = 0;

  virtual WebRangeList& WebRanges() = 0;
  virtual bool EngageWebRanges() = 0;
  virtual bool AssignWebRange(WebRangePeer& peer) = 0;
  // With neither `add` nor `release`: the entry goes and the store keeps the piece.
  virtual bool UpdatePieceInProgress(std::int32_t piece, bool add, bool release) = 0;
  virtual std::vector<BlockRequest*>& ReturnedRequests() = 0;
  // Takes every record of `list` (emptied).
  virtual void MergeReturnedRequests(std::vector<BlockRequest*>& list) = 0;

  virtual StoredBlock StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data,
                                 TPeerId* source) = 0;
  // Payload stored from a source of this type (HTTP counts in the HTTP total; FTP in none).
  virtual void AddPayloadTotal(std::int32_t peer_type, std::int64_t n) = 0;
};

}  // namespace engine::peers
