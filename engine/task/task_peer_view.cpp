// SPDX-License-Identifier: MIT
#include "engine/task/task_peer_view.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/bt_peer.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/piece_object.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/work_thread.hpp"

namespace engine::task {

using engine::peers::kPeerBitTorrent;
using engine::peers::PeerBlockRequest;
using engine::peers::PickerFile;
using engine::peers::StoredBlock;
using engine::peers::TBTPeer;

namespace {

// The piece layer keeps 32-bit piece and block numbers; anything past them is no piece.
bool FitsInt32(std::int64_t v) { return v >= 0 && v <= std::numeric_limits<std::int32_t>::max(); }

// A bit of a peer's have bitfield, top bit of byte 0 first.
bool HasBit(const std::vector<std::uint8_t>& bits, std::int64_t i) {
  // The sign test has to come first: -1 / 8 is 0, so a negative index could pass the size test and
  // then shift by a negative count. A piece past the end of the bitfield counts as one the peer
  // lacks.
  if (i < 0 || static_cast<std::uint64_t>(i / 8) >= bits.size()) return false;
  // Piece 10 is looked up in byte 1 with mask 0x80 >> 2, which is 0x20.
  return (bits[static_cast<std::size_t>(i / 8)] & (0x80u >> (i % 8))) != 0;
}

// Gives the piece in which the block's first byte lies, or -1 when there is none. It multiplies
// before dividing, so with pieces of four blocks, block 9 falls in piece 2.
std::int64_t PieceOfBlock(std::int64_t block, std::int32_t piece_length) {
  if (block < 0 || piece_length <= 0) return -1;
  return block * kBlockSize / piece_length;
}

}  // namespace

// The bad-data code is tested before the general negative test, so it keeps its own outcome
// whatever its sign. A non-negative result without stored bytes means the block was valid but not
// needed.
StoredBlock StoredBlockOf(std::int32_t receive_result, bool stored) {
  if (receive_result == kPieceBadData) return StoredBlock::kBadData;
  if (receive_result < 0) return StoredBlock::kInvalid;
  return stored ? StoredBlock::kAccepted : StoredBlock::kNotNeeded;
}

// ---- PeerTask

std::int64_t TaskPeerView::GetNow() const { return task_.GetNow(); }
bool TaskPeerView::IsSizeKnown() const { return task_.IsSizeKnown(); }
bool TaskPeerView::IsDownloadComplete() const { return task_.IsDownloadComplete(); }
// The qualified name selects the free function; unqualified, this member would call itself without
// end. `IsHttpCamouflage` below needs the same.
bool TaskPeerView::IsP2PEnabled() const { return engine::task::IsP2PEnabled(); }
std::int64_t TaskPeerView::GetDownloadBudget() const { return task_.GetDownloadBudget(); }
std::int64_t TaskPeerView::GetUploadBudget() const { return task_.GetUploadBudget(); }

void TaskPeerView::AddDownloadedBytes(std::int64_t n) {
  if (n <= 0) return;
  // The sum is formed in 64 bits and capped, because the counter has only 32: 2147483000 plus 1000
  // is held at 2147483647 instead of wrapping to a negative amount.
  const std::int64_t sum = static_cast<std::int64_t>(task_.payload_this_second) + n;
  task_.payload_this_second = static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
}

void TaskPeerView::CountSendingPeer() { task_.CountSendingPeer(); }

// ---- PickerTask

bool TaskPeerView::IsPieceStoreReady() const {
  // The task may have no store, so this and the other store queries test the pointer first and
  // give a negative or empty answer without one.
  const TPieces* store = task_.GetPieces();
  return store != nullptr && store->IsReady();
}

bool TaskPeerView::IsEndGame() const { return task_.end_game; }
bool TaskPeerView::IsRandomOrder() const { return task_.Settings().random_order; }

bool TaskPeerView::IsWebStartWindow() const {
  // A web source that has just failed is not waited for: that would hold the peers for the whole
  // window while the source fails again and again.
  return task_.WebRanges().empty() && task_.CountAwaitedWebSources() > 0 && task_.GetRunningSeconds() <= 60;
}

std::int64_t TaskPeerView::BlockingReadPiece() const { return task_.pending_read_piece; }

bool TaskPeerView::IsPieceWanted(std::int64_t piece) {
  // The range test has to come before the cast: narrowed to 32 bits, piece 4294967296 would become
  // piece 0 and the answer would be about the wrong piece.
  return FitsInt32(piece) && task_.IsPieceWanted(static_cast<std::int32_t>(piece));
}

bool TaskPeerView::UpdatePieceInProgress(std::int64_t piece, bool add) {
  return FitsInt32(piece) && task_.UpdatePieceInProgress(static_cast<std::int32_t>(piece), add, false);
}

bool TaskPeerView::IsPieceNeeded(std::int64_t piece) const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr && store->IsPieceNeeded(piece);
}

