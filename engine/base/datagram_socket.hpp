// SPDX-License-Identifier: MIT
#pragma once
// `QDatagramSocket`: the plain UDP socket under the UDP transport server, the UDP tracker client
// and the LAN exchange.
//
// The descriptor is always non-blocking; the blocking switch (on after construction) makes
// `ReceiveFrom` wait for a datagram without limit and `SendTo` wait until the datagram can go.
// Datagrams carry 1 to 8192 bytes: a longer one to send is refused (last error 10040), and a
// received one that does not fit the caller's buffer is dropped rather than handed over cut.
//
// Addresses: with no address given, the socket binds to the engine's listen address when one is
// set (see net_address.hpp), else to any address. Multicast always leaves from one interface: the
// bound address, else the listen address, else `GetLocalIPv4`, with a TTL of 1.
//
// Errors are values: false or -1, with the engine error number in `GetLastError`.
// Threads: a socket belongs to one thread at a time.
#include <cstdint>

#include "platform/net.hpp"

namespace engine::base {

inline constexpr std::int32_t kMaxDatagramBytes = 8192;
inline constexpr int kMulticastTtl = 1;
// The size the buffer-size setters use for a size that is not above 0.
inline constexpr std::int32_t kDefaultDatagramBufferBytes = 8192;

class QDatagramSocket {
 public:
  QDatagramSocket() = default;
  ~QDatagramSocket();
  QDatagramSocket(const QDatagramSocket&) = delete;
  QDatagramSocket& operator=(const QDatagramSocket&) = delete;

  // A new socket bound to (ip or the listen address or any address, port; 0 lets the system pick
  // the port). Applies the broadcast and blocking switches. A failure is written to the engine log.
  bool Bind(std::int32_t port, std::uint32_t ip);
  // A new socket that receives the multicast group at `port`: bound to the group's address (so no
  // unicast datagram reaches it), a member on the engine's interface only, sending there with a
  // TTL of 1 and looping its datagrams back to the other members on this machine.
  bool JoinMulticastGroup(std::uint32_t group, std::int32_t port);

  // Sends 1..8192 bytes to (ip, port); binds again first when closed. An error other than
  // "would block" clears the bound state, so the next send makes a new socket.
  bool SendTo(const void* bytes, std::int32_t n, std::uint32_t ip, std::int32_t port);
  // One datagram of at most min(n, 8192) bytes: its length, 0 when nothing waits, -1 when the
  // socket is closed or the read fails. Records the sender.
  std::int32_t ReceiveFrom(void* buffer, std::int32_t n);

  void Close();
  void SetBlocking(bool on) { blocking_ = on; }
  bool SetBroadcast(bool on);
  bool IsOpen() const { return bound_ && socket_ != platform::kInvalidSocket; }
  std::int32_t GetLocalPort() const { return local_port_; }
  std::uint32_t GetLocalIP() const { return local_ip_; }
  std::uint32_t GetSenderIP() const { return sender_ip_; }
  std::int32_t GetSenderPort() const { return sender_port_; }
  std::int32_t GetLastError() const { return last_error_; }

  // The kernel's buffers. A size not above 0 means 8192. A size is applied only when it is larger
  // than what the kernel already gives: these calls never shrink a buffer.
  bool SetSendBufferSize(std::int32_t bytes);
  bool SetReceiveBufferSize(std::int32_t bytes);

 private:
  bool Open(std::uint32_t bind_ip, std::int32_t port, bool group);
  bool Fail(int error);
  bool Grow(bool receive, std::int32_t bytes);

  bool bound_ = false;
  bool broadcast_ = false;
  bool blocking_ = true;
  std::int32_t sender_port_ = 0;
  std::int32_t local_port_ = 0;
  std::uint32_t sender_ip_ = 0;
  std::uint32_t local_ip_ = 0;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::uint32_t group_ = 0;  // the joined multicast group, 0 for a plain socket
  std::int32_t last_error_ = 0;
};

}  // namespace engine::base
