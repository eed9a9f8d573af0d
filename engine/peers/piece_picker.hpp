// SPDX-License-Identifier: MIT
#pragma once
// `PiecePicker`: the download side of one BitTorrent connection without its socket — the remote's
// have bitfield, which piece to fetch next, the list of 16 KiB block requests kept for the remote
// (the head part of which is sent), and the end game's duplicate requests and their cancels.
//
// Pick order: a pending blocking read; nothing during the task's web start window; the store's
// partly stored pieces; then files by priority 2..-2 from a varying start file, each from a random
// start piece (or the remote's last have). A piece passes the test `Try` when the remote has it,
// the task wants it, none of our requests lie in it and the task takes it into its in-progress
// list.
//
// Requests live in three places: this list (`Outstanding`, of which the first `RequestsSent` are
// sent), the task's returned-request list (`PickerTask::ReturnRequest`), and nowhere (freed).
// Messages go out through a `RequestSink` in batches of 48 (`RequestBatch`).
//
// Threading: the owning task's thread only. The task and the sink must outlive the picker.
// Errors: a failed send answers false (the connection then ends); nothing throws except
// allocation failure.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/peers/bt_messages.hpp"
#include "engine/peers/web_range.hpp"

namespace engine::peers {

inline constexpr std::int32_t kBlockSize = 16384;
// One peer never holds more outstanding requests than this, whatever its rate: the list and the
// task's returned list stay bounded, and standard peers drop requests past their queue without a
// word (the download then waits for a time-out; with 2048 a transmission seed did). 500 (8 MiB)
// keeps a fast seed busy while a round writes pieces; 250 let the pipeline run dry and halved
// the rate from a transmission seed.
inline constexpr std::int32_t kMaxOutstandingRequests = 500;
inline constexpr std::int64_t kRepickAfterNothingSeconds = 59;
inline constexpr std::int64_t kUselessDropSeconds = 90;
inline constexpr std::int64_t kSeedDropSeconds = 15;
inline constexpr std::int64_t kSlowGraceSeconds = 120;
inline constexpr std::int64_t kSlowAverageRate = 18;

// Pipeline sizes for a download rate in bytes per second.
std::int32_t PickTarget(std::int64_t rate);             // max(2 r / 16384, 2)
std::int32_t RequestPipelineTarget(std::int64_t rate);  // 2 r / 16384 + 2, at most kMaxOutstandingRequests
std::int32_t FirstSendCount(std::int64_t rate);         // max(r / 16384 + 2, 6)
std::int32_t InFlightLimit(std::int64_t rate);          // max(r / 16384 - 1, 5)

// One block by its global 16 KiB number (piece * piece length / 16384 + ceil(offset / 16384)): the
// picker's form of the task's block request record, with 64-bit block arithmetic.
struct PeerBlockRequest {
  std::int64_t block = -1;
  std::int32_t length = 0;
  std::int64_t stamp = 0;  // uptime seconds
};

// A payload file as the picker sees it.
struct PickerFile {
  std::int64_t first_piece = 0;
  std::int64_t piece_count = 0;
  std::int64_t length = 0;
  std::int32_t priority = 0;  // 2..-2
  bool skipped = false;
};

// What the picker asks of its task and piece store.
class PickerTask {
 public:
  virtual ~PickerTask() = default;
  virtual bool IsPieceStoreReady() const = 0;
  virtual bool IsP2PEnabled() const = 0;
  virtual bool IsEndGame() const = 0;
  virtual bool IsRandomOrder() const = 0;
  virtual bool IsWebStartWindow() const = 0;
  virtual std::int64_t BlockingReadPiece() const = 0;  // -1: none pending
  virtual bool IsPieceWanted(std::int64_t piece) = 0;
  // Adds to (or removes from) the task's in-progress list; false when the task does not take it.
  virtual bool UpdatePieceInProgress(std::int64_t piece, bool add) = 0;
  virtual bool IsPieceNeeded(std::int64_t piece) const = 0;
  virtual bool HasBlock(std::int64_t piece, std::int32_t offset, std::int32_t length) const = 0;
  // The piece's size (-1 for none) and its stored bytes.
  virtual std::int32_t GetPieceState(std::int64_t piece, std::int32_t* stored) const = 0;
  virtual const std::vector<std::int64_t>& PartialPieces() const = 0;
  virtual const std::vector<PickerFile>& Files() const = 0;
  // Varying numbers: a start piece for file scans and a start index for the file order.
  virtual std::int64_t RandomStartPiece() = 0;
  virtual std::uint32_t StartIndex() = 0;
  // The returned-request list.
  virtual bool IsReturned(const PeerBlockRequest& request) const = 0;
  virtual void ReturnRequest(const PeerBlockRequest& request) = 0;
  // Moves up to `max` returned requests of the first needed piece that `bits` has into `out`; the
  // requests of blocks the task holds already are dropped, never taken.
  virtual std::int32_t TakeReturnedRequests(const std::vector<std::uint8_t>& bits, std::int32_t max,
                                            std::vector<PeerBlockRequest>& out) = 0;
  // The task's division of its pieces among web sources; null (or empty) while it has none.
  virtual WebRangeList* WebRanges() { return nullptr; }
};

// Where request and cancel batches go; false when the send failed.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
  [[nodiscard]] virtual bool Send(const std::uint8_t* data, std::size_t size) = 0;
};

// What became of an arrived block.
enum class BlockArrival : std::uint8_t {
  kStore,               // ours (or the task's returned list's): store it
  kDiscardLate,         // its piece or block is already had: drop it, keep the connection
  kDiscardUnrequested,  // nobody asked for it: drop it, keep the connection
  kRefuse,              // not the length we asked for that block: the connection ends
};

