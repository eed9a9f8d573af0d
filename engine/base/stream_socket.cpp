// SPDX-License-Identifier: MIT
#include "engine/base/stream_socket.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>
#include <vector>

#include "engine/base/block_pool.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/helpers.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/number_text.hpp"
#include "engine/base/proxy_client.hpp"
#include "engine/base/udp_api.hpp"
#include "platform/net_errors.hpp"
#include "platform/thread.hpp"

namespace engine::base {
namespace {

// Implements a stream socket with its own send and receive buffers over one of two back ends: a
// TCP handle, or a record of the UDP transport when a peer id is given. Connecting may finish at
// once or later; IsConnected polls a pending connect, and Send queues bytes meanwhile. Through a
// proxy, handshake_done_ stays false until Receive has parsed the reply, which then flushes the
// queue. Errors end in FailTransfer, which closes the back end but leaves last_error_ readable,
// whereas Close resets the whole object. MakeRoom and ConsumeFront grow and shrink both buffers.
constexpr std::int64_t kSendHeadroom = 1024;
// MakeRoom adds the headroom on top of the old capacity and the request, so that a run of small
// additions does not reallocate each time.
constexpr std::int64_t kReceiveHeadroom = 2048;

// Twelve bytes are written: eight of id, then "UDP" with its terminating zero. TCP connections
// pass eight zero bytes as the id.
void FillIdBlock(std::uint8_t* block, const std::uint8_t* spare) {
  std::memcpy(block, spare, 8);
  std::memcpy(block + 8, "UDP", 4);
}

// Address 0 stands for "not known" and gives an empty text, not four zeros with dots.
QStr AddressText(std::uint32_t ip) {
  if (ip == 0) return QStr();
  char text[kIPv4TextSize];
  return QStr::InitText(FormatIPv4(text, ip));
}

}  // namespace

// Tells ConsumeFront what to do with a block: 0 means free it, the same capacity means keep it,
// and a smaller value means move the rest into a new block.
std::int32_t ShrunkBufferCapacity(std::int32_t capacity, std::int32_t remaining) {
  if (remaining <= 0) return 0;
  const std::int64_t d = capacity;
  const std::int64_t c = remaining;
  // Blocks under 4097 bytes are kept while anything remains. With 5,000,000 bytes holding
  // 2,000,000, the ratio is 2 but 3,000,000 lie idle, so the result is 2,200,000. The cap on c
  // keeps c / 10 below the idle part, so the result is smaller than the old capacity.
  if (d < 4097 || d / c < 6) {
    // Mostly full: keep the block unless a very large part of it lies idle.
    if (d - c > 2101248 && c <= 21012479) return static_cast<std::int32_t>(c + c / 10);
    return capacity;
  }
  // At least six times too large: 8192 bytes holding 1000 shrink to 1024, and 10000 holding 1500
  // shrink to 2524.
  return static_cast<std::int32_t>(c >= 1024 ? c + 1024 : 1024);
}

QStreamSocket::QStreamSocket() = default;

QStreamSocket::~QStreamSocket() { Close(); }

// Touches just the two handles. Resetting them makes a second call harmless, and buffers,
// addresses and last_error_ survive for the owner to read.
void QStreamSocket::CloseBackEnd() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  if (udp_socket_ != 0) (void)QUCloseSocket(udp_socket_);
  udp_socket_ = 0;
}

// Returns the object to its unused state, unsent bytes and error codes included. Callers that must
// report a failure therefore save the error first and store it again afterwards. The keep flags
// are cleared too, and because connecting and listening begin with Close, they have to be set
// after those calls.
void QStreamSocket::Close() {
  CloseBackEnd();
  FreeBuffer(send_);
  FreeBuffer(receive_);
  proxy_.CopyFrom(QProxyInfo());
  handshake_done_ = camouflaged_ = false;
  proxy_error_ = ProxyError::kNone;
  host_.Clear();
  remote_ip_ = local_ip_ = 0;
  remote_port_ = local_port_ = 0;
  writable_pending_ = connected_ = listening_ = blocking_ = false;
  bytes_sent_ = bytes_received_ = 0;
  last_error_ = 0;
  create_second_ = activity_second_ = 0;
  udp_transport_ = keep_buffers_ = keep_received_on_end_ = false;
  std::memset(id_block_, 0, sizeof id_block_);
}

