// SPDX-License-Identifier: MIT
#include "engine/peers/piece_picker.hpp"

#include <algorithm>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/range_picks.hpp"

namespace engine::peers {
namespace {

// The web-range picks' questions, answered by this connection's picker and its task.
class PickerRangeScene final : public RangePickScene {
 public:
  // Built for a single `PickFromWebRanges` call, so the time and rate stay fixed through that
  // pick. It keeps references only and must not outlive the picker or the task.
  PickerRangeScene(PiecePicker& picker, PickerTask& task, std::int64_t now, std::int64_t rate)
      : picker_(picker), task_(task), now_(now), rate_(rate) {}
  bool Try(std::int32_t piece) override { return picker_.Try(piece); }
  bool RemoteHas(std::int32_t piece) const override { return picker_.RemoteHas(piece); }
  bool IsPieceWanted(std::int32_t piece) override {
    // The tail pick asks about the neighbours of a piece, which for piece 0 means -1. The bounds
    // test answers false for it before the task is asked.
    return piece >= 0 && piece < picker_.PieceCount() && task_.IsPieceWanted(piece);
  }
  bool IsPieceNeeded(std::int32_t piece) const override { return task_.IsPieceNeeded(piece); }
  bool HasOwnRequest(std::int32_t piece) const override { return picker_.HasRequestForPiece(piece); }
  void AddInProgress(std::int32_t piece) override { (void)task_.UpdatePieceInProgress(piece, true); }
  std::int32_t PieceLength() const override { return picker_.PieceLength(); }
  std::uint32_t Tick() const override { return engine::base::EngineTickCount(); }
  std::int64_t Now() const override { return now_; }
  // A rate above INT32_MAX is capped before the cast, so that it cannot turn into a negative or
  // small number.
  std::int32_t OwnRate() const override { return static_cast<std::int32_t>(std::min<std::int64_t>(rate_, INT32_MAX)); }

 private:
  PiecePicker& picker_;
  PickerTask& task_;
  std::int64_t now_;
  std::int64_t rate_;
};

}  // namespace

// A negative rate counts as zero. At 1,000,000 B/s, 2,000,000 / 16384 gives 122 blocks; at 10,000
// B/s the quotient is 1 and the lower bound of 2 applies.
std::int32_t PickTarget(std::int64_t rate) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(2 * std::max<std::int64_t>(rate, 0) / kBlockSize, 2, kMaxOutstandingRequests));
}

std::int32_t RequestPipelineTarget(std::int64_t rate) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(2 * std::max<std::int64_t>(rate, 0) / kBlockSize + 2, kMaxOutstandingRequests));
}

// Together with `InFlightLimit` this forms a band: `SendRequests` waits until fewer than the limit
// are in flight, then fills up to this count. At 1,000,000 B/s (61 blocks) that means refilling
// below 60, up to 63; at rate zero, below 5, up to 6.
std::int32_t FirstSendCount(std::int64_t rate) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::max<std::int64_t>(rate, 0) / kBlockSize + 2, 6, kMaxOutstandingRequests));
}

std::int32_t InFlightLimit(std::int64_t rate) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::max<std::int64_t>(rate, 0) / kBlockSize - 1, 5, kMaxOutstandingRequests));
}

// Clears what is known of the remote's pieces but leaves the request list alone. The block numbers
// in that list depend on the piece length.
void PiecePicker::SetShape(std::int64_t piece_count, std::int32_t piece_length) {
  piece_count_ = std::max<std::int64_t>(piece_count, 0);
  piece_length_ = piece_length;
  remote_.assign(BitfieldBytes(piece_count_), 0);
  remote_count_ = 0;
  count_at_bitfield_ = 0;
  haves_since_count_ = 0;
}

bool PiecePicker::RemoteHas(std::int64_t piece) const {
  // The bound is the bitfield's own byte size, so an empty bitfield answers false for every piece.
  // The highest bit comes first: piece 10 is byte 1, mask 0x80 >> 2 = 0x20.
  if (piece < 0 || static_cast<std::uint64_t>(piece) / 8 >= remote_.size()) return false;
  return (remote_[static_cast<std::size_t>(piece / 8)] & (0x80u >> (piece % 8))) != 0;
}