class PiecePicker {
 public:
  // `range_peer` (may be null) is the connection as the owner of a private web range.
  PiecePicker(PickerTask* task, RequestSink* sink, WebRangePeer* range_peer = nullptr)
      : task_(task), sink_(sink), range_peer_(range_peer) {}

  // The torrent's size: sizes the remote bitfield (all clear).
  void SetShape(std::int64_t piece_count, std::int32_t piece_length);
  std::int64_t PieceCount() const { return piece_count_; }
  std::int32_t PieceLength() const { return piece_length_; }

  // ---- Remote announcements (indices and lengths already checked by the wire parser).
  // A have; true when it set a new bit.
  bool OnHave(std::int64_t piece);
  // The task needs `piece` again (its check failed, or the end game began): a picker that found
  // nothing to ask for looks again at once when the remote has it, as after a have.
  void OnPieceNeededAgain(std::int64_t piece);
  void OnBitfield(const std::uint8_t* bits, std::size_t bytes);
  bool RemoteHas(std::int64_t piece) const;
  std::int64_t RemotePieceCount() const { return remote_count_; }
  std::int32_t TakeHavesSinceLastCount();

  // ---- Picking.
  bool Try(std::int64_t piece);
  std::int64_t PickNextPiece(std::int64_t now);
  std::int64_t PickInFile(const PickerFile& file);
  bool NothingUseful() const { return nothing_useful_; }

  // ---- The request pipeline. `IssueRequests` and the sends assume a connected peer that the
  // remote does not choke and a task that knows its size; the connection checks that first.
  [[nodiscard]] bool IssueRequests(std::int64_t now, std::int64_t rate, bool download_complete);
  [[nodiscard]] bool FlushPendingRequests(std::int64_t rate);
  [[nodiscard]] bool SendRequests(std::int64_t rate);
  [[nodiscard]] bool CancelSentRequests();
  void ReturnRequests();
  [[nodiscard]] bool CancelAllRequests();
  // A piece message came: removes the matching request and says what to do with the bytes.
  BlockArrival OnBlockArrived(std::int64_t piece, std::int32_t begin, std::int32_t length);
  // While a blocking read waits for piece `read_piece`: cancels requests for blocks the store now
  // has, and hands copies of requests older than 8 s in the read's look-ahead to the task so that
  // another peer can fetch them too.
  [[nodiscard]] bool CancelObtainedRequests(std::int64_t now, std::int64_t read_piece);
  // Another peer delivered this block: drop our request for it, with a cancel when it was sent.
  [[nodiscard]] bool DropDeliveredBlock(std::int64_t block, std::int32_t length);
  // A block of a sent request is partly in: the request's stamp becomes `stamp`. False when no sent
  // request is for that block.
  bool RestampSentRequest(std::int64_t block, std::int64_t stamp);

  const std::vector<PeerBlockRequest>& Outstanding() const { return outstanding_; }
  std::int32_t RequestsSent() const { return requests_sent_; }
  bool HasRequestForPiece(std::int64_t piece) const;
  std::int64_t BlockOf(std::int64_t piece, std::int32_t offset) const;
  // The piece and offset of a block; false for a block outside the torrent.
  bool PieceOf(std::int64_t block, std::int64_t* piece, std::int32_t* offset) const;

  // ---- Drop tests and estimates.
  bool IsSeed(std::int64_t now);
  bool IsSeedTooLong(std::int64_t now);
  bool IsUselessTooLong(std::int64_t now) const;
  // The remote's own download in KiB/s from the pieces it completed since its bitfield.
  std::int64_t EstimateRate(std::int64_t socket_age_seconds) const;

 private:
  void AddPieceRequests(std::int64_t piece, std::int32_t size, std::int32_t stored, std::int64_t rate,
                        std::int64_t now);
  bool AddToBatch(const PeerBlockRequest& request, BtMessageId id);
  bool SendBatch();
  bool ValidRequest(const PeerBlockRequest& request) const;
  bool EndGameHas(const PeerBlockRequest& request) const;

  PickerTask* task_;
  RequestSink* sink_;
  WebRangePeer* range_peer_ = nullptr;
  std::int64_t last_rate_ = 0;  // of the last IssueRequests, for the web-range picks
  std::int64_t piece_count_ = 0;
  std::int32_t piece_length_ = 0;
  std::vector<std::uint8_t> remote_;
  std::int64_t remote_count_ = 0;
  std::int64_t count_at_bitfield_ = 0;
  std::int32_t haves_since_count_ = 0;
  std::int64_t last_have_ = -1;
  bool nothing_useful_ = false;
  std::int64_t nothing_useful_time_ = 0;
  std::int64_t last_pick_time_ = 0;
  std::int64_t seed_since_ = 0;
  std::vector<PeerBlockRequest> outstanding_;
  std::int32_t requests_sent_ = 0;
  RequestBatch batch_;
};

// `TPeerObject::IsTooSlow` over plain inputs: always when P2P is off; never for an inactive peer
// or within 120 s of the socket's creation; then a zero current rate with an average of at most
// 18 B/s in the direction that matters (upload once the download is complete).
bool IsTooSlow(bool p2p_enabled, bool active, std::int64_t socket_age_seconds, bool download_complete,
               std::int64_t upload_rate, std::int64_t average_upload, std::int64_t download_rate,
               std::int64_t average_download);

}  // namespace engine::peers