// Here peer_id only selects the back end: non-null means the UDP transport. An already open socket
// is left as it is, blocking mode included.
bool QStreamSocket::OpenSocket(const std::uint8_t* peer_id, bool blocking) {
  if (IsOpen()) return true;
  blocking_ = blocking;
  if (peer_id != nullptr) {
    udp_socket_ = QUSocket();
    if (udp_socket_ == 0) {
      const int error = QUGetLastError();
      // A missing error code is replaced, so that a failed open does not leave last_error_ at 0.
      last_error_ = error != 0 ? error : platform::kWsaNotinitialised;
      return false;
    }
    udp_transport_ = true;
    return true;
  }
  udp_transport_ = false;
  int error = 0;
  socket_ = platform::OpenSocket(platform::SocketKind::kStream, &error);
  if (!IsOpen()) {
    last_error_ = error;
    return false;
  }
  return true;
}

// Ends the connection but not the object: addresses and the send queue stay. Received bytes are
// dropped unless keep_received_on_end_ is set; even then just the length is reset, and the block
// stays for reuse.
void QStreamSocket::FailTransfer(int error) {
  last_error_ = error;
  CloseBackEnd();
  if (!keep_received_on_end_) {
    receive_.length = 0;
    if (receive_.data != nullptr) receive_.data[0] = '\0';
  }
  udp_transport_ = false;
}

bool QStreamSocket::Connect(std::uint32_t ip, std::int32_t port, bool blocking, const QProxyInfo* proxy,
                            std::uint32_t local_ip, const std::uint8_t* peer_id) {
  return ConnectTo(ip, port, blocking, proxy, local_ip, peer_id, false);
}

// True means connected or, on a non-blocking socket, possibly still under way; IsConnected settles
// that later. ConnectHost sets use_host_name when the proxy request already holds a name.
bool QStreamSocket::ConnectTo(std::uint32_t ip, std::int32_t port, bool blocking, const QProxyInfo* proxy,
                              std::uint32_t local_ip, const std::uint8_t* peer_id, bool use_host_name) {
  Close();
  // Close has just zeroed last_error_, so a refused address or port returns false with no error
  // code.
  if (!IsValidIPv4(ip) || !IsValidPort(port)) return false;
  remote_ip_ = ip;
  remote_port_ = port;
  if (!OpenSocket(peer_id, blocking)) {
    const std::int32_t error = last_error_;
    Close();
    last_error_ = error;
    return false;
  }
  if (proxy != nullptr) {
    proxy_.CopyFrom(*proxy);
  } else {
    CopyDefaultProxy(&proxy_);
  }
  const bool via_proxy = proxy_.IsConfigured() && !udp_transport_;
  // Without a proxy the handshake counts as done from the start, and Send and Receive skip their
  // proxy branches.
  handshake_done_ = !via_proxy;
  platform::Ipv4Endpoint target{ip, static_cast<std::uint16_t>(port)};
  if (via_proxy) {
    // The connection goes to the proxy, while remote_ip_ and remote_port_ keep what the caller
    // passed in.
    target = {proxy_.address, proxy_.port};
    // An empty request means that no host name was supplied. For port 80 the text becomes
    // "a.b.c.d:80 HTTP/1.1" plus the line end.
    if (proxy_.request.IsEmpty()) {
      // The dotted quad: the HTTP request target, and for SOCKS only a sign that there is one.
      char number[kNumberTextSize];
      proxy_.request = AddressText(ip);
      proxy_.request.AppendText(":");
      proxy_.request.AppendText(FormatDecimal(number, port));
      proxy_.request.AppendText(" HTTP/1.1\r\n");
      use_host_name = false;
    }
  }

  int error = 0;
  // Transport records share the server's one port: there is no local address to bind them to.
  const std::uint32_t bind_ip = udp_transport_ ? 0 : BindAddressFor(local_ip);
  // Port 0 lets the system pick a free local port.
  if (bind_ip != 0 && !platform::BindSocket(socket_, {bind_ip, 0}, &error)) {
    Close();
    last_error_ = error;
    return false;
  }
  bool connected_now = false;
  if (udp_transport_) {
    UdpAddress to{ip, static_cast<std::uint32_t>(port), {}};
    // peer_id cannot be null here, because udp_transport_ is set only when OpenSocket was given
    // one.
    std::memcpy(to.peer_id.data(), peer_id, to.peer_id.size());
    connected_now = QUConnect(udp_socket_, to) == 0;
    if (!connected_now) error = QUGetLastError();
  } else {
    connected_now = platform::ConnectSocket(socket_, target, &error);
  }
  if (connected_now) {
    CompleteConnect();
  } else if (error == platform::kWsaEwouldblock) {
    // A non-blocking socket just carries on with connected_ still false. A blocking one waits
    // without a time limit.
    if (blocking_) {
      if (!WaitWritable(-1)) {
        error = last_error_;
        Close();
        last_error_ = error;
        return false;
      }
      CompleteConnect();
    }
  } else {
    Close();
    last_error_ = error;
    return false;
  }
  // A failed handshake leaves the socket for the owner to close; the reason stays readable.
  const bool ok = handshake_done_ || ProxyHandshake(this, use_host_name);
  // An empty request combined with an unfinished handshake is how Send recognises that the proxy's
  // answer is still due, so the text must not outlive the handshake call.
  proxy_.request.Clear();
  if (!ok) return false;
  // Also starts the clock that ContinueProxyReply measures the proxy time-out against.
  activity_second_ = EngineNowSeconds();
  return true;
}

