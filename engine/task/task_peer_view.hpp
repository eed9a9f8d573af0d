// SPDX-License-Identifier: MIT
#pragma once
// `TaskPeerView`: what the BitTorrent connections of one task see of it (`BtPeerTask`). It answers
// from the task's own layers: the handshake and the source list (`TWorkWithPeers`), the piece
// layer's in-progress and returned-request lists, end game and random start (`TWorkWithPieces`),
// the store, and the task thread's clock, budgets and counters (`TWorkThread`).
//
// Ownership: one per task, owned by its `TWorkThread`, which outlives every peer made with it.
// Threads: the task's own thread only (like the peers that call it); the two payload totals that
// the application reads are atomic.
//
// The block path (`StoreBlock`, `OnBlockDelivered`) allocates nothing; the picker's list answers
// (`Files`, `PartialPieces`) are rebuilt into vectors this object keeps, so they allocate only
// when a list grows past what it held before.
#include <cstdint>
#include <vector>

#include "engine/peers/bt_peer_task.hpp"

namespace engine::task {

class TWorkThread;

class TaskPeerView final : public engine::peers::BtPeerTask {
 public:
  explicit TaskPeerView(TWorkThread& task) : task_(task) {}
  TaskPeerView(const TaskPeerView&) = delete;
  TaskPeerView& operator=(const TaskPeerView&) = delete;

  // ---- PeerTask
  std::int64_t GetNow() const override;
  bool IsSizeKnown() const override;
  bool IsDownloadComplete() const override;
  bool IsP2PEnabled() const override;
  std::int64_t GetDownloadBudget() const override;
  std::int64_t GetUploadBudget() const override;
  void AddDownloadedBytes(std::int64_t n) override;
  void CountSendingPeer() override;

  // ---- PickerTask
  bool IsPieceStoreReady() const override;
  bool IsEndGame() const override;
  bool IsRandomOrder() const override;
  // Idle web sources, no web ranges yet, and the task's thread started at most 60 s ago.
  bool IsWebStartWindow() const override;
  std::int64_t BlockingReadPiece() const override;
  bool IsPieceWanted(std::int64_t piece) override;
  bool UpdatePieceInProgress(std::int64_t piece, bool add) override;
  bool IsPieceNeeded(std::int64_t piece) const override;
  bool HasBlock(std::int64_t piece, std::int32_t offset, std::int32_t length) const override;
  std::int32_t GetPieceState(std::int64_t piece, std::int32_t* stored) const override;
  const std::vector<std::int64_t>& PartialPieces() const override;
  const std::vector<engine::peers::PickerFile>& Files() const override;
  std::int64_t RandomStartPiece() override;
  std::uint32_t StartIndex() override;
  bool IsReturned(const engine::peers::PeerBlockRequest& request) const override;
  // Appends a record to the task's returned-request list, unless the same block and length is
  // there already.
  void ReturnRequest(const engine::peers::PeerBlockRequest& request) override;
  std::int32_t TakeReturnedRequests(const std::vector<std::uint8_t>& bits, std::int32_t max,
                                    std::vector<engine::peers::PeerBlockRequest>& out) override;
  engine::peers::WebRangeList* WebRanges() override;

  // ---- BtPeerTask
  const std::uint8_t* Handshake() const override;
  engine::peers::WireTorrentShape Shape() const override;
  void CopyHaveBitfield(std::vector<std::uint8_t>& out) const override;
  bool IsIncomingForTask(engine::base::QStreamSocket& connection) override;
  bool IsRejectedPeerId(const std::uint8_t* peer_id) const override;
  engine::peers::TPeerId* FindOrAddPeer(std::uint32_t ipv4, std::int32_t port) override;
  bool IsPeerIdConnected(const engine::peers::TPeerObject* self, const std::uint8_t* peer_id, std::uint32_t ipv4,
                         bool incoming_only) const override;
  void NoteHandshakeAddress(std::uint32_t ipv4) override;
  void SetSourcePieceCount(const engine::peers::TPeerId& source, std::int32_t count) override;
  bool IsNatTraversalWanted() const override;
  const engine::base::QProxyInfo* Proxy() const override { return nullptr; }
  bool IsHttpCamouflage() const override;
  std::int32_t ActivePeerTarget() const override;
  bool OthersHaveOutput(const engine::peers::TPeerObject* self) const override;

  bool HasPiece(std::int64_t piece) const override;
  std::int32_t ReadBlock(std::int64_t piece, std::int32_t begin, std::int32_t length, std::uint8_t* out) override;
  engine::peers::StoredBlock StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data,
                                        engine::peers::TPeerId* source) override;
  void OnBlockDelivered(const engine::peers::TPeerObject* self, std::int64_t block, std::int32_t length) override;
  void AddBitTorrentPayload(std::int64_t n) override;
  void AddWastedPayload(std::int64_t n) override;

 private:
  TWorkThread& task_;
  mutable std::vector<std::int64_t> partial_;
  mutable std::vector<engine::peers::PickerFile> files_;
};

// What the store's answer to a received block means for the connection that sent it: the result of
// `TPieces::ReceiveBlock` and whether it kept the bytes.
engine::peers::StoredBlock StoredBlockOf(std::int32_t receive_result, bool stored);

}  // namespace engine::task