bool PiecePicker::OnHave(std::int64_t piece) {
  // Before the size is known the bitfield is empty and a have has nowhere to go.
  if (piece < 0 || static_cast<std::uint64_t>(piece) / 8 >= remote_.size()) return false;
  // The byte test above lets the spare bits of the last byte through. With 10 pieces the bitfield
  // has 2 bytes, so index 12 gets this far and is refused here.
  if (piece_count_ > 0 && piece >= piece_count_) return false;
  // Noted before the duplicate test, so a repeated have also steers the next random-order pick in
  // `PickInFile`.
  last_have_ = piece;
  // Dropping the mark lets the next `IssueRequests` look for a piece at once instead of waiting
  // out the repick delay.
  if (nothing_useful_ && task_->IsPieceNeeded(piece)) nothing_useful_ = false;
  if (RemoteHas(piece)) return false;
  remote_[static_cast<std::size_t>(piece / 8)] |= static_cast<std::uint8_t>(0x80u >> (piece % 8));
  // Both counters move only for a newly set bit, so repeated haves cannot inflate the piece count
  // that `IsSeed` and `EstimateRate` rely on.
  ++haves_since_count_;
  ++remote_count_;
  return true;
}

void PiecePicker::OnPieceNeededAgain(std::int64_t piece) {
  if (nothing_useful_ && RemoteHas(piece) && task_->IsPieceNeeded(piece)) nothing_useful_ = false;
}

// Replaces the whole bitfield, including bits set by earlier haves. The count taken here is the
// baseline from which `EstimateRate` measures the remote's progress. A bitfield without a set bit
// marks the peer as having nothing useful; any set bit lifts the mark.
void PiecePicker::OnBitfield(const std::uint8_t* bits, std::size_t bytes) {
  remote_.assign(bits, bits + bytes);
  remote_count_ = CountBits(remote_.data(), remote_.size());
  count_at_bitfield_ = remote_count_;
  nothing_useful_ = remote_count_ == 0;
}

std::int32_t PiecePicker::TakeHavesSinceLastCount() {
  const std::int32_t haves = haves_since_count_;
  haves_since_count_ = 0;
  return haves;
}

// With 64 KiB pieces, piece 1 at offset 32768 is block 4 + 2 = 6. `PieceOf` takes 6 back to byte
// 98304, which is piece 1, offset 32768.
std::int64_t PiecePicker::BlockOf(std::int64_t piece, std::int32_t offset) const {
  return piece * piece_length_ / kBlockSize + (offset + kBlockSize - 1) / kBlockSize;
}

// The outputs stay untouched when the block is negative or the piece length unknown, but they are
// written even when the piece turns out to lie past the end. Use them only after a true answer.
bool PiecePicker::PieceOf(std::int64_t block, std::int64_t* piece, std::int32_t* offset) const {
  if (block < 0 || piece_length_ <= 0) return false;
  const std::int64_t byte = block * kBlockSize;
  *piece = byte / piece_length_;
  *offset = static_cast<std::int32_t>(byte - *piece * piece_length_);
  return *piece < piece_count_;
}

bool PiecePicker::HasRequestForPiece(std::int64_t piece) const {
  if (piece < 0 || piece >= piece_count_ || piece_length_ <= 0) return false;
  // The blocks whose first byte lies in the piece (as `PieceOf` maps them), compared as numbers:
  // the list is long for a fast peer and this runs for every piece tried.
  const std::int64_t first = (piece * piece_length_ + kBlockSize - 1) / kBlockSize;
  // One past the last block of the piece. With 64 KiB pieces, piece 1 covers blocks 4 to 7: first
  // is 4 and end is 8.
  const std::int64_t end = ((piece + 1) * piece_length_ + kBlockSize - 1) / kBlockSize;
  return std::any_of(outstanding_.begin(), outstanding_.end(),
                     [&](const PeerBlockRequest& r) { return r.block >= first && r.block < end; });
}