// Either passes the name on to the proxy or resolves it here and connects by address.
bool QStreamSocket::ConnectHost(const char* host, std::int32_t port, bool blocking, const QProxyInfo* proxy,
                                std::uint32_t local_ip, const std::uint8_t* peer_id) {
  // Working on a copy lets the request text be filled in without changing the caller's settings.
  QProxyInfo chosen;
  if (proxy != nullptr) {
    chosen.CopyFrom(*proxy);
  } else {
    CopyDefaultProxy(&chosen);
  }
  // SOCKS4 carries only addresses; the UDP transport never goes through a proxy.
  const bool name_to_proxy =
      chosen.IsConfigured() && chosen.remote_dns && chosen.type != kProxySocks4 && peer_id == nullptr;
  if (name_to_proxy) {
    // The name becomes part of the request: one that could end or split it is refused.
    const ProxyError refused = CheckProxyHost(host != nullptr ? std::string_view(host) : std::string_view());
    if (refused != ProxyError::kNone) {
      // Close comes first because it would wipe the two error fields set next.
      Close();
      proxy_error_ = refused;
      last_error_ = ProxyErrorToSocketError(refused);
      return false;
    }
    chosen.request.Assign(host);
    // An HTTP proxy needs the port in the request text, as in "name:80 HTTP/1.1"; for SOCKS the
    // text is the bare name.
    if (chosen.type == kProxyHttp) {
      char number[kNumberTextSize];
      chosen.request.AppendText(":");
      chosen.request.AppendText(FormatDecimal(number, port));
      chosen.request.AppendText(" HTTP/1.1\r\n");
    }
    // The target's address is unknown, so the proxy's own address stands in for it and becomes
    // remote_ip_, which satisfies the later address checks.
    if (!ConnectTo(chosen.address, port, blocking, &chosen, local_ip, peer_id, true)) return false;
    // Stored only now, since the Close inside ConnectTo clears host_.
    host_.Assign(host);
    return true;
  }
  const std::uint32_t ip = LookupIPv4(host);
  if (!IsValidIPv4(ip)) {
    Close();
    last_error_ = platform::kWsaHostNotFound;
    return false;
  }
  if (!ConnectTo(ip, port, blocking, &chosen, local_ip, peer_id, false)) return false;
  host_.Assign(host);
  return true;
}

// Marks the connection as established, then looks up the local end. If that lookup fails, the
// connection still counts and the local address stays unset.
void QStreamSocket::CompleteConnect() {
  connected_ = true;
  create_second_ = EngineNowSeconds();
  if (udp_transport_) {
    UdpAddress name;
    if (IsOpen() && QUGetSockName(udp_socket_, &name) == 0) {
      local_ip_ = name.ip;
      local_port_ = static_cast<std::int32_t>(name.port);
      FillIdBlock(id_block_, name.peer_id.data());
    }
    return;
  }
  platform::Ipv4Endpoint local;
  int error = 0;
  if (IsOpen() && platform::GetLocalEndpoint(socket_, &local, &error)) {
    local_ip_ = local.ip;
    local_port_ = local.port;
    const std::uint8_t no_peer_id[8] = {};
    FillIdBlock(id_block_, no_peer_id);
  }
}

