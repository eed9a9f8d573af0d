// SPDX-License-Identifier: MIT
#include "engine/base/udp_transport.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "platform/net_errors.hpp"

namespace engine::base {

namespace {

// Upper bound on datagrams taken in one RunPass. With 30 queued, 19 are handled, the schedule gets
// its turn, and the other 11 stay in the socket for the next pass.
constexpr int kReadsPerPass = 19;
constexpr std::int32_t kSocketBufferBytes = 131072;
constexpr std::uint32_t kSendTimerMs = 40;
constexpr std::uint32_t kAckTimerMs = 20;
constexpr std::int64_t kCheckSeconds = 3;
constexpr std::int64_t kRegistrationSeconds = 300;
// Limit on remembered batch numbers. Once the list holds more than this, AddConnectRequest empties
// it before adding the next number, and a late reply to a forgotten batch is then counted as
// no_record.
constexpr std::size_t kMaxBatchNumbers = 2048;
constexpr std::size_t kMaxPunchRecords = 512;
constexpr std::int32_t kMaxBacklog = 4096;
constexpr std::size_t kBatchFlushBytes = 256;

// Kept per thread, so a caller reads the outcome of its own last socket call even while other
// threads use the same server.
thread_local int t_last_error = 0;

// Records the error and yields -1, so a failing call can do both in one return statement. Calls
// that return a socket id use it only for the recording and return 0 themselves.
int Fail(int error) {
  t_last_error = error;
  return -1;
}

class EngineClockAdapter final : public UdpClock {
 public:
  std::uint32_t TickMs() override { return EngineTickCount(); }
  std::int64_t EngineSeconds() override { return EngineNowSeconds(); }
  std::uint32_t UptimeSeconds() override { return GetUptimeSeconds(); }
};

// Zero in a received packet is a wildcard that matches whatever the record holds. This is why
// NewNonce never hands out 0.
bool NonceMatches(std::uint32_t n, std::uint32_t record_nonce) { return n == 0 || n == record_nonce; }

bool PeerIdIs(const std::uint8_t* bytes, const UdpIdBlock& own) { return std::memcmp(bytes, own.data(), 8) == 0; }

}  // namespace

// The adapter is built on the first call and shared by later callers. It has no state of its own,
// so sharing it needs no lock.
UdpClock& EngineUdpClock() {
  static EngineClockAdapter clock;
  return clock;
}

// Non-blocking mode is set before the bind because RunPass reads until nothing is left while
// holding the server lock. A blocking read there would stall the timers and the socket calls that
// need that lock.
bool SocketDatagramPort::Open(std::uint32_t ip, std::int32_t port) {
  socket_.SetBlocking(false);
  if (!socket_.Bind(port, ip)) return false;
  socket_.SetSendBufferSize(kSocketBufferBytes);
  socket_.SetReceiveBufferSize(kSocketBufferBytes);
  return true;
}

// Returns 0 on success and a nonzero error otherwise. A failure for which the socket reports error
// 0 becomes kWsaEinval, so it cannot be mistaken for success.
int SocketDatagramPort::SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) {
  if (socket_.SendTo(bytes.data(), static_cast<std::int32_t>(bytes.size()), ip, port)) return 0;
  const int error = socket_.GetLastError();
  // The kernel out of buffers is a full queue, not a broken socket.
  return error == platform::kWsaEnobufs ? platform::kWsaEwouldblock : (error == 0 ? platform::kWsaEinval : error);
}

// The sender's address is written only when bytes arrived. On 0 or a negative result, ip and port
// keep what the caller put there.
std::int32_t SocketDatagramPort::ReceiveFrom(std::span<std::uint8_t> buffer, std::uint32_t* ip, std::int32_t* port) {
  const std::int32_t n = socket_.ReceiveFrom(buffer.data(), static_cast<std::int32_t>(buffer.size()));
  if (n > 0) {
    *ip = socket_.GetSenderIP();
    *port = socket_.GetSenderPort();
  }
  return n;
}

// Rejects bad values with -1 but repairs one in place: a keep-alive period under 10 seconds is
// raised to 10. That happens after the other checks pass, so a rejected config is left unchanged.
// The constructor does not run these checks itself.
int ValidateUdpServerConfig(UdpServerConfig& c) {
  if (c.rendezvous_host.empty() || c.rendezvous_host.size() > 127) return -1;
  if (c.rendezvous_port < 1 || c.rendezvous_port > 65535) return -1;
  if (c.local_port < 1 || c.local_port > 65535) return -1;
  if (c.timeout_seconds <= 0) return -1;
  if (c.keep_alive_seconds < 10) c.keep_alive_seconds = 10;
  return 0;
}

QUInternalServer::QUInternalServer(UdpServerConfig config, UdpDatagramPort& port, UdpClock& clock)
    : config_(std::move(config)), port_(port), clock_(clock) {
  // Zero halves of the peer id are replaced, so {0, 0} becomes {1, 2}. The result goes back into
  // config_ as well, which keeps the id reported by GetSockName equal to the one that incoming
  // packets are matched against in own_id_.
  UdpPeerId id = config_.peer_id;
  if (id[0] == 0) id[0] = 1;
  if (id[1] == 0) id[1] = 2;
  config_.peer_id = id;
  own_id_ = MakeIdBlock(id);
  // Nonces rise with time (the newer-nonce rule) from an offset nobody off the path can guess.
  std::random_device random;
  last_nonce_ = random();
}

void QUInternalServer::SetRendezvousAddress(std::uint32_t ip) {
  std::lock_guard guard(lock_);
  rendezvous_ip_ = ip;
}

// Each value is taken only if it is valid; otherwise the old one stays. The socket is not touched
// here: EnsureBound sees on the next pass that the open port differs from config_.local_port and
// rebinds.
void QUInternalServer::SetLocalAddress(std::uint32_t ip, std::int32_t port) {
  std::lock_guard guard(lock_);
  if (IsValidIPv4(ip)) config_.local_ip = ip;
  if (port > 0 && port <= 65535) config_.local_port = port;
}

// Switching off destroys the records, so socket ids handed out before become unknown. Setting the
// current value again returns early without waking anyone. Wake is called after the inner scope
// has let go of the lock.
void QUInternalServer::SetTransportOn(bool on) {
  {
    std::lock_guard guard(lock_);
    if (transport_on_ == on) return;
    transport_on_ = on;
    if (!on) {
      while (!records_.empty()) Release(records_.begin()->first);
      batch_.Clear();
      public_ip_ = 0;
      public_port_ = 0;
      // The DHT may keep the port: the next pass closes it when the node does not need it.
    } else {
      // Makes RunSchedule set its timers up afresh on the next pass. Its last registration time
      // then starts at 0, so the registration is due at once when the engine clock reads 300
      // seconds or more.
      schedule_started_ = false;
      registered_ = false;
    }
    Changed();
  }
  Wake();
}