// `UpdatePieceInProgress` must stay last: it changes the task's list, and the short-circuit keeps
// it from running for a piece that fails an earlier test. A true answer therefore means the piece
// is already marked in progress.
bool PiecePicker::Try(std::int64_t piece) {
  return RemoteHas(piece) && task_->IsPieceWanted(piece) && !HasRequestForPiece(piece) &&
         task_->UpdatePieceInProgress(piece, true);
}

// Scans from the start offset to the file's end, then wraps to the part before it. For pieces 10
// to 14 and a random number of 7, the offset is 2 and the order is 12, 13, 14, 10, 11. Without
// random order the offset is 0 and the scan simply ascends.
std::int64_t PiecePicker::PickInFile(const PickerFile& file) {
  if (file.piece_count <= 0) return -1;
  const std::int64_t first = file.first_piece;
  const std::int64_t last = first + file.piece_count - 1;
  std::int64_t offset = 0;
  if (task_->IsRandomOrder()) {
    if (last_have_ > first && last_have_ <= last && Try(last_have_)) {
      const std::int64_t piece = last_have_;
      // A have steers one pick only; after that the random start applies until the next have.
      last_have_ = -1;
      return piece;
    }
    offset = task_->RandomStartPiece() % file.piece_count;
    // The remainder of a negative number is negative in C++, which would start the scan before the
    // file.
    if (offset < 0) offset += file.piece_count;
    // In random order the file's first piece is tried last. In a one-piece file the first loop is
    // then empty and the second one tries that piece.
    if (offset == 0) offset = 1;
  }
  for (std::int64_t p = first + offset; p <= last; ++p) {
    if (Try(p)) return p;
  }
  for (std::int64_t p = first; p < first + offset && p <= last; ++p) {
    if (Try(p)) return p;
  }
  return -1;
}

std::int64_t PiecePicker::PickNextPiece(std::int64_t now) {
  if (!task_->IsPieceStoreReady() || !task_->IsP2PEnabled()) return -1;
  // The mark is cleared for the search and set again only when every source came up empty. The
  // early returns leave it cleared, so the next round looks again.
  const bool was_useless = nothing_useful_;
  nothing_useful_ = false;

  // A pending read takes pieces in ascending order from the read position to the end of the
  // torrent, whatever file they belong to. If none passes, the other sources get their turn.
  const std::int64_t read_piece = task_->BlockingReadPiece();
  if (read_piece >= 0) {
    for (std::int64_t p = read_piece; p < piece_count_; ++p) {
      if (Try(p)) return p;
    }
  }
  if (task_->IsWebStartWindow()) return -1;

  // While web ranges exist their answer is final, even -1: partial pieces and files are not
  // scanned, and the peer is not marked useless.
  if (WebRangeList* ranges = task_->WebRanges(); ranges != nullptr && !ranges->empty() && range_peer_ != nullptr) {
    PickerRangeScene scene(*this, *task_, now, last_rate_);
    return PickFromWebRanges(*ranges, *range_peer_, scene);
  }

  for (std::int64_t p : task_->PartialPieces()) {
    if (Try(p)) return p;
  }

  const auto& files = task_->Files();
  if (!files.empty()) {
    const std::size_t start = task_->StartIndex() % files.size();
    // Priority 2 is always scanned; a lower one only once a file of it was met.
    bool met[5] = {true, false, false, false, false};  // index 2 - priority
    for (std::int32_t priority = 2; priority >= -2; --priority) {
      if (!met[2 - priority]) continue;
      for (std::size_t n = 0; n < files.size(); ++n) {
        const PickerFile& file = files[(start + n) % files.size()];
        // Skipped and empty files count as met too. The range test keeps the index within 0 to 4.
        // With only priority 0 files, the first pass sets index 2, and the passes for 1, -1 and -2
        // are left out.
        if (file.priority >= -2 && file.priority <= 2) met[2 - file.priority] = true;
        if (file.length == 0 || file.skipped || file.priority != priority) continue;
        const std::int64_t piece = PickInFile(file);
        if (piece >= 0) return piece;
      }
    }
  }

  // The time marks the start of an unbroken useless spell. If nothing was found at 1000 and again
  // at 1060, it stays 1000, so `IsUselessTooLong` turns true at 1091.
  if (!was_useless) nothing_useful_time_ = now;
  nothing_useful_ = true;
  return -1;
}