// As in OpenSocket, peer_id matters only for being null or not. The listener is opened
// non-blocking.
bool QStreamSocket::Listen(std::int32_t port, std::uint32_t ip, const std::uint8_t* peer_id) {
  Close();
  if (!IsValidPort(port)) return false;
  // With no valid ip given, local_ip_ records this machine's own address, because Accept refuses
  // to work without a valid one.
  local_ip_ = IsValidIPv4(ip) ? ip : GetLocalIPv4();
  local_port_ = port;
  int error = 0;
  bool ok = OpenSocket(peer_id, false);
  error = last_error_;
  if (ok && udp_transport_) {
    // The transport listens on a service port of its one UDP port; the address is the server's.
    ok = QUBind(udp_socket_, static_cast<std::uint32_t>(port)) == 0 &&
         QUListen(udp_socket_, kUdpTransportListenBacklog) == 0;
    if (!ok) error = QUGetLastError();
  } else {
    // Without it a restarted engine could not take its port back while old connections linger.
    ok = ok && platform::SetReuseAddress(socket_, &error);
    // Each step runs only if the one before succeeded, so error keeps the code of the first
    // failure.
    ok = ok && platform::BindSocket(socket_, {BindAddressFor(ip), static_cast<std::uint16_t>(port)}, &error);
    ok = ok && platform::ListenSocket(socket_, kTcpListenBacklog, &error);
  }
  if (!ok) {
    Close();
    last_error_ = error;
    return false;
  }
  listening_ = true;
  activity_second_ = EngineNowSeconds();
  return listening_;
}

// Returns a new object that the caller must delete, or nullptr when nobody is waiting or the
// accept failed. On TCP a real failure also closes the listener.
QStreamSocket* QStreamSocket::Accept() {
  if (!IsOpen() || !listening_ || !IsValidIPv4(local_ip_)) return nullptr;
  if (blocking_ && !WaitReadable(kWaitBlockingOnly)) return nullptr;
  platform::Ipv4Endpoint peer;
  std::uint8_t peer_id[8] = {};
  platform::SocketHandle s = platform::kInvalidSocket;
  UdpSocketId record = 0;
  if (udp_transport_) {
    // A failed accept leaves a transport listener as it is: it holds no descriptor that broke.
    UdpAddress from;
    record = QUAccept(udp_socket_, &from);
    if (record == 0) {
      const int error = QUGetLastError();
      // Having no caller in line is normal and leaves last_error_ alone.
      if (error != platform::kWsaEwouldblock) last_error_ = error;
      return nullptr;
    }
    peer = {from.ip, static_cast<std::uint16_t>(from.port)};
    std::memcpy(peer_id, from.peer_id.data(), sizeof peer_id);
  } else {
    int error = 0;
    s = platform::AcceptSocket(socket_, &peer, &error);
    if (s == platform::kInvalidSocket) {
      if (error != platform::kWsaEwouldblock) {
        // The owner sees that it no longer listens and listens again.
        Close();
        last_error_ = error;
      }
      return nullptr;
    }
  }
  auto* accepted = new QStreamSocket;
  accepted->socket_ = s;
  accepted->udp_socket_ = record;
  accepted->udp_transport_ = udp_transport_;
  accepted->remote_ip_ = peer.ip;
  accepted->remote_port_ = peer.port;
  // An incoming connection has no proxy step and is already established, so both flags skip the
  // connect path.
  accepted->handshake_done_ = true;
  accepted->connected_ = true;
  // The local address is copied from the listener, not queried. The blocking mode and the keep
  // flags are not passed on.
  accepted->local_ip_ = local_ip_;
  accepted->local_port_ = local_port_;
  accepted->host_ = AddressText(peer.ip);
  accepted->create_second_ = accepted->activity_second_ = EngineNowSeconds();
  // The id stored here is the remote side's, whereas CompleteConnect stores the local one.
  FillIdBlock(accepted->id_block_, peer_id);
  return accepted;
}

bool QStreamSocket::SetReceiveBufferSize(std::int32_t /*bytes*/) { return IsOpen(); }