std::vector<std::uint32_t>& QUInternalServer::ListOf(List list) {
  switch (list) {
    case List::kPending:
      return pending_;
    case List::kListening:
      return listening_;
    case List::kPunch:
      return punch_;
    case List::kAll:
      break;
  }
  return all_;
}

// Finds a record only when it is on the expected list, so nullptr means either an unknown id or a
// record in another role. Socket calls that must tell the two apart also ask records_.count. The
// pointer is good until Release is called for that id.
QUConnection* QUInternalServer::Find(UdpSocketId s, List list) {
  const auto it = records_.find(s);
  if (it == records_.end() || it->second.list != list) return nullptr;
  return it->second.record.get();
}

// Creates a record that records_ owns and adds its id to the end of the chosen list. The two must
// stay in step, since several loops use the result of Find on a listed id without a null check.
// The returned pointer survives growth of the map because the record has its own heap allocation.
QUConnection* QUInternalServer::NewRecord(List list) {
  static thread_local std::mt19937 ids{std::random_device{}()};
  std::uint32_t id;
  do {
    id = ids();
  } while (id == 0 || records_.count(id) != 0);
  auto record = std::make_unique<QUConnection>();
  record->record_id = id;
  record->nonce = NewNonce();
  record->stats_second = clock_.UptimeSeconds();
  record->last_activity = clock_.EngineSeconds();
  QUConnection* r = record.get();
  records_.emplace(id, Entry{std::move(record), list});
  ListOf(list).push_back(id);
  return r;
}

// Changes a record's role without touching the record, so references to it stay good. Both id
// lists are edited, however, so a loop over either of them must stop or work on a copy after this
// call.
void QUInternalServer::MoveTo(QUConnection& r, List list) {
  Entry& e = records_.at(r.record_id);
  auto& from = ListOf(e.list);
  from.erase(std::remove(from.begin(), from.end(), r.record_id), from.end());
  e.list = list;
  ListOf(list).push_back(r.record_id);
}

// Destroys the record and takes its id off its list; an unknown id is ignored. Loops that release
// while walking a list go from the back: erasing index 3 moves only later elements, which were
// already visited. The id is passed by value because callers pass an element of the very list
// being edited.
void QUInternalServer::Release(std::uint32_t id) {
  const auto it = records_.find(id);
  if (it == records_.end()) return;
  auto& list = ListOf(it->second.list);
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
  records_.erase(it);
}

std::uint32_t QUInternalServer::NewNonce() {
  // Each step is between 1 and 65535, taken from the low 16 bits of the tick. A tick of 0x20000
  // has zero there, so the step becomes 1 and two nonces in a row still differ.
  std::uint32_t n = last_nonce_ + std::max<std::uint32_t>(1, clock_.TickMs() & 0xFFFF);
  // A wrap to 0 is moved to 1, because 0 would match any nonce in NonceMatches.
  if (n == 0) n = 1;
  last_nonce_ = n;
  return n;
}

bool QUInternalServer::SendDatagram(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) {
  std::lock_guard guard(lock_);
  if (bytes.empty() || bytes.size() > kUdpMaxDatagram) return false;
  int error = port_.SendTo(bytes, ip, port);
  // One retry for errors other than a full queue. Repeating at once into a full queue would most
  // likely fail again, so that case is reported straight away.
  if (error != 0 && error != platform::kWsaEwouldblock) error = port_.SendTo(bytes, ip, port);
  return error == 0;
}

// Retries like SendDatagram but returns the error code, so the connection timers can tell a full
// queue from other failures and stop early.
int QUInternalServer::SendPacket(QUConnection& r, std::span<const std::uint8_t> packet) {
  int error = port_.SendTo(packet, r.remote_ip, static_cast<std::int32_t>(r.remote_port));
  if (error != 0 && error != platform::kWsaEwouldblock) {
    error = port_.SendTo(packet, r.remote_ip, static_cast<std::int32_t>(r.remote_port));
  }
  return error;
}

// The callable holds a reference to the record, so it must not outlive it. It is used here only as
// an argument for the duration of one call on that same record.
UdpSendFn QUInternalServer::SenderTo(QUConnection& r) {
  return [this, &r](std::span<const std::uint8_t> packet) { return SendPacket(r, packet); };
}

int QUInternalServer::SendControl(QUConnection& r, std::uint32_t type, const UdpBody& body, int copies) {
  // The header is taken once, so the copies are identical and share one sequence number. A
  // receiver can therefore drop the second: the handshake reply case in OnPeerPacket ignores a
  // sequence it has already seen. The error returned is that of the last copy.
  const auto packet = EncodeControl(r.NextHeader(type), body);
  int error = 0;
  for (int i = 0; i < copies; ++i) error = SendPacket(r, packet);
  return error;
}

bool QUInternalServer::SendToRendezvous(std::span<const std::uint8_t> bytes) {
  if (!IsValidIPv4(rendezvous_ip_)) return false;
  return SendDatagram(bytes, rendezvous_ip_, config_.rendezvous_port);
}

bool QUInternalServer::FromRendezvous(std::uint32_t ip, std::int32_t port) const {
  // The address and the port: anyone can send from the right address's network, fewer can
  // answer from the right port too.
  return IsValidIPv4(rendezvous_ip_) && ip == rendezvous_ip_ && port == config_.rendezvous_port;
}

// The absolute value is used so that a clock set back also ages a record. A jump from 1000 to 900
// gives an age of 100 instead of -100, which would never pass the timeout.
std::int64_t QUInternalServer::Age(const QUConnection& r) const {
  const std::int64_t d = clock_.EngineSeconds() - r.last_activity;
  return d < 0 ? -d : d;
}

// Keeps the socket on the configured port and reopens it after a read error or an idle period.
// Only a change of port counts as moved; a first open or a reopen on the same port does not force
// a registration.
bool QUInternalServer::EnsureBound() {
  if (port_.IsOpen() && port_.LocalPort() == config_.local_port) return true;
  const bool moved = port_.IsOpen();
  port_.Close();
  const std::uint32_t ip = config_.local_ip != 0 ? config_.local_ip : GetLocalIPv4();
  if (!port_.Open(ip, config_.local_port)) {
    // Without a socket the last reported public address is dropped, and IsBehindNat answers false
    // until a new report arrives.
    public_ip_ = 0;
    return false;
  }
  if (moved) {
    // The rendezvous server knows the old port, and its report about it went to a closed socket:
    // register from the new one at once instead of waiting for the next period.
    registered_ = false;
    public_port_ = 0;
    register_now_ = true;
  }
  return true;
}

