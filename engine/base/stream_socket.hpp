// SPDX-License-Identifier: MIT
#pragma once
// `QStreamSocket`: the engine's one connection object (peers, web sources, HTTP trackers, the
// shared listeners).
//
// The socket is always non-blocking underneath. It buffers outgoing bytes that cannot be sent yet
// and incoming bytes that the owner has not consumed, in blocks from `SocketBufferPool`, each kept
// NUL-terminated at its length and at its capacity. A socket opened "blocking" only waits inside
// its own `Send`, `Receive` and `Accept` calls.
//
// Back ends: TCP, or, when a peer id is given, the engine's UDP transport (engine/base/udp_api.hpp)
// with that id in the address. The transport's records take the place of the descriptor; buffers,
// counters and results are the same on both. Without a running transport server such a connect
// or listen fails with last error 10093. A connect the transport cannot make (the remote is
// unknown to the rendezvous server, or refused it) shows as a failure of `IsConnected` with last
// error 10061. Transport sockets never use a proxy and are never bound to a local IP (all
// transport connections share the server's one port).
//
// Proxies: a TCP connect whose proxy record is configured goes to the proxy and sends the client
// side of its handshake inside `Connect` (engine/base/proxy_client.hpp), waiting at most the
// proxy's time-out. The proxy's reply is parsed inside `Receive` before any payload is delivered:
// until then `IsHandshakeDone` is false, `Receive` answers 0 and `Send` queues. A bad reply, or
// none within the time-out (engine clock), fails the transfer; `GetProxyError` tells why.
//
// Errors: operations return false, 0 or -1; `GetLastError` keeps the engine error number
// (platform/net_errors.hpp) of the last failed call. A failed transfer closes only the socket
// (the receive length becomes 0, unless `SetKeepReceivedOnEnd`): the owner still reads counters
// and buffers, then calls `Close`.
// A non-blocking connect that the peer refuses shows as a failure of `IsConnected` (false, socket
// closed, last error 10061), never as a connection.
//
// Threads: a socket belongs to one thread at a time; it has no lock of its own.
//
// Cost: steady traffic reuses one buffer block each way; `Send` and `Receive` make one system call
// each and allocate only when a buffer has to grow.
#include <cstdint>

#include "engine/base/proxy_client.hpp"
#include "engine/base/proxy_info.hpp"
#include "engine/base/q_str.hpp"
#include "platform/net.hpp"

namespace engine::base {

// What one `Receive` reads when it is given no size.
inline constexpr std::int32_t kStreamReceiveChunk = 43008;
// The wait that waits without limit on a blocking socket and only looks on a non-blocking one.
inline constexpr int kWaitBlockingOnly = -2;
inline constexpr int kTcpListenBacklog = 32;
inline constexpr int kUdpTransportListenBacklog = 1024;
// The largest buffer a socket grows to; a peer cannot make it hold more.
inline constexpr std::int64_t kStreamBufferLimit = 512 * 1024 * 1024;

// The capacity of a buffer block of `capacity` bytes after its front was consumed and `remaining`
// bytes are left: `capacity` to keep the block, 0 to give it back, or the capacity of a new block.
std::int32_t ShrunkBufferCapacity(std::int32_t capacity, std::int32_t remaining);

class QStreamSocket {
 public:
  QStreamSocket();
  ~QStreamSocket();
  QStreamSocket(const QStreamSocket&) = delete;
  QStreamSocket& operator=(const QStreamSocket&) = delete;
  void DeleteThis() { delete this; }

  // Closes the socket, gives both buffers back and resets every field.
  void Close();