bool TaskPeerView::HasBlock(std::int64_t piece, std::int32_t offset, std::int32_t length) const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr && store->HasBlock(piece, offset, length);
}

std::int32_t TaskPeerView::GetPieceState(std::int64_t piece, std::int32_t* stored) const {
  const TPieces* store = task_.GetPieces();
  if (store == nullptr) {
    // The output is set even without a store, so a caller that reads the count after a -1 doesn't
    // see an uninitialised value.
    if (stored != nullptr) *stored = 0;
    return -1;
  }
  return store->GetPieceState(piece, stored);
}

// The returned reference is to a member that each call clears and refills, so a caller must not
// hold it, or iterators into it, across another call.
const std::vector<std::int64_t>& TaskPeerView::PartialPieces() const {
  partial_.clear();
  if (TPieces* store = task_.GetPieces()) {
    const engine::base::QPtrArray& saved = store->SavedContexts();
    for (std::int32_t i = 0; i < saved.GetCount(); ++i) {
      // The array's pointer slots carry piece numbers, not addresses: the value is converted back
      // to an integer and must not be dereferenced.
      partial_.push_back(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(saved.GetAt(i))));
    }
  }
  return partial_;
}

const std::vector<PickerFile>& TaskPeerView::Files() const {
  files_.clear();
  if (const TPieces* store = task_.GetPieces()) {
    for (std::int32_t i = 0; i < store->GetFileCount(); ++i) {
      const FileEntry* f = store->GetFile(i);
      // Missing entries are left out, so a position in the result equals the store's file index
      // only when no earlier entry was null.
      if (f == nullptr) continue;
      PickerFile p;
      p.first_piece = std::max(f->first_piece, 0);
      // A file without a first piece gets an empty range instead of one that starts at piece 0:
      // first piece -1 with a span of 5 becomes start 0, count 0.
      p.piece_count = f->first_piece >= 0 ? std::max(f->piece_span, 0) : 0;
      p.length = f->length;
      p.priority = std::clamp(f->priority, -2, 2);
      p.skipped = f->IsSkipped();
      files_.push_back(p);
    }
  }
  return files_;
}

std::int64_t TaskPeerView::RandomStartPiece() { return task_.RandomStartPiece(); }
std::uint32_t TaskPeerView::StartIndex() { return engine::base::EngineTickCount(); }

bool TaskPeerView::IsReturned(const PeerBlockRequest& request) const {
  const auto& list = task_.ReturnedRequests();
  // The stamp is ignored, so a request matches its record whenever it was made; block and length
  // must both be equal.
  return std::any_of(list.begin(), list.end(), [&](const BlockRequest* r) {
    return r != nullptr && r->block == request.block && r->length == request.length;
  });
}

void TaskPeerView::ReturnRequest(const PeerBlockRequest& request) {
  // Invalid requests are dropped silently. The range test also protects the narrowing of the block
  // number below, which could otherwise name a different block.
  if (!FitsInt32(request.block) || request.length < 1 || request.length > kBlockSize) return;
  // One record per block: the same block handed back twice would be fetched twice.
  if (IsReturned(request)) return;
  BlockRequest* r = NewBlockRequest(static_cast<std::int32_t>(request.block), request.length,
                                    static_cast<std::uint32_t>(request.stamp));
  // The list holds a raw pointer, and `TakeReturnedRequests` frees the record when it removes it.
  // If no record could be made, the request is simply not remembered.
  if (r != nullptr) task_.ReturnedRequests().push_back(r);
}

