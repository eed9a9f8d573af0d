// SPDX-License-Identifier: MIT
#pragma once
// `TPeerObject`: one connection of a task to one source, driven by its task's thread. The protocols
// (BitTorrent wire, HTTP, FTP, trackers) derive from it and give the bodies of the protocol steps;
// this base holds what they share: the link state and step, the two per-peer records, the counted
// source, the owned socket, and the receive and send pumps the task's round calls.
//
// Ownership: the peer owns its socket (made on the first connect, closed by `Reset` and kept for
// reuse, deleted with the peer) and holds one reference on its source from `Connect` or
// `AttachSocket` until `Reset`. The task (`PeerTask`) is not owned and must outlive the peer's use.
//
// Threads: no lock and no thread of its own; only the owning task's thread calls a peer.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/ref_object.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/peers/web_peer_task.hpp"
#include "engine/peers/web_range.hpp"

namespace engine::peers {

// 0 idle or closed; 1 connecting or handshake pending; 2 connected.
enum PeerLinkState : std::int32_t { kLinkIdle = 0, kLinkConnecting = 1, kLinkConnected = 2 };
// Once data flows on a connection, the task's pause wakes on it only when this much has come: a
// round per few kilobytes cost more than the bytes. What stays below it is read at the end of the
// pause.
inline constexpr std::int32_t kWakeBytes = 65536;

// The protocol step the task reads.
enum PeerStep : std::int32_t {
  kStepNone = 0,
  kStepUnchoked = 1,
  kStepChoked = 2,
  kStepTimedOut = 5,
  kStepFinished = 6,
};

// What a peer asks of its task. Budgets are bytes still allowed in the current second (0 when used
// up); the task's own cap bookkeeping lies behind them.
class PeerTask {
 public:
  virtual ~PeerTask() = default;
  virtual std::int64_t GetNow() const = 0;  // engine seconds
  virtual bool IsSizeKnown() const = 0;
  virtual bool IsDownloadComplete() const = 0;
  // The engine's P2P switch: off stops the pumps of BitTorrent peers.
  virtual bool IsP2PEnabled() const = 0;
  virtual std::int64_t GetDownloadBudget() const = 0;
  virtual std::int64_t GetUploadBudget() const = 0;
  // Payload of the current second (the task's speed figure).
  virtual void AddDownloadedBytes(std::int64_t n) = 0;
  // A connected peer whose socket still holds output after a pump.
  virtual void CountSendingPeer() = 0;
};

// `TPeerObject::GetStateRecord` (0).
struct PeerTransferState {
  bool incoming = false;  // kept across a reset
  std::int64_t received_mark = 0;
  std::int64_t last_pick_time = 0;
  std::int64_t activity_time = 0;  // kept across a reset
  bool sending = false;
  bool piece_in_progress = false;
  bool new_peer = true;
  bool remote_has_pieces = false;
  std::int32_t requests_sent = 0;
  std::int32_t no_progress = 0;
  std::int32_t flush_rounds = 0;
  std::int32_t errors = 0;
  std::int32_t current_piece = -1;
  std::int32_t ranges_taken = 0;

  // Keeps the incoming flag and the activity time; the new-peer flag and the current piece go back
  // to 1 and -1, the rest to 0.
  void Reset();
};

struct PeerIoCounters {
  std::int32_t last_received = 0;    // bytes received in the last pump
  std::int32_t last_sent = 0;        // bytes sent in the last pump
  std::int32_t received_window = 0;  // payload bytes of the current rate window
  std::int32_t sent_window = 0;
  std::int32_t download_rate = 0;  // bytes per second
  std::int32_t upload_rate = 0;
  // When the current receive window began (engine ms tick): at the last roll, or at the first
  // payload after a reset.
  std::uint32_t window_start_tick = 0;
  bool window_started = false;
  bool payload_seen = false;  // payload stored since the reset
  // The socket's counts at the task's last progress check (the task's fields).
  std::int64_t sent_snapshot = 0;
  std::int64_t received_snapshot = 0;
  // Running totals for the life of the object.
  std::int64_t received_kib = 0;
  std::int64_t sent_kib = 0;

  // Clears the six figures at the front, the window start and the payload mark; the snapshots and
  // the totals stay.
  void Reset();
};

// Bytes per second since the socket was made (the divisor at least 1); 0 without bytes or without a
// creation time.
std::int32_t AverageUploadRate(const engine::base::QStreamSocket* socket, std::int64_t now);
std::int32_t AverageDownloadRate(const engine::base::QStreamSocket* socket, std::int64_t now);

class TPeerObject : public engine::base::TRefObject, public WebRangePeer {
 public:
  explicit TPeerObject(std::int32_t type) : type_(type) {}