  // Starts a connection to (ip, port): false for ip 0 or 0xFFFFFFFF or a port outside 1..65535
  // (no socket is made), or when the socket cannot be made, bound or connected. A non-blocking
  // connect returns true while it is under way; `IsConnected` tells when it is made. With no local
  // IP the socket binds to the engine's listen address when one is set. A null proxy uses a copy of
  // the default record.
  bool Connect(std::uint32_t ip, std::int32_t port, bool blocking, const QProxyInfo* proxy, std::uint32_t local_ip,
               const std::uint8_t* peer_id);
  // The same for a host name, resolved with `LookupIPv4`; the host field keeps the name. With a
  // configured proxy that has remote DNS set (and is not SOCKS4) the name goes to the proxy
  // instead; a name with a blank or control byte, or longer than 255 bytes, is then refused
  // (kUnsafeText, kTextTooLong) before anything is sent.
  bool ConnectHost(const char* host, std::int32_t port, bool blocking, const QProxyInfo* proxy, std::uint32_t local_ip,
                   const std::uint8_t* peer_id);
  // Listens on (ip or, without one, the listen address or any address; port 1..65535). The local
  // IP becomes the given one, else `GetLocalIPv4`.
  bool Listen(std::int32_t port, std::uint32_t ip, const std::uint8_t* peer_id);
  // A new connection owned by the caller, or null when none waits. A failed accept that is not
  // about one incoming connection closes the listener.
  QStreamSocket* Accept();
  // True on an open socket and changes nothing: the kernel tunes a TCP receive buffer itself (a
  // fixed size would switch that off), and the transport has none.
  bool SetReceiveBufferSize(std::int32_t bytes);
  // A TCP socket counts as readable for readiness waits only once `bytes` have come (reads still
  // take whatever is there); false on a transport socket, which has no such threshold.
  bool SetReadableThreshold(std::int32_t bytes);

  // Sends oldest bytes first, at most n in all; what cannot go now is queued. Null bytes flush the
  // queue (n > 0 caps the flush). Returns the bytes sent by this call, 0, or -1 on an error (the
  // socket is then closed).
  std::int32_t Send(const void* bytes, std::int32_t n);
  // Appends to the send buffer without sending; false when it cannot grow.
  bool QueueSend(const void* bytes, std::int32_t n);
  // Reads at most n bytes (n <= 0: 43008) behind what is held. Returns the receive length after
  // the read, 0 while the connect is under way, -1 when closed, unaddressed, or when the read
  // fails or the peer closed (the socket is then closed and the receive length is 0).
  std::int32_t Receive(std::int32_t n);
  // The received bytes (a shared empty text when none), valid until the next call on the socket.
  const char* GetReceivedData() const;
  std::int32_t GetReceivedLength() const { return receive_.length; }
  // Drops n bytes (all when n < 0) from the front of the receive buffer; `keep` (or the keep
  // buffers switch) keeps the block whatever is left.
  void Consume(std::int32_t n, bool keep);
  // The same for the send buffer.
  void ConsumeSendBuffer(std::int32_t n, bool keep);
  const char* GetSendData() const;
  std::int32_t GetReceiveCapacity() const { return receive_.capacity; }
  std::int32_t GetSendCapacity() const { return send_.capacity; }
  void SetKeepBuffers(bool on) { keep_buffers_ = on; }
  // The bytes already received stay readable after a failed transfer (a close or a reset seen by
  // `Receive`), until they are consumed or the socket is closed; off again after `Close`.
  void SetKeepReceivedOnEnd(bool on) { keep_received_on_end_ = on; }

  // One readiness wait on this socket: seconds >= 0 waits that long, -2 (`kWaitBlockingOnly`)
  // waits without limit on a blocking socket and only looks on a non-blocking one, any other
  // negative value waits without limit. Readable includes a closed or failed connection (the
  // next `Receive` reports it). A connect that ended in an error is not writable: the socket is
  // closed and the error kept.
  bool WaitReadable(int seconds);
  bool WaitWritable(int seconds);

  // Marks the connect done and reads the local address.
  void CompleteConnect();