// One turn of the server: bind, read a bounded number of datagrams, then run the timers. The
// return value is the number read, and pass_end_ tells why the pass ended. The lock stays held
// over nested methods that lock it again, so lock_ has to be recursive.
int QUInternalServer::RunPass() {
  // Asked before the server lock: the node's lock is never taken under ours.
  const bool dht = DhtActive();
  std::unique_lock held(lock_);
  pass_end_ = PassEnd::kDone;
  if (!transport_on_ && !dht) {
    port_.Close();
    pass_end_ = PassEnd::kIdle;
    return 0;
  }
  if (!EnsureBound()) {
    pass_end_ = PassEnd::kBindFailed;
    return 0;
  }
  std::uint8_t buffer[kUdpMaxDatagram];
  int read = 0;
  // Every datagram counts, short ones too: a flood of tiny datagrams must not starve the timers.
  while (read < kReadsPerPass) {
    std::uint32_t ip = 0;
    std::int32_t port = 0;
    const std::int32_t n = port_.ReceiveFrom(buffer, &ip, &port);
    if (n < 0) {
      // After a read error the socket is closed, and EnsureBound opens a new one on the next pass.
      port_.Close();
      pass_end_ = PassEnd::kReadError;
      break;
    }
    if (n == 0) break;
    ++read;
    const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(n));
    // A DHT message is a bencoded dictionary, which starts with 'd'. The length test leaves 8-byte
    // datagrams to Dispatch, since an address report may begin with any byte.
    if (n > 8 && buffer[0] == 'd') {
      HandToDht(held, datagram, ip, port);
    } else if (!transport_on_) {
      ++drops_.transport_off;
    } else {
      Dispatch(datagram, ip, port);
    }
  }
  // With the socket open only for the DHT, none of the transport's timers or registrations run.
  if (!transport_on_) return read;
  const bool timers = RunSchedule();
  if (read > 0 || timers) Changed();
  return read;
}

void QUInternalServer::Changed() {
  std::lock_guard guard(lock_);
  // The counter rises under the lock before the wake-up, so a waiter that checks it under the same
  // lock sees the new value.
  ++changes_;
  ready_.notify_all();
}

// Runs whatever is due and returns whether socket states may have changed. Checks come before the
// batch flush, so connect requests that CheckTimeouts queues can leave in the same run.
bool QUInternalServer::RunSchedule() {
  const std::uint32_t tick = clock_.TickMs();
  const std::int64_t now = clock_.EngineSeconds();
  if (!schedule_started_) {
    schedule_started_ = true;
    last_send_timer_ = last_ack_timer_ = tick;
    last_check_ = now;
    last_registration_ = 0;
    last_keep_alive_ = now;
    last_flush_second_ = 0;
  }
  // Whether a run may have changed what `Select` reports.
  bool changed = false;
  // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x18 is 40 ms, so the
  // timer is due.
  if (tick - last_send_timer_ >= kSendTimerMs) {
    changed = !all_.empty();
    RunSendTimer();
    // RunSendTimer ends by running the ack timer, so both stamps move. From tick 0, acks run at
    // 20, sends with acks at 40, and acks alone again at 60.
    last_send_timer_ = last_ack_timer_ = tick;
  } else if (tick - last_ack_timer_ >= kAckTimerMs) {
    changed = !all_.empty();
    RunAckTimer();
    last_ack_timer_ = tick;
  }
  // A clock that went backwards also triggers the check and resets the stamp. Otherwise checks
  // would pause until the clock caught up with the old value.
  if (now - last_check_ >= kCheckSeconds || now < last_check_) {
    changed = changed || !records_.empty();
    CheckTimeouts();
    last_check_ = now;
  }
  if (register_now_ || now - last_registration_ >= kRegistrationSeconds) {
    register_now_ = false;
    SendRegistration();
    last_registration_ = last_keep_alive_ = now;
  }
  if (now - last_keep_alive_ >= config_.keep_alive_seconds) {
    if (IsBehindNat()) SendKeepAliveProbe();
    last_keep_alive_ = now;
    // No address report has come since the last registration, so the next run registers again
    // instead of waiting out the full period. With a keep-alive of 10, a registration at 1000 that
    // got no answer is repeated just after 1010.
    if (!registered_) last_registration_ = 0;
  }
  // A batch that is not yet full leaves here at most once per engine second, so connects made
  // close together share one datagram. Full batches are sent earlier by AddConnectRequest.
  if (!batch_.Empty() && now != last_flush_second_) {
    FlushBatch();
    last_flush_second_ = now;
  }
  return changed;
}

// Sorts a datagram by size first, then by its first word or the id at offset 20. The order
// matters: the short fixed-size forms are tested before the general ones, and what fits none is
// counted as malformed.
void QUInternalServer::Dispatch(std::span<const std::uint8_t> d, std::uint32_t ip, std::int32_t port) {
  std::lock_guard guard(lock_);
  if (d.size() == 8) {
    const auto report = DecodeAddressReport(d);
    if (!FromRendezvous(ip, port)) {
      ++drops_.wrong_sender;
      return;
    }
    // Any report from the rendezvous server proves that it answered, so this is set even when the
    // address in it is not usable and the old public address stays.
    registered_ = true;
    if (IsValidIPv4(report->public_ip)) {
      public_ip_ = report->public_ip;
      public_port_ = report->public_port;
    }
    return;
  }
  // From here on at least 32 bytes are present, which covers the first word and the 8 id bytes at
  // offset 20 that are read below.
  if (d.size() < 32 || d.size() > kUdpMaxDatagram) {
    ++drops_.malformed;
    return;
  }
  const std::uint32_t w = LoadBe32(d.data());
  if (d.size() == 32 && w == kUdpRelayNoticeMark) {
    // A notice asks this host to punch toward a peer, which is only done behind a NAT. One that
    // arrives while IsBehindNat is false is counted as wrong_sender too.
    if (!FromRendezvous(ip, port) || !IsBehindNat()) {
      ++drops_.wrong_sender;
      return;
    }
    OnRelayNotice(*DecodeRelayNotice(d));
    return;
  }
  if (d.size() == 48 && PeerIdIs(d.data() + 20, own_id_)) {
    if (const auto punch = DecodePunch(d)) {
      OnPunch(*punch, ip, port);
      return;
    }
  }
  // The first word separates the two sources of long packets. Zero or a set top bit means the
  // rendezvous server, so 0x80000001 goes there and 0x00000005 is a peer packet. Peer packets
  // therefore need a first word from 1 to 0x7FFFFFFF.
  if (d.size() >= 64 && (w == 0 || (w & 0x80000000u) != 0)) {
    if (!FromRendezvous(ip, port)) {
      ++drops_.wrong_sender;
      return;
    }
    OnRendezvousPacket(d);
    return;
  }
  if (d.size() >= 64) {
    OnPeerPacket(d, ip, port);
    return;
  }
  ++drops_.malformed;
}