// Works on TCP handles only; the transport returns false without setting an error.
bool QStreamSocket::SetReadableThreshold(std::int32_t bytes) {
  if (socket_ == platform::kInvalidSocket || udp_transport_) return false;
  int error = 0;
  if (platform::SetReceiveLowWatermark(socket_, bytes, &error)) return true;
  last_error_ = error;
  return false;
}

bool QStreamSocket::HasRemoteAddress() const { return IsValidIPv4(remote_ip_) && remote_port_ > 0; }

std::int32_t QStreamSocket::GetRemotePort() const { return IsOpen() && HasRemoteAddress() ? remote_port_ : 0; }

std::int32_t QStreamSocket::GetLocalPort() const { return connected_ || listening_ ? local_port_ : 0; }

QStr QStreamSocket::GetRemoteIPText() const { return AddressText(remote_ip_); }

QStr QStreamSocket::GetLocalIpText() const { return AddressText(local_ip_); }

// Gives "" instead of null when there is no block. The pointer goes stale once the buffer grows,
// shrinks or is freed.
const char* QStreamSocket::GetReceivedData() const { return receive_.data != nullptr ? receive_.data : ""; }

const char* QStreamSocket::GetSendData() const { return send_.data != nullptr ? send_.data : ""; }

// More than a query: a pending connect is polled without waiting, and may be completed or fail and
// close the socket. Callers therefore test IsOpen after a false result.
bool QStreamSocket::IsConnected() {
  if (!IsOpen() || listening_ || !HasRemoteAddress()) return false;
  if (connected_) return true;
  if (WaitWritable(0)) CompleteConnect();
  return connected_;
}

// Returns a mask of ready conditions, or 0 for both time-out and error; an error is left in
// last_error_.
int QStreamSocket::Wait(unsigned wanted, int seconds) {
  std::int64_t timeout_ms;
  if (seconds >= 0) {
    // Widened before multiplying: 3,000,000 seconds make 3,000,000,000 ms, too many for 32 bits.
    timeout_ms = static_cast<std::int64_t>(seconds) * 1000;
  } else if (seconds == kWaitBlockingOnly) {
    timeout_ms = blocking_ ? -1 : 0;
  } else {
    timeout_ms = -1;
  }
  int error = 0;
  const int ready =
      udp_transport_ ? WaitTransport(wanted, timeout_ms) : platform::WaitSocket(socket_, wanted, timeout_ms, &error);
  if (udp_transport_ && ready < 0) error = QUGetLastError();
  if (ready < 0) {
    last_error_ = error;
    return 0;
  }
  return ready;
}

// Reads the outcome from the lists after QUSelect: a list that still has an entry sets its bit.
// Failure is watched whatever the caller wanted.
int QStreamSocket::WaitTransport(unsigned wanted, std::int64_t timeout_ms) {
  std::vector<UdpSocketId> read;
  std::vector<UdpSocketId> write;
  std::vector<UdpSocketId> failed{udp_socket_};
  if ((wanted & platform::kReadable) != 0) read.push_back(udp_socket_);
  if ((wanted & platform::kWritable) != 0) write.push_back(udp_socket_);
  // The cap keeps long waits within 32 bits and leaves -1, the endless wait, unchanged.
  const std::int32_t ms = static_cast<std::int32_t>(std::min<std::int64_t>(timeout_ms, INT32_MAX));
  if (QUSelect(&read, &write, &failed, ms) < 0) return -1;
  return (read.empty() ? 0 : platform::kReadable) | (write.empty() ? 0 : platform::kWritable) |
         (failed.empty() ? 0 : platform::kFailed);
}

// A failed socket counts as readable, so the caller goes on to read and meets the error there. A
// listener has no remote address and is exempt from that check.
bool QStreamSocket::WaitReadable(int seconds) {
  if (!IsOpen() || (!listening_ && !HasRemoteAddress())) return false;
  return (Wait(platform::kReadable, seconds) & (platform::kReadable | platform::kFailed)) != 0;
}

