// SPDX-License-Identifier: MIT
#include "engine/peers/bt_peer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "engine/base/block_pool.hpp"
#include "engine/base/engine_clock.hpp"

namespace engine::peers {
namespace {

using engine::base::QStreamSocket;

// Also the read size after the handshake for as long as the remote chokes us or no request is in
// flight, since no large blocks are due then.
constexpr std::int32_t kHandshakeReadSize = 2048;
// Added to a block-sized read so that message headers fit beside the payload: 16384 + 1024 = 17408
// bytes holds a whole 16 KiB block and its 13-byte header.
constexpr std::int32_t kReadSlack = 1024;
// Floor of a read when the download budget is smaller than the wanted size. It also lets a 68-byte
// handshake come in while the budget is zero or below.
constexpr std::int32_t kMinBudgetRead = 192;
constexpr std::int64_t kMaxBufferedBytes = 8192000;
constexpr std::int64_t kMaxReadChunk = 262144;
constexpr std::int64_t kFastRate = 262143;
constexpr std::int64_t kMediumRate = 65535;
constexpr std::int32_t kSlowUploadRate = 0x7000;
// More than this many raw bytes must arrive between two restamps of a partly received block.
constexpr std::int32_t kStampStepBytes = 1024;
// Payloads up to this size are copied behind the 5-byte header and leave in one send.
constexpr std::uint32_t kMaxInlinePayload = 992;
// First four bytes of the remote's peer id that mark it as an engine peer, which decides whether
// it is sent the piece-unavailable message.
constexpr std::uint8_t kEnginePeerIdPrefix[4] = {0x00, 0x01, 'T', 'v'};

std::uint32_t GetBe32(const std::uint8_t* in) {
  return (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
         (static_cast<std::uint32_t>(in[2]) << 8) | static_cast<std::uint32_t>(in[3]);
}

// The end of an HTTP head at the front of `data` (after the first blank line), 0 while none is in.
std::size_t HttpHeadEnd(const std::uint8_t* data, std::size_t size) {
  // Both line-ending styles are matched from the first '\n' on: for "G\r\n\r\n" the scan stops at
  // i = 2 and answers 5. A match answers at least 2, so 0 is free to mean that the blank line is
  // not in yet.
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] != '\n') continue;
    if (data[i + 1] == '\n') return i + 2;
    if (i + 2 < size && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// First letters of GET, HEAD, HTTP and POST. A plain handshake starts with byte 19, so one byte is
// enough to tell the two apart.
bool IsHttpOpening(std::uint8_t first) { return first == 'G' || first == 'H' || first == 'P'; }

}  // namespace

std::array<std::uint8_t, 8> UdpTransportId(const TPeerId& source) {
  std::array<std::uint8_t, 8> out{};
  const std::uint8_t* id = source.peer_id.data();
  const bool zero_front = std::all_of(id, id + 14, [](std::uint8_t b) { return b == 0; });
  if (zero_front && std::memcmp(id + 14, &source.ipv4, 4) == 0) {
    std::memcpy(out.data(), id + 12, out.size());
  } else if (zero_front && std::all_of(id + 14, id + 20, [](std::uint8_t b) { return b == 0; })) {
    std::memcpy(out.data() + 2, &source.ipv4, 4);
    out[6] = static_cast<std::uint8_t>(source.port >> 8);
    out[7] = static_cast<std::uint8_t>(source.port);
  } else {
    std::memcpy(out.data(), id + 8, out.size());
  }
  return out;
}

// The info-hash sits at offset 28 of the handshake (1 + 19 + 8). The parser starts in its message
// phase because ReceiveHandshake checks and consumes the handshake on the socket's buffer before
// any byte reaches the parser.
TBTPeer::TBTPeer(BtPeerTask* task)
    : TPeerObject(kPeerBitTorrent), bt_task_(task), parser_(task->Handshake() + 28, false), picker_(task, this, this) {
  SetTask(task);
}

// Common exit for a broken connection: closes the socket, marks the link idle and answers false,
// so that callers can write `return Fail()`.
bool TBTPeer::Fail() {
  if (QStreamSocket* s = GetSocket()) s->Close();
  SetLinkState(kLinkIdle);
  return false;
}

bool TBTPeer::Send(const std::uint8_t* data, std::size_t size) {
  QStreamSocket* s = GetSocket();
  if (!IsActive() || s == nullptr) return false;
  // Only a negative answer counts as a failure and ends the link; any other answer is taken as
  // accepted.
  if (s->Send(data, static_cast<std::int32_t>(size)) < 0) return Fail();
  return true;
}

bool TBTPeer::IsEnginePeer() const {
  // Reset zeroes remote_peer_id_, so this answers false until a handshake has been taken: the
  // second byte of the prefix is 1.
  return std::memcmp(remote_peer_id_, kEnginePeerIdPrefix, sizeof kEnginePeerIdPrefix) == 0;
}

void TBTPeer::SyncShape() {
  // Takes the torrent's shape once. The size may become known at any time after the link is up, so
  // several entry points call this, and once the parser has a piece count the call returns at
  // once.
  if (parser_.Shape().piece_count >= 0 || !bt_task_->IsSizeKnown()) return;
  const WireTorrentShape shape = bt_task_->Shape();
  if (shape.piece_count < 0) return;
  parser_.SetShape(shape);
  // A bitfield taken before the size was known stays when it fits the torrent.
  std::vector<std::uint8_t> earlier;
  if (picker_.RemotePieceCount() > 0) {
    // The old bits are read out before picker_.SetShape and given back after it. The loop covers
    // whole bytes rather than pieces: for 10 pieces p runs from 0 to 15, so that bits 10 to 15 are
    // carried along and HasSpareBits can see them.
    for (std::int64_t p = 0; p < static_cast<std::int64_t>(BitfieldBytes(shape.piece_count)) * 8; ++p) {
      if (p % 8 == 0) earlier.push_back(0);
      if (picker_.RemoteHas(p)) earlier.back() |= static_cast<std::uint8_t>(0x80u >> (p % 8));
    }
  }
  picker_.SetShape(shape.piece_count, static_cast<std::int32_t>(shape.piece_length));
  if (!earlier.empty() && !HasSpareBits(earlier.data(), earlier.size(), shape.piece_count)) {
    picker_.OnBitfield(earlier.data(), earlier.size());
  }
  SyncPickerState();
}

void TBTPeer::SyncPickerState() {
  // Copies what the picker knows into the state and transfer records that others read, so it has
  // to follow each picker call that may change it. The time is stamped only on the change from
  // useful to useless and thus marks the start of the current spell.
  const bool was_useless = state_.nothing_useful;
  state_.nothing_useful = picker_.NothingUseful();
  if (state_.nothing_useful && !was_useless) state_.nothing_useful_time = Now();
  state_.remote_piece_count = static_cast<std::int32_t>(picker_.RemotePieceCount());
  Transfer().requests_sent = picker_.RequestsSent();
}

// ---- connection set-up

void TBTPeer::ReleaseRange() {
  // Detaches this peer from its web range. The pointer is looked up in the task's list before it
  // is dereferenced, so a range that has already left the list is not touched.
  WebRange* range = current_range;
  current_range = nullptr;
  WebRangeList* list = bt_task_->WebRanges();
  if (range == nullptr || list == nullptr) return;
  auto at = std::find_if(list->begin(), list->end(), [range](const auto& r) { return r.get() == range; });
  if (at == list->end()) return;
  // A shared range stays in the list for others; only our ownership mark is removed, and only if
  // it is still ours.
  if (!range->is_private) {
    if (range->owner == this) range->owner = nullptr;
    return;
  }
  // A private range goes away with the peer. If it was not exhausted, the pieces it had started
  // lose their in-progress mark: with first 4 and next 7 those are 4, 5 and 6. The loop reads the
  // range and so must precede the erase.
  if (!range->exhausted) {
    for (std::int32_t p = range->first; p < range->next; ++p) (void)bt_task_->UpdatePieceInProgress(p, false);
  }
  list->erase(at);
}

void TBTPeer::Reset() {
  // Outstanding requests must be returned before the picker is replaced, as the new picker knows
  // nothing of them and their blocks would stay assigned to this peer.
  if (!picker_.Outstanding().empty()) picker_.ReturnRequests();
  picker_ = PiecePicker(bt_task_, this, this);
  parser_ = BtWireParser(bt_task_->Handshake() + 28, false);
  remote_requests_.clear();
  state_ = BtPeerState{};
  std::memset(remote_peer_id_, 0, sizeof remote_peer_id_);
  over_udp_ = false;
  preamble_received_ = false;
  connect_started_ = 0;
  link_up_time_ = 0;
  TPeerObject::Reset();
}

bool TBTPeer::Connect(TPeerId* source) {
  // Reset comes first because it clears the fields set below, among them over_udp_ and
  // connect_started_.
  Reset();
  if (!TPeerObject::Connect(source)) return false;
  Transfer().incoming = false;
  // The way of connecting rotates with the source's close count. Where UDP is allowed, counts 0, 3
  // and 6 use it; counts 1, 4 and 7 use TCP with the HTTP preamble (see WantsCamouflagePreamble);
  // counts 2, 5 and 8 use TCP, with a preamble only if the task's switch is on.
  over_udp_ = !source->IsPreferred() && bt_task_->IsNatTraversalWanted() && source->close_count % 3 == 0;
  QStreamSocket* s = GetSocket();
  connect_started_ = Now();
  const std::array<std::uint8_t, 8> transport_id = UdpTransportId(*source);
  const bool started =
      s->Connect(source->ipv4, source->port, false, bt_task_->Proxy(), 0, over_udp_ ? transport_id.data() : nullptr);
  SetLinkState(started ? kLinkConnecting : kLinkIdle);
  if (!IsActive()) return false;
  // The handshake is handed to the socket right after the connect starts, without waiting for its
  // outcome; OnReceive watches for success, failure and timeout.
  return OnConnected();
}

bool TBTPeer::OnConnected() {
  // An accepted connection is up already, so its handshake clock starts here. For an outgoing one
  // OnReceive starts it on the first pass that finds the socket connected.
  if (TransferState().incoming) link_up_time_ = Now();
  return SendHandshake();
}

bool TBTPeer::SendHandshake() {
  if (!IsActive()) return false;
  QStreamSocket* s = GetSocket();
  std::memcpy(handshake_copy_, bt_task_->Handshake(), kHandshakeLength);
  std::string head;
  // The accepting side answers with an HTTP head only if the remote opened with one; the
  // connecting side decides from the task's switch, the close count and the transport.
  if (TransferState().incoming) {
    if (s->IsCamouflaged()) {
      AppendCamouflageReply(engine::base::EngineNowSeconds(), engine::base::GetUptimeSeconds(), head);
    }
  } else if (TPeerId* source = GetSource();
             source != nullptr &&
             WantsCamouflagePreamble(bt_task_->IsHttpCamouflage(), source->close_count, over_udp_)) {
    std::array<std::uint8_t, 4> address{};
    // The address is copied byte for byte as stored, which keeps the network order that
    // AppendCamouflagePreamble expects.
    std::memcpy(address.data(), &source->ipv4, 4);
    AppendCamouflagePreamble(address, static_cast<std::uint16_t>(source->port), source->close_count, head);
  }
  // The head has to be in the send queue before the handshake, because the remote skips text up to
  // the blank line and reads the 68 bytes right behind it.
  if (!head.empty() && !s->QueueSend(head.data(), static_cast<std::int32_t>(head.size()))) return Fail();
  if (s->Send(handshake_copy_, kHandshakeLength) < 0) return Fail();
  return true;
}

bool TBTPeer::CheckHandshake(QStreamSocket* socket) {
  // Tests the handshake at the front of the buffer without consuming it or closing the link; both
  // are left to the caller. A preamble must have been skipped before. On the way it may attach a
  // source to this peer and store the remote's id there.
  QStreamSocket* s = socket != nullptr ? socket : GetSocket();
  if (!IsActive() || s == nullptr || GetLinkState() != kLinkConnecting) return false;
  if (!bt_task_->IsIncomingForTask(*s)) return false;
  if (s->GetReceivedLength() < static_cast<std::int32_t>(kHandshakeLength)) return false;
  const auto* hs = reinterpret_cast<const std::uint8_t*>(s->GetReceivedData());
  // The task's test is the rule; this repeats it on the bytes this connection goes on from.
  if (hs[0] != sizeof(kProtocolName) - 1 || std::memcmp(hs + 1, kProtocolName, sizeof(kProtocolName) - 1) != 0 ||
      std::memcmp(hs + 28, bt_task_->Handshake() + 28, kInfoHashLength) != 0) {
    return false;
  }
  const std::uint8_t* peer_id = hs + 48;
  if (bt_task_->IsRejectedPeerId(peer_id)) return false;
  // An accepted connection can arrive without a source. It is found or added by the remote address
  // here, before the branch below writes through GetSource().
  if (GetSource() == nullptr) {
    TPeerId* found = bt_task_->FindOrAddPeer(s->GetRemoteIp(), s->GetRemotePort());
    if (found == nullptr) return false;
    SetSource(found);
  }
  // An accepted remote tells its id only now, so the id is tested against the connected peers
  // first and recorded in the source after that.
  if (TransferState().incoming) {
    if (bt_task_->IsPeerIdConnected(this, peer_id, s->GetRemoteIp(), true)) return false;
    std::memcpy(GetSource()->peer_id.data(), peer_id, kWirePeerIdLength);
  }
  return true;
}

bool TBTPeer::SkipPreamble() {
  QStreamSocket* s = GetSocket();
  const auto* data = reinterpret_cast<const std::uint8_t*>(s->GetReceivedData());
  const auto size = static_cast<std::size_t>(s->GetReceivedLength());
  // The size test must come first, as data[0] does not exist in an empty buffer. Answering true
  // here means there is no preamble to skip.
  if (size == 0 || !IsHttpOpening(data[0])) return true;
  // The search is limited to the first 1024 bytes, so a blank line further back does not count,
  // and a head without one fails once 1024 bytes are in.
  const std::size_t end = HttpHeadEnd(data, std::min(size, kMaxPreambleLength));
  if (end == 0) return size < kMaxPreambleLength;
  s->Consume(static_cast<std::int32_t>(end), false);
  preamble_received_ = true;
  return true;
}

bool TBTPeer::ReceiveHandshake(std::int64_t now) {
  QStreamSocket* s = GetSocket();
  // May run over several passes. It answers true with the link still connecting while bytes are
  // missing, so the caller has to look at the link state to learn whether the handshake is
  // complete.
  if (!SkipPreamble()) return Fail();
  if (s->GetReceivedLength() < static_cast<std::int32_t>(kHandshakeLength)) {
    // The limit counts from the moment the link came up, not from the start of the connect, which
    // has its own limit in OnReceive.
    if (now - link_up_time_ <= kBtHandshakeTimeout) return true;
    return Fail();
  }
  const auto* hs = reinterpret_cast<const std::uint8_t*>(s->GetReceivedData());
  if (!CheckHandshake(nullptr) || bt_task_->IsPeerIdConnected(this, hs + 48, s->GetRemoteIp(), false)) return Fail();
  // hs points into the socket's buffer, so the id must be copied out before the Consume below
  // releases those bytes.
  std::memcpy(remote_peer_id_, hs + 48, kWirePeerIdLength);
  bt_task_->NoteHandshakeAddress(s->GetRemoteIp());
  SetLinkState(kLinkConnected);
  s->Consume(static_cast<std::int32_t>(kHandshakeLength), false);

  SyncShape();
  std::vector<std::uint8_t> bitfield;
  bt_task_->CopyHaveBitfield(bitfield);
  // The bitfield goes out ahead of interested and unchoke, as the wire protocol expects it to be
  // the first message after the handshake. An empty one is not sent.
  if (!SendBitfield(bitfield)) return Fail();

  state_.remote_piece_count = state_.count_at_bitfield = state_.haves_since_last_count = 0;
  state_.choked_since = now;
  SetStep(kStepChoked);
  state_.peer_choking = true;
  // We count as choking until the unchoke has been sent; only then is the flag cleared below, so a
  // failed send leaves it set.
  state_.am_choking = true;
  Transfer().new_peer = true;
  if (s->Send(kInterestedUnchoke.data(), static_cast<std::int32_t>(kInterestedUnchoke.size())) < 0) return Fail();
  Transfer().remote_has_pieces = false;
  state_.am_choking = false;
  state_.am_interested = true;
  s->SetReceiveBufferSize(40960);
  (void)s->SetReadableThreshold(kWakeBytes);
  return true;
}

// ---- the receive side

bool TBTPeer::OnReceive() {
  // One receive pass: wait for the connect, read within the budget, finish the handshake, parse
  // and reread while data keeps coming, then act on a change of the choke state. False means that
  // the connection is over.
  if (!IsActive()) return false;
  QStreamSocket* s = GetSocket();
  const std::int64_t now = Now();
  const bool handshake_done = GetLinkState() == kLinkConnected;
  if (!handshake_done && !s->IsConnected()) {
    if (!s->IsOpen()) return Fail();  // the connect failed
    const std::int64_t limit = over_udp_ ? kBtConnectTimeoutUdp : kBtConnectTimeout;
    return now - connect_started_ <= limit ? true : Fail();
  }
  // Starts the handshake clock of an outgoing connection. Zero means not started, so later passes
  // do not move it.
  if (!handshake_done && link_up_time_ == 0) link_up_time_ = now;
  if (handshake_done) SyncShape();

  const std::int64_t budget = bt_task_->GetDownloadBudget();
  // With no budget an established link leaves its bytes unread, while a handshake goes on
  // regardless.
  if (budget <= 0 && handshake_done) return true;

  const std::int32_t rate = PipelineDownloadRate();
  std::int32_t size = kHandshakeReadSize;
  // Large reads are asked for only when blocks can arrive. At a rate of 100000 the size is 32768 +
  // 1024 = 33792.
  if (handshake_done && !state_.peer_choking && picker_.RequestsSent() > 0) {
    size = rate > kFastRate ? 65536 : rate > kMediumRate ? 32768 : 16384;
    size += kReadSlack;
  }
  // A budget of 5000 reads 5000 bytes and one of 50 reads 192, so a small budget may be exceeded
  // slightly.
  if (budget < size) size = static_cast<std::int32_t>(std::max<std::int64_t>(budget, kMinBudgetRead));
  const std::int32_t before = s->GetReceivedLength();
  std::int32_t held = s->Receive(size);
  if (held < 0) return Fail();
  // Receive answers the total now held in the buffer, so what was there before has to be
  // subtracted to get the new bytes.
  std::int64_t came = held - before;
  // During the handshake the pass goes on even without new bytes, because the timeout is checked
  // in ReceiveHandshake.
  if (came == 0 && handshake_done) return true;

  if (!handshake_done) {
    if (!ReceiveHandshake(now)) return false;
    // The handshake is still incomplete. Once it is done, control falls through, since messages
    // may have come in the same read.
    if (GetLinkState() != kLinkConnected) return true;
  }

  const bool choked_before = state_.peer_choking;
  // What came is parsed before the next read: a full read says more is waiting, and the next one
  // doubles (up to kMaxReadChunk), within the budget. The buffer then holds one read and a partial
  // message, not everything the socket had, and blocks are copied out while still in the cache.
  std::int64_t want = size;
  std::int64_t got = came;
  for (;;) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(s->GetReceivedData());
    const std::int64_t used = ParseMessages(data, static_cast<std::size_t>(s->GetReceivedLength()));
    // A handler may have ended the link while parsing, so the active state is tested as well as
    // the result.
    if (used < 0 || !IsActive()) return Fail();
    if (used > s->GetReceivedLength()) return Fail();
    s->Consume(static_cast<std::int32_t>(used), rate > kFastRate || came > 16383);
    const std::int64_t left = budget - came;
    // A read shorter than asked means the socket is drained for now. With a budget of 100000 and
    // full reads, a first read of 17408 is followed by 34816, and then by 47776, where the
    // remaining budget is the limit instead of the doubled 69632.
    if (!handshake_done || got < want || left <= 0 || s->GetReceivedLength() >= kMaxBufferedBytes) break;
    want = std::min({want * 2, kMaxReadChunk, left});
    // What is left after Consume is a partial message already counted in `came`; without this
    // subtraction it would be counted again.
    const std::int32_t prior = s->GetReceivedLength();
    held = s->Receive(static_cast<std::int32_t>(want));
    if (held < 0) return Fail();
    got = held - prior;
    came += got;
    if (got == 0) break;
  }