// Handles packets addressed to this peer id. Data and acks must come from the exact address and
// port on record. Handshake answers and keep-alives check the address but adopt a new port,
// because a NAT may map the peer to another one.
void QUInternalServer::OnPeerPacket(std::span<const std::uint8_t> d, std::uint32_t ip, std::int32_t port) {
  const auto header = DecodePeerHeader(d);
  if (!header || !PeerIdIs(d.data() + 20, own_id_)) {
    ++drops_.malformed;
    return;
  }
  const UdpHeader& h = *header;
  const std::int64_t now = clock_.EngineSeconds();
  const auto sender_is = [&](const QUConnection& r) {
    return r.remote_ip == ip && r.remote_port == static_cast<std::uint32_t>(port);
  };
  if (h.type == kUdpData) {
    const auto data = DecodeData(d);
    // Only all_ is searched, so data for a passive connection is taken once Accept has moved it
    // there, not while it sits in pending_.
    QUConnection* r = Find(h.connection_id, List::kAll);
    if (!data || r == nullptr || r->state != UdpState::kEstablished || !sender_is(*r)) {
      ++(data ? drops_.no_record : drops_.malformed);
      return;
    }
    r->OnData(d, data->data_sequence);
    r->last_activity = now;
    return;
  }
  if (d.size() != kUdpControlBytes) {
    ++drops_.malformed;
    return;
  }
  const std::span<const std::uint8_t, kUdpControlBytes> p(d.data(), kUdpControlBytes);
  switch (h.type) {
    case kUdpHandshakeRequest:
      OnHandshakeRequest(p, h, ip, port);
      return;
    case kUdpHandshakeReply: {
      const UdpHandshake reply = DecodeHandshakeReply(p);
      QUConnection* r = Find(reply.requester_record, List::kAll);
      // The reply must echo the port the request was sent to, not the one it comes from. A request
      // to port 5000 answered from 6123 still matches, and 6123 becomes remote_port. Established
      // records are accepted as well, so a newer reply from a peer that missed the confirmation is
      // confirmed again if the other fields still match.
      if (r == nullptr || r->passive || r->service_port != reply.service_port || r->remote_ip != ip ||
          r->remote_port != reply.addressed_port || r->last_remote_sequence >= h.sequence ||
          (r->remote_connection_id != 0 && r->remote_connection_id != h.connection_id) ||
          !PeerIdIs(reply.requester.data(), own_id_) ||
          (r->state != UdpState::kHandshaking && r->state != UdpState::kEstablished) ||
          !NonceMatches(reply.nonce, r->nonce)) {
        ++drops_.no_record;
        return;
      }
      r->remote_port = static_cast<std::uint32_t>(port);
      r->remote_connection_id = h.connection_id;
      r->last_remote_sequence = h.sequence;
      r->last_activity = now;
      r->state = UdpState::kEstablished;
      r->established = true;
      SendControl(*r, kUdpConfirmation, EncodeWord(r->nonce), 2);
      return;
    }
    case kUdpConfirmation: {
      // A confirmation ends the passive side's handshake. The record stays in pending_ as
      // established until Accept takes it, and a second copy is dropped because the state is no
      // longer kAnswering.
      QUConnection* r = Find(h.connection_id, List::kPending);
      if (r == nullptr || r->state != UdpState::kAnswering || !r->passive || r->remote_ip != ip ||
          r->send_sequence < h.sequence || !NonceMatches(DecodeWord(p), r->nonce)) {
        ++drops_.no_record;
        return;
      }
      r->remote_port = static_cast<std::uint32_t>(port);
      r->last_activity = now;
      r->state = UdpState::kEstablished;
      r->established = true;
      return;
    }
    case kUdpAck: {
      QUConnection* r = Find(h.connection_id, List::kAll);
      if (r == nullptr || r->state != UdpState::kEstablished || !sender_is(*r)) {
        ++drops_.no_record;
        return;
      }
      if (!r->OnAck(DecodeAck(p))) {
        ++drops_.bad_ack;
        return;
      }
      r->last_activity = now;
      return;
    }
    case kUdpKeepAlive: {
      QUConnection* r = Find(h.connection_id, List::kAll);
      if (r == nullptr || r->state != UdpState::kEstablished || r->remote_ip != ip ||
          r->service_port != DecodeWord(p)) {
        ++drops_.no_record;
        return;
      }
      r->remote_port = static_cast<std::uint32_t>(port);
      r->last_activity = now;
      return;
    }
    case kUdpClose: {
      const UdpCloseFields c = DecodeClose(p);
      QUConnection* r = Find(h.connection_id, List::kAll);
      // The sender puts its own record id in the close, which is this side's remote_connection_id;
      // 0 skips that comparison. The record itself is kept, since the application still holds its
      // id and has to call CloseSocket.
      if (r == nullptr || r->state != UdpState::kEstablished || r->remote_ip != ip ||
          r->service_port != c.service_port || !NonceMatches(c.nonce, r->nonce) ||
          (c.record_id != 0 && c.record_id != r->remote_connection_id)) {
        ++drops_.no_record;
        return;
      }
      r->state = UdpState::kClosed;
      r->ReleaseSendWindow();
      return;
    }
    case kUdpRefusal: {
      QUConnection* r = Find(h.connection_id, List::kAll);
      // A refusal counts only during the handshake and must carry the port and service that were
      // asked for, so one meant for an earlier attempt cannot end this one.
      if (r == nullptr || r->state != UdpState::kHandshaking || r->remote_ip != ip ||
          r->remote_port != LoadBe32(p.data() + 32) || r->service_port != LoadBe32(p.data() + 48)) {
        ++drops_.no_record;
        return;
      }
      r->state = UdpState::kClosed;
      return;
    }
    case kUdpSingleAck: {
      QUConnection* r = Find(h.connection_id, List::kAll);
      if (r == nullptr || r->state != UdpState::kEstablished || !sender_is(*r)) {
        ++drops_.no_record;
        return;
      }
      // Turns the acknowledged sequence into a window index, with the signed difference handling
      // wrap. With send_base 0xFFFFFFFE, sequence 1 gives index 3. Sequences before the window
      // turn negative and are ignored, as are slots already emptied.
      const std::int32_t k = static_cast<std::int32_t>(LoadBe32(p.data() + 36) - r->send_base);
      if (k < 0 || k >= static_cast<std::int32_t>(r->send_count) || r->send_window[k].packet.empty()) return;
      r->last_activity = now;
      // The two words at offset 32 must equal those of the stored packet before its slot is freed.
      // The first is then added to the acknowledged bytes. The slot is emptied in place; send_base
      // and send_count do not move here.
      if (std::memcmp(r->send_window[k].packet.data() + 32, p.data() + 32, 8) == 0) {
        r->bytes_acknowledged += LoadBe32(p.data() + 32);
        r->send_window[k] = QUConnection::Slot{};
      }
      return;
    }
    default:
      ++drops_.malformed;
  }
}

