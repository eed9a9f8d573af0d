// SPDX-License-Identifier: MIT
// The web-range half of `TPeerObject`: the outstanding-request list of an HTTP or FTP peer, the
// walk through its current range, the jump to a blocking read's piece, giving a range back and
// finishing it, and storing the blocks that arrive. BitTorrent peers keep their requests in their
// picker and store blocks on their own path; only a private range of theirs passes through here.
#include <algorithm>
#include <cstdlib>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/piece_picker.hpp"

namespace engine::peers {
namespace {

// A read piece this far from the one a peer saw last is worth leaving the current range for.
constexpr std::int32_t kReadJumpDistance = 6;
// Bounds two loops: the ranges PickNextPiece takes from the task in one call, and the pieces
// IssueRequests tries while the picked one has no length.
constexpr std::int32_t kPickAttempts = 3;

// Compares addresses only and reads nothing through `range`, so it also works for a range that has
// already left the list. Callers need a true answer before they dereference their pointer.
bool IsListed(const WebRangeList& list, const WebRange* range) {
  return std::any_of(list.begin(), list.end(), [range](const auto& r) { return r.get() == range; });
}

// The list owns its ranges, so erasing one frees it; no pointer to it may be used afterwards.
void RemoveListed(WebRangeList& list, const WebRange* range) {
  auto at = std::find_if(list.begin(), list.end(), [range](const auto& r) { return r.get() == range; });
  if (at != list.end()) list.erase(at);
}

// With a piece length of 65536 there are four 16 KiB blocks to a piece, so block 9 lies in piece
// 2. A length below one block, or not a multiple of it, gives -1.
std::int64_t PieceOfBlock(std::int64_t block, std::int32_t piece_length) {
  if (piece_length < kBlockSize || piece_length % kBlockSize != 0) return -1;
  return block / (piece_length / kBlockSize);
}

}  // namespace

bool TPeerObject::IsSkippedHere(std::int32_t piece) const {
  return HasRequestForPiece(piece) || (source_ && source_->HasRecentlyFailed(piece, Now()));
}

// One outstanding block is enough to count the whole piece as asked for. Without a web task the
// piece length is 0, every block maps to -1 and no real piece matches.
bool TPeerObject::HasRequestForPiece(std::int32_t piece) const {
  const std::int32_t piece_length = web_task_ != nullptr ? web_task_->PieceLength() : 0;
  return std::any_of(outstanding_.begin(), outstanding_.end(), [&](const BlockRequest* r) {
    return r != nullptr && PieceOfBlock(r->block, piece_length) == piece;
  });
}

void TPeerObject::ReturnOutstanding() {
  if (outstanding_.empty()) return;
  if (web_task_ != nullptr) {
    web_task_->MergeReturnedRequests(outstanding_);
  }
  // Whatever the task did not take is freed.
  FreeBlockRequests(outstanding_);
  // The count refers to entries at the front of the outstanding list, so it must go back to 0
  // together with the list.
  transfer_.requests_sent = 0;
}

bool TPeerObject::MarkFinished() {
  if (step_ == kStepFinished) return true;
  if (!outstanding_.empty() || task_ == nullptr || !task_->IsSizeKnown()) return false;
  step_ = kStepFinished;
  return true;
}

void TPeerObject::DropCurrentRange() {
  WebRange* range = current_range;
  current_range = nullptr;
  if (range == nullptr || web_task_ == nullptr) return;
  WebRangeList& list = web_task_->WebRanges();
  // `current_range` is a plain pointer into the task's list, so nothing is read through it until
  // the list is seen to still hold it.
  if (!IsListed(list, range)) return;
  if (range->owner == this) range->owner = nullptr;
  if (range->exhausted && !range->another_pass) RemoveListed(list, range);
}

// A private range is removed for good. A shared one stays in the list without an owner, so it can
// be assigned again; its outstanding requests are freed here, not handed to the task as
// ReturnOutstanding does.
void TPeerObject::ReleaseRange() {
  WebRange* range = current_range;
  if (range == nullptr) return;
  current_range = nullptr;
  if (web_task_ == nullptr) return;
  WebRangeList& list = web_task_->WebRanges();
  if (!IsListed(list, range)) return;
  if (range->is_private) {
    if (!range->exhausted) {
      // Covers only the pieces before `next`: with first 10 and next 13, these are 10, 11 and 12.
      for (std::int32_t p = range->first; p < range->next; ++p) web_task_->UpdatePieceInProgress(p, false, false);
    }
    RemoveListed(list, range);
    return;
  }
  if (range->owner == this) range->owner = nullptr;
  FreeBlockRequests(outstanding_);
  transfer_.requests_sent = 0;
}

// Succeeds only when the walk stands on the last piece and that piece is no longer needed;
// otherwise nothing changes.
bool TPeerObject::CompleteRange() {
  WebRange* range = current_range;
  if (range == nullptr || web_task_ == nullptr || range->next != range->last) return false;
  if (web_task_->IsPieceNeeded(range->last)) return false;
  // Must come before the loop below: IsSkippedHere would count a piece with a request still listed
  // as asked for and miss it.
  FreeBlockRequests(outstanding_);
  transfer_.requests_sent = 0;
  range->exhausted = true;
  for (std::int32_t p = range->first; p <= range->last; ++p) {
    if (web_task_->IsPieceWanted(p) && !IsSkippedHere(p)) {
      // This flag keeps DropCurrentRange from removing the exhausted range, so its remaining
      // pieces can be walked again.
      range->another_pass = true;
      break;
    }
  }
  DropCurrentRange();
  return true;
}

std::int32_t TPeerObject::TakeFreeRange() {
  WebRangeList& list = web_task_->WebRanges();
  // A range that is not used up may still cover wanted pieces, so a new one is made only when all
  // are exhausted.
  if (std::any_of(list.begin(), list.end(), [](const auto& r) { return !r->exhausted; })) return -1;
  const std::int32_t n = web_task_->PieceCount();
  // If 4, 5 and 7 are the wanted pieces and none is skipped, the new range is 4 to 5; piece 7 is
  // left for a later one.
  std::int32_t first = 0;
  while (first < n && !(web_task_->IsPieceWanted(first) && !IsSkippedHere(first))) ++first;
  if (first >= n) return -1;
  std::int32_t last = first;
  while (last + 1 < n && web_task_->IsPieceWanted(last + 1) && !IsSkippedHere(last + 1)) ++last;
  auto range = std::make_unique<WebRange>();
  range->first = first;
  range->last = last;
  range->next = first;
  range->assigned_at = Now();
  range->source = engine::base::RefPtr<TPeerId>::Share(source_.get());
  range->owner = this;
  // Taken before the move below; moving the owning pointer does not move the range, so the address
  // stays valid.
  current_range = range.get();
  ++ranges_taken;
  list.push_back(std::move(range));
  transfer_.current_piece = first;
  return first;
}

// First goes on through the current range, then asks the task for another, and falls back to
// TakeFreeRange when the task assigns none.
std::int32_t TPeerObject::PickNextPiece() {
  if (web_task_ == nullptr || !web_task_->ArePiecesReady()) return -1;
  if (web_task_->WebRanges().empty()) web_task_->EngageWebRanges();

  if (WebRange* range = current_range) {
    // Resumes after the last pick. The lower bound covers a pick from before this range: with
    // range 20 to 29 and current piece 7, the walk starts at 20.
    for (std::int32_t p = std::max(transfer_.current_piece + 1, range->first); p <= range->last; ++p) {
      if (web_task_->IsPieceWanted(p) && !IsSkippedHere(p)) {
        transfer_.current_piece = p;
        return p;
      }
    }
    if (!range->exhausted) {
      range->exhausted = true;
      range->owner = nullptr;
      for (std::int32_t p = range->first; p <= range->last; ++p) {
        // Pieces skipped here count too, unlike in CompleteRange: another source may still fetch
        // them.
        if (web_task_->IsPieceWanted(p)) {
          range->another_pass = true;
          break;
        }
      }
    }
    DropCurrentRange();
  }

  for (std::int32_t attempts = kPickAttempts; attempts > 0; --attempts) {
    if (!web_task_->AssignWebRange(*this) || current_range == nullptr) {
      if (web_task_->IsDownloadComplete()) return -1;
      return TakeFreeRange();
    }
    WebRange& range = *current_range;
    if (range.another_pass) {
      range.next = range.first;
      range.exhausted = range.another_pass = false;
    } else if (range.next > range.first && range.next - 1 <= range.last && web_task_->IsPieceWanted(range.next - 1)) {
      // Steps back when the piece before `next` is still wanted: with first 10, last 20 and next
      // 15, the walk starts at 14 if that piece is unfinished.
      range.next -= 1;
    }
    for (std::int32_t p = std::max(range.next, range.first); p <= range.last; ++p) {
      if (web_task_->IsPieceWanted(p) && !IsSkippedHere(p)) {
        transfer_.current_piece = p;
        return p;
      }
    }
    // Nothing in this range is for this peer, so it leaves the list and the next attempt asks for
    // another.
    WebRange* empty = current_range;
    current_range = nullptr;
    RemoveListed(web_task_->WebRanges(), empty);
  }
  return -1;
}

// Splits the first shared, unexhausted range that holds the piece: 10 to 50 with read piece 30
// becomes 10 to 29 for its present owner and 30 to 50 for this peer.
std::int32_t TPeerObject::JumpToReadPiece(std::int32_t read_piece) {
  WebRangeList& list = web_task_->WebRanges();
  for (const auto& r : list) {
    if (r->exhausted || r->is_private || read_piece < r->first || read_piece > r->last) continue;
    auto jump = std::make_unique<WebRange>();
    jump->first = jump->next = read_piece;
    jump->last = r->last;
    jump->assigned_at = Now();
    jump->source = engine::base::RefPtr<TPeerId>::Share(source_.get());
    jump->owner = this;
    // The lower bound keeps the old range from ending before its start when the read piece is its
    // first.
    r->last = std::max(r->first, read_piece - 1);
    current_range = jump.get();
    ++ranges_taken;
    // Adding to the list may invalidate the loop's iterator and `r`, so the function has to return
    // without another turn.
    list.push_back(std::move(jump));
    transfer_.current_piece = read_piece;
    return read_piece;
  }
  return -1;
}

bool TPeerObject::IssueRequests() {
  if (web_task_ == nullptr) return true;
  // Two seconds' worth of blocks plus two: 163840 bytes per second gives 22, and a rate of 0 gives
  // 2. The 64-bit product cannot overflow.
  const std::int64_t target = 2LL * DownloadRate() / kBlockSize + 2;
  if (static_cast<std::int64_t>(outstanding_.size()) > target) return true;

  std::int32_t piece = -1, size = 0, stored = 0;
  for (std::int32_t i = 0; i < kPickAttempts; ++i) {
    const std::int32_t p = PickNextPiece();
    if (p < 0) break;
    std::int32_t part = 0;
    const std::int32_t length = web_task_->GetPieceState(p, &part);
    if (length > 0) {
      piece = p;
      size = length;
      stored = part;
      break;
    }
  }

  const std::int32_t read_piece = web_task_->PendingReadPiece();
  // The distance is measured from the read piece of the last pass that got this far, so a slowly
  // advancing read causes no jump: after 40, piece 46 stays and 47 jumps.
  if (source_ && source_->IsWebSource() && read_piece > 0 && piece > 0 &&
      std::abs(read_piece - read_piece_seen_) > kReadJumpDistance) {
    ReleaseRange();
    // Recorded before the attempt, so a failed jump is not repeated on the next call for the same
    // read piece.
    read_piece_seen_ = read_piece;
    if (JumpToReadPiece(read_piece) < 0) return true;
    piece = read_piece;
    std::int32_t part = 0;
    size = web_task_->GetPieceState(piece, &part);
    stored = part;
    if (size <= 0) return true;
  }
  read_piece_seen_ = read_piece;
  if (piece < 0) return true;
  // ReleaseRange, CompleteRange and a later assignment all judge the range's progress by `next`.
  if (current_range != nullptr) current_range->next = piece;

  const std::int32_t piece_length = web_task_->PieceLength();
  if (piece_length < kBlockSize) return true;
  const std::int64_t first_block = static_cast<std::int64_t>(piece) * (piece_length / kBlockSize);
  const auto stamp = static_cast<std::uint32_t>(engine::base::GetUptimeSeconds());
  // A web source takes the whole piece at once: every missing block goes on its own list.
  for (std::int32_t offset = stored / kBlockSize * kBlockSize; offset < size; offset += kBlockSize) {
    // The offset starts at the block holding the first missing byte: for piece 3 of 65536-byte
    // pieces with 20000 bytes stored, it is 16384 and the block is 13.
    const std::int64_t block = first_block + offset / kBlockSize;
    // The last block of a short piece is cut: size 40000 leaves 7232 bytes at offset 32768.
    const std::int32_t length = std::min(kBlockSize, size - offset);
    const bool listed = std::any_of(outstanding_.begin(), outstanding_.end(),
                                    [block](const BlockRequest* r) { return r != nullptr && r->block == block; });
    if (listed || web_task_->HasGlobalBlock(block) || block > INT32_MAX) continue;
    BlockRequest* request = NewBlockRequest(static_cast<std::int32_t>(block), length, stamp);
    if (request == nullptr) return true;
    outstanding_.push_back(request);
  }
  return true;
}

bool TPeerObject::OnBlockReceived(std::int64_t block, std::int32_t length, const std::uint8_t* data) {
  if (block < 0 || length <= 0 || data == nullptr || !IsActive()) return false;
  if (task_ == nullptr || web_task_ == nullptr || !task_->IsSizeKnown()) return true;
  task_->AddDownloadedBytes(length);
  transfer_.activity_time = Now();
  if (current_range != nullptr) ++current_range->blocks_received;

  // The length must match as well, so a short delivery does not settle a request for a full block.
  const auto matches = [block, length](const BlockRequest* r) {
    return r != nullptr && r->block == block && r->length == length;
  };
  auto own = std::find_if(outstanding_.begin(), outstanding_.end(), matches);
  if (own != outstanding_.end()) {
    FreeBlockRequest(*own);
    outstanding_.erase(own);
    if (transfer_.requests_sent > 0) --transfer_.requests_sent;
  } else {
    // The request may have been handed back to the task in the meantime. A block found in neither
    // list was not asked for, and the connection ends.
    std::vector<BlockRequest*>& returned = web_task_->ReturnedRequests();
    auto other = std::find_if(returned.begin(), returned.end(), matches);
    if (other == returned.end()) return false;
    FreeBlockRequest(*other);
    returned.erase(other);
  }

  const StoredBlock stored = web_task_->StoreBlock(block, length, data, source_.get());
  const bool accepted = stored == StoredBlock::kAccepted;
  if (accepted) {
    web_task_->AddPayloadTotal(GetType(), length);
    // The task's figure for the current second was already raised above, so CountPayloadReceived
    // would count these bytes twice.
    CountWindowPayload(length);
  }

  const std::int64_t piece = PieceOfBlock(block, web_task_->PieceLength());
  if (web_task_->IsEndGame() && piece >= 0 && !web_task_->IsPieceNeeded(static_cast<std::int32_t>(piece))) {
    // Requests already sent stay listed because their replies may still come. With 2 sent of 5,
    // only the last three entries are examined; the clamp keeps the start inside the list.
    const auto from = outstanding_.begin() + std::clamp<std::int64_t>(transfer_.requests_sent, 0,
                                                                      static_cast<std::int64_t>(outstanding_.size()));
    auto keep = from;
    for (auto it = from; it != outstanding_.end(); ++it) {
      if (*it != nullptr && PieceOfBlock((*it)->block, web_task_->PieceLength()) == piece) {
        FreeBlockRequest(*it);
      } else {
        *keep++ = *it;
      }
    }
    // The kept entries were moved forward in order; this cuts off the tail, which may still hold
    // freed or duplicate pointers.
    outstanding_.erase(keep, outstanding_.end());
  }
  // A block the store already had is no fault of the sender; bad data ends the connection.
  return accepted || stored == StoredBlock::kNotNeeded;
}

}  // namespace engine::peers
