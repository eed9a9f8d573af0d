// SPDX-License-Identifier: MIT
#pragma once
// The task of an HTTP web source in tests (header only; link engine_peers): an in-memory store of
// the pieces of `content` that checks every block against it, so that data stored at a wrong
// offset shows as a bad block; web ranges made by the peers and handed out again once they are
// ownerless; and a record of what the peer asked of the candidate list (hold-offs, added redirect
// targets, lookups).
//
// Threading: the test's thread only; time is the engine clock (a manual one in unit tests).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/piece_picker.hpp"
#include "engine/peers/web_source_task.hpp"
#include "tests/support/ownerless_range.hpp"

namespace test_support {

// Plays the download that a web peer works for: the peer asks which pieces are needed, takes a
// range, and passes each block to StoreBlock, which compares it with `content` and notes its
// number in `blocks`. When the last block of a piece is in, the piece enters `had` and is no
// longer needed. The answers about hold-offs, retries, lookups and redirect targets feed nothing
// back into that path; they only append to public members that a test reads afterwards.
struct HoldOffCall {
  bool hold;  // false: removed
  std::int32_t seconds;
  bool operator==(const HoldOffCall& o) const { return hold == o.hold && seconds == o.seconds; }
};

// An absent `retry_after` and one holding 0 compare unequal, so a test can tell the two apart.
struct RetryCall {
  std::int32_t cap_seconds;
  std::optional<std::int64_t> retry_after;
  bool operator==(const RetryCall& o) const { return cap_seconds == o.cap_seconds && retry_after == o.retry_after; }
};

class HttpSourceTask final : public engine::peers::WebSourceTask {
 public:
  using BlockRequest = engine::peers::BlockRequest;
  using StoredBlock = engine::peers::StoredBlock;
  using TPeerId = engine::peers::TPeerId;
  static constexpr std::int32_t kBlock = engine::peers::kBlockSize;

  // The piece count rounds up so that a short tail gets a piece of its own: 100000 bytes in pieces
  // of 65536 give (100000 + 65535) / 65536 = 2. `file` has been moved from by the time the size is
  // taken, so the size comes from `content`, which must stay declared before `total_size`, and
  // that before `piece_count_`. `piece_length` must not be zero.
  HttpSourceTask(std::string file, std::int32_t piece_length)
      : content(std::move(file)),
        total_size(static_cast<std::int64_t>(content.size())),
        piece_length_(piece_length),
        piece_count_(static_cast<std::int32_t>((total_size + piece_length - 1) / piece_length)) {}
  // Requests still in `returned` have no peer left to take them, so they are freed here.
  ~HttpSourceTask() override { engine::peers::FreeBlockRequests(returned); }

  // PeerTask
  std::int64_t GetNow() const override { return engine::base::EngineNowSeconds(); }
  bool IsSizeKnown() const override { return true; }
  // Comparing counts is enough because StoreBlock and WantOnly add only valid piece numbers; empty
  // content has no pieces and is complete at once.
  bool IsDownloadComplete() const override { return had.size() == static_cast<std::size_t>(piece_count_); }
  bool IsP2PEnabled() const override { return true; }
  std::int64_t GetDownloadBudget() const override { return budget; }
  std::int64_t GetUploadBudget() const override { return std::int64_t{1} << 30; }
  void AddDownloadedBytes(std::int64_t) override {}
  void CountSendingPeer() override {}