// Answers a connection attempt by repeating an earlier reply, refusing, or creating a pending
// record. No payload is accepted at this stage, and the record becomes established only when the
// confirmation arrives.
void QUInternalServer::OnHandshakeRequest(std::span<const std::uint8_t, kUdpControlBytes> p, const UdpHeader& h,
                                          std::uint32_t ip, std::int32_t port) {
  const UdpHandshake q = DecodeHandshakeRequest(p);
  if (q.addressed_port == 0 || q.service_port == 0) {
    ++drops_.malformed;
    return;
  }
  const auto uport = static_cast<std::uint32_t>(port);
  for (std::size_t i = punch_.size(); i-- > 0;) {
    QUConnection* r = Find(punch_[i], List::kPunch);
    // The peer got through, so the punch records for its address have done their work.
    if (r != nullptr && r->remote_ip == ip && r->remote_port == uport) Release(punch_[i]);
  }
  // Identifies the remote socket behind a request. The nonce is left out on purpose: it tells a
  // repeat of one attempt from a new attempt by the same socket.
  const auto same_keys = [&](const QUConnection& r) {
    return r.remote_ip == ip && r.remote_port == uport && r.remote_connection_id == h.connection_id &&
           r.service_port == q.service_port && std::memcmp(r.id_block.data(), q.requester.data(), 8) == 0;
  };
  // The same attempt again: answer once more (unless still answering), a newer attempt replaces it.
  for (List list : {List::kPending, List::kAll}) {
    const std::vector<std::uint32_t> ids = ListOf(list);
    for (std::size_t i = ids.size(); i-- > 0;) {
      QUConnection* r = Find(ids[i], list);
      if (r == nullptr || r->state == UdpState::kClosed || !same_keys(*r)) continue;
      // In all_ only connections that came from a handshake request can be repeats. Sockets that
      // this side connected, or that are still idle, are passed over.
      if (list == List::kAll && !(r->passive && r->state == UdpState::kEstablished)) continue;
      if (q.nonce == r->nonce) {
        // While a pending record is still answering, CheckTimeouts already resends the reply, so
        // no extra one is sent. Once it is established, a repeated request with a higher sequence
        // gets another reply.
        const bool repeat = list == List::kPending ? r->state != UdpState::kAnswering : true;
        if (repeat && r->last_remote_sequence < h.sequence) SendHandshakeReply(*r);
        return;
      }
      // An older nonce is a late packet from a past attempt and must not disturb the current one.
      // For a newer nonce the old record is closed, and the code goes on to create a fresh one
      // below.
      if (!IsNewerNonce(q.nonce, r->nonce)) return;
      r->state = UdpState::kClosed;
    }
  }
  const bool listening = std::any_of(listening_.begin(), listening_.end(), [&](std::uint32_t id) {
    const QUConnection* l = Find(id, List::kListening);
    return l != nullptr && l->state == UdpState::kListening && l->service_port == q.service_port;
  });
  if (!listening || pending_.size() >= static_cast<std::size_t>(backlog_)) {
    const auto refusal = EncodeRefusal(p);
    // The refusal is sent straight through the port, as there is no record to number it from. It
    // is built from the request so that the requester can match it to its attempt.
    port_.SendTo(refusal, ip, port);
    return;
  }
  QUConnection* r = NewRecord(List::kPending);
  r->passive = true;
  r->remote_ip = ip;
  r->remote_port = uport;
  r->remote_connection_id = h.connection_id;
  r->last_activity = clock_.EngineSeconds();
  r->last_remote_sequence = h.sequence;
  r->state = UdpState::kAnswering;
  // The meaning of aux depends on the role. Here it is the port the requester addressed, which the
  // reply echoes. While a connect waits for rendezvous it is the time of the last request, and in
  // a punch record it counts the datagrams sent.
  r->aux = q.addressed_port;
  r->service_port = q.service_port;
  // Replaces the nonce from NewRecord with the requester's. Both ends then hold the same value,
  // against which the confirmation and a later close are checked.
  r->nonce = q.nonce;
  r->id_block = q.requester;
  SendHandshakeReply(*r);
}

// Retries reuse the record's nonce, which lets the other side see them as the same attempt instead
// of a new one.
bool QUInternalServer::SendHandshakeRequest(QUConnection& r) {
  UdpHandshake q;
  q.addressed_port = r.remote_port;
  q.requester = own_id_;
  q.service_port = r.service_port;
  q.nonce = r.nonce;
  return SendControl(r, kUdpHandshakeRequest, EncodeHandshakeRequest(q), 2) == 0;
}

bool QUInternalServer::SendHandshakeReply(QUConnection& r) {
  UdpHandshake q;
  q.addressed_port = static_cast<std::uint32_t>(r.aux);
  q.requester = r.id_block;
  q.service_port = r.service_port;
  q.nonce = r.nonce;
  // Returns the requester's own record id, with which its OnPeerPacket finds the socket that is
  // waiting for this reply.
  q.requester_record = r.remote_connection_id;
  return SendControl(r, kUdpHandshakeReply, EncodeHandshakeReply(q), 2) == 0;
}

