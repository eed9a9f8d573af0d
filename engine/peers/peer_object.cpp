// SPDX-License-Identifier: MIT
#include "engine/peers/peer_object.hpp"

#include <algorithm>

#include "engine/base/engine_clock.hpp"

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;

// Spans below one second count as one, which avoids a division by zero: 4096 bytes at second 0
// give 4096. Larger results stop at INT32_MAX.
std::int32_t ClampRate(std::uint64_t bytes, std::int64_t seconds) {
  const std::uint64_t rate = bytes / static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 1));
  return static_cast<std::int32_t>(std::min<std::uint64_t>(rate, INT32_MAX));
}

std::int32_t AverageRate(const QStreamSocket* socket, std::int64_t now, bool upload) {
  if (socket == nullptr || socket->GetCreateTime() == 0) return 0;
  const std::uint64_t bytes = upload ? socket->GetBytesSent() : socket->GetBytesReceived();
  if (bytes == 0) return 0;
  return ClampRate(bytes, now - socket->GetCreateTime());
}

std::int32_t Difference(std::uint64_t after, std::uint64_t before) {
  // A counter that went back gives 0 instead of a huge unsigned difference.
  if (after <= before) return 0;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(after - before, INT32_MAX));
}

// Compares in steps of 2 KiB: the larger value first (negative) unless `smaller_first`.
int ByStep(std::int64_t a, std::int64_t b, bool smaller_first) {
  // Steps keep small differences from deciding: 4100 and 6000 are both step 2 and tie, while 4095
  // and 4096 fall in steps 1 and 2 and do not.
  const std::int64_t sa = a / 2048, sb = b / 2048;
  if (sa == sb) return 0;
  const bool a_first = smaller_first ? sa < sb : sa > sb;
  return a_first ? -1 : 1;
}

// The flag that is clear sorts first.
int ClearFirst(bool a, bool b) {
  if (a == b) return 0;
  return a ? 1 : -1;
}

}  // namespace

void PeerTransferState::Reset() {
  // These two outlive the reset. The rest gets its defaults from a fresh object, so a field added
  // later is covered too.
  const bool keep_incoming = incoming;
  const std::int64_t keep_activity = activity_time;
  *this = PeerTransferState{};
  incoming = keep_incoming;
  activity_time = keep_activity;
}

void PeerIoCounters::Reset() {
  last_received = last_sent = 0;
  received_window = sent_window = 0;
  download_rate = upload_rate = 0;
  window_start_tick = 0;
  window_started = false;
  payload_seen = false;
}

std::int32_t AverageUploadRate(const QStreamSocket* socket, std::int64_t now) { return AverageRate(socket, now, true); }
std::int32_t AverageDownloadRate(const QStreamSocket* socket, std::int64_t now) {
  return AverageRate(socket, now, false);
}

// Derived parts are already destroyed here, so what a derived class holds must be released before
// this point.
TPeerObject::~TPeerObject() { TPeerObject::Reset(); }

std::int64_t TPeerObject::Now() const { return task_ != nullptr ? task_->GetNow() : engine::base::EngineNowSeconds(); }

void* TPeerObject::GetStateRecord(std::int32_t which) { return which == 0 ? &transfer_ : nullptr; }

// Outstanding work goes back first, while range, socket and source are still in place. The socket
// object is closed but kept, and Connect can use it again.
void TPeerObject::Reset() {
  ReturnOutstanding();
  if (socket_) socket_->Close();
  ReleaseRange();
  reserved_word_ = 0;
  read_in_receive_pump_ = false;
  link_state_ = kLinkIdle;
  step_ = kStepNone;
  transfer_.Reset();
  io_.Reset();
  if (source_) {
    // Lowered before the reference goes, because dropping the last reference destroys the record.
    if (source_->open_connections > 0) source_->open_connections -= 1;
    source_.reset();
  }
}

// Prepares the source and a closed or new socket; it does not itself start the connection. A
// source already held is refused.
bool TPeerObject::Connect(TPeerId* source) {
  if (source == nullptr || source == source_.get() || !source->HasAddress()) return false;
  source_ = engine::base::RefPtr<TPeerId>::Share(source);
  // HasInfo is tested first because SetFetchComplete would create a detail record. Clearing the
  // flag also empties the memory body, so old data does not mix with the new fetch.
  if (source->HasInfo()) source->SetFetchComplete(false);
  if (socket_) {
    socket_->Close();
  } else {
    socket_ = std::make_unique<QStreamSocket>();
  }
  transfer_.activity_time = Now();
  return true;
}