bool QStreamSocket::WaitWritable(int seconds) {
  if (!IsOpen() || !HasRemoteAddress()) return false;
  // A one-time pass set by ContinueProxyReply; using it up clears it, so the next call really
  // waits.
  if (writable_pending_) {
    writable_pending_ = false;
    return true;
  }
  // Once connected, any ready bit gives true, and the send that follows reports a possible error.
  const int ready = Wait(platform::kWritable, seconds);
  if (ready == 0) return false;
  if (!connected_) {
    // A failed connect also makes the socket writable; only SO_ERROR (on the transport: the error
    // set, a record the remote refused or the rendezvous server did not know) tells them apart.
    const int error = udp_transport_ ? ((ready & platform::kFailed) != 0 ? platform::kWsaEconnrefused : 0)
                                     : platform::PendingSocketError(socket_);
    if (error != 0 || (ready & platform::kWritable) == 0) {
      FailTransfer(error != 0 ? error : platform::kWsaEconnrefused);
      return false;
    }
  }
  return true;
}

// Makes one attempt: a positive count, 0 if the socket would block, or -1 after FailTransfer has
// closed it.
std::int64_t QStreamSocket::SendOnce(const char* bytes, std::int32_t n) {
  int error = 0;
  std::int64_t sent = 0;
  if (udp_transport_) {
    sent = QUSend(udp_socket_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes),
                                                             static_cast<std::size_t>(n)));
    if (sent < 0) error = QUGetLastError();
  } else {
    sent = platform::SendBytes(socket_, bytes, static_cast<std::size_t>(n), &error);
  }
  if (sent > 0) {
    bytes_sent_ += static_cast<std::uint64_t>(sent);
    return sent;
  }
  if (error == platform::kWsaEwouldblock) {
    last_error_ = error;
    return 0;
  }
  // A result of zero bytes without an error code is also treated as a lost connection.
  FailTransfer(error != 0 ? error : platform::kWsaEconnreset);
  return -1;
}

// Queued bytes go out before new ones. The result counts bytes handed to the back end in this
// call, which may come from the queue; what could not go out waits there. Null bytes or n <= 0
// request a flush, and -1 means failure.
std::int32_t QStreamSocket::Send(const void* bytes, std::int32_t n) {
  if (!IsOpen() || !HasRemoteAddress()) return 0;
  const char* data = static_cast<const char*>(bytes);
  const bool has_bytes = data != nullptr && n > 0;
  if (!handshake_done_ && proxy_.request.IsEmpty()) {
    // The proxy has not answered yet: the bytes wait, and the reply may be here by now.
    if (has_bytes && !QueueSend(data, n)) return -1;
    // If Receive completes the handshake it flushes the queue itself, so the drop in length is
    // what was sent.
    const std::int32_t queued = send_.length;
    if (Receive(-1) < 0) return -1;
    return queued - send_.length;
  }
  if (send_.length == 0 && !has_bytes) return 0;
  if (!IsConnected()) {
    if (!IsOpen()) return -1;  // the connect failed
    if (has_bytes && !QueueSend(data, n)) return -1;
    return 0;
  }

  std::int64_t sent_now = 0;
  if (has_bytes) {
    if (send_.length > 0) {
      // One call moves about n bytes in total. With 200 queued and n = 1000, the 200 go first,
      // then 800 new bytes directly; the last 200 are queued and the result is 1000.
      const std::int32_t want = MinInt(send_.length, n);
      const std::int64_t r = SendOnce(send_.data, want);
      if (r < 0) return -1;
      if (r == 0) return QueueSend(data, n) ? 0 : -1;
      // The block is kept because QueueSend may need it again right away.
      ConsumeFront(send_, static_cast<std::int32_t>(r), true);
      sent_now = r;
    }
    // New bytes may go out directly only when the queue is empty; otherwise they would overtake
    // older ones.
    if (send_.length > 0 || sent_now >= n) {
      if (!QueueSend(data, n)) return -1;
    } else {
      const std::int64_t r = SendOnce(data, static_cast<std::int32_t>(n - sent_now));
      if (r < 0) return -1;
      sent_now += r;
      if (r < n && !QueueSend(data + r, static_cast<std::int32_t>(n - r))) return -1;
    }
    // Consuming nothing still applies the size rule, which frees an emptied block unless buffers
    // are to be kept.
    ConsumeFront(send_, 0, keep_buffers_);
    if (!blocking_) return static_cast<std::int32_t>(sent_now);
  }

  // A flush, or a blocking socket sending the rest of its queue.
  std::int64_t budget = send_.length;
  // A non-blocking call gets here only without bytes, so a positive n merely limits the flush.
  if (!blocking_ && n > 0 && n < budget) budget = n;
  std::int64_t flushed = 0;
  while (flushed < budget) {
    const std::int64_t r = SendOnce(send_.data + flushed, static_cast<std::int32_t>(budget - flushed));
    if (r < 0) return -1;
    flushed += r;
    // Non-blocking sockets make a single attempt; blocking ones repeat until the budget is spent
    // or the wait fails.
    if (!blocking_ || flushed >= budget) break;
    if (!WaitWritable(kWaitBlockingOnly)) break;
    if (r > 0) platform::SleepMs(5);
  }
  ConsumeFront(send_, static_cast<std::int32_t>(flushed), keep_buffers_);
  return static_cast<std::int32_t>(sent_now + flushed);
}