void QUInternalServer::OnRendezvousPacket(std::span<const std::uint8_t> d) {
  const auto reply = DecodeBatchReply(d);
  if (!reply || reply->own != own_id_) {
    ++drops_.malformed;
    return;
  }
  const auto known = std::find(batch_numbers_.begin(), batch_numbers_.end(), reply->batch_number);
  if (known == batch_numbers_.end()) {
    ++drops_.no_record;
    return;
  }
  // Each number is good for one reply, so a duplicate of the same reply is counted as no_record
  // and changes nothing.
  batch_numbers_.erase(known);
  const auto& entries = reply->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const UdpPeerId key = entries[i].peer_id;
    // An echo entry repeats the id that was asked for, and the entry after it holds the current
    // data. For an echo of A followed by B, records waiting for A take B's id, address and port. A
    // single entry serves as both key and data, and an echo with nothing after it ends the loop.
    if (entries[i].IsEcho()) {
      if (i + 1 >= entries.size()) break;
      ++i;
    }
    const UdpBatchEntry& current = entries[i];
    for (std::size_t j = all_.size(); j-- > 0;) {
      QUConnection* r = Find(all_[j], List::kAll);
      if (r == nullptr || r->state != UdpState::kAwaitingRendezvous || PeerIdOf(r->id_block) != key) continue;
      r->id_block = MakeIdBlock(current.peer_id);
      r->remote_ip = current.ip;
      r->remote_port = current.port;
      // No handshake is sent from here; the next CheckTimeouts does it. last_activity is left
      // alone, so the timeout keeps counting from Connect through both phases.
      r->state = UdpState::kHandshaking;
      r->batch_number = -1;
    }
  }
  for (std::uint32_t id : all_) {
    QUConnection* r = Find(id, List::kAll);
    // Records still waiting on this batch were not in the reply, so their connect has failed. One
    // that was asked for again in a later batch carries that batch's number and goes on waiting.
    if (r != nullptr && r->state == UdpState::kAwaitingRendezvous && r->batch_number == reply->batch_number) {
      r->state = UdpState::kClosed;
      r->batch_number = -1;
    }
  }
}

// A punch from the peer lets a connect skip the rest of the rendezvous wait: the observed port is
// adopted and the handshake request goes out at once. It acts on each matching record, as several
// sockets may be connecting to the same peer.
void QUInternalServer::OnPunch(const UdpPunch& punch, std::uint32_t ip, std::int32_t port) {
  const UdpPeerId sender = PeerIdOf(punch.sender);
  for (std::size_t j = all_.size(); j-- > 0;) {
    QUConnection* r = Find(all_[j], List::kAll);
    if (r == nullptr || r->remote_ip != ip ||
        (r->state != UdpState::kAwaitingRendezvous && r->state != UdpState::kHandshaking)) {
      continue;
    }
    UdpPeerId id = PeerIdOf(r->id_block);
    // An address-form id stands in for a peer known only by address and port. When both match the
    // punch, the real id of the sender replaces it, and the next test then succeeds.
    if (r->state == UdpState::kAwaitingRendezvous && IsAddressFormId(id) && AddressFormIp(id) == ip &&
        AddressFormPort(id) == punch.sender_port) {
      r->id_block = MakeIdBlock(sender);
      id = sender;
    }
    if (id == sender) {
      r->remote_port = static_cast<std::uint32_t>(port);
      r->state = UdpState::kHandshaking;
      SendHandshakeRequest(*r);
    }
  }
}

// Sends a datagram to the requester so that the NAT on this side lets its handshake in. A notice
// for an address already listed only restarts the count and sends nothing now.
void QUInternalServer::OnRelayNotice(const UdpRelayNotice& notice) {
  UdpPunch punch;
  punch.receiver = notice.requester;
  punch.sender_port = static_cast<std::uint16_t>(config_.local_port);
  punch.sender = own_id_;
  for (std::uint32_t id : punch_) {
    QUConnection* r = Find(id, List::kPunch);
    if (r != nullptr && r->remote_ip == notice.ip && r->remote_port == notice.port) {
      r->id_block = notice.requester;
      r->aux = 1;
      return;
    }
  }
  port_.SendTo(EncodePunch(punch), notice.ip, static_cast<std::int32_t>(notice.port));
  // With the table full, the single punch above is all the requester gets. Otherwise the count
  // starts at 1 and CheckTimeouts sends two more.
  if (punch_.size() < kMaxPunchRecords) {
    QUConnection* r = NewRecord(List::kPunch);
    r->id_block = notice.requester;
    r->remote_ip = notice.ip;
    r->remote_port = notice.port;
    r->aux = 1;
  }
}

std::int64_t QUInternalServer::AddConnectRequest(std::uint32_t target_ip, QUConnection& r) {
  // The size is tested before adding, so a batch may pass 256 bytes by its last entry. The flush
  // leaves it empty, and the next test then starts a new one with its own number.
  if (batch_.Bytes().size() >= kBatchFlushBytes) FlushBatch();
  if (batch_.Empty()) {
    batch_.Begin(own_id_, ++registration_sequence_, config_.local_ip, static_cast<std::uint32_t>(config_.local_port));
    if (batch_numbers_.size() > kMaxBatchNumbers) batch_numbers_.clear();
    batch_numbers_.push_back(batch_.BatchNumber());
  }
  batch_.Add(target_ip, PeerIdOf(r.id_block));
  return batch_.BatchNumber();
}

bool QUInternalServer::FlushBatch() {
  if (batch_.Empty()) return false;
  const std::vector<std::uint8_t> bytes(batch_.Bytes().begin(), batch_.Bytes().end());
  // The batch is gone even if sending fails. Connections in it recover by themselves, because
  // CheckTimeouts queues a new request for those still waiting.
  batch_.Clear();
  return SendToRendezvous(bytes);
}

bool QUInternalServer::SendRegistration() {
  const auto packet = EncodeRegistration(own_id_, ++registration_sequence_, config_.local_ip,
                                         static_cast<std::uint32_t>(config_.local_port));
  // Stays false until the address report comes back. RunSchedule reads it at the next keep-alive
  // to decide whether to register again early.
  registered_ = false;
  return SendToRendezvous(packet);
}

bool QUInternalServer::SendKeepAliveProbe() {
  const std::uint8_t zeros[8] = {};
  return SendToRendezvous(zeros);
}

void QUInternalServer::RunSendTimer() {
  std::lock_guard guard(lock_);
  const std::uint32_t tick = clock_.TickMs();
  const std::uint32_t uptime = clock_.UptimeSeconds();
  for (std::size_t i = all_.size(); i-- > 0;) {
    QUConnection* r = Find(all_[i], List::kAll);
    if (r == nullptr || r->state != UdpState::kEstablished || r->send_count == 0) continue;
    // The connections share one socket, so a full queue for one would stop the others too and the
    // walk ends. What was not sent is left to a later timer run.
    if (r->RunSend(tick, uptime, SenderTo(*r)) == QUConnection::TimerResult::kWouldBlock) break;
  }
  RunAckTimer();
}

void QUInternalServer::RunAckTimer() {
  std::lock_guard guard(lock_);
  const auto now = [this] { return clock_.TickMs(); };
  for (std::size_t i = all_.size(); i-- > 0;) {
    QUConnection* r = Find(all_[i], List::kAll);
    if (r == nullptr || r->state != UdpState::kEstablished) continue;
    if (r->RunAck(now, SenderTo(*r)) == QUConnection::TimerResult::kWouldBlock) break;
  }
}

