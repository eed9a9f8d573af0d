// SPDX-License-Identifier: MIT
#pragma once
// `TBTPeer`: one connection to one BitTorrent peer, outgoing or accepted. It speaks the peer wire
// (the 68-byte handshake, length-prefixed messages; the codec is bt_messages.hpp), keeps the
// choke and interest state of both sides, serves the remote's requests from the task's store and
// hands the download side to its `PiecePicker` (piece choice, request pipeline, end game).
// Outgoing TCP connections may open with an HTTP-looking preamble, and an accepted connection that
// opened with one gets an HTTP-looking reply.
//
// Threads: only the owning task's thread; the task (`BtPeerTask`) must outlive the peer's use.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/peers/bt_messages.hpp"
#include "engine/peers/bt_peer_task.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/piece_picker.hpp"

namespace engine::peers {

// `TPeerObject::GetStateRecord` (1).
struct BtPeerState {
  bool am_interested = false;
  bool am_choking = true;    // we choke the remote
  bool peer_choking = true;  // the remote chokes us
  bool nothing_useful = false;
  std::int32_t haves_since_last_count = 0;
  std::int32_t count_at_bitfield = 0;
  std::int32_t remote_piece_count = 0;
  std::int32_t last_have_index = -1;
  std::int64_t nothing_useful_time = 0;
  std::int64_t choked_since = 0;
  std::int64_t seed_since = 0;
  // Payload sent to the remote since the task's last progress check (the task takes and clears it).
  std::int64_t sent_since_check = 0;
};

// Connect and handshake time limits (seconds).
inline constexpr std::int64_t kBtConnectTimeout = 22;
inline constexpr std::int64_t kBtConnectTimeoutUdp = 28;
inline constexpr std::int64_t kBtHandshakeTimeout = 12;
// The remote's 8-byte UDP-transport id for a connection over the transport: from an address-only
// peer id (14 zero bytes, then the source's IPv4 and port) its address part; from a source whose
// peer id is not known at all the same address form (two zero bytes, IPv4, port), since eight
// zero bytes would name nobody; else bytes 8..15 of the peer id.
std::array<std::uint8_t, 8> UdpTransportId(const TPeerId& source);

// The remote's queued requests are capped; requests past the cap are ignored, as a peer's queue
// must not grow our memory without limit.
inline constexpr std::size_t kMaxRemoteRequests = 2048;

class TBTPeer final : public TPeerObject, private RequestSink {
 public:
  explicit TBTPeer(BtPeerTask* task);

  // ---- protocol steps
  bool OnReceive() override;
  bool FlushSend() override;
  bool IssueRequests() override;
  bool SendMessages() override;
  bool SendRequests() override;
  bool OnConnected() override;
  bool CheckHandshake(engine::base::QStreamSocket* socket) override;
  bool IsTooSlow() override;
  bool IsUselessTooLong() override;
  bool IsSeedTooLong() override;
  bool IsSeed() override;
  // Also while requests are in flight: the receive pump reads whatever is readable.
  bool AwaitsData() const override;
  std::int32_t EstimateRate() override;
  void CancelObtainedRequests() override;
  // The task needs `piece` again: see PiecePicker::OnPieceNeededAgain.
  void OnPieceNeededAgain(std::int64_t piece);
  void* GetStateRecord(std::int32_t which) override;
  std::int32_t RemotePieceCount() const override;

  void Reset() override;
  bool Connect(TPeerId* source) override;
  // A private split of a web range goes, and its pieces not yet asked for leave the task's
  // in-progress list; from a web range the peer only steps back.
  void ReleaseRange() override;

  // Queues the task's handshake (behind the camouflage reply or preamble when one applies).
  bool SendHandshake();
  // am-choking := 1, send choke, step 2, free every queued remote request; answers `IsActive`.
  bool Choke();
  // am-choking := 0, send unchoke; step 2 while the remote chokes us, else 1; answers `IsActive`.
  bool Unchoke();
  // Sends the requests the pipeline holds back (the task's progress check).
  bool FlushPendingRequests();
  // Another connection delivered this block: our request for it goes, with a cancel when sent.
  bool DropDeliveredBlock(std::int64_t block, std::int32_t length);

  // ---- the upload side
  bool SendWireMessage(BtMessageId id, const std::uint8_t* payload, std::uint32_t length);
  bool SendBitfield(const std::vector<std::uint8_t>& bitfield);
  bool SendPiece(std::uint32_t index, std::uint32_t begin, std::uint32_t length, const std::uint8_t* data);
  bool SendPieceUnavailable(std::uint32_t piece);
  bool DropRequestsForPiece(std::uint32_t piece);

  const BtPeerState& State() const { return state_; }
  BtPeerState& State() { return state_; }
  const PiecePicker& Picker() const { return picker_; }
  // The remote's queued requests, in arrival order (`block`: the block number of the piece's start;
  // `stamp`: the begin offset).
  const std::vector<PeerBlockRequest>& RemoteRequests() const { return remote_requests_; }
  bool OverUdpTransport() const { return over_udp_; }

 private:
  // RequestSink: request and cancel batches go to the socket.
  bool Send(const std::uint8_t* data, std::size_t size) override;

  // Ends the connection (a failed send, a refused stream): socket closed, link idle. Answers false.
  bool Fail();
  // Gives the parser and the picker the torrent's shape once the task knows its size.
  void SyncShape();
  // Sends the outstanding requests not yet sent; `from_head` sends the whole list again from its
  // head (after an unchoke, when the remote has dropped what we asked for).
  bool FlushRequests(bool from_head);
  // Copies the picker's view of the remote into `BtPeerState`.
  void SyncPickerState();
  // The handshake phase of a receive pass.
  bool ReceiveHandshake(std::int64_t now);
  // Drops an HTTP head in front of the remote's handshake; false when it cannot be one.
  bool SkipPreamble();
  // Handles the whole messages at the front of the receive buffer; the bytes used, or -1 when the
  // connection ends.
  std::int64_t ParseMessages(const std::uint8_t* data, std::size_t size);
  bool HandleMessage(const WireEvent& event);
  bool OnRemoteRequest(const WireEvent& event);
  void OnRemoteCancel(const WireEvent& event);
  bool OnPieceMessage(const WireEvent& event);
  // A piece message whose block is not all in yet: keeps its request's stamp moving.
  void NotePartialPiece(const std::uint8_t* message, std::size_t have);
  // The connection's peer speaks the engine's own wire (its id starts 00 01 'T' 'v').
  bool IsEnginePeer() const;

  BtPeerTask* bt_task_;
  std::uint8_t handshake_copy_[kHandshakeLength] = {};
  std::uint8_t remote_peer_id_[kWirePeerIdLength] = {};
  BtPeerState state_;
  BtWireParser parser_;
  PiecePicker picker_;
  // The remote's requests: `block` is the block number of the piece's start, `stamp` the begin.
  std::vector<PeerBlockRequest> remote_requests_;
  bool over_udp_ = false;
  bool preamble_received_ = false;
  std::int64_t connect_started_ = 0;
  // When the connection came up: the handshake time limit counts from here.
  std::int64_t link_up_time_ = 0;
};

}  // namespace engine::peers
