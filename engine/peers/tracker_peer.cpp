// SPDX-License-Identifier: MIT
#include "engine/peers/tracker_peer.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/proxy_info.hpp"
#include "platform/random.hpp"
#include "platform/thread.hpp"

namespace engine::peers {
namespace {

// Runs one announce to a tracker, over UDP datagrams or an HTTP stream, and hands the peers from
// the reply to the task. Connect opens the channel, IssueRequests decides at each call whether
// something is due to be sent, and OnReceive collects and parses the answer until the step becomes
// kStepFinished. Over UDP the link turns connected when the tracker has given a connection id, and
// no announce goes out before that; over HTTP it is connected as soon as the socket's Connect
// succeeds. A last_announce_ of 0 marks that nothing has been announced yet, which several methods
// rely on.
std::uint32_t Uptime() { return engine::base::GetUptimeSeconds(); }

// Transaction ids must not be guessable: a host that could guess one could hand us a peer list.
std::uint32_t RandomTransactionId() {
  std::uint32_t id = 0;
  // The fallback keeps a failed fill from leaving the id at the fixed value 0.
  if (!platform::FillRandom(&id, sizeof id)) {
    std::random_device device;
    id = device();
  }
  return id;
}

// Reads the big-endian id at bytes 12 to 15, where connect and announce requests of the UDP
// tracker protocol both carry it. Bytes 00 00 01 02 give 258.
std::uint32_t TransactionIdOf(const std::uint8_t* request) {
  return (static_cast<std::uint32_t>(request[12]) << 24) | (static_cast<std::uint32_t>(request[13]) << 16) |
         (static_cast<std::uint32_t>(request[14]) << 8) | request[15];
}

}  // namespace

// The event is kept through Reset and goes into each announce this object builds, over either
// transport.
TTrackerPeer::TTrackerPeer(TrackerTask* task, std::int32_t event)
    : TPeerObject(kPeerTracker), tracker_task_(task), event_(event) {
  SetTask(task);
}

// Answers false without a source. A true answer thus also promises a source, which the UDP methods
// rely on when they use its address unchecked.
bool TTrackerPeer::IsUdp() const { return GetSource() != nullptr && GetSource()->TrackerTransport() == 0; }

bool TTrackerPeer::IsActive() const {
  if (GetLinkState() == kLinkIdle && GetStep() == kStepNone) return false;
  return IsUdp() ? datagram_.IsOpen() : GetSocket() != nullptr;
}

void TTrackerPeer::Reset() {
  datagram_.Close();
  reply_.clear();
  announce_url_.clear();
  last_activity_ = 0;
  // Back to "nothing announced", so the next announce is due at once and does not count as a
  // re-send.
  last_announce_ = 0;
  connection_id_ = 0;
  connection_time_ = 0;
  connect_sent_ = 0;
  reply_status_ = 0;
  connect_request_ = {};
  announce_request_ = {};
  TPeerObject::Reset();
}

bool TTrackerPeer::OpenHttpConnection() {
  engine::base::QStreamSocket* socket = GetSocket();
  if (socket == nullptr || GetSource() == nullptr) return false;
  // Bytes of a half-received reply belong to the old connection; left in place they would stand in
  // front of the new reply and spoil its parsing.
  reply_.clear();
  const engine::base::QProxyInfo no_proxy;
  if (!socket->Connect(GetSource()->ipv4, GetSource()->port, false, &no_proxy, 0, nullptr)) return false;
  SetLinkState(kLinkConnected);
  SetStep(kStepUnchoked);
  last_activity_ = Uptime();
  return true;
}

// Called again for the same source while active, it keeps the running exchange and its state;
// otherwise it starts one through the base class.
bool TTrackerPeer::Connect(TPeerId* source) {
  if (source != nullptr && source == GetSource() && IsActive()) {
    // A repeated call: an HTTP connection that has shown nothing for a while is opened again.
    if (!IsUdp() && GetStep() == kStepUnchoked && Uptime() - last_activity_ >= kTrackerResendSeconds)
      return OpenHttpConnection();
    last_activity_ = Uptime();
    return true;
  }
  if (!TPeerObject::Connect(source)) return false;
  reply_.clear();
  if (!IsUdp()) {
    if (!OpenHttpConnection()) return false;
  } else {
    // Set before the first receive: the loop in OnReceive expects to get 0, not to wait, when no
    // datagram is there.
    datagram_.SetBlocking(false);
    if (!datagram_.Bind(0, 0) || !SendUdpConnect()) return false;
    // Step unchoked with the link not yet connected is what ParseUdpReply takes as waiting for the
    // connect reply.
    SetStep(kStepUnchoked);
  }
  last_activity_ = Uptime();
  return true;
}

// Each call draws a new transaction id and overwrites the stored request, so a late reply to an
// earlier connect no longer matches. Needs a source, which the IsUdp test in its callers ensures.
bool TTrackerPeer::SendUdpConnect() {
  connect_request_ = BuildUdpConnect(RandomTransactionId());
  connect_sent_ = Uptime();
  const TPeerId* source = GetSource();
  return datagram_.SendTo(connect_request_.data(), static_cast<std::int32_t>(connect_request_.size()), source->ipv4,
                          source->port);
}

bool TTrackerPeer::IssueRequests() {
  const std::uint32_t now = Uptime();
  last_activity_ = now;
  if ((GetLinkState() == kLinkIdle && GetStep() == kStepNone) || GetStep() == kStepFinished) return false;
  if (IsUdp()) {
    // The connect exchange is repeated like the announce; a connection id is good for a minute.
    if (GetLinkState() != kLinkConnected) {
      if (now - connect_sent_ >= kTrackerResendSeconds) SendUdpConnect();
      return true;
    }
    // With the link back at connecting, announces stop until a new connection id arrives, and a
    // reply to the earlier announce is no longer accepted.
    if (now - connection_time_ >= kUdpConnectionIdLifetime) {
      SetLinkState(kLinkConnecting);
      SendUdpConnect();
      return true;
    }
  }
  if (GetLinkState() != kLinkConnected) return true;
  // The first announce skips the wait because last_announce_ is still 0. The unsigned difference
  // stays right when the clock value wraps.
  if (last_announce_ != 0 && now - last_announce_ < kTrackerResendSeconds) return true;
  const bool ok = SendAnnounce();
  // Must follow SendAnnounce: BuildHttpAnnounce reads a non-zero value as a re-send and would open
  // a second connection for the very first announce. It is set after a failure too, so a retry
  // also waits out the interval.
  last_announce_ = now;
  return ok;
}

bool TTrackerPeer::SendAnnounce() {
  if (IsUdp()) return SendUdpAnnounce();
  return BuildHttpAnnounce();
}

bool TTrackerPeer::SendUdpAnnounce() {
  TrackerTask* task = Task();
  // No info hash yet is not a failure: nothing is sent, and IssueRequests tries again after the
  // resend interval.
  if (task == nullptr || task->InfoHash() == nullptr) return true;
  AnnounceFigures figures;
  figures.info_hash = task->InfoHash();
  figures.peer_id = task->HandshakePeerId();
  figures.port = task->ListenPort();
  figures.uploaded = task->UploadedTotal();
  figures.downloaded = task->DownloadedTotal();
  figures.left = BytesLeft(task->TotalSize(), task->StoredBytes());
  figures.event = event_;
  // The request is kept as a member because ParseUdpReply compares the reply with its transaction
  // id. The figures are read anew for each send.
  announce_request_ = BuildUdpAnnounce(connection_id_, RandomTransactionId(), figures, task->ListenAddress());
  const TPeerId* source = GetSource();
  return datagram_.SendTo(announce_request_.data(), static_cast<std::int32_t>(announce_request_.size()), source->ipv4,
                          source->port);
}

bool TTrackerPeer::BuildHttpAnnounce() {
  TrackerTask* task = Task();
  TPeerId* source = GetSource();
  if (task == nullptr || source == nullptr) return false;
  if (task->InfoHash() == nullptr) return true;
  // A re-send goes on a new connection: the tracker closes the old one after its reply.
  if (last_announce_ != 0 && !OpenHttpConnection()) return false;
  // Built once and kept until Reset, so a re-send repeats the same peer id and figures. The uptime
  // goes into the peer id, so building it again could present a different one to the tracker.
  if (announce_url_.empty()) {
    const std::array<std::uint8_t, 20> peer_id = MakeAnnouncePeerId(
        source->url.View(), platform::CurrentThreadId(), task->TaskNumber(), Uptime(), engine::base::GetLocalIPv4());
    AnnounceFigures figures;
    figures.info_hash = task->InfoHash();
    figures.peer_id = peer_id.data();
    figures.port = task->ListenPort();
    figures.uploaded = task->UploadedTotal();
    figures.downloaded = task->DownloadedTotal();
    figures.left = BytesLeft(task->TotalSize(), task->StoredBytes());
    figures.event = event_;
    const TPeerInfoRecord& info = source->Info();
    announce_url_ = BuildAnnounceUrl(info.path.View(), info.tracker_query_raw.View(), figures);
  }
  const std::string request = BuildHttpAnnounceRequest(announce_url_, source->GetHostName(), source->port);
  last_activity_ = Uptime();
  return GetSocket()->QueueSend(request.data(), static_cast<std::int32_t>(request.size()));
}

bool TTrackerPeer::FlushSend() {
  last_activity_ = Uptime();
  // Passes no new bytes, since BuildHttpAnnounce has already queued the request. Over UDP there is
  // nothing to do: SendTo was given the whole datagram.
  if (!IsUdp() && GetSocket() != nullptr) GetSocket()->Send(nullptr, 0);
  return true;
}

// False means that the announce has failed or the peer has ended; true means carry on, even when
// nothing arrived.
bool TTrackerPeer::OnReceive() {
  last_activity_ = Uptime();
  if (GetLinkState() == kLinkIdle && GetStep() == kStepFinished) return false;
  if (GetStep() == kStepFinished) return true;
  if (IsUdp()) {
    if (!datagram_.IsOpen()) return false;
    std::uint8_t buffer[kUdpReplyLimit];
    // Datagrams from anywhere but the tracker are dropped; a bounded number of them per round.
    for (int i = 0; i < 16; ++i) {
      const std::int32_t n = datagram_.ReceiveFrom(buffer, static_cast<std::int32_t>(sizeof buffer));
      if (n < 0) return false;
      if (n == 0) return true;
      const TPeerId* source = GetSource();
      // Both address and port must match the source. A foreign datagram uses up one of the 16
      // rounds, so a flood of them cannot hold the thread here.
      if (datagram_.GetSenderIP() != source->ipv4 || datagram_.GetSenderPort() != source->port) continue;
      reply_.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
      // One datagram from the tracker is handled per call, and a UDP reply is complete in itself;
      // further ones wait for the next call.
      return ParseUdpReply();
    }
    return true;
  }
  engine::base::QStreamSocket* socket = GetSocket();
  if (socket == nullptr) return false;
  const std::size_t limit = kMaxReplyHeaderBytes + kMaxReplyBodyBytes;
  bool closed = false;
  if (reply_.size() < limit) {
    // Asks for no more than is left up to the limit: with 100 bytes to go, at most 100. The
    // enclosing test keeps the room above 0.
    const std::size_t room = std::min<std::size_t>(limit - reply_.size(), engine::base::kStreamReceiveChunk);
    const std::int32_t r = socket->Receive(static_cast<std::int32_t>(room));
    if (r < 0) {
      // An orderly close after some bytes may end a reply without a length; anything else fails.
      if (socket->GetLastError() != 0 || reply_.empty()) return false;
      closed = true;
    } else if (r > 0) {
      // Collected across calls, because a reply may come in many pieces; each call parses it again
      // from its first byte.
      reply_.append(socket->GetReceivedData(), static_cast<std::size_t>(socket->GetReceivedLength()));
      socket->Consume(-1, false);
    }
  } else {
    closed = true;  // no more is read: the reply is judged on what came
  }
  if (reply_.empty() || GetLinkState() != kLinkConnected) return !closed;
  const std::size_t used = ParseHttpReply(reply_.data(), reply_.size(), closed);
  // 0 means the reply is still incomplete: wait while the connection is open, fail once no more
  // bytes can come.
  if (used == 0) return !closed;
  reply_.clear();
  if (reply_status_ == kReplyRefused) return false;
  SetStep(kStepFinished);
  return true;
}

// Gives the number of bytes the reply took, or 0 when more are needed, and leaves the outcome in
// reply_status_.
std::size_t TTrackerPeer::ParseHttpReply(const char* text, std::size_t n, bool closed) {
  const HttpReplyFrame frame = FrameHttpReply(std::string_view(text, n), closed);
  switch (frame.state) {
    case HttpReplyState::kIncomplete:
      return 0;
    case HttpReplyState::kRefused:
      // No more bytes make it a reply: the peer ends as failed, and the task decides about the
      // tracker.
      reply_status_ = kReplyRefused;
      // Answers all the bytes, not 0, so that OnReceive does not wait for more and goes on to test
      // for kReplyRefused. n is above 0 because OnReceive returns earlier on an empty reply.
      return n;
    case HttpReplyState::kComplete:
      break;
  }
  reply_status_ = frame.status;
  // A complete reply with another status, such as 404, or with an unreadable body hands over no
  // peers, yet OnReceive still finishes the announce.
  if (frame.status == 200) {
    std::vector<AnnouncedPeer> peers;
    if (ReadAnnounceBody(frame.body, &peers)) HandPeers(peers);
  }
  return frame.used;
}

std::int32_t TTrackerPeer::ReadAnnounceReply(const engine::base::QElement* root) {
  // The qualified name is needed: inside the class the plain one would find this method instead of
  // the free function.
  return HandPeers(engine::peers::ReadAnnounceReply(root));
}

std::int32_t TTrackerPeer::HandPeers(const std::vector<AnnouncedPeer>& peers) {
  TrackerTask* task = Task();
  if (task == nullptr) return 0;
  // One scratch record for every peer in turn: the task copies what it keeps.
  engine::base::RefPtr<TPeerId> scratch = engine::base::RefPtr<TPeerId>::Adopt(new TPeerId());
  std::int32_t handed = 0;
  for (const AnnouncedPeer& peer : peers) {
    // Clears what the previous peer left in the shared record, so that no field carries over to
    // the next one.
    scratch->Reset();
    scratch->type = kPeerBitTorrent;
    scratch->max_connections = 1;
    scratch->address_known = true;
    scratch->ipv4 = peer.ipv4;
    scratch->port = peer.port;
    scratch->peer_id = peer.peer_id;
    // Entries without a usable address are skipped and not counted: three peers, one of them
    // without an address, give 2. The count says what was offered to the task, not what it kept.
    if (!scratch->HasAddress()) continue;
    task->AddSource(*scratch);
    ++handed;
  }
  return handed;
}

bool TTrackerPeer::ParseUdpReply() {
  const std::string datagram = std::move(reply_);
  // A moved-from string has an unspecified value, so it is emptied explicitly before the next
  // datagram.
  reply_.clear();
  const UdpReply reply = ParseUdpDatagram(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  if (reply.kind == UdpReplyKind::kIgnored) return true;
  const bool connecting = GetStep() == kStepUnchoked && GetLinkState() != kLinkConnected;
  // Before the first announce the stored request may still be the zeros set by Reset, and a reply
  // with transaction id 0 would match them.
  if (!connecting && last_announce_ == 0) return true;  // nothing asked yet
  // Only a reply to the request now outstanding counts; any other is stale or forged.
  const std::uint32_t expected = TransactionIdOf(connecting ? connect_request_.data() : announce_request_.data());
  if (reply.transaction_id != expected) return true;
  switch (reply.kind) {
    case UdpReplyKind::kConnect:
      // The id matched the announce, but the action is that of a connect reply; taking it would
      // replace the connection id in use.
      if (!connecting) return true;
      connection_id_ = reply.connection_id;
      connection_time_ = Uptime();
      // Nothing is sent from here: the next IssueRequests call sees the connected link and sends
      // the announce.
      SetLinkState(kLinkConnected);
      return true;
    case UdpReplyKind::kAnnounce:
      if (connecting) return true;
      HandPeers(reply.peers);
      SetStep(kStepFinished);
      return true;
    default:
      // An error reply (or an action we never asked for) ends the announce.
      return false;
  }
}

}  // namespace engine::peers
