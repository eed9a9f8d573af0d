// SPDX-License-Identifier: MIT
#pragma once
// `TaskWebView`: what the HTTP and FTP connections of one task see of it (`WebSourceTask`). The
// pump's questions (clock, budgets, counters) and the store's block answers are the ones the
// task's BitTorrent view gives; this adds the piece layer's web ranges and in-progress list, the
// candidate list and the host-lookup mark.
//
// Ownership: one per task, owned by its `TWorkThread`, which outlives every peer made with it.
// Threads: the task's own thread only; the HTTP payload total that the application reads is atomic.
#include <cstdint>
#include <vector>

#include "engine/peers/web_source_task.hpp"
#include "engine/task/pump_view.hpp"

namespace engine::task {

class TaskWebView final : public PumpView<engine::peers::WebSourceTask> {
 public:
  explicit TaskWebView(TWorkThread& task);

  // ---- WebPeerTask
  bool ArePiecesReady() const override;
  // 0 while the task has no store.
  std::int32_t PieceCount() const override;
  std::int32_t PieceLength() const override;
  bool IsPieceWanted(std::int32_t piece) override;
  bool IsPieceNeeded(std::int32_t piece) const override;
  std::int32_t GetPieceState(std::int32_t piece, std::int32_t* stored) const override;
  bool HasGlobalBlock(std::int64_t block) const override;
  bool IsEndGame() const override;
  std::int32_t PendingReadPiece() const override;
  engine::peers::WebRangeList& WebRanges() override;
  bool EngageWebRanges() override;
  bool AssignWebRange(engine::peers::WebRangePeer& peer) override;
  bool UpdatePieceInProgress(std::int32_t piece, bool add, bool release) override;
  std::vector<engine::peers::BlockRequest*>& ReturnedRequests() override;
  void MergeReturnedRequests(std::vector<engine::peers::BlockRequest*>& list) override;
  engine::peers::StoredBlock StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data,
                                        engine::peers::TPeerId* source) override;
  // HTTP payload goes to the HTTP total, BitTorrent payload to the BitTorrent one; FTP counts in
  // neither.
  void AddPayloadTotal(std::int32_t peer_type, std::int64_t n) override;

  // ---- WebSourceTask
  void SetSourceBack(const engine::peers::TPeerId* source, bool hold, std::int32_t seconds,
                     engine::peers::WebFailure why) override;
  void RetrySourceLater(const engine::peers::TPeerId* source, std::int32_t cap_seconds,
                        std::optional<std::int64_t> retry_after, engine::peers::WebFailure why) override;
  void NoteSourceDelivered(const engine::peers::TPeerId* source) override;
  bool AddSource(const engine::peers::TPeerId& source) override;
  // The task's host-lookup test: a failure sets 20216 and publishes the status at once.
  void NoteHostLookup(bool failed) override;
  // Task state 2.
  void NoteMetainfoFetchStarted() override;
  // The store's total length, 0 without a store.
  std::int64_t TotalSize() const override;
};

}  // namespace engine::task