// Resends what may have been lost and ends what has been silent too long. Lists are walked from
// the back because entries may be released on the way.
void QUInternalServer::CheckTimeouts() {
  std::lock_guard guard(lock_);
  const std::int64_t now = clock_.EngineSeconds();
  const std::int64_t t = config_.timeout_seconds;
  for (std::size_t i = pending_.size(); i-- > 0;) {
    QUConnection* r = Find(pending_[i], List::kPending);
    if (r == nullptr) continue;
    // A closed pending record was never handed to the application, so it can be destroyed here.
    // Closed records in all_ are kept for CloseSocket. Established pending ones are left for
    // Accept.
    if (r->state == UdpState::kClosed) {
      Release(pending_[i]);
    } else if (r->state == UdpState::kAnswering) {
      if (Age(*r) <= t) {
        SendHandshakeReply(*r);
      } else {
        Release(pending_[i]);
      }
    }
  }
  for (std::size_t i = all_.size(); i-- > 0;) {
    QUConnection* r = Find(all_[i], List::kAll);
    if (r == nullptr) continue;
    switch (r->state) {
      case UdpState::kAwaitingRendezvous:
      case UdpState::kHandshaking:
        if (Age(*r) > t) {
          r->state = UdpState::kClosed;
        } else if (r->state == UdpState::kHandshaking) {
          SendHandshakeRequest(*r);
        } else if (now - r->aux > 3) {
          r->aux = now;
          r->batch_number = AddConnectRequest(r->remote_ip, *r);
        }
        break;
      case UdpState::kEstablished:
        if (Age(*r) > t) {
          r->state = UdpState::kClosed;
          r->ReleaseSendWindow();
        } else if (Age(*r) > t / 2) {
          SendControl(*r, kUdpKeepAlive, EncodeWord(r->service_port), 1);
        }
        break;
      default:
        break;
    }
  }
  UdpPunch punch;
  punch.sender_port = static_cast<std::uint16_t>(config_.local_port);
  punch.sender = own_id_;
  for (std::size_t i = punch_.size(); i-- > 0;) {
    QUConnection* r = Find(punch_[i], List::kPunch);
    if (r == nullptr) continue;
    punch.receiver = r->id_block;
    // A full queue ends the loop before the count is raised, so the attempt is made again on the
    // next check.
    if (port_.SendTo(EncodePunch(punch), r->remote_ip, static_cast<std::int32_t>(r->remote_port)) ==
        platform::kWsaEwouldblock) {
      break;
    }
    // A record starting at 1 is sent to and raised to 2, then sent to once more and released. With
    // the datagram from OnRelayNotice that makes three.
    if (r->aux++ >= 2) Release(punch_[i]);
  }
}

UdpSocketId QUInternalServer::Socket() {
  std::lock_guard guard(lock_);
  if (!transport_on_) {
    Fail(platform::kWsaEinval);
    return 0;
  }
  t_last_error = 0;
  return NewRecord(List::kAll)->record_id;
}

// The port is a service number inside this transport, not a system port, so many sockets share one
// UDP socket. The record moves to listening_ already here, and a later Connect on it fails with
// kWsaEinval.
int QUInternalServer::Bind(UdpSocketId s, std::uint32_t port) {
  std::lock_guard guard(lock_);
  if (!transport_on_) return Fail(platform::kWsaEinval);
  QUConnection* r = Find(s, List::kAll);
  if (r == nullptr) return Fail(records_.count(s) != 0 ? platform::kWsaEinval : platform::kWsaEnotsock);
  if (r->state != UdpState::kIdle || port == 0 || port > 65535) return Fail(platform::kWsaEinval);
  for (std::uint32_t id : listening_) {
    if (Find(id, List::kListening)->service_port == port) return Fail(platform::kWsaEaddrinuse);
  }
  r->service_port = port;
  r->state = UdpState::kBound;
  MoveTo(*r, List::kListening);
  t_last_error = 0;
  return 0;
}

int QUInternalServer::Listen(UdpSocketId s, std::int32_t backlog) {
  std::lock_guard guard(lock_);
  if (!transport_on_) return Fail(platform::kWsaNotinitialised);
  QUConnection* r = Find(s, List::kListening);
  if (r == nullptr) return Fail(records_.count(s) != 0 ? platform::kWsaEinval : platform::kWsaEnotsock);
  r->state = UdpState::kListening;
  // One backlog serves all listeners and never shrinks. If it is 50, asking for 10 keeps 50, and
  // asking for 10000 gives 4096.
  backlog_ = std::min(kMaxBacklog, std::max({backlog_, backlog, 5}));
  t_last_error = 0;
  return 0;
}

// Behaves like a non-blocking connect: even a good start returns -1, with kWsaEwouldblock as the
// error. Arguments are checked before the record is changed, so after another error the socket is
// still idle and can be used again. The request itself leaves with a later batch flush.
int QUInternalServer::Connect(UdpSocketId s, const UdpAddress& to) {
  std::lock_guard guard(lock_);
  if (!transport_on_) return Fail(platform::kWsaEinval);
  QUConnection* r = Find(s, List::kAll);
  if (r == nullptr) return Fail(records_.count(s) != 0 ? platform::kWsaEinval : platform::kWsaEnotsock);
  if (r->state != UdpState::kIdle) return Fail(platform::kWsaEinval);
  if (!IsValidIPv4(to.ip) || to.port == 0 || to.port > 65535) return Fail(platform::kWsaEnetunreach);
  const std::int64_t now = clock_.EngineSeconds();
  r->state = UdpState::kAwaitingRendezvous;
  r->last_activity = now;
  r->remote_ip = to.ip;
  r->remote_port = to.port;
  r->service_port = to.port;
  r->id_block = MakeIdBlock(to.peer_id);
  r->aux = now - 1;
  r->batch_number = AddConnectRequest(to.ip, *r);
  return Fail(platform::kWsaEwouldblock);
}