// Takes ownership of `socket`. Reset must run before it is stored, or it would close the new
// socket. A null one leaves the link idle.
bool TPeerObject::AttachSocket(QStreamSocket* socket) {
  Reset();
  socket_.reset(socket);
  transfer_.incoming = true;
  if (socket_) link_state_ = kLinkConnecting;
  transfer_.activity_time = Now();
  return IsActive();
}

void TPeerObject::TakeDifferences(std::uint64_t sent0, std::uint64_t received0, bool upload) {
  const std::uint64_t sent1 = socket_ ? socket_->GetBytesSentRaw() : sent0;
  const std::uint64_t received1 = socket_ ? PumpReceivedCount() : received0;
  io_.last_sent = Difference(sent1, sent0);
  io_.last_received = Difference(received1, received0);
  // Received bytes are not added to their window here; CountWindowPayload does that, so the
  // download rate covers payload while the upload rate covers raw bytes sent.
  io_.sent_window = static_cast<std::int32_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(io_.sent_window) + io_.last_sent, INT32_MAX));
  CountSent(io_.last_sent);
  CountReceived(io_.last_received);
  // Received bytes alone clear the counter in the upload pump, not in the download pump.
  if (io_.last_sent > 0 || (upload && io_.last_received > 0)) transfer_.no_progress = 0;
}

bool TPeerObject::ProcessDownload() {
  if (!IsActive()) return false;
  if (type_ == kPeerBitTorrent && task_ != nullptr && !task_->IsP2PEnabled()) return false;
  const std::uint64_t sent0 = socket_->GetBytesSentRaw();
  const std::uint64_t received0 = PumpReceivedCount();
  io_.last_received = io_.last_sent = 0;
  transfer_.sending = false;
  // The chain stops at the first step that fails. Incoming data is handled before new requests are
  // issued, and these go out in the same pump.
  const bool ok = OnReceive() && IssueRequests() && SendRequests() && FlushSend() && IsActive();
  // Bytes that moved count against the task's caps even when the pump ends the peer.
  TakeDifferences(sent0, received0, false);
  read_in_receive_pump_ = io_.last_received > 0;
  if (!ok) return false;
  if (IsConnected() && HasPendingOutput()) {
    transfer_.sending = true;
    if (task_ != nullptr) task_->CountSendingPeer();
  }
  return true;
}

bool TPeerObject::ProcessUpload() {
  // Other types upload nothing here; true keeps that from reading as a failed peer.
  if (type_ != kPeerBitTorrent) return true;
  if (!IsActive()) return false;
  const std::uint64_t sent0 = socket_->GetBytesSentRaw();
  const std::uint64_t received0 = PumpReceivedCount();
  const bool ok = SendMessages() && IsActive();
  TakeDifferences(sent0, received0, true);
  return ok;
}

void TPeerObject::RollRates() {
  // The divisor is fixed, so the result is bytes per second when calls come three seconds apart:
  // 600000 bytes give 200000.
  io_.download_rate = io_.received_window / 3;
  io_.upload_rate = io_.sent_window / 3;
  io_.received_window = 0;
  io_.sent_window = 0;
  io_.window_start_tick = engine::base::EngineTickCount();
  io_.window_started = true;
}

std::int32_t TPeerObject::PipelineDownloadRate() const {
  if (!io_.window_started || io_.received_window <= 0) return io_.download_rate;
  // Less than a second counts as a full one, which stops a burst from inflating the rate: 300000
  // bytes give 300000 after 200 ms and 200000 after 1500 ms. The last rolled rate is the floor, so
  // a window just begun does not lower the result.
  const std::uint32_t elapsed = std::max<std::uint32_t>(engine::base::EngineTickCount() - io_.window_start_tick, 1000);
  const std::int64_t live = static_cast<std::int64_t>(io_.received_window) * 1000 / elapsed;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(live, io_.download_rate, INT32_MAX));
}