  std::int32_t GetType() const { return type_; }
  std::int32_t GetLinkState() const { return link_state_; }
  std::int32_t GetStep() const { return step_; }
  TPeerId* GetSource() const { return source_.get(); }
  engine::base::QStreamSocket* GetSocket() const { return socket_.get(); }
  PeerTask* GetTask() const { return task_; }
  void SetTask(PeerTask* task) { task_ = task; }
  const PeerTransferState& TransferState() const { return transfer_; }
  const PeerIoCounters& IoCounters() const { return io_; }
  PeerIoCounters& IoCounters() { return io_; }

  // ---- protocol steps (base bodies; the protocols override them)
  // Read from the socket and handle what came; false ends the connection.
  virtual bool OnReceive() = 0;
  virtual bool FlushSend() { return true; }
  // The protocol's periodic step. The base body keeps a web-range peer's outstanding list filled
  // (nothing without a web task).
  virtual bool IssueRequests();
  virtual bool SendMessages() { return true; }
  virtual bool SendRequests() { return true; }
  // Called once the connection is up.
  virtual bool OnConnected() { return true; }
  virtual bool CheckHandshake(engine::base::QStreamSocket* /*socket*/) { return true; }
  virtual bool IsTooSlow() { return false; }
  virtual bool IsTimedOut() { return false; }
  virtual bool IsUselessTooLong() { return false; }
  virtual bool IsSeedTooLong() { return false; }
  virtual bool IsSeed() { return true; }
  virtual std::int32_t EstimateRate() { return 0; }
  virtual void CancelObtainedRequests() {}
  // 0: the `PeerTransferState`; protocols answer their own records for other values; else null.
  virtual void* GetStateRecord(std::int32_t which);
  // The pieces the remote announced (BitTorrent; 0 for the others).
  virtual std::int32_t RemotePieceCount() const { return 0; }
  // The next piece to fetch, -1 for none. The base body walks the current web range.
  virtual std::int32_t PickNextPiece();

  // ---- web ranges (HTTP and FTP peers; a BitTorrent peer has its own request lists)
  void SetWebTask(WebPeerTask* task) { web_task_ = task; }
  WebPeerTask* GetWebTask() const { return web_task_; }
  std::int32_t RangeRate() const override { return DownloadRate(); }
  std::int32_t LastFetchedPiece() const override { return transfer_.current_piece; }
  TPeerId* RangeSource() const override { return source_.get(); }
  void ReleaseRange() override;
  bool CompleteRange() override;
  // Stores one received block (global 16 KiB number); false ends the connection.
  bool OnBlockReceived(std::int64_t block, std::int32_t length, const std::uint8_t* data);
  // Step 6 once nothing is outstanding and the size is known (or already 6).
  bool MarkFinished();
  bool HasRequestForPiece(std::int32_t piece) const;
  // The blocks this peer is to fetch or asked for, in request order.
  const std::vector<BlockRequest*>& Outstanding() const { return outstanding_; }

  // ---- life cycle
  // Back to the state of a fresh object of its type (before reuse from the pool): socket closed
  // and kept, records reset, the source's open-connection count lowered and its reference dropped.
  // Subclasses reset their own state first and then call this.
  virtual void Reset();
  // Attaches `source` and prepares the socket; the protocol then opens the connection. Refuses a
  // null source, the source already attached and a source without an address.
  virtual bool Connect(TPeerId* source);
  // Adopts an accepted connection (owned from now on; null leaves the peer idle).
  virtual bool AttachSocket(engine::base::QStreamSocket* socket);

  // ---- the pumps the task's round calls
  // One receive pass: the protocol's receive, request, send and flush steps. False when the peer
  // is finished and leaves the connected list. The bytes it moved are read with `TakeMovedBytes`.
  virtual bool ProcessDownload();
  // One send pass (BitTorrent peers; the others answer true at once).
  virtual bool ProcessUpload();