bool PiecePicker::ValidRequest(const PeerBlockRequest& request) const {
  return request.block >= 0 && request.length >= 1;
}

// Outside the end game the store is not asked. Inside it, another peer may have delivered the
// block while our duplicate request was waiting to be sent.
bool PiecePicker::EndGameHas(const PeerBlockRequest& request) const {
  if (!task_->IsEndGame()) return false;
  std::int64_t piece = 0;
  std::int32_t offset = 0;
  return PieceOf(request.block, &piece, &offset) && task_->HasBlock(piece, offset, request.length);
}

void PiecePicker::AddPieceRequests(std::int64_t piece, std::int32_t size, std::int32_t stored, std::int64_t rate,
                                   std::int64_t now) {
  const bool end_game = task_->IsEndGame();
  const std::int32_t target = RequestPipelineTarget(rate);
  // Rounded down to a block boundary, so a partly stored block is asked for whole: 40000 stored
  // bytes give a start of 32768.
  const std::int32_t start = std::max(stored, 0) / kBlockSize * kBlockSize;
  // The blocks below are consecutive numbers; when the list holds none of them (a freshly picked
  // piece) the per-block search is skipped.
  const std::int64_t low = BlockOf(piece, start);
  const std::int64_t high = BlockOf(piece, std::max(size - 1, 0) / kBlockSize * kBlockSize);
  const bool some_listed = std::any_of(outstanding_.begin(), outstanding_.end(),
                                       [&](const PeerBlockRequest& r) { return r.block >= low && r.block <= high; });
  for (std::int32_t offset = start; offset < size; offset += kBlockSize) {
    // The last block may be short: a piece of 50000 bytes ends with a request of 848 bytes at
    // offset 49152.
    PeerBlockRequest request{BlockOf(piece, offset), std::min(kBlockSize, size - offset), now};
    const bool listed = some_listed && std::any_of(outstanding_.begin(), outstanding_.end(),
                                                   [&](const PeerBlockRequest& r) { return r.block == request.block; });
    // A block the task holds already (read back from the partial-piece cache, or left by a
    // connection that let the piece go) would only come as a copy to drop.
    if (listed || task_->HasBlock(piece, offset, request.length)) continue;
    // Blocks beyond the pipeline target go to the task's returned list, where other connections
    // can take them. In the end game a block already on that list is not added twice.
    if (static_cast<std::int32_t>(outstanding_.size()) < target) {
      outstanding_.push_back(request);
    } else if (!end_game || !task_->IsReturned(request)) {
      task_->ReturnRequest(request);
    }
  }
  // With nothing listed, no request stands behind the in-progress mark that `Try` set, so it is
  // taken back.
  if (outstanding_.empty()) task_->UpdatePieceInProgress(piece, false);
}