  // WebPeerTask
  bool ArePiecesReady() const override { return true; }
  std::int32_t PieceCount() const override { return piece_count_; }
  std::int32_t PieceLength() const override { return piece_length_; }
  bool IsPieceWanted(std::int32_t p) override { return IsPieceNeeded(p); }
  bool IsPieceNeeded(std::int32_t p) const override { return p >= 0 && p < piece_count_ && had.count(p) == 0; }
  // `*stored` is set to 0 even when blocks of the piece are in; a number out of range answers -1.
  std::int32_t GetPieceState(std::int32_t p, std::int32_t* stored) const override {
    *stored = 0;
    return p >= 0 && p < piece_count_ ? LengthOf(p) : -1;
  }
  bool HasGlobalBlock(std::int64_t block) const override { return blocks.count(block) > 0; }
  bool IsEndGame() const override { return false; }
  std::int32_t PendingReadPiece() const override { return -1; }
  engine::peers::WebRangeList& WebRanges() override { return ranges; }
  bool EngageWebRanges() override { return false; }
  bool AssignWebRange(engine::peers::WebRangePeer& peer) override {
    return test_support::AssignOwnerlessRange(ranges, peer);
  }
  bool UpdatePieceInProgress(std::int32_t, bool, bool) override { return true; }
  std::vector<BlockRequest*>& ReturnedRequests() override { return returned; }
  // The pointers move and the caller's list is emptied, so a request is never in both lists and
  // freed twice.
  void MergeReturnedRequests(std::vector<BlockRequest*>& list) override {
    returned.insert(returned.end(), list.begin(), list.end());
    list.clear();
  }
  StoredBlock StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data, TPeerId*) override {
    const std::int64_t at = block * kBlock;
    // The range checks must come first: `compare` throws when its start lies past the end of the
    // string, and a shorter tail would simply compare unequal.
    if (block < 0 || length <= 0 || at + length > total_size ||
        content.compare(static_cast<std::size_t>(at), static_cast<std::size_t>(length),
                        reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)) != 0) {
      bad_blocks.push_back(block);
      return StoredBlock::kBadData;
    }
    // Sets absorb repeats: a block stored twice is accepted again and changes nothing here.
    blocks.insert(block);
    const std::int32_t piece = static_cast<std::int32_t>(at / piece_length_);
    if (PieceBlocksStored(piece)) had.insert(piece);
    return StoredBlock::kAccepted;
  }
  void AddPayloadTotal(std::int32_t, std::int64_t n) override { payload += n; }

  // WebSourceTask
  void SetSourceBack(const TPeerId*, bool hold, std::int32_t seconds, engine::peers::WebFailure why) override {
    hold_offs.push_back({hold, seconds});
    // RetrySourceLater appends here too, so an index in `failures` matches one in `hold_offs` only
    // as long as no retry came between.
    failures.push_back(why);
  }
  void RetrySourceLater(const TPeerId*, std::int32_t cap_seconds, std::optional<std::int64_t> retry_after,
                        engine::peers::WebFailure why) override {
    retries.push_back({cap_seconds, retry_after});
    failures.push_back(why);
  }
  void NoteSourceDelivered(const TPeerId*) override { ++deliveries; }
  bool AddSource(const TPeerId& source) override {
    // The peer's object is only borrowed for the call, so a copy is kept. A source added twice is
    // recorded twice and still answers true.
    auto copy = engine::base::RefPtr<TPeerId>::Adopt(new TPeerId());
    copy->Assign(source);
    added.push_back(copy);
    return true;
  }
  void NoteHostLookup(bool failed) override { lookups.push_back(failed); }
  void NoteMetainfoFetchStarted() override { ++metainfo_started; }
  std::int64_t TotalSize() const override { return total_size; }

  // Every piece but `wanted` is had already.
  void WantOnly(const std::set<std::int32_t>& wanted) {
    // Starting from empty sets lets a later call replace an earlier choice; stored blocks of the
    // wanted pieces are forgotten too.
    had.clear();
    blocks.clear();
    for (std::int32_t p = 0; p < piece_count_; ++p) {
      if (wanted.count(p)) continue;
      had.insert(p);
      // The blocks are marked along with the piece, or HasGlobalBlock would deny blocks of a piece
      // that counts as had.
      for (std::int64_t b = FirstBlock(p); b < FirstBlock(p) + BlocksOf(p); ++b) blocks.insert(b);
    }
  }
  // The last piece may be shorter: with 100000 bytes and pieces of 65536, piece 1 starts at 65536
  // and has min(65536, 34464) = 34464 bytes. `p` must be in range, since a number past the end
  // gives zero or less.
  std::int32_t LengthOf(std::int32_t p) const {
    const std::int64_t start = static_cast<std::int64_t>(p) * piece_length_;
    return static_cast<std::int32_t>(std::min<std::int64_t>(piece_length_, total_size - start));
  }

  std::string content;
  std::int64_t total_size;
  std::set<std::int32_t> had;
  std::set<std::int64_t> blocks;
  std::vector<std::int64_t> bad_blocks;
  engine::peers::WebRangeList ranges;
  // Owned by the task until a peer takes them out.
  std::vector<BlockRequest*> returned;
  std::int64_t payload = 0;
  std::int64_t budget = std::int64_t{1} << 30;
  // Of `SetSourceBack`.
  std::vector<HoldOffCall> hold_offs;
  // Of `RetrySourceLater`.
  std::vector<RetryCall> retries;
  // The reasons of `SetSourceBack` and `RetrySourceLater`, in order.
  std::vector<engine::peers::WebFailure> failures;
  // Calls of `NoteSourceDelivered`.
  int deliveries = 0;
  std::vector<engine::base::RefPtr<TPeerId>> added;
  std::vector<bool> lookups;
  int metainfo_started = 0;

 private:
  // Blocks are numbered across the whole content, so the piece length must be a multiple of
  // `kBlock`: with four blocks to a piece, piece 2 starts at block 8. Otherwise the division drops
  // a remainder and the numbers drift from the offsets in StoreBlock.
  std::int64_t FirstBlock(std::int32_t p) const { return static_cast<std::int64_t>(p) * (piece_length_ / kBlock); }
  std::int64_t BlocksOf(std::int32_t p) const { return (LengthOf(p) + kBlock - 1) / kBlock; }
  bool PieceBlocksStored(std::int32_t p) const {
    for (std::int64_t b = FirstBlock(p); b < FirstBlock(p) + BlocksOf(p); ++b) {
      if (blocks.count(b) == 0) return false;
    }
    return true;
  }

  std::int32_t piece_length_;
  std::int32_t piece_count_;
};

// Deterministic bytes of no pattern that lines up with blocks or pieces.
inline std::string SourceContent(std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  // The fixed seed gives the same bytes on each run, and a longer content begins with the bytes of
  // a shorter one.
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Only the top byte is used, because the low bits of such a generator repeat quickly: the
    // lowest one merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace test_support