// Works in two passes: the first drops answered records and picks one piece, the second moves that
// piece's requests to `out`. One call therefore hands over blocks of a single piece, and the
// result counts only the requests it appended.
std::int32_t TaskPeerView::TakeReturnedRequests(const std::vector<std::uint8_t>& bits, std::int32_t max,
                                                std::vector<PeerBlockRequest>& out) {
  const TPieces* store = task_.GetPieces();
  std::vector<BlockRequest*>& returned = task_.ReturnedRequests();
  if (store == nullptr || returned.empty()) return 0;
  // The limit applies to the whole of `out`, including what the caller already had in it: with
  // `max` 0 it is 16, so a list of 14 gains at most 2.
  const std::size_t limit = static_cast<std::size_t>(max <= 0 ? 16 : max);
  if (out.size() >= limit) return 0;
  const std::int32_t piece_length = store->GetPieceLength();

  // A record whose block the store holds (in a buffer, under check or on disk) was answered by
  // another connection after it was handed back: fetched again it would only be dropped. Such
  // records are freed; of the rest, the first piece in list order that the remote has and the store
  // still needs is chosen.
  std::int64_t chosen = -1;
  std::int64_t previous = -1;
  // The list is compacted in place. `live` never gets ahead of the read position, so no record is
  // overwritten before it has been looked at.
  auto live = returned.begin();
  for (BlockRequest* r : returned) {
    if (store->HasGlobalBlock(r->block)) {
      FreeBlockRequest(r);
      continue;
    }
    *live++ = r;
    const std::int64_t piece = PieceOfBlock(r->block, piece_length);
    // Once a piece is chosen the loop goes on only to drop answered records. `previous` saves
    // testing again a piece that the record just before it had refused.
    if (chosen >= 0 || piece < 0 || piece == previous) continue;
    previous = piece;
    if (HasBit(bits, piece) && store->IsPieceNeeded(piece)) chosen = piece;
  }
  // This must come before the early return: the tail still holds leftover pointers, some of them
  // to records freed above.
  returned.erase(live, returned.end());
  if (chosen < 0) return 0;

  const std::uint32_t now = engine::base::GetUptimeSeconds();
  std::int32_t taken = 0;
  auto keep = returned.begin();
  for (BlockRequest* r : returned) {
    // A request already in `out` is not added twice; its record stays in the list.
    const bool held = std::any_of(out.begin(), out.end(), [r](const PeerBlockRequest& q) {
      return q.block == r->block && q.length == r->length;
    });
    if (out.size() < limit && !held && PieceOfBlock(r->block, piece_length) == chosen) {
      // The request gets the current time as its stamp, not the one from its first connection. Its
      // values are copied out before the record is freed on the next line.
      out.push_back(PeerBlockRequest{r->block, r->length, now});
      FreeBlockRequest(r);
      ++taken;
    } else {
      *keep++ = r;
    }
  }
  returned.erase(keep, returned.end());
  return taken;
}

// ---- BtPeerTask

const std::uint8_t* TaskPeerView::Handshake() const { return task_.Handshake().data(); }

engine::peers::WireTorrentShape TaskPeerView::Shape() const {
  engine::peers::WireTorrentShape shape;
  const TPieces* store = task_.GetPieces();
  // Without a store or a known length the caller gets the default shape, so the three fields are
  // either all filled from the store or all left at their defaults.
  if (store == nullptr || store->GetTotalLength() <= 0) return shape;
  shape.piece_count = store->GetPieceCount();
  shape.piece_length = store->GetPieceLength();
  shape.total_length = store->GetTotalLength();
  return shape;
}

void TaskPeerView::CopyHaveBitfield(std::vector<std::uint8_t>& out) const {
  // Cleared first, so an unknown size or an empty bitfield leaves `out` empty and not with the
  // contents of an earlier call.
  out.clear();
  if (!task_.IsSizeKnown()) return;
  const engine::base::ByteBlock& have = task_.HaveBitfield();
  if (have.data() != nullptr && have.length() > 0) out.assign(have.data(), have.data() + have.length());
}

bool TaskPeerView::IsIncomingForTask(engine::base::QStreamSocket& connection) {
  return task_.IsIncomingForTask(connection);
}

bool TaskPeerView::IsRejectedPeerId(const std::uint8_t* peer_id) const { return task_.IsRejectedPeerId(peer_id); }

engine::peers::TPeerId* TaskPeerView::FindOrAddPeer(std::uint32_t ipv4, std::int32_t port) {
  return task_.FindOrAddPeer(ipv4, port, kPeerBitTorrent, false, 1);
}

bool TaskPeerView::IsPeerIdConnected(const engine::peers::TPeerObject* self, const std::uint8_t* peer_id,
                                     std::uint32_t ipv4, bool incoming_only) const {
  if (peer_id == nullptr) return false;
  for (const TPeerObject* p : task_.ConnectedPeers()) {
    // The asking connection is skipped because its own source could carry the same address and id,
    // and it would then report itself as a duplicate.
    if (p == nullptr || p == self || !p->IsActive()) continue;
    if (incoming_only && !p->TransferState().incoming) continue;
    const TPeerId* source = p->GetSource();
    if (source != nullptr && source->ipv4 == ipv4 && std::memcmp(source->peer_id.data(), peer_id, 20) == 0) {
      return true;
    }
  }
  return false;
}

void TaskPeerView::NoteHandshakeAddress(std::uint32_t ipv4) { task_.NoteHandshakeAddress(ipv4); }