UdpSocketId QUInternalServer::Accept(UdpSocketId s, UdpAddress* from) {
  std::lock_guard guard(lock_);
  if (!transport_on_) {
    Fail(platform::kWsaEinval);
    return 0;
  }
  QUConnection* l = Find(s, List::kListening);
  if (l == nullptr || l->state != UdpState::kListening) {
    Fail(l == nullptr && records_.count(s) == 0 ? platform::kWsaEnotsock : platform::kWsaEinval);
    return 0;
  }
  for (std::uint32_t id : pending_) {
    QUConnection* r = Find(id, List::kPending);
    if (r->state != UdpState::kEstablished || r->service_port != l->service_port) continue;
    // The move edits the list this loop walks, so the function must return without another step.
    // Entries are appended on arrival, which makes this the oldest established one for the
    // service.
    MoveTo(*r, List::kAll);
    // The time spent waiting for Accept must not count toward the idle timeout.
    r->last_activity = clock_.EngineSeconds();
    if (from != nullptr) *from = UdpAddress{r->remote_ip, r->remote_port, PeerIdOf(r->id_block)};
    t_last_error = 0;
    return id;
  }
  Fail(platform::kWsaEwouldblock);
  return 0;
}

// A full window gives kWsaEwouldblock, as does a running handshake. A socket still waiting for the
// rendezvous answer gets kWsaEnotconn.
std::int32_t QUInternalServer::Send(UdpSocketId s, std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(lock_);
  if (!transport_on_ || bytes.empty()) return Fail(platform::kWsaEinval);
  QUConnection* r = Find(s, List::kAll);
  if (r == nullptr) return Fail(platform::kWsaEnotsock);
  if (r->state == UdpState::kHandshaking) return Fail(platform::kWsaEwouldblock);
  if (r->state != UdpState::kEstablished) return Fail(platform::kWsaEnotconn);
  const std::int32_t n = r->QueueSend(bytes, clock_.TickMs(), clock_.UptimeSeconds(), SenderTo(*r));
  if (n == 0) return Fail(platform::kWsaEwouldblock);
  t_last_error = 0;
  return n;
}

std::int32_t QUInternalServer::Recv(UdpSocketId s, std::span<std::uint8_t> buffer) {
  std::lock_guard guard(lock_);
  if (!transport_on_ || buffer.empty()) return Fail(platform::kWsaEinval);
  QUConnection* r = Find(s, List::kAll);
  if (r == nullptr) return Fail(platform::kWsaEnotsock);
  if (r->state == UdpState::kHandshaking) return Fail(platform::kWsaEwouldblock);
  if (r->state != UdpState::kEstablished) return Fail(platform::kWsaEnotconn);
  const std::int32_t n = r->Recv(buffer);
  if (n < 0) return Fail(r->state == UdpState::kEstablished ? platform::kWsaEwouldblock : platform::kWsaEnotconn);
  t_last_error = 0;
  return n;
}

// Ends a socket in any role. The close message needs the record's header and nonce, so it goes out
// before Release, after which the reference r is no longer valid.
int QUInternalServer::CloseSocket(UdpSocketId s) {
  std::lock_guard guard(lock_);
  const auto it = records_.find(s);
  if (it == records_.end()) return Fail(platform::kWsaEnotsock);
  QUConnection& r = *it->second.record;
  if (it->second.list == List::kAll && r.established && r.state != UdpState::kClosed) {
    r.established = false;
    SendControl(r, kUdpClose, EncodeClose({r.service_port, r.record_id, r.nonce}), 2);
  }
  if (it->second.list == List::kListening) {
    const std::uint32_t service = r.service_port;
    // Connections for this service can no longer be accepted, so they are dropped too. The loop
    // walks a copy because Release edits pending_.
    const std::vector<std::uint32_t> pending = pending_;
    for (std::uint32_t id : pending) {
      if (Find(id, List::kPending)->service_port == service) Release(id);
    }
  }
  Release(s);
  Changed();
  t_last_error = 0;
  return 0;
}

int QUInternalServer::GetSockName(UdpSocketId s, UdpAddress* name) {
  std::lock_guard guard(lock_);
  const auto it = records_.find(s);
  if (it == records_.end()) return Fail(platform::kWsaEnotsock);
  const QUConnection& r = *it->second.record;
  if (!r.established) return Fail(platform::kWsaEnotconn);
  if (name != nullptr) *name = UdpAddress{config_.local_ip, r.service_port, config_.peer_id};
  return 0;
}

int QUInternalServer::LastError() { return t_last_error; }

void QUInternalServer::SetLastError(int error) { t_last_error = error; }

bool QUInternalServer::IsBehindNat() const {
  std::lock_guard guard(lock_);
  // Nothing is known before the first report.
  return public_ip_ != 0 && public_ip_ != config_.local_ip;
}

UdpServerConfig QUInternalServer::Config() const {
  std::lock_guard guard(lock_);
  return config_;
}

bool QUInternalServer::Registered() const {
  std::lock_guard guard(lock_);
  return registered_;
}

std::uint32_t QUInternalServer::PublicIp() const {
  std::lock_guard guard(lock_);
  return public_ip_;
}

std::uint32_t QUInternalServer::PublicPort() const {
  std::lock_guard guard(lock_);
  return public_port_;
}

std::int32_t QUInternalServer::Backlog() const {
  std::lock_guard guard(lock_);
  return backlog_;
}

// An unknown id reads as kIdle, the same as a socket not yet used, so this cannot serve as a test
// for existence.
UdpState QUInternalServer::StateOf(UdpSocketId s) const {
  std::lock_guard guard(lock_);
  const auto it = records_.find(s);
  return it == records_.end() ? UdpState::kIdle : it->second.record->state;
}

// A closed connection counts as readable so that a waiting caller wakes and gets the error from
// Recv. A listener is readable when a pending connection for its service is ready for Accept.
bool QUInternalServer::Readable(UdpSocketId s) {
  std::lock_guard guard(lock_);
  const auto it = records_.find(s);
  if (it == records_.end()) return false;
  const QUConnection& r = *it->second.record;
  if (r.state == UdpState::kClosed) return true;
  if (r.state == UdpState::kListening) {
    return std::any_of(pending_.begin(), pending_.end(), [&](std::uint32_t id) {
      const QUConnection* p = Find(id, List::kPending);
      return p->state == UdpState::kEstablished && p->service_port == r.service_port;
    });
  }
  return r.established && r.Readable();
}

bool QUInternalServer::Writable(UdpSocketId s) {
  std::lock_guard guard(lock_);
  const auto it = records_.find(s);
  if (it == records_.end()) return false;
  QUConnection& r = *it->second.record;
  // Closed counts as writable for the same reason: the caller should wake and see Send fail.
  if (r.state == UdpState::kClosed) return true;
  // Compacted first: a window freed by acknowledgements counts at once.
  return r.established && r.Writable();
}

UdpDropCounters QUInternalServer::Drops() const {
  std::lock_guard guard(lock_);
  return drops_;
}

std::size_t QUInternalServer::PunchRecords() const {
  std::lock_guard guard(lock_);
  return punch_.size();
}

}  // namespace engine::base