// Having nothing to queue counts as success; false means the buffer would exceed its limit.
bool QStreamSocket::QueueSend(const void* bytes, std::int32_t n) {
  if (bytes == nullptr || n <= 0) return true;
  if (!MakeRoom(send_, n, kSendHeadroom)) {
    last_error_ = platform::kWsaEnobufs;
    return false;
  }
  std::memcpy(send_.data + send_.length, bytes, static_cast<std::size_t>(n));
  send_.length += n;
  send_.data[send_.length] = '\0';
  return true;
}

// Returns the total now buffered, not what just arrived: with 100 bytes held and 50 arriving, the
// result is 150. It is -1 once the socket is closed, and 0 while connecting or awaiting the proxy.
std::int32_t QStreamSocket::Receive(std::int32_t n) {
  if (!IsOpen() || !HasRemoteAddress()) return -1;
  if (!IsConnected()) return IsOpen() ? 0 : -1;
  if (n <= 0) n = kStreamReceiveChunk;
  if (!MakeRoom(receive_, n, kReceiveHeadroom)) {
    // The owner let more pile up than any message of the engine needs.
    FailTransfer(platform::kWsaEnobufs);
    return -1;
  }
  // The wait for a proxy's answer has a time limit, while ordinary data may take as long as it
  // likes.
  if (blocking_ && !WaitReadable(handshake_done_ ? kWaitBlockingOnly : ProxyTimeoutSeconds(proxy_))) {
    if (!handshake_done_ && IsOpen()) {
      FailProxyTransfer(ProxyError::kTimedOut);
      return -1;
    }
    return 0;
  }
  int error = 0;
  std::int64_t r = 0;
  if (udp_transport_) {
    r = QURecv(udp_socket_, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(receive_.data + receive_.length),
                                                    static_cast<std::size_t>(n)));
    if (r < 0) error = QUGetLastError();
  } else {
    r = platform::ReceiveBytes(socket_, receive_.data + receive_.length, static_cast<std::size_t>(n), &error);
  }
  // A read that would block falls through, so an unfinished handshake still gets its time-out
  // check below.
  if (r < 0 && error != platform::kWsaEwouldblock) {
    FailTransfer(error);
    return -1;
  }
  if (r == 0) {
    if (!handshake_done_) {
      FailProxyTransfer(ProxyError::kClosed);
    } else {
      FailTransfer(0);  // the peer closed its side: no error of its own
    }
    return -1;
  }
  if (r > 0) {
    receive_.length += static_cast<std::int32_t>(r);
    receive_.data[receive_.length] = '\0';
    bytes_received_ += static_cast<std::uint64_t>(r);
  }
  if (!handshake_done_) return ContinueProxyReply();
  return receive_.length;
}

// ParseProxyReply gives -1 for a refusal, the reply's length once it is complete, and another
// negative value while more is needed.
std::int32_t QStreamSocket::ContinueProxyReply() {
  if (receive_.length > 0) {
    const std::int32_t reply = ParseProxyReply(this, receive_.data, receive_.length);
    if (reply == -1) {
      FailProxyTransfer(proxy_error_);
      return -1;
    }
    if (reply >= 0) {
      // Set before the flush below, or Send would queue and call Receive again instead of sending.
      handshake_done_ = true;
      activity_second_ = EngineNowSeconds();
      // Just the reply is removed: if it takes 39 of 100 buffered bytes, the other 61 are the
      // peer's first data.
      if (!ProxyReplyStaysForOwner(proxy_)) ConsumeFront(receive_, reply, keep_buffers_);
      if (send_.length > 0) {
        // The socket was writable when the request went out; the flush need not wait for it.
        writable_pending_ = true;
        Send(nullptr, 0);
        // Cleared even if the flush never used it, so no later wait is skipped by mistake.
        writable_pending_ = false;
      }
      // The flush may have failed and closed the socket.
      return IsOpen() ? receive_.length : -1;
    }
  }
  // Not all of the reply yet: a proxy that drips it, or never ends it, runs into the time-out.
  if (EngineNowSeconds() - activity_second_ > ProxyTimeoutSeconds(proxy_)) {
    FailProxyTransfer(ProxyError::kTimedOut);
    return -1;
  }
  return 0;
}