  // A link state and a socket.
  virtual bool IsActive() const { return link_state_ != kLinkIdle && socket_ != nullptr; }
  virtual bool IsConnected() const { return socket_ != nullptr && link_state_ == kLinkConnected; }
  virtual bool HasPendingOutput() const { return socket_ != nullptr && socket_->GetSendPendingLength() > 0; }
  // Bytes per second: downloading and uploading (set by `RollRates`).
  virtual std::int32_t DownloadRate() const { return io_.download_rate; }
  virtual std::int32_t UploadRate() const { return io_.upload_rate; }
  // The task's rate roll: each rate becomes its window divided by 3, and the windows start again.
  void RollRates();
  // The download rate that sizes the request pipeline, the read size and the receive round: the
  // rolled rate, or what the current window brought per second (over at least one second) when
  // that is more. The roll comes every few seconds; without this a new connection would run on
  // the smallest pipeline until then.
  std::int32_t PipelineDownloadRate() const;
  // A connection of the last few seconds that has brought no payload yet: its rate says nothing
  // about how often it needs serving, and the reply it waits for (a handshake, an answer's
  // header) would otherwise wait for the next full round.
  bool IsStarting() const;

  // Whether bytes for this connection are due, so that the task's pause wakes once its socket is
  // readable: here, when its last receive pump read some (a connection that left what it had
  // unread would wake every pause for nothing).
  virtual bool AwaitsData() const { return read_in_receive_pump_; }

  // The task's combined drop test.
  bool ShouldDrop(bool keep_idle);
  // The attached source's IPv4 (network order), all ones without a source.
  std::uint32_t GetRemoteIp() const { return source_ ? source_->ipv4 : 0xFFFFFFFFu; }

  // The payload bytes received and sent since the last call.
  struct MovedBytes {
    std::int64_t received = 0;
    std::int64_t sent = 0;
  };
  MovedBytes TakeMovedBytes() {
    MovedBytes m = moved_;
    moved_ = {};
    return m;
  }

  std::int32_t running_number = 0;

 protected:
  ~TPeerObject() override;
  void SetLinkState(std::int32_t state) { link_state_ = state; }
  void SetStep(std::int32_t step) { step_ = step; }
  void SetSource(TPeerId* source) { source_ = engine::base::RefPtr<TPeerId>::Share(source); }
  void CountReceived(std::int64_t n) { moved_.received += n; }
  void CountSent(std::int64_t n) { moved_.sent += n; }
  // Adds stored payload to the windows, the totals and the task's figure of the current second.
  void CountPayloadReceived(std::int32_t n);
  // Adds stored payload to the receive window (starting it) and the KiB total only.
  void CountWindowPayload(std::int32_t n);
  std::vector<BlockRequest*>& OutstandingList() { return outstanding_; }
  // Hands the outstanding requests back to the task (or frees them without one).
  void ReturnOutstanding();
  PeerTransferState& Transfer() { return transfer_; }
  std::int64_t Now() const;
  // The received count the receive pump measures (FTP: its data channel's).
  virtual std::uint64_t PumpReceivedCount() const { return socket_ ? socket_->GetBytesReceivedRaw() : 0; }

 private:
  // Step 4 of both pumps: the differences of the counts since `sent0`/`received0`.
  void TakeDifferences(std::uint64_t sent0, std::uint64_t received0, bool upload);

  const std::int32_t type_;
  std::int32_t link_state_ = kLinkIdle;
  std::int32_t step_ = kStepNone;
  std::int32_t reserved_word_ = 0;  // cleared by reset; no other use
  PeerTransferState transfer_;
  PeerIoCounters io_;
  engine::base::RefPtr<TPeerId> source_;
  std::unique_ptr<engine::base::QStreamSocket> socket_;
  PeerTask* task_ = nullptr;
  MovedBytes moved_;
  bool read_in_receive_pump_ = false;
  // ---- web ranges
  // `IssueRequests`' jump to a blocking read's piece: a range of its own from there.
  std::int32_t JumpToReadPiece(std::int32_t read_piece);
  // A new range over the first run of wanted pieces without our requests, when every range is used up.
  std::int32_t TakeFreeRange();
  // The range is done with: kept ownerless, or removed when exhausted without another pass.
  void DropCurrentRange();
  // Asked for here already, or this peer's source sent it whole a short while ago and it failed its
  // check (another source is to bring it).
  bool IsSkippedHere(std::int32_t piece) const;
  WebPeerTask* web_task_ = nullptr;
  std::vector<BlockRequest*> outstanding_;
  std::int32_t read_piece_seen_ = -1;
};

// The order of the task's connected peers (negative: a first), as of `now`.
int ComparePeers(const TPeerObject* a, const TPeerObject* b, std::int64_t now);

}  // namespace engine::peers