bool PiecePicker::IssueRequests(std::int64_t now, std::int64_t rate, bool download_complete) {
  last_rate_ = rate;
  if (!outstanding_.empty() && download_complete) {
    if (!CancelAllRequests()) return false;
  }
  // An unmarked peer is searched each round, a marked one only after the repick delay. The last
  // test covers a clock that went backwards, where the difference would stay negative and hold off
  // the search.
  const bool look = !nothing_useful_ || now - last_pick_time_ > kRepickAfterNothingSeconds || now < last_pick_time_;
  const std::int32_t pick_target = PickTarget(rate);
  if (static_cast<std::int32_t>(outstanding_.size()) < pick_target && !download_complete && remote_count_ > 0) {
    // Remembered because `FlushPendingRequests` starts again at the head of the list and would
    // repeat requests already in flight. When some were sent, this call only fills the list and
    // leaves sending to `SendRequests`.
    const bool had_sent = requests_sent_ > 0;
    // Requests that other connections handed back are taken even while no new piece is looked
    // for: they are work waiting, and in the end game often the last of it.
    std::int32_t taken = task_->TakeReturnedRequests(remote_, RequestPipelineTarget(rate), outstanding_);
    if (look) {
      last_pick_time_ = now;
      // Pieces are picked until the list reaches the pick target: one piece a call would hold a
      // peer to one piece per round, whatever its rate.
      while (taken == 0 || static_cast<std::int32_t>(outstanding_.size()) < pick_target) {
        taken = -1;
        const std::size_t listed = outstanding_.size();
        // A picked piece whose state reports no size gives no requests, so up to two more picks
        // are tried before the round gives up.
        for (int tries = 0; tries < 3; ++tries) {
          const std::int64_t piece = PickNextPiece(now);
          if (piece < 0) break;
          std::int32_t stored = 0;
          const std::int32_t size = task_->GetPieceState(piece, &stored);
          if (size > 0) {
            AddPieceRequests(piece, size, stored, rate, now);
            break;
          }
        }
        // Ends the loop when a round added nothing, either because no piece was found or because
        // its blocks were all held already. Without this it could spin forever below the target.
        if (outstanding_.size() <= listed) break;
      }
    } else if (taken > 0) {
      nothing_useful_ = false;
    }
    if (look || taken > 0) return had_sent || FlushPendingRequests(rate);
  }
  if (requests_sent_ == 0 && !outstanding_.empty()) return FlushPendingRequests(rate);
  return true;
}

bool PiecePicker::SendBatch() {
  if (batch_.Empty()) return true;
  const bool ok = sink_->Send(batch_.Data(), batch_.Size());
  // Emptied even after a failed send, so old messages never mix with the next batch.
  batch_.Clear();
  return ok;
}

// Sends only when `Add` reports true, so callers must finish with `SendBatch` to push out a partly
// filled batch. A block outside the torrent is skipped and does not count as a failure.
bool PiecePicker::AddToBatch(const PeerBlockRequest& request, BtMessageId id) {
  std::int64_t piece = 0;
  std::int32_t offset = 0;
  if (!PieceOf(request.block, &piece, &offset)) return true;
  if (batch_.Add(static_cast<std::uint32_t>(piece), static_cast<std::uint32_t>(offset),
                 static_cast<std::uint32_t>(request.length), id)) {
    return SendBatch();
  }
  return true;
}

