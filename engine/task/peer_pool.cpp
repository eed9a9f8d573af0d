// SPDX-License-Identifier: MIT
// The task's peer objects: the factory over the pool, the upkeep of the connected peers about
// every 4 s (rates, surplus and dead peers, choking, sources that fail too often), the HAVE batch
// and the trimming of the returned-request list, and the budgets the peers read.
#include <algorithm>
#include <cstring>

#include "engine/base/block_pool.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/peers/bt_peer.hpp"
#include "engine/peers/ftp_peer.hpp"
#include "engine/peers/http_peer.hpp"
#include "engine/peers/tracker_peer.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/task_peer_view.hpp"
#include "engine/task/task_statistics.hpp"
#include "engine/task/task_tracker_view.hpp"
#include "engine/task/task_web_view.hpp"
#include "engine/task/udp_transport_side.hpp"
#include "engine/task/work_thread.hpp"

namespace engine::task {

using engine::peers::BtPeerState;
using engine::peers::kPeerBitTorrent;
using engine::peers::kWebSourceMask;
using engine::peers::PeerTransferState;
using engine::peers::TBTPeer;

namespace {

constexpr std::int32_t kHaveBlockBytes = 0x20000;
constexpr std::int32_t kHavesPerWrite = 4097;
constexpr std::int32_t kHaveMessageBytes = 9;
constexpr std::int32_t kNoProgressClose = 5;
constexpr std::int32_t kNoProgressChoke = 3;
// Connection passes (about one a second) before the sender of a bad piece is dialled again.
constexpr std::int32_t kBadPieceHoldOffSeconds = 600;
// A web source's wait after its first bad piece; each further one in a row doubles it, up to
// kBadPieceHoldOffSeconds.
constexpr std::int64_t kFirstBadPieceHoldSeconds = 15;

std::int64_t BadPieceHoldSeconds(std::int32_t failures) {
  return std::min<std::int64_t>(kBadPieceHoldOffSeconds, kFirstBadPieceHoldSeconds << std::clamp(failures - 1, 0, 10));
}

// Only a connected BitTorrent peer is a `TBTPeer` to the upkeep.
TBTPeer* AsConnectedBtPeer(TPeerObject* p) {
  if (p == nullptr || p->GetType() != kPeerBitTorrent || !p->IsConnected()) return nullptr;
  return static_cast<TBTPeer*>(p);
}

// Every peer answers record 0 with its transfer state; the base's own record stands in otherwise.
PeerTransferState& TransferOf(TPeerObject& p) {
  auto* t = static_cast<PeerTransferState*>(p.GetStateRecord(0));
  return t != nullptr ? *t : *static_cast<PeerTransferState*>(p.TPeerObject::GetStateRecord(0));
}

bool IsWebPeer(const TPeerObject& p) {
  return (p.GetType() & kWebSourceMask) != 0 || (p.GetSource() != nullptr && p.GetSource()->IsWebSource());
}

// Runs one of the upkeep's own sends (choke, unchoke, request flush) on a connected peer. Those
// bytes are not the peer's progress: the progress check's sent snapshot moves past them, so that a
// peer the upkeep keeps choking still counts as silent.
template <typename Send>
void SendOwn(TBTPeer& peer, Send send) {
  const std::uint64_t before = peer.GetSocket()->GetBytesSentRaw();
  (void)send();
  const std::uint64_t after = peer.GetSocket() != nullptr ? peer.GetSocket()->GetBytesSentRaw() : before;
  if (after > before) peer.IoCounters().sent_snapshot += static_cast<std::int64_t>(after - before);
}

// Closing the socket ends the peer: the next receive pump finds it inactive and lets it go.
void ClosePeer(TPeerObject& p) {
  if (p.GetSocket() != nullptr) p.GetSocket()->Close();
  p.running_number = 0;
}

}  // namespace

SurplusLimits SurplusLimitsFor(std::int32_t connection_cap) {
  std::int32_t t = connection_cap - 6;
  t -= std::max(t / 12 - 6, 0);
  return SurplusLimits{t, t + 12};
}

std::int64_t BudgetLeft(std::int32_t cap, std::int64_t used, std::int64_t elapsed_ms) {
  if (cap <= 0 || cap >= kNoCap) return kUnlimitedBudget;
  const std::int64_t due = static_cast<std::int64_t>(cap) * std::clamp<std::int64_t>(elapsed_ms + 50, 0, 1000) / 1000;
  return std::max<std::int64_t>(due - std::max<std::int64_t>(used, 0), 0);
}

// ---- the factory

TPeerObject* TWorkThread::CreatePeer(std::int32_t type) {
  TPeerObject* peer = TakePooledPeer(type);
  if (peer == nullptr) {
    switch (type) {
      case kPeerBitTorrent:
        peer = new TBTPeer(&PeerView());
        break;
      case engine::peers::kPeerHttp:
        peer = new engine::peers::THttpPeer(&WebView());
        break;
      case engine::peers::kPeerFtp:
        peer = new engine::peers::TFtpPeer(&WebView());
        break;
      case engine::peers::kPeerTracker:
        // Every announce of this engine is a "started" one.
        peer = new engine::peers::TTrackerPeer(&TrackerView(), 2);
        break;
      default:
        return nullptr;
    }
  }
  peer->Reset();
  return peer;
}

engine::peers::BtPeerTask& TWorkThread::PeerView() { return *peer_view_; }
engine::peers::PeerTask& BitTorrentViewOf(TWorkThread& task) { return task.PeerView(); }
engine::peers::WebSourceTask& TWorkThread::WebView() { return *web_view_; }
engine::peers::TrackerTask& TWorkThread::TrackerView() { return *tracker_view_; }

std::int64_t TWorkThread::GetDownloadBudget() const {
  return BudgetLeft(download_cap, received_budget, MsIntoSecond());
}
std::int64_t TWorkThread::GetUploadBudget() const { return BudgetLeft(upload_cap, sent_budget, MsIntoSecond()); }

std::int64_t TWorkThread::MsIntoSecond() const {
  // Before the first statistics second the whole cap is due.
  if (!seconds_started_) return 1000;
  return static_cast<std::uint32_t>(engine::base::EngineTickCount() - last_second_tick_);
}

bool TWorkThread::IsNatTraversalWanted() const {
  // Wanted only with the UDP listener on, the engine not reachable from outside and a NAT port
  // learned by the UDP transport from its rendezvous server (never without a rendezvous host).
  return !IsUdpListenerSuppressed() && !IsEngineReachable() && IsUdpNatPortKnown();
}

// ---- the upkeep

void TWorkThread::PeerUpkeep() {
  last_peer_upkeep_ = engine::base::EngineNowSeconds();
  const bool complete = IsDownloadComplete();
  RollPeerRates();
  DropSurplusPeers(complete);
  CheckPeerProgress(complete);
  DropFailedSources();
}

void TWorkThread::RollPeerRates() {
  CompactConnectedPeers();
  std::vector<TPeerObject*>& peers = ConnectedPeers();
  const std::int64_t now = engine::base::EngineNowSeconds();
  std::stable_sort(peers.begin(), peers.end(), [now](const TPeerObject* a, const TPeerObject* b) {
    return engine::peers::ComparePeers(a, b, now) < 0;
  });
  download_rate_sum = upload_rate_sum = 0;
  for (TPeerObject* p : peers) {
    p->RollRates();
    PeerTransferState& t = TransferOf(*p);
    t.new_peer = false;
    t.remote_has_pieces = true;
    download_rate_sum += p->DownloadRate();
    upload_rate_sum += p->UploadRate();
  }
}

void TWorkThread::DropSurplusPeers(bool complete) {
  CompactConnectedPeers();
  std::vector<TPeerObject*>& peers = ConnectedPeers();
  std::int32_t c = CountConnected();
  const SurplusLimits limits = SurplusLimitsFor(Settings().connection_cap);
  if (c == 0 || limits.target >= c) return;
  const TWorkStatus& s = LiveStatus();
  const bool endgame = IsSizeKnown() && s.piece_count - s.done_pieces <= 6;
  const std::int32_t u = UnchokeSlotsOf(s.average_download_speed, peer_target);
  bool dropped = false;
  for (std::size_t n = peers.size(); n-- > 0;) {
    TPeerObject* p = peers[n];
    if (IsWebPeer(*p)) continue;
    const auto i = static_cast<std::int32_t>(n);
    bool drop = p->IsConnected() && limits.target < c && p->ShouldDrop(endgame);
    if (!drop && i > limits.keep && p->DownloadRate() == 0) drop = true;
    if (drop) {
      peers[n] = nullptr;
      p->running_number = 0;
      if (TPeerId* source = p->GetSource()) ScoreSource(*source, p, 6, complete);
      ReleasePeer(p);
      --c;
      dropped = true;
    } else if (TBTPeer* bt = AsConnectedBtPeer(p); bt != nullptr && i > u && !bt->State().am_choking) {
      SendOwn(*bt, [bt] { return bt->Choke(); });
      // Not unchoked again by this upkeep's progress check.
      TransferOf(*p).new_peer = true;
    }
  }
  if (dropped) CompactConnectedPeers();
}

void TWorkThread::CheckPeerProgress(bool complete) {
  const std::int32_t u = UnchokeSlotsOf(LiveStatus().average_download_speed, peer_target);
  ++progress_checks_;
  const bool count_silence = progress_checks_ % 4 == 0;
  std::vector<TPeerObject*>& peers = ConnectedPeers();
  for (std::size_t n = 0; n < peers.size(); ++n) {
    TBTPeer* bt = AsConnectedBtPeer(peers[n]);
    if (bt == nullptr) continue;
    const auto i = static_cast<std::int32_t>(n);
    BtPeerState& state = bt->State();
    LiveStatus().uploaded_payload_total += state.sent_since_check;
    state.sent_since_check = 0;
    if (complete && bt->IsSeed()) ++seed_meetings;
    if (complete && bt->IsSeedTooLong()) {
      ClosePeer(*bt);
      continue;
    }
    PeerTransferState& transfer = TransferOf(*bt);
    if (state.am_choking && !transfer.new_peer && i <= u) SendOwn(*bt, [bt] { return bt->Unchoke(); });
    if (state.am_interested && !bt->Picker().Outstanding().empty()) {
      SendOwn(*bt, [bt] { return bt->FlushPendingRequests(); });
    }
    if (!count_silence) continue;
    // Counts consecutive checks without a byte either way; the pumps clear it when bytes move.
    engine::peers::PeerIoCounters& io = bt->IoCounters();
    const auto received = static_cast<std::int64_t>(bt->GetSocket()->GetBytesReceivedRaw());
    const auto sent = static_cast<std::int64_t>(bt->GetSocket()->GetBytesSentRaw());
    if (received <= io.received_snapshot && sent <= io.sent_snapshot) {
      if (transfer.no_progress >= kNoProgressClose) {
        ClosePeer(*bt);
        continue;
      }
      ++transfer.no_progress;
    }
    io.received_snapshot = received;
    io.sent_snapshot = sent;
    if (transfer.no_progress > kNoProgressChoke) SendOwn(*bt, [bt] { return bt->Choke(); });
  }
}

void TWorkThread::BlameBadPiece(TPeerId& source, std::int64_t index) {
  // The sender of a whole bad piece waits long before it is dialled again; a web source that is
  // let back early (it brought many good pieces) leaves this piece to the others for a while.
  (void)HoldOffSource(&source, true, kBadPieceHoldOffSeconds);
  if (!source.IsWebSource()) return;
  source.NoteFailedPiece(static_cast<std::int32_t>(index), GetNow());
  // The count wears away in a few passes while nothing downloads, and a source alone would send
  // its bad data again at once: it waits out a time of its own, and the task says why.
  const std::int32_t failures = source.HasInfo() ? source.Info().hash_failures : 0;
  HoldWebSourceUntil(&source, engine::base::EngineNowSeconds() + BadPieceHoldSeconds(failures));
  NoteWebFailure(source, engine::peers::WebFailure::kBadPiece);
}

void TWorkThread::OnPieceNeededAgain(std::int64_t piece) {
  for (TPeerObject* p : ConnectedPeers()) {
    if (TBTPeer* bt = AsConnectedBtPeer(p)) bt->OnPieceNeededAgain(piece);
  }
}

void TWorkThread::OnPieceCheckFailed(std::int32_t index, TPeerId* source, bool whole) {
  ForgetFailedPiece(index);
  if (source == nullptr || !whole) return;
  BlameBadPiece(*source, index);
  // As when the check answers the block that completed the piece: the sender's connections end.
  for (TPeerObject* p : ConnectedPeers()) {
    if (p != nullptr && p->GetSource() == source) ClosePeer(*p);
  }
}

void TWorkThread::DropFailedSources() {
  CompactConnectedPeers();
  std::vector<TPeerObject*>& peers = ConnectedPeers();
  bool dropped = false;
  for (TPeerObject*& slot : peers) {
    TPeerObject* p = slot;
    if (p->GetSource() == nullptr || !p->GetSource()->IsUnreliable()) continue;
    // Its pieces are fetched again by another source.
    if (p->current_range != nullptr) p->current_range->another_pass = true;
    slot = nullptr;
    ReleasePeer(p);
    dropped = true;
  }
  if (dropped) CompactConnectedPeers();
  (void)DropUnreliableCandidates();
}

// ---- HAVE batches and returned requests

void TWorkThread::SendHaveBatch() {
  std::vector<std::int32_t>& pieces = NewPieces();
  if (pieces.empty()) return;
  const std::uint32_t uptime = engine::base::GetUptimeSeconds();
  if (have_batch_sent_ && uptime - last_have_batch_ <= 7) return;
  char* block = engine::base::MessageBlockPool().Alloc(kHaveBlockBytes);
  if (block == nullptr) return;  // kept for the next second
  have_batch_sent_ = true;
  last_have_batch_ = uptime;
  std::int32_t used = 0;
  std::int32_t messages = 0;
  auto queue = [&] {
    for (TPeerObject* p : ConnectedPeers()) {
      if (AsConnectedBtPeer(p) != nullptr) (void)p->GetSocket()->QueueSend(block, used);
    }
    used = 0;
    messages = 0;
  };
  for (const std::int32_t index : pieces) {
    const auto v = static_cast<std::uint32_t>(index);
    const std::uint8_t have[kHaveMessageBytes] = {0,
                                                  0,
                                                  0,
                                                  5,
                                                  4,
                                                  static_cast<std::uint8_t>(v >> 24),
                                                  static_cast<std::uint8_t>(v >> 16),
                                                  static_cast<std::uint8_t>(v >> 8),
                                                  static_cast<std::uint8_t>(v)};
    std::memcpy(block + used, have, kHaveMessageBytes);
    used += kHaveMessageBytes;
    if (++messages == kHavesPerWrite) queue();
  }
  if (used > 0) queue();
  engine::base::MessageBlockPool().Free(block);
  pieces.clear();
}

void TWorkThread::DropStaleRequests() {
  if (end_game) return;
  std::vector<BlockRequest*>& list = ReturnedRequests();
  const std::int64_t threshold = static_cast<std::int64_t>(LiveStatus().piece_length / 16384) * 64 + 64;
  if (static_cast<std::int64_t>(list.size()) > threshold) {
    std::stable_sort(list.begin(), list.end(),
                     [](const BlockRequest* a, const BlockRequest* b) { return a->block < b->block; });
  } else if (IsDownloadComplete() && !list.empty()) {
    FreeBlockRequests(list);
  }
}

void TWorkThread::CancelObtainedRequests() {
  for (TPeerObject* p : ConnectedPeers()) {
    if (p != nullptr) p->CancelObtainedRequests();
  }
  const TPieces* store = GetPieces();
  if (store == nullptr) return;
  std::vector<BlockRequest*>& list = ReturnedRequests();
  auto keep = list.begin();
  for (BlockRequest* r : list) {
    if (store->HasGlobalBlock(r->block)) {
      FreeBlockRequest(r);
    } else {
      *keep++ = r;
    }
  }
  list.erase(keep, list.end());
}

}  // namespace engine::task