void TaskPeerView::SetSourcePieceCount(const engine::peers::TPeerId& source, std::int32_t count) {
  task_.SetSourcePieceCount(source, count);
}

bool TaskPeerView::IsNatTraversalWanted() const { return task_.IsNatTraversalWanted(); }
bool TaskPeerView::IsHttpCamouflage() const { return engine::task::IsHttpCamouflage(); }
std::int32_t TaskPeerView::ActivePeerTarget() const { return task_.peer_target; }

bool TaskPeerView::OthersHaveOutput(const engine::peers::TPeerObject* self) const {
  const auto& peers = task_.ConnectedPeers();
  return std::any_of(peers.begin(), peers.end(), [self](const TPeerObject* p) {
    return p != nullptr && p != self && p->IsConnected() && p->HasPendingOutput();
  });
}

bool TaskPeerView::HasPiece(std::int64_t piece) const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr && store->HasPiece(piece);
}

std::int32_t TaskPeerView::ReadBlock(std::int64_t piece, std::int32_t begin, std::int32_t length, std::uint8_t* out) {
  const TPieces* store = task_.GetPieces();
  if (store == nullptr || !store->IsReady() || out == nullptr) return kPieceInvalid;
  // The piece's own read takes any offset; a global block number would round an unaligned one.
  PieceObject* p = store->GetPiece(piece);
  // A piece without an object gives the same invalid result as a missing store, so the caller has
  // one failure code to handle for both.
  if (p == nullptr) return kPieceInvalid;
  return p->ReadForUpload(reinterpret_cast<char*>(out), length, begin, 0, 0, false);
}

// Passes a received block to the store and turns its answer into an outcome for the sending
// connection. Only bad data goes on past the early return, where the failed piece is forgotten and
// the sender may be blamed.
StoredBlock TaskPeerView::StoreBlock(std::int64_t block, std::int32_t length, const std::uint8_t* data,
                                     engine::peers::TPeerId* source) {
  TPieces* store = task_.GetPieces();
  if (store == nullptr) return StoredBlock::kInvalid;
  bool stored = false;
  bool at_fault = false;
  const std::int32_t result =
      store->ReceiveBlock(block, length, reinterpret_cast<const char*>(data), source, &stored, &at_fault);
  const StoredBlock outcome = StoredBlockOf(result, stored);
  // Only a block the store had no use for is counted here. The not-needed result returned further
  // down, for a failed piece with no single culprit, comes after this and adds nothing.
  if (outcome == StoredBlock::kNotNeeded) AddWastedPayload(length);
  if (outcome != StoredBlock::kBadData) return outcome;
  const std::int64_t index = PieceOfBlock(block, store->GetPieceLength());
  // Done before the question of fault, so the failed piece is forgotten whether or not a sender is
  // blamed. The range test also stops the -1 that `PieceOfBlock` gives for no piece.
  if (FitsInt32(index)) task_.ForgetFailedPiece(static_cast<std::int32_t>(index));
  // A piece of blocks from several senders (the end game, requests handed back) says nothing about
  // the one that sent its last block: nobody is blamed, and it is fetched again.
  if (!at_fault) return StoredBlock::kNotNeeded;
  if (source != nullptr) task_.BlameBadPiece(*source, index);
  return StoredBlock::kBadData;
}

void TaskPeerView::OnBlockDelivered(const engine::peers::TPeerObject* self, std::int64_t block, std::int32_t length) {
  // Outside the end game no two connections ask for one block.
  if (!task_.end_game) return;
  for (TPeerObject* p : task_.ConnectedPeers()) {
    // The type test is what makes the `static_cast` below valid, since the connected peers can be
    // of other types. `self` is skipped because it is the connection that delivered the block.
    if (p == nullptr || p == self || p->GetType() != kPeerBitTorrent || !p->IsConnected()) continue;
    // A failed cancel shows in that peer's next pump.
    (void)static_cast<TBTPeer*>(p)->DropDeliveredBlock(block, length);
  }
}

// Hands out the task's own list, not a copy, so changes made through the pointer are seen by the
// task, including the emptiness test in `IsWebStartWindow`.
engine::peers::WebRangeList* TaskPeerView::WebRanges() { return &task_.WebRanges(); }

void TaskPeerView::AddBitTorrentPayload(std::int64_t n) {
  // Relaxed order is enough for a plain running total: the addition itself is atomic, but a reader
  // must not infer from it that other task data is up to date.
  if (n > 0) task_.bt_payload_total.fetch_add(n, std::memory_order_relaxed);
}

void TaskPeerView::AddWastedPayload(std::int64_t n) {
  if (n > 0) task_.wasted_payload_total.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace engine::task