  bool IsOpen() const { return socket_ != platform::kInvalidSocket || udp_socket_ != 0; }
  // The descriptor a readiness wait over many sockets can watch; kInvalidSocket for a transport
  // socket (its records are not descriptors) and a closed one.
  platform::SocketHandle ReadinessHandle() const { return udp_transport_ ? platform::kInvalidSocket : socket_; }
  bool HasRemoteAddress() const;
  bool IsListening() const { return listening_; }
  bool IsConnected();
  bool IsUdpTransport() const { return udp_transport_; }
  bool IsHandshakeDone() const { return handshake_done_; }
  // Why the last proxy handshake or reply failed (kNone while none did).
  ProxyError GetProxyError() const { return proxy_error_; }
  // An accepted connection whose HTTP-looking head was stripped before its handshake.
  bool IsCamouflaged() const { return camouflaged_; }
  void SetCamouflaged(bool on) { camouflaged_ = on; }
  bool IsBlocking() const { return blocking_; }
  std::uint32_t GetRemoteIp() const { return remote_ip_; }
  std::int32_t GetRemotePort() const;
  std::uint32_t GetLocalIp() const { return local_ip_; }
  std::int32_t GetLocalPort() const;
  QStr GetRemoteIPText() const;
  QStr GetLocalIpText() const;
  const QStr& GetHost() const { return host_; }
  std::int32_t GetSendPendingLength() const { return send_.length; }
  std::uint64_t GetBytesSent() const { return IsOpen() ? bytes_sent_ : 0; }
  std::uint64_t GetBytesReceived() const { return IsOpen() ? bytes_received_ : 0; }
  std::uint64_t GetBytesSentRaw() const { return bytes_sent_; }
  std::uint64_t GetBytesReceivedRaw() const { return bytes_received_; }
  std::int64_t GetCreateTime() const { return create_second_; }
  std::int64_t GetActivityTime() const { return activity_second_; }
  std::int32_t GetLastError() const { return last_error_; }
  // The 8-byte peer id of the address, "UDP" and a NUL.
  const std::uint8_t* GetIdBlock() const { return id_block_; }

 private:
  struct Buffer {
    char* data = nullptr;
    std::int32_t length = 0;
    std::int32_t capacity = 0;
  };

  friend struct ProxyClientAccess;

  bool ConnectTo(std::uint32_t ip, std::int32_t port, bool blocking, const QProxyInfo* proxy, std::uint32_t local_ip,
                 const std::uint8_t* peer_id, bool use_host_name);
  bool OpenSocket(const std::uint8_t* peer_id, bool blocking);
  // Closes the descriptor or the transport record, whichever is open.
  void CloseBackEnd();
  // One readiness wait on the transport record (platform::kReadable | kWritable | kFailed bits).
  int WaitTransport(unsigned wanted, std::int64_t timeout_ms);
  // One read straight into `out`, past the receive buffer (the SOCKS5 greeting and login replies):
  // bytes read, 0 for "would block", -1 when the read failed or the peer closed (socket closed).
  std::int32_t ReceiveDirect(std::uint8_t* out, std::int32_t n);
  // The reply parser's turn while a proxy handshake is pending; the result of `Receive`.
  std::int32_t ContinueProxyReply();
  // Fails the transfer for a proxy reason.
  void FailProxyTransfer(ProxyError error);
  // Closes only the descriptor after a failed transfer and keeps `error`.
  void FailTransfer(int error);
  // One send of the back end: bytes taken, 0 for "would block", -1 after an error.
  std::int64_t SendOnce(const char* bytes, std::int32_t n);
  // The readiness of the socket for `wanted` within the wait of `seconds`.
  int Wait(unsigned wanted, int seconds);
  static bool MakeRoom(Buffer& buffer, std::int64_t n, std::int64_t headroom);
  static void ConsumeFront(Buffer& buffer, std::int32_t n, bool keep);
  static void FreeBuffer(Buffer& buffer);

  QProxyInfo proxy_;
  bool handshake_done_ = false;
  ProxyError proxy_error_ = ProxyError::kNone;
  bool camouflaged_ = false;
  QStr host_;
  std::uint32_t remote_ip_ = 0;
  std::uint32_t local_ip_ = 0;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::uint32_t udp_socket_ = 0;  // the transport's record id; 0 for none
  Buffer send_;
  Buffer receive_;
  std::int32_t remote_port_ = 0;
  std::int32_t local_port_ = 0;
  bool writable_pending_ = false;
  bool connected_ = false;
  bool listening_ = false;
  bool blocking_ = false;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::int32_t last_error_ = 0;
  std::int64_t create_second_ = 0;
  std::int64_t activity_second_ = 0;
  bool udp_transport_ = false;
  bool keep_buffers_ = false;
  bool keep_received_on_end_ = false;
  std::uint8_t id_block_[12] = {};
};

}  // namespace engine::base
