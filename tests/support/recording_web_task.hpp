// SPDX-License-Identifier: MIT
#pragma once
// A recording `WebSourceTask` for web-source peer tests (header only; link engine_peers): an
// in-memory store of `content` cut into pieces of `piece_length`, the pieces the test wants, and
// a record of the hold-offs the peer asked for. Blocks are written into a store of their own, so
// a test compares what arrived with what the file holds.
//
// Threading: the test's thread only; time is the engine clock (a manual one in unit tests).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/web_source_task.hpp"
#include "tests/support/ownerless_range.hpp"

namespace test_support {

// Plays the task's side of a web download in memory. StoreBlock copies arriving bytes into store_
// and marks their block in have_blocks_; HasPiece, IsPieceNeeded and IsDownloadComplete work their
// answers out from those marks and from wanted_, so no separate piece state has to be kept in
// step. Block requests that are handed back gather in returned_, which the destructor frees.
// Hold-offs, retries and deliveries are only logged and change no answer about pieces.
class RecordingWebTask final : public engine::peers::WebSourceTask {
 public:
  struct HoldOff {
    const engine::peers::TPeerId* source;
    bool hold;
    std::int32_t seconds;
  };

  // piece_length must be above zero, since PieceCount divides by it, and a multiple of kBlock, so
  // that each piece starts on a block of its own. The block count is rounded up: 40000 bytes make
  // three blocks, the last one of 7232 bytes.
  RecordingWebTask(std::string content, std::int32_t piece_length)
      : content_(std::move(content)),
        piece_length_(piece_length),
        store_(content_.size(), '\0'),
        have_blocks_(static_cast<std::size_t>((static_cast<std::int64_t>(content_.size()) + kBlock - 1) / kBlock)),
        wanted_(static_cast<std::size_t>(PieceCount()), true) {
    total_size = static_cast<std::int64_t>(content_.size());
  }
  // Requests still in returned_ belong to the task, so they are released here.
  ~RecordingWebTask() override { engine::peers::FreeBlockRequests(returned_); }

  // Only these pieces are wanted; the others count as had.
  void WantOnly(const std::vector<int>& pieces) {
    // Clearing all marks first makes each call replace the choice of the call before. The piece
    // numbers are not checked and must lie below PieceCount().
    wanted_.assign(static_cast<std::size_t>(PieceCount()), false);
    for (const int p : pieces) wanted_[static_cast<std::size_t>(p)] = true;
  }
  bool HasPiece(std::int32_t p) const {
    if (p < 0 || p >= PieceCount()) return false;
    const std::int64_t first = FirstBlock(p);
    // Rounded up so that a short last block counts. With 40000 bytes in pieces of 32768, piece 1
    // holds 7232 bytes and covers block 2 alone, so `end` is 3.
    const std::int64_t end = first + (PieceSize(p) + kBlock - 1) / kBlock;
    for (std::int64_t b = first; b < end; ++b) {
      if (!have_blocks_[static_cast<std::size_t>(b)]) return false;
    }
    return true;
  }
  // Blocks that have not arrived read as zero bytes, because store_ has its full size from the
  // start. `p` must be a valid piece.
  std::string StoredPiece(std::int32_t p) const {
    return store_.substr(static_cast<std::size_t>(p) * piece_length_, static_cast<std::size_t>(PieceSize(p)));
  }
  std::string ContentPiece(std::int32_t p) const {
    return content_.substr(static_cast<std::size_t>(p) * piece_length_, static_cast<std::size_t>(PieceSize(p)));
  }
  const std::vector<HoldOff>& hold_offs() const { return hold_offs_; }

  // PeerTask
  std::int64_t GetNow() const override { return engine::base::EngineNowSeconds(); }
  bool IsSizeKnown() const override { return true; }
  // Pieces that are not wanted are passed over, so with none wanted the download counts as
  // complete at once.
  bool IsDownloadComplete() const override {
    for (std::int32_t p = 0; p < PieceCount(); ++p) {
      if (wanted_[static_cast<std::size_t>(p)] && !HasPiece(p)) return false;
    }
    return true;
  }
  bool IsP2PEnabled() const override { return true; }
  std::int64_t GetDownloadBudget() const override { return std::int64_t{1} << 30; }
  std::int64_t GetUploadBudget() const override { return std::int64_t{1} << 30; }
  void AddDownloadedBytes(std::int64_t n) override { downloaded += n; }
  void CountSendingPeer() override {}

