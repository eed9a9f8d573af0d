// SPDX-License-Identifier: MIT
#include "engine/task/task_web_view.hpp"

#include <algorithm>
#include <limits>

#include "engine/task/pieces.hpp"
#include "engine/task/work_thread.hpp"

namespace engine::task {

using engine::peers::BlockRequest;
using engine::peers::StoredBlock;

namespace {

// The piece layer's counts are 32-bit; a store past them offers no pieces rather than wrapped ones.
std::int32_t ClampCount(std::int64_t v) {
  // Both out-of-range sides collapse to 0: 2147483647 passes unchanged, while 2147483648, which a
  // bare cast would turn into -2147483648, gives 0.
  return v < 0 || v > std::numeric_limits<std::int32_t>::max() ? 0 : static_cast<std::int32_t>(v);
}

}  // namespace

TaskWebView::TaskWebView(TWorkThread& task) : PumpView(task) {}

// ---- WebPeerTask

bool TaskWebView::ArePiecesReady() const { return task_.PeerView().IsPieceStoreReady(); }

// The store is looked up again on each call, because the task may not have one yet. A caller sees
// the same 0 for a missing store and for a count that ClampCount turns down.
std::int32_t TaskWebView::PieceCount() const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr ? ClampCount(store->GetPieceCount()) : 0;
}

// A negative length is raised to 0, so callers never see one below zero. std::max deduces a single
// type from both arguments, so this compiles only while GetPieceLength returns int.
std::int32_t TaskWebView::PieceLength() const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr ? std::max(store->GetPieceLength(), 0) : 0;
}

bool TaskWebView::IsPieceWanted(std::int32_t piece) { return task_.PeerView().IsPieceWanted(piece); }
bool TaskWebView::IsPieceNeeded(std::int32_t piece) const { return task_.PeerView().IsPieceNeeded(piece); }

std::int32_t TaskWebView::GetPieceState(std::int32_t piece, std::int32_t* stored) const {
  return task_.PeerView().GetPieceState(piece, stored);
}

// Without a store the answer is false: no block counts as held until there is somewhere to hold
// it.
bool TaskWebView::HasGlobalBlock(std::int64_t block) const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr && store->HasGlobalBlock(block);
}

bool TaskWebView::IsEndGame() const { return task_.PeerView().IsEndGame(); }
std::int32_t TaskWebView::PendingReadPiece() const { return task_.pending_read_piece; }
engine::peers::WebRangeList& TaskWebView::WebRanges() { return task_.WebRanges(); }
bool TaskWebView::EngageWebRanges() { return task_.EngageWebRanges(); }
bool TaskWebView::AssignWebRange(engine::peers::WebRangePeer& peer) { return task_.AssignWebRange(peer); }

bool TaskWebView::UpdatePieceInProgress(std::int32_t piece, bool add, bool release) {
  return task_.UpdatePieceInProgress(piece, add, release);
}

// The caller gets a reference to a list held elsewhere, not a copy, so what it adds or removes
// here changes that list itself.
std::vector<BlockRequest*>& TaskWebView::ReturnedRequests() { return task_.ReturnedRequests(); }

// The interface returns nothing, so the task's result is dropped on purpose; the cast to void
// keeps the compiler from warning about it.
void TaskWebView::MergeReturnedRequests(std::vector<BlockRequest*>& list) { (void)task_.MergeReturnedRequests(list); }

StoredBlock TaskWebView::StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data,
                                    engine::peers::TPeerId* source) {
  return task_.PeerView().StoreBlock(block, length, data, source);
}

// Counts of zero or less are dropped first, so a call can never lower a total. A peer type that
// matches neither branch falls through uncounted.
void TaskWebView::AddPayloadTotal(std::int32_t peer_type, std::int64_t n) {
  if (n <= 0) return;
  if (peer_type == engine::peers::kPeerHttp) {
    // Relaxed order is enough for a plain counter: no increment is lost. A reader on another
    // thread must not conclude from the new total that other data written by this thread is
    // visible too.
    task_.http_payload_total.fetch_add(n, std::memory_order_relaxed);
  } else if (peer_type == engine::peers::kPeerBitTorrent) {
    task_.PeerView().AddBitTorrentPayload(n);
  }
}

// ---- WebSourceTask

void TaskWebView::SetSourceBack(const engine::peers::TPeerId* source, bool hold, std::int32_t seconds,
                                engine::peers::WebFailure why) {
  task_.SetSourceBack(source, hold, seconds, why);
}

// retry_after is passed on as an optional, so an absent value stays distinct from a delay of 0.
void TaskWebView::RetrySourceLater(const engine::peers::TPeerId* source, std::int32_t cap_seconds,
                                   std::optional<std::int64_t> retry_after, engine::peers::WebFailure why) {
  task_.RetrySourceLater(source, cap_seconds, retry_after, why);
}

void TaskWebView::NoteSourceDelivered(const engine::peers::TPeerId* source) { task_.NoteSourceDelivered(source); }

// Sources added through this view always carry false for both trailing flags; the interface gives
// a peer no way to set them.
bool TaskWebView::AddSource(const engine::peers::TPeerId& source) { return task_.AddSource(source, false, false); }

void TaskWebView::NoteHostLookup(bool failed) { task_.NoteHostLookup(failed); }

void TaskWebView::NoteMetainfoFetchStarted() { task_.SetState(kStateFetchingMetainfo); }

// The total stays 64-bit and does not go through ClampCount, so 5368709120 bytes come back whole;
// a negative total becomes 0. The explicit template argument lets the literal 0 be compared with a
// 64-bit length.
std::int64_t TaskWebView::TotalSize() const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr ? std::max<std::int64_t>(store->GetTotalLength(), 0) : 0;
}

}  // namespace engine::task