  if (state_.peer_choking != choked_before) {
    if (state_.peer_choking) {
      if (!picker_.Outstanding().empty()) {
        // The cancels need the outstanding list, so they are sent before ReturnRequests. The
        // blocks are returned even if sending failed, which is why the result is kept and tested
        // last.
        const bool cancelled = picker_.CancelSentRequests();
        picker_.ReturnRequests();
        SyncPickerState();
        if (!cancelled) return Fail();
        return IsActive();
      }
    } else {
      Transfer().piece_in_progress = false;
      // A remote drops pending requests when it chokes, so after an unchoke they are sent again
      // from the head of the list.
      return FlushRequests(true);
    }
  }
  return true;
}

void TBTPeer::NotePartialPiece(const std::uint8_t* message, std::size_t have) {
  Transfer().piece_in_progress = true;
  // The message starts at its length field: index is at offset 5 and begin at 9, so both are in
  // after 13 bytes.
  if (have < 13) return;
  const std::uint32_t index = GetBe32(message + 5);
  const std::uint32_t begin = GetBe32(message + 9);
  if (begin > static_cast<std::uint32_t>(INT32_MAX)) return;
  const std::uint64_t received = GetSocket()->GetBytesReceivedRaw();
  // Compares the socket's raw byte count with its value at the last restamp. A block that arrives
  // slowly thus gets its request time renewed after every further 1025 bytes or more, and the mark
  // moves only if a sent request matched.
  if (received - static_cast<std::uint64_t>(TransferState().received_mark) <= kStampStepBytes) return;
  if (picker_.RestampSentRequest(picker_.BlockOf(index, static_cast<std::int32_t>(begin)), Now())) {
    Transfer().received_mark = static_cast<std::int64_t>(received);
  }
}

std::int64_t TBTPeer::ParseMessages(const std::uint8_t* data, std::size_t size) {
  // Answers the bytes used up by whole messages, or -1 when the connection must end. With a 5-byte
  // unchoke and the first 100 bytes of a piece in the buffer it answers 5, and the 100 bytes stay
  // for the next call.
  std::size_t consumed = 0;
  while (IsActive() && size - consumed >= 4) {
    const std::uint8_t* at = data + consumed;
    const std::uint32_t n = GetBe32(at);
    if (n > static_cast<std::uint32_t>(kMaxMessageLength)) return -1;
    const std::size_t whole = 4 + static_cast<std::size_t>(n);
    if (size - consumed < whole) {
      // Five bytes must be in before the id at offset 4 can be read, and n > 9 keeps the unsigned
      // n - 9 below from wrapping.
      if (size - consumed >= 5 && at[4] == static_cast<std::uint8_t>(BtMessageId::kPiece) && n > 9) {
        // An oversized block is refused from its header, not after the bytes were waited for.
        if (n - 9 > static_cast<std::uint32_t>(kMaxBlockLength)) return -1;
        NotePartialPiece(at, size - consumed);
      }
      break;
    }
    // Only whole messages reach the parser, so a block is handed out in place.
    const std::uint8_t* p = at;
    std::size_t left = whole;
    for (;;) {
      std::size_t used = 0;
      const WireEvent event = parser_.Next(p, left, &used);
      p += used;
      left -= used;
      // With the message used up, a further call answers kNeedMore and ends this loop. That call
      // also invalidates event.data, so HandleMessage has to finish with the data before it
      // returns.
      if (event.kind == WireEvent::Kind::kNeedMore) break;
      if (event.kind == WireEvent::Kind::kRefused) {
        if (RefusalClosesConnection(event.refusal)) return -1;
        Transfer().errors += 1;  // a malformed message: it alone is skipped
        continue;
      }
      if (event.kind == WireEvent::Kind::kMessage && !HandleMessage(event)) return -1;
    }
    consumed += whole;
  }
  return static_cast<std::int64_t>(consumed);
}

// A false answer ends the connection: ParseMessages turns it into -1 and OnReceive then fails the
// link.
bool TBTPeer::HandleMessage(const WireEvent& event) {
  const std::int64_t now = Now();
  switch (event.id) {
    case BtMessageId::kChoke:
    case BtMessageId::kUnchoke:
      state_.peer_choking = event.id == BtMessageId::kChoke;
      // The unchoked step needs both directions open; either side choking keeps the step at
      // choked.
      SetStep(!state_.peer_choking && !state_.am_choking ? kStepUnchoked : kStepChoked);
      // Repeated chokes keep the time of the first one, and zero means that the remote is not
      // choking us.
      if (state_.peer_choking && state_.choked_since == 0) state_.choked_since = now;
      if (!state_.peer_choking) state_.choked_since = 0;
      return true;
    case BtMessageId::kInterested:
    case BtMessageId::kNotInterested:
      return true;
    case BtMessageId::kHave: {
      const bool added = picker_.OnHave(event.index);
      SyncPickerState();
      if (added) {
        state_.haves_since_last_count += 1;
        // Called for its side effect: it records when the remote became a seed.
        if (state_.remote_piece_count >= picker_.PieceCount()) IsSeed();
      }
      state_.last_have_index = static_cast<std::int32_t>(event.index);
      return true;
    }
    case BtMessageId::kBitfield: {
      picker_.OnBitfield(event.data, event.length);
      SyncPickerState();
      state_.count_at_bitfield = state_.remote_piece_count;
      Transfer().remote_has_pieces = state_.remote_piece_count > 0;
      // The count is stored for sources that we connected to ourselves, not for accepted
      // connections.
      if (!TransferState().incoming && GetSource() != nullptr) {
        bt_task_->SetSourcePieceCount(*GetSource(), state_.remote_piece_count);
      }
      return true;
    }
    case BtMessageId::kRequest:
      return OnRemoteRequest(event);
    case BtMessageId::kCancel:
      OnRemoteCancel(event);
      return true;
    case BtMessageId::kPiece:
      Transfer().piece_in_progress = false;
      return OnPieceMessage(event);
  }
  return true;
}

bool TBTPeer::OnRemoteRequest(const WireEvent& event) {
  // Requests that cannot be queued are dropped without an answer and without closing the link.
  if (state_.am_choking || remote_requests_.size() >= kMaxRemoteRequests) return true;
  const WireTorrentShape& shape = parser_.Shape();
  if (shape.piece_count < 0 || shape.piece_length < kBlockSize) return true;  // nothing to serve yet
  if (!bt_task_->HasPiece(event.index)) return true;
  // The record holds the first block of the piece, with the byte offset kept apart in `stamp`. At
  // 16 blocks per piece, index 3 with begin 32768 gives block 48 and stamp 32768; SendMessages
  // divides 48 by 16 to get the piece back.
  const PeerBlockRequest request{static_cast<std::int64_t>(event.index) * (shape.piece_length / kBlockSize),
                                 static_cast<std::int32_t>(event.length), static_cast<std::int64_t>(event.begin)};
  const bool queued = std::any_of(remote_requests_.begin(), remote_requests_.end(), [&](const PeerBlockRequest& r) {
    return r.block == request.block && r.stamp == request.stamp && r.length == request.length;
  });
  if (!queued) remote_requests_.push_back(request);
  return true;
}

void TBTPeer::OnRemoteCancel(const WireEvent& event) {
  const WireTorrentShape& shape = parser_.Shape();
  if (shape.piece_length < kBlockSize) return;
  // Must be computed just as in OnRemoteRequest, or the queued request would not be found. A
  // cancel for a block already sent matches nothing and is ignored.
  const std::int64_t block = static_cast<std::int64_t>(event.index) * (shape.piece_length / kBlockSize);
  const auto match = std::find_if(remote_requests_.begin(), remote_requests_.end(), [&](const PeerBlockRequest& r) {
    return r.block == block && r.stamp == static_cast<std::int64_t>(event.begin) &&
           r.length == static_cast<std::int32_t>(event.length);
  });
  if (match != remote_requests_.end()) remote_requests_.erase(match);
}

bool TBTPeer::OnPieceMessage(const WireEvent& event) {
  const auto length = static_cast<std::int32_t>(event.length);
  // An engine peer's word that it cannot serve a piece: it has dropped our requests, so the
  // connection ends and the requests go back to the task.
  if (event.index == 0 && event.begin == 2 && event.length == 5 && event.data[0] == 0x35) return false;
  // Offsets are signed 32-bit from here on, so a larger one is dropped before the cast.
  if (event.begin > static_cast<std::uint32_t>(INT32_MAX)) return true;
  const auto begin = static_cast<std::int32_t>(event.begin);
  const BlockArrival arrival = picker_.OnBlockArrived(event.index, begin, length);
  SyncPickerState();
  // Counted before the refusal below, so the bytes of a refused block are recorded as wasted too.
  if (arrival != BlockArrival::kStore) bt_task_->AddWastedPayload(length);
  if (arrival == BlockArrival::kRefuse) return false;
  if (arrival != BlockArrival::kStore) return true;  // late or unasked: dropped, the link stays
  const std::int64_t block = picker_.BlockOf(event.index, begin);
  // event.data is a view that the next parser call invalidates, so the block is handed to the task
  // right here. Only an accepted block counts as payload and activity; one not needed keeps the
  // link, and bad or invalid data ends it.
  switch (bt_task_->StoreBlock(block, length, event.data, GetSource())) {
    case StoredBlock::kAccepted:
      Transfer().activity_time = Now();
      CountPayloadReceived(length);
      bt_task_->AddBitTorrentPayload(length);
      bt_task_->OnBlockDelivered(this, block, length);
      return true;
    case StoredBlock::kNotNeeded:
      return true;
    case StoredBlock::kBadData:
    case StoredBlock::kInvalid:
      return false;
  }
  return false;
}

// ---- the download side

bool TBTPeer::IssueRequests() {
  if (!IsActive()) return false;
  // Being unable to ask right now is no failure, so the answer is true and the link stays.
  if (GetLinkState() != kLinkConnected || state_.peer_choking || !bt_task_->IsSizeKnown()) return true;
  SyncShape();
  const bool ok = picker_.IssueRequests(Now(), PipelineDownloadRate(), bt_task_->IsDownloadComplete());
  SyncPickerState();
  return ok ? IsActive() : Fail();
}

bool TBTPeer::SendRequests() {
  if (!IsActive() || state_.peer_choking) return true;
  if (!IsConnected() || !state_.am_interested || !bt_task_->IsSizeKnown()) return true;
  const bool ok = picker_.SendRequests(PipelineDownloadRate());
  SyncPickerState();
  return ok ? IsActive() : Fail();
}

bool TBTPeer::FlushPendingRequests() { return FlushRequests(false); }

bool TBTPeer::FlushRequests(bool from_head) {
  if (picker_.Outstanding().empty() || !IsActive() || state_.peer_choking || !bt_task_->IsSizeKnown()) return true;
  // Requests in flight are not sent again unless the remote dropped them (an unchoke): a standard
  // peer would serve each copy.
  const bool resend = from_head || picker_.RequestsSent() == 0;
  const bool ok =
      resend ? picker_.FlushPendingRequests(PipelineDownloadRate()) : picker_.SendRequests(PipelineDownloadRate());
  SyncPickerState();
  return ok ? IsActive() : Fail();
}

bool TBTPeer::DropDeliveredBlock(std::int64_t block, std::int32_t length) {
  if (!IsActive()) return false;
  const bool ok = picker_.DropDeliveredBlock(block, length);
  SyncPickerState();
  return ok ? IsActive() : Fail();
}

void TBTPeer::OnPieceNeededAgain(std::int64_t piece) {
  picker_.OnPieceNeededAgain(piece);
  SyncPickerState();
}

void TBTPeer::CancelObtainedRequests() {
  if (!IsActive()) return;
  const std::int64_t read_piece = bt_task_->BlockingReadPiece();
  // A negative piece means that no read is waiting, and nothing is cancelled then.
  if (read_piece < 0) return;
  const bool ok = picker_.CancelObtainedRequests(Now(), read_piece);
  SyncPickerState();
  if (!ok) Fail();
}

bool TBTPeer::IsTooSlow() {
  const QStreamSocket* s = GetSocket();
  const std::int64_t now = Now();
  const std::int64_t age = s != nullptr && s->GetCreateTime() != 0 ? now - s->GetCreateTime() : 0;
  // The qualified name is needed to reach the free function; inside this class a plain IsTooSlow
  // would find this method. A socket without a creation time passes an age of 0.
  return engine::peers::IsTooSlow(static_cast<const PeerTask*>(bt_task_)->IsP2PEnabled(), IsActive(), age,
                                  bt_task_->IsDownloadComplete(), UploadRate(), AverageUploadRate(s, now),
                                  DownloadRate(), AverageDownloadRate(s, now));
}

bool TBTPeer::IsUselessTooLong() { return picker_.IsUselessTooLong(Now()); }

bool TBTPeer::IsSeedTooLong() { return IsSeed() && Now() - state_.seed_since > kSeedDropSeconds; }

bool TBTPeer::IsSeed() {
  // Once recorded, the seed state holds until Reset clears it.
  if (state_.seed_since != 0) return true;
  if (!IsActive() || !bt_task_->IsSizeKnown()) return false;
  SyncShape();
  const std::int64_t now = Now();
  if (!picker_.IsSeed(now)) return false;
  // Zero stands for "not a seed", so a clock reading of 0 is stored as 1.
  state_.seed_since = std::max<std::int64_t>(now, 1);
  return true;
}

bool TBTPeer::AwaitsData() const {
  return TPeerObject::AwaitsData() || (GetLinkState() == kLinkConnected && picker_.RequestsSent() > 0);
}

std::int32_t TBTPeer::EstimateRate() {
  const QStreamSocket* s = GetSocket();
  if (!IsConnected() || s == nullptr) return 0;
  const std::int64_t estimate = picker_.EstimateRate(Now() - s->GetCreateTime());
  return static_cast<std::int32_t>(std::min<std::int64_t>(estimate, INT32_MAX));
}

void* TBTPeer::GetStateRecord(std::int32_t which) { return which == 1 ? &state_ : TPeerObject::GetStateRecord(which); }

std::int32_t TBTPeer::RemotePieceCount() const { return state_.remote_piece_count; }

// ---- choking

bool TBTPeer::Choke() {
  state_.am_choking = true;
  SendWireMessage(BtMessageId::kChoke, nullptr, 0);
  SetStep(kStepChoked);
  // A choke voids what the remote had asked for, so its queued requests are dropped.
  remote_requests_.clear();
  return IsActive();
}

bool TBTPeer::Unchoke() {
  state_.am_choking = false;
  SendWireMessage(BtMessageId::kUnchoke, nullptr, 0);
  SetStep(state_.peer_choking ? kStepChoked : kStepUnchoked);
  return IsActive();
}

// ---- the upload side

bool TBTPeer::SendWireMessage(BtMessageId id, const std::uint8_t* payload, std::uint32_t length) {
  if (!IsActive()) return false;
  // Without a payload the length is forced to 0, so that the header agrees with the bytes that
  // follow.
  if (payload == nullptr) length = 0;
  std::uint8_t buffer[5 + kMaxInlinePayload];
  BuildMessageHeader(id, length, buffer);
  QStreamSocket* s = GetSocket();
  if (length <= kMaxInlinePayload) {
    if (length > 0) std::memcpy(buffer + 5, payload, length);
    if (s->Send(buffer, static_cast<std::int32_t>(5 + length)) < 0) return Fail();
    return true;
  }
  // A payload above 992 bytes is sent straight from the caller's memory behind its header, without
  // a copy into the stack buffer.
  if (s->Send(buffer, 5) < 0 || s->Send(payload, static_cast<std::int32_t>(length)) < 0) return Fail();
  return true;
}

bool TBTPeer::SendBitfield(const std::vector<std::uint8_t>& bitfield) {
  if (bitfield.empty()) return true;
  return SendWireMessage(BtMessageId::kBitfield, bitfield.data(), static_cast<std::uint32_t>(bitfield.size()));
}

bool TBTPeer::SendPiece(std::uint32_t index, std::uint32_t begin, std::uint32_t length, const std::uint8_t* data) {
  // Arguments out of range are answered with false while the link stays open; only a failed
  // queueing closes it.
  if (!IsActive() || index > static_cast<std::uint32_t>(INT32_MAX) || begin > static_cast<std::uint32_t>(INT32_MAX) ||
      length == 0 || length > static_cast<std::uint32_t>(kMaxBlockLength) || data == nullptr) {
    return false;
  }
  IoCounters().sent_kib += length / 1024;
  std::uint8_t header[13];
  BuildPieceHeader(index, begin, length, header);
  QStreamSocket* s = GetSocket();
  // Header and block must enter the queue back to back. If the block fails after its header went
  // in, the remote would read the next message as block data, so the link ends.
  if (!s->QueueSend(header, sizeof header) || !s->QueueSend(data, static_cast<std::int32_t>(length))) return Fail();
  state_.sent_since_check += length;
  return true;
}

bool TBTPeer::SendPieceUnavailable(std::uint32_t piece) {
  if (IsConnected() && !remote_requests_.empty()) {
    std::uint8_t message[kPieceUnavailableLength];
    BuildPieceUnavailable(piece, message);
    if (!GetSocket()->QueueSend(message, sizeof message)) return Fail();
  }
  return IsConnected();
}

bool TBTPeer::DropRequestsForPiece(std::uint32_t piece) {
  const std::int64_t piece_length = parser_.Shape().piece_length;
  if (piece_length < kBlockSize) return true;
  const std::int64_t block = static_cast<std::int64_t>(piece) * (piece_length / kBlockSize);
  // Queued requests carry the first block of their piece, so this one comparison removes them
  // whatever their offset.
  std::erase_if(remote_requests_, [block](const PeerBlockRequest& r) { return r.block == block; });
  return true;
}

bool TBTPeer::SendMessages() {
  if (!IsActive()) return false;
  QStreamSocket* s = GetSocket();
  const WireTorrentShape& shape = parser_.Shape();
  // A new batch is prepared only when the previous output has left the socket. The piece length
  // test also keeps blocks_per_piece, a divisor below, from being zero.
  if (shape.piece_length < kBlockSize || GetLinkState() != kLinkConnected || state_.am_choking ||
      TransferState().sending || remote_requests_.empty() || s->GetSendPendingLength() > 0 ||
      !bt_task_->IsSizeKnown()) {
    return true;
  }
  const std::int64_t budget = bt_task_->GetUploadBudget();
  if (budget <= 0) return true;
  const std::int64_t steps = UploadRate() / 65536;
  // An upload rate of 200000 gives 3 steps and a limit of two blocks; rates below 196608 give one.
  // A finished download adds one more, and the budget caps the result.
  std::int64_t limit = steps > 1 ? kBlockSize * steps - kBlockSize : kBlockSize;
  if (bt_task_->IsDownloadComplete()) limit += kBlockSize;
  limit = std::min(limit, budget);

  const std::int64_t blocks_per_piece = shape.piece_length / kBlockSize;
  char* block = nullptr;
  std::int64_t sum = 0;
  std::size_t i = 0;
  while (i < remote_requests_.size()) {
    const PeerBlockRequest r = remote_requests_[i];
    if (r.block < 0 || r.length > shape.piece_length) {
      ++i;
      continue;
    }
    sum += r.length;
    // Going over the limit stops the pass only if other peers have output waiting; otherwise this
    // block still goes out and the test after it ends the pass.
    if (sum > limit && bt_task_->OthersHaveOutput(this)) break;
    // Allocated on first need and reused for the whole pass. Exits from the loop are breaks, not
    // returns, so that the block is freed behind it. It is large enough because the parser refuses
    // requests above kMaxRequestLength.
    if (block == nullptr) block = engine::base::MessageBlockPool().Alloc(kMaxRequestLength);
    const std::int64_t piece = r.block / blocks_per_piece;
    const std::int32_t n = bt_task_->ReadBlock(piece, static_cast<std::int32_t>(r.stamp), r.length,
                                               reinterpret_cast<std::uint8_t*>(block));
    if (n > 0) {
      if (!SendPiece(static_cast<std::uint32_t>(piece), static_cast<std::uint32_t>(r.stamp),
                     static_cast<std::uint32_t>(std::min(n, r.length)), reinterpret_cast<std::uint8_t*>(block))) {
        break;
      }
      // The next request moves into position i, so i is not advanced.
      remote_requests_.erase(remote_requests_.begin() + static_cast<std::ptrdiff_t>(i));
      if (sum >= limit) break;
      continue;
    }
    if (n == 0) break;  // the store cannot serve it now: it waits for the next pass
    // Only an engine peer reads the unavailable message; a standard one would take it for data.
    if (IsEnginePeer() && !SendPieceUnavailable(static_cast<std::uint32_t>(piece))) break;
    // Removes each request for this piece, the current one included, so the loop does not meet it
    // again. It must follow SendPieceUnavailable, which sends nothing when the queue is empty.
    DropRequestsForPiece(static_cast<std::uint32_t>(piece));
  }
  if (block != nullptr) engine::base::MessageBlockPool().Free(block);
  if (IsActive() && s->GetSendPendingLength() > 0) bt_task_->CountSendingPeer();
  return IsActive();
}

bool TBTPeer::FlushSend() {
  if (!IsActive()) return false;
  QStreamSocket* s = GetSocket();
  const std::int32_t pending = s->GetSendPendingLength();
  const std::int32_t upload_rate = UploadRate();
  if (upload_rate < kSlowUploadRate && pending > 1024) {
    Transfer().flush_rounds += 1;
    // At a low upload rate with more than 1024 bytes pending, every second round is skipped.
    if (TransferState().flush_rounds % 2 != 0) return true;
  }
  if (s->GetCreateTime() == 0 || pending == 0) return true;
  const std::int64_t half = bt_task_->GetUploadBudget() / 2;
  if (half <= 0) return true;
  // A writability test that does not wait. UDP links and amounts up to 256 bytes go ahead without
  // it.
  if (!s->IsUdpTransport() && pending > 256 && !s->WaitWritable(0)) return true;
  std::int64_t step = 16384 + 1024;
  if (bt_task_->ActivePeerTarget() < 12 && upload_rate < kSlowUploadRate) step = 8192 + 1024;
  // Keeps the step near half of the budget: with a budget of 20000 half is 10000, so a step of
  // 17408 becomes 10000 - 512 + 1024 = 10512.
  if (step >= half) step = std::max<std::int64_t>(half - 512 + 1024, 1);
  // The null buffer adds no new data; the call is for output that is already queued.
  if (s->Send(nullptr, static_cast<std::int32_t>(step)) < 0) return Fail();
  return true;
}

}  // namespace engine::peers