bool PiecePicker::FlushPendingRequests(std::int64_t rate) {
  if (outstanding_.empty()) return true;
  // From here `i` and the sent count advance together, which keeps the sent requests at the head
  // of the list. Erasing an entry moves the next one into slot `i`, hence no increment on that
  // path.
  requests_sent_ = 0;
  const std::int32_t limit = FirstSendCount(rate);
  std::size_t i = 0;
  while (i < outstanding_.size() && requests_sent_ < limit) {
    if (!ValidRequest(outstanding_[i]) || EndGameHas(outstanding_[i])) {
      outstanding_.erase(outstanding_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!AddToBatch(outstanding_[i], BtMessageId::kRequest)) return false;
    ++requests_sent_;
    ++i;
  }
  return SendBatch();
}

bool PiecePicker::SendRequests(std::int64_t rate) {
  const auto size = static_cast<std::int32_t>(outstanding_.size());
  if (requests_sent_ >= InFlightLimit(rate) || requests_sent_ >= size) return true;
  const std::int32_t limit = FirstSendCount(rate);
  std::size_t i = static_cast<std::size_t>(requests_sent_);
  while (i < outstanding_.size() && requests_sent_ < limit) {
    if (!ValidRequest(outstanding_[i]) || EndGameHas(outstanding_[i])) {
      outstanding_.erase(outstanding_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!AddToBatch(outstanding_[i], BtMessageId::kRequest)) return false;
    ++requests_sent_;
    ++i;
  }
  return SendBatch();
}

// The entries stay listed but count as unsent, so a later flush can ask for them again.
// `CancelAllRequests` is the variant that also empties the list.
bool PiecePicker::CancelSentRequests() {
  if (requests_sent_ <= 0 || outstanding_.empty()) return true;
  const std::size_t sent = std::min(static_cast<std::size_t>(requests_sent_), outstanding_.size());
  requests_sent_ = 0;
  for (std::size_t i = 0; i < sent; ++i) {
    if (!ValidRequest(outstanding_[i])) continue;
    if (!AddToBatch(outstanding_[i], BtMessageId::kCancel)) return false;
  }
  return SendBatch();
}

// Sends no message to the remote; the work simply moves to the task for other connections to take.
// Requests already on the returned list are not added twice.
void PiecePicker::ReturnRequests() {
  for (const auto& r : outstanding_) {
    if (ValidRequest(r) && !task_->IsReturned(r)) task_->ReturnRequest(r);
  }
  outstanding_.clear();
  requests_sent_ = 0;
}

// Unlike `ReturnRequests` this gives nothing back to the task. The list is emptied even when
// sending the cancels failed.
bool PiecePicker::CancelAllRequests() {
  if (outstanding_.empty()) return true;
  const bool ok = CancelSentRequests();
  outstanding_.clear();
  requests_sent_ = 0;
  return ok;
}

BlockArrival PiecePicker::OnBlockArrived(std::int64_t piece, std::int32_t begin, std::int32_t length) {
  if (piece < 0 || piece >= piece_count_ || begin < 0 || length < 1) return BlockArrival::kDiscardUnrequested;
  const std::int64_t block = BlockOf(piece, begin);
  bool ours = false;
  for (std::size_t i = 0; i < outstanding_.size(); ++i) {
    if (outstanding_[i].block != block) continue;
    // A block of another length than asked leaves the request unanswered for good: the
    // connection ends, and the request, still listed, goes back to the task with it.
    if (outstanding_[i].length != length) return BlockArrival::kRefuse;
    // Erasing from the sent head shortens it by one. Without the decrement, the first unsent
    // request would slide into the head and never be sent.
    if (static_cast<std::int32_t>(i) < requests_sent_) --requests_sent_;
    outstanding_.erase(outstanding_.begin() + static_cast<std::ptrdiff_t>(i));
    ours = true;
    break;
  }
  // A copy that another peer delivered first, or one that came after our cancel, is no fault of
  // the remote's: drop the bytes and keep the connection.
  if (!task_->IsPieceNeeded(piece) || task_->HasBlock(piece, begin, length)) return BlockArrival::kDiscardLate;
  // A block missing from our list is still stored if the task's returned list asks for it, for
  // example after this connection handed the request back.
  if (ours || task_->IsReturned(PeerBlockRequest{block, length, 0})) return BlockArrival::kStore;
  return BlockArrival::kDiscardUnrequested;
}

bool PiecePicker::CancelObtainedRequests(std::int64_t now, std::int64_t read_piece) {
  if (read_piece < 0) return true;
  // The read's window is 8 MiB expressed in pieces: 8 for 1 MiB pieces, 32 for 256 KiB pieces.
  // Pieces larger than 8 MiB give 0, which leaves just the read piece itself.
  const std::int64_t look_ahead = piece_length_ > 0 ? 8388608 / piece_length_ : 40;
  bool ok = true;
  std::size_t keep = 0;
  // Counted apart from `requests_sent_`, because the loop compares original indices with the
  // original head length while entries are being removed.
  std::int32_t sent_left = requests_sent_;
  for (std::size_t i = 0; i < outstanding_.size(); ++i) {
    PeerBlockRequest& r = outstanding_[i];
    const bool sent = static_cast<std::int32_t>(i) < requests_sent_;
    std::int64_t piece = 0;
    std::int32_t offset = 0;
    if (ValidRequest(r) && PieceOf(r.block, &piece, &offset)) {
      if (task_->HasBlock(piece, offset, r.length)) {
        if (sent) {
          // `AddToBatch` stands first so that the remaining cancels are still attempted after one
          // send failed.
          ok = AddToBatch(r, BtMessageId::kCancel) && ok;
          --sent_left;
        }
        continue;  // removed
      }
      // The request stays in our list as well. The new stamp starts another wait of more than 8 s
      // before a further copy can be handed over.
      if (piece >= read_piece && piece <= read_piece + look_ahead && now - r.stamp > 8 && !task_->IsReturned(r)) {
        r.stamp = now;
        task_->ReturnRequest(r);
      }
    }
    outstanding_[keep++] = r;
  }
  outstanding_.resize(keep);
  requests_sent_ = std::max(sent_left, 0);
  return SendBatch() && ok;
}

bool PiecePicker::DropDeliveredBlock(std::int64_t block, std::int32_t length) {
  for (std::size_t i = 0; i < outstanding_.size(); ++i) {
    if (outstanding_[i].block != block || outstanding_[i].length != length) continue;
    const bool sent = static_cast<std::int32_t>(i) < requests_sent_;
    // Copied before the erase, which would leave a reference pointing at a different entry; the
    // cancel still needs the block and length.
    const PeerBlockRequest request = outstanding_[i];
    outstanding_.erase(outstanding_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!sent) return true;
    --requests_sent_;
    return AddToBatch(request, BtMessageId::kCancel) && SendBatch();
  }
  return true;
}

// Only the sent head is searched. A fresh stamp also delays the moment when
// `CancelObtainedRequests` hands out a copy of the request.
bool PiecePicker::RestampSentRequest(std::int64_t block, std::int64_t stamp) {
  const std::size_t sent = std::min(static_cast<std::size_t>(std::max(requests_sent_, 0)), outstanding_.size());
  for (std::size_t i = 0; i < sent; ++i) {
    if (outstanding_[i].block != block) continue;
    outstanding_[i].stamp = stamp;
    return true;
  }
  return false;
}

bool PiecePicker::IsSeed(std::int64_t now) {
  // Once recognised, a seed stays one for this picker; the bits are not scanned again.
  if (seed_since_ != 0) return true;
  // The count is a cheap filter that spares most calls the full scan; the bits decide.
  if (piece_count_ <= 0 || remote_count_ < piece_count_) return false;
  for (std::int64_t p = 0; p < piece_count_; ++p) {
    if (!RemoteHas(p)) return false;
  }
  // Zero stands for "not a seed yet", so a time of 0 is stored as 1.
  seed_since_ = std::max<std::int64_t>(now, 1);
  return true;
}

// The wait runs from the first `IsSeed` call that found the bitfield full, not from the have that
// filled it.
bool PiecePicker::IsSeedTooLong(std::int64_t now) { return IsSeed(now) && now - seed_since_ > kSeedDropSeconds; }

bool PiecePicker::IsUselessTooLong(std::int64_t now) const {
  return nothing_useful_ && now - nothing_useful_time_ > kUselessDropSeconds;
}

std::int64_t PiecePicker::EstimateRate(std::int64_t socket_age_seconds) const {
  const std::int64_t completed = remote_count_ - count_at_bitfield_;
  // Four or fewer new pieces are too few for an estimate. Otherwise 10 pieces of 256 KiB on a
  // socket 128 s old give 2560 / 128 = 20 KiB/s.
  if (completed <= 4) return 0;
  return completed * (piece_length_ / 1024) / std::max<std::int64_t>(socket_age_seconds, 1);
}

bool IsTooSlow(bool p2p_enabled, bool active, std::int64_t socket_age_seconds, bool download_complete,
               std::int64_t upload_rate, std::int64_t average_upload, std::int64_t download_rate,
               std::int64_t average_download) {
  if (!p2p_enabled) return true;
  if (!active || socket_age_seconds <= kSlowGraceSeconds) return false;
  // Both tests must hold: a peer that is idle right now but averages 19 B/s is kept, while one at
  // 18 is too slow.
  if (download_complete) return upload_rate < 1 && average_upload <= kSlowAverageRate;
  return download_rate < 1 && average_download <= kSlowAverageRate;
}

}  // namespace engine::peers