void QStreamSocket::FailProxyTransfer(ProxyError error) {
  FailTransfer(ProxyErrorToSocketError(error));
  proxy_error_ = error;
}

// Reads from the TCP handle straight into the caller's memory. Bytes already in receive_ are not
// delivered, so drain those first to keep the order. 0 means nothing yet, -1 that the connection
// ended.
std::int32_t QStreamSocket::ReceiveDirect(std::uint8_t* out, std::int32_t n) {
  if (!IsOpen() || n <= 0) return -1;
  int error = 0;
  const std::int64_t r = platform::ReceiveBytes(socket_, out, static_cast<std::size_t>(n), &error);
  if (r > 0) {
    bytes_received_ += static_cast<std::uint64_t>(r);
    return static_cast<std::int32_t>(r);
  }
  if (r < 0 && error == platform::kWsaEwouldblock) return 0;
  FailTransfer(r == 0 ? 0 : error);
  return -1;
}

// Removes handled bytes from the front; a negative or too large n drops everything.
void QStreamSocket::Consume(std::int32_t n, bool keep) { ConsumeFront(receive_, n, keep || keep_buffers_); }

void QStreamSocket::ConsumeSendBuffer(std::int32_t n, bool keep) { ConsumeFront(send_, n, keep || keep_buffers_); }

// Ensures n free bytes, or returns false and leaves the buffer untouched if the limit would be
// passed. For example, capacity 4000 with 3900 used, n = 500 and headroom 1024 gives 5524.
bool QStreamSocket::MakeRoom(Buffer& buffer, std::int64_t n, std::int64_t headroom) {
  if (buffer.capacity - buffer.length >= n) return true;
  const std::int64_t capacity = n + buffer.capacity + headroom;
  if (capacity > kStreamBufferLimit) return false;
  char* block = SocketBufferPool().Alloc(static_cast<std::int32_t>(capacity));
  if (buffer.length > 0) std::memcpy(block, buffer.data, static_cast<std::size_t>(buffer.length));
  block[buffer.length] = '\0';
  block[capacity] = '\0';
  if (buffer.data != nullptr) SocketBufferPool().Free(buffer.data);
  buffer.data = block;
  buffer.capacity = static_cast<std::int32_t>(capacity);
  return true;
}

void QStreamSocket::ConsumeFront(Buffer& buffer, std::int32_t n, bool keep) {
  if (buffer.data == nullptr) return;
  const std::int32_t p = n < 0 || n > buffer.length ? buffer.length : n;
  const std::int32_t rest = buffer.length - p;
  const std::int32_t capacity = keep ? buffer.capacity : ShrunkBufferCapacity(buffer.capacity, rest);
  if (capacity == 0) {
    FreeBuffer(buffer);
    return;
  }
  if (capacity == buffer.capacity) {
    // memmove because source and target overlap: dropping 4 of 10 bytes shifts the other 6 down by
    // 4.
    if (p > 0) std::memmove(buffer.data, buffer.data + p, static_cast<std::size_t>(rest));
  } else {
    char* block = SocketBufferPool().Alloc(capacity);
    std::memcpy(block, buffer.data + p, static_cast<std::size_t>(rest));
    block[capacity] = '\0';
    SocketBufferPool().Free(buffer.data);
    buffer.data = block;
    buffer.capacity = capacity;
  }
  buffer.length = rest;
  buffer.data[rest] = '\0';
}

// Clearing the struct along with the free prevents the block from being freed twice.
void QStreamSocket::FreeBuffer(Buffer& buffer) {
  if (buffer.data != nullptr) SocketBufferPool().Free(buffer.data);
  buffer = Buffer{};
}

}  // namespace engine::base