bool TPeerObject::IsStarting() const {
  // Long enough for a handshake or an answer from a slow host; after it the slow rounds hold.
  constexpr std::int64_t kStartingSeconds = 5;
  return !io_.payload_seen && socket_ != nullptr && Now() - socket_->GetCreateTime() < kStartingSeconds;
}

// Counts at this peer alone; CountPayloadReceived also adds to the task. The first payload opens
// the window, so idle time before it does not lower the live rate.
void TPeerObject::CountWindowPayload(std::int32_t n) {
  if (n <= 0) return;
  io_.payload_seen = true;
  if (!io_.window_started) {
    io_.window_start_tick = engine::base::EngineTickCount();
    io_.window_started = true;
  }
  io_.received_window =
      static_cast<std::int32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(io_.received_window) + n, INT32_MAX));
  io_.received_kib += n / 1024;
}

void TPeerObject::CountPayloadReceived(std::int32_t n) {
  if (n <= 0) return;
  CountWindowPayload(n);
  if (task_ != nullptr) task_->AddDownloadedBytes(n);
}

bool TPeerObject::ShouldDrop(bool keep_idle) {
  if (!IsActive() || IsTooSlow()) return true;
  // `keep_idle` lifts this test alone; inactive or too slow peers are still dropped.
  if (!keep_idle && IsUselessTooLong()) return true;
  // Once the download is complete, two seeds have nothing to give each other.
  return task_ != nullptr && task_->IsDownloadComplete() && IsSeed();
}

int ComparePeers(const TPeerObject* a, const TPeerObject* b, std::int64_t now) {
  // Two empty slots are equal, so that the order stays a strict weak order for sorting.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (b == nullptr ? -1 : 1);
  const bool ca = a->IsConnected(), cb = b->IsConnected();
  if (!ca || !cb) return ca == cb ? 0 : (ca ? -1 : 1);
  const PeerIoCounters& ia = a->IoCounters();
  const PeerIoCounters& ib = b->IoCounters();
  const PeerTransferState& ta = a->TransferState();
  const PeerTransferState& tb = b->TransferState();
  const bool seeding = (a->GetTask() != nullptr && a->GetTask()->IsDownloadComplete()) ||
                       (b->GetTask() != nullptr && b->GetTask()->IsDownloadComplete());
  int r = 0;
  // With a finished download, received bytes play no part; peers still without all they need and
  // uploads decide.
  if (seeding) {
    if ((r = ClearFirst(ta.remote_has_pieces, tb.remote_has_pieces)) != 0) return r;
    if ((r = ClearFirst(ta.sending, tb.sending)) != 0) return r;
    if (a->GetType() == kPeerBitTorrent && b->GetType() == kPeerBitTorrent &&
        a->RemotePieceCount() != b->RemotePieceCount())
      return a->RemotePieceCount() > b->RemotePieceCount() ? -1 : 1;
    if ((r = ByStep(ia.sent_window, ib.sent_window, false)) != 0) return r;
    return ByStep(AverageUploadRate(a->GetSocket(), now), AverageUploadRate(b->GetSocket(), now), false);
  }
  // While downloading, what a peer brings comes first, the current window before the average since
  // connecting. Bytes sent only break ties, the smaller amount first.
  if ((r = ByStep(ia.received_window, ib.received_window, false)) != 0) return r;
  if ((r = ByStep(AverageDownloadRate(a->GetSocket(), now), AverageDownloadRate(b->GetSocket(), now), false)) != 0)
    return r;
  if ((r = ClearFirst(ta.remote_has_pieces, tb.remote_has_pieces)) != 0) return r;
  if ((r = ByStep(ia.sent_window, ib.sent_window, true)) != 0) return r;
  const auto sent_total = [](const TPeerObject* p) {
    return p->GetSocket() != nullptr ? static_cast<std::int64_t>(p->GetSocket()->GetBytesSent()) : 0;
  };
  if ((r = ByStep(sent_total(a), sent_total(b), true)) != 0) return r;
  const auto created = [](const TPeerObject* p) {
    return p->GetSocket() != nullptr ? p->GetSocket()->GetCreateTime() : 0;
  };
  // The newer connection goes first; a peer without a socket counts as created at 0.
  if (created(a) != created(b)) return created(a) > created(b) ? -1 : 1;
  return 0;
}

}  // namespace engine::peers