  // WebPeerTask
  bool ArePiecesReady() const override { return true; }
  std::int32_t PieceCount() const override {
    // Rounded up for a short last piece: 40000 bytes in pieces of 32768 give 2. Empty content
    // gives 0.
    return static_cast<std::int32_t>((static_cast<std::int64_t>(content_.size()) + piece_length_ - 1) / piece_length_);
  }
  std::int32_t PieceLength() const override { return piece_length_; }
  // Same answer as IsPieceNeeded, so a piece stops being wanted as soon as its last block is
  // stored.
  bool IsPieceWanted(std::int32_t p) override { return IsPieceNeeded(p); }
  bool IsPieceNeeded(std::int32_t p) const override {
    return p >= 0 && p < PieceCount() && wanted_[static_cast<std::size_t>(p)] && !HasPiece(p);
  }
  std::int32_t GetPieceState(std::int32_t p, std::int32_t* stored) const override {
    *stored = 0;
    // An unknown piece gives -1, and a known one gives its length in bytes, which is shorter for
    // the last piece.
    if (p < 0 || p >= PieceCount()) return -1;
    return static_cast<std::int32_t>(PieceSize(p));
  }
  bool HasGlobalBlock(std::int64_t block) const override {
    // The range is tested before the vector is read, so a block outside the content counts as
    // absent.
    return block >= 0 && block < static_cast<std::int64_t>(have_blocks_.size()) &&
           have_blocks_[static_cast<std::size_t>(block)];
  }
  bool IsEndGame() const override { return false; }
  std::int32_t PendingReadPiece() const override { return -1; }
  engine::peers::WebRangeList& WebRanges() override { return ranges_; }
  bool EngageWebRanges() override { return false; }
  bool AssignWebRange(engine::peers::WebRangePeer& peer) override {
    return test_support::AssignOwnerlessRange(ranges_, peer);
  }
  bool UpdatePieceInProgress(std::int32_t, bool, bool) override { return true; }
  std::vector<engine::peers::BlockRequest*>& ReturnedRequests() override { return returned_; }
  void MergeReturnedRequests(std::vector<engine::peers::BlockRequest*>& list) override {
    returned_.insert(returned_.end(), list.begin(), list.end());
    // Emptying the caller's list leaves each request in one list only; otherwise the destructor
    // could free a request that the caller still holds.
    list.clear();
  }
  engine::peers::StoredBlock StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data,
                                        engine::peers::TPeerId*) override {
    const std::int64_t at = block * kBlock;
    // Only the end of the content bounds the length, and any accepted length marks the whole block
    // as had. A caller must therefore pass complete blocks.
    if (block < 0 || length <= 0 || at + length > static_cast<std::int64_t>(content_.size())) {
      return engine::peers::StoredBlock::kInvalid;
    }
    // Tested before the copy, so a block that comes twice keeps its first bytes and stored_blocks
    // counts distinct blocks.
    if (have_blocks_[static_cast<std::size_t>(block)]) return engine::peers::StoredBlock::kNotNeeded;
    // Replaces as many bytes as it inserts, so store_ keeps its size and later offsets stay right.
    store_.replace(static_cast<std::size_t>(at), static_cast<std::size_t>(length), reinterpret_cast<const char*>(data),
                   static_cast<std::size_t>(length));
    have_blocks_[static_cast<std::size_t>(block)] = true;
    ++stored_blocks;
    return engine::peers::StoredBlock::kAccepted;
  }
  void AddPayloadTotal(std::int32_t, std::int64_t n) override { payload_total += n; }

  // WebSourceTask
  void SetSourceBack(const engine::peers::TPeerId* source, bool hold, std::int32_t seconds,
                     engine::peers::WebFailure why) override {
    // The pointer is stored as given, without a copy of the source; a test may compare it at any
    // time but follow it only while the source lives.
    hold_offs_.push_back({source, hold, seconds});
    failures.push_back(why);
  }
  void RetrySourceLater(const engine::peers::TPeerId* source, std::int32_t cap_seconds,
                        std::optional<std::int64_t> retry_after, engine::peers::WebFailure why) override {
    retries.push_back({source, cap_seconds, retry_after, why});
    failures.push_back(why);
  }
  void NoteSourceDelivered(const engine::peers::TPeerId*) override { ++deliveries; }
  bool AddSource(const engine::peers::TPeerId&) override { return false; }
  void NoteHostLookup(bool) override {}
  void NoteMetainfoFetchStarted() override {}
  std::int64_t TotalSize() const override { return total_size; }

  // Starts as the content's size. Changing it alters only what TotalSize() reports, since pieces
  // and bounds are worked out from content_.
  std::int64_t total_size = 0;
  std::int64_t downloaded = 0;
  std::int64_t payload_total = 0;
  std::int32_t stored_blocks = 0;
  // The reasons of `SetSourceBack` and `RetrySourceLater`, in order.
  std::vector<engine::peers::WebFailure> failures;
  struct Retry {
    const engine::peers::TPeerId* source;
    std::int32_t cap_seconds;
    std::optional<std::int64_t> retry_after;
    engine::peers::WebFailure why;
  };
  std::vector<Retry> retries;
  // Calls of `NoteSourceDelivered`.
  std::int32_t deliveries = 0;

 private:
  static constexpr std::int64_t kBlock = 16384;

  std::int64_t PieceSize(std::int32_t p) const {
    // Widened before the multiplication, so the offset of a late piece does not overflow 32 bits.
    const std::int64_t start = static_cast<std::int64_t>(p) * piece_length_;
    return std::min<std::int64_t>(piece_length_, static_cast<std::int64_t>(content_.size()) - start);
  }
  std::int64_t FirstBlock(std::int32_t p) const { return static_cast<std::int64_t>(p) * piece_length_ / kBlock; }

  // The order of these members matters: the constructor sizes store_, have_blocks_ and wanted_
  // from content_ and piece_length_, which must be initialised before them.
  std::string content_;
  std::int32_t piece_length_;
  std::string store_;
  std::vector<bool> have_blocks_;
  std::vector<bool> wanted_;
  engine::peers::WebRangeList ranges_;
  std::vector<engine::peers::BlockRequest*> returned_;
  std::vector<HoldOff> hold_offs_;
};

}  // namespace test_support
