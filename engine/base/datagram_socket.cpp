// SPDX-License-Identifier: MIT
#include "engine/base/datagram_socket.hpp"

#include <cstdio>
#include <cstring>

#include "engine/base/engine_log.hpp"
#include "engine/base/helpers.hpp"
#include "engine/base/net_address.hpp"
#include "platform/net_errors.hpp"

namespace engine::base {
namespace {

// Owns one UDP descriptor and keeps enough state to rebuild it after an error. `Bind` and
// `JoinMulticastGroup` check their arguments and hand over to `Open`, which sets `bound_` only
// after the last option is applied. The broadcast switch, the group and the local address outlive
// `Close`, so `SendTo` can bind again by itself, while `ReceiveFrom` just returns -1 on a closed
// socket. A failure while opening goes through `Fail`, which leaves no half-configured descriptor
// behind.
constexpr int kBindLogChannel = 7;

bool IsMulticastIPv4(std::uint32_t address) {
  std::uint8_t octets[4];
  std::memcpy(octets, &address, sizeof octets);
  return octets[0] >= 224 && octets[0] <= 239;
}

void LogBindError(int error) {
  CTolvaneLogApi* log = EngineLog();
  if (log == nullptr) return;
  char text[64];
  // The fixed text takes 32 bytes and a 64-bit number at most 20 digits, so 64 bytes hold even a
  // negative error cast to unsigned.
  std::snprintf(text, sizeof text, "socket bind error : Last Error(%lu)", static_cast<unsigned long>(error));
  log->Write(text, kBindLogChannel, kBindLogChannel);
}

}  // namespace

QDatagramSocket::~QDatagramSocket() { Close(); }

// May be called repeatedly. `local_ip_`, `local_port_` and `group_` stay as they were, because
// `SendTo` reopens from them.
void QDatagramSocket::Close() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  bound_ = false;
}

bool QDatagramSocket::Fail(int error) {
  last_error_ = error;
  Close();
  return false;
}

bool QDatagramSocket::Open(std::uint32_t bind_ip, std::int32_t port, bool group) {
  // The old descriptor goes first; otherwise a reopen on the same port would collide with this
  // object's own binding.
  Close();
  int error = 0;
  socket_ = platform::OpenSocket(platform::SocketKind::kDatagram, &error);
  if (socket_ == platform::kInvalidSocket) {
    LogBindError(error);
    return Fail(error);
  }
  // Members of one group on this machine (several engines) share its port.
  if (group && !platform::SetReuseAddress(socket_, &error)) return Fail(error);
  // Address reuse has to be set before this call, since the bind is where a port conflict is
  // decided.
  if (!platform::BindSocket(socket_, {bind_ip, static_cast<std::uint16_t>(port)}, &error)) {
    LogBindError(error);
    return Fail(error);
  }
  // With port 0 the system has chosen the port, so it is read back; a later reopen in `SendTo`
  // then asks for that same port again.
  platform::Ipv4Endpoint local;
  if (!platform::GetLocalEndpoint(socket_, &local, &error)) return Fail(error);
  local_ip_ = local.ip;
  local_port_ = local.port;
  // Multicast never leaves by the default route: always from the engine's own interface.
  std::uint32_t interface_ip = IsValidIPv4(bind_ip) && !group ? bind_ip : BindAddressFor(0);
  // For a group, `bind_ip` is the group's address and names no interface, which is why the choice
  // above skips it.
  if (!IsValidIPv4(interface_ip)) interface_ip = GetLocalIPv4();
  if (!platform::SetMulticastInterface(socket_, interface_ip, &error) ||
      !platform::SetMulticastTtl(socket_, kMulticastTtl, &error)) {
    return Fail(error);
  }
  if (group) {
    if (!platform::JoinMulticastGroup(socket_, bind_ip, interface_ip, &error) ||
        !platform::SetMulticastLoop(socket_, true, &error)) {
      return Fail(error);
    }
  }
  // The option belongs to the descriptor, so each new socket needs it again from the remembered
  // switch.
  if (broadcast_ && !platform::SetBroadcast(socket_, true, &error)) return Fail(error);
  bound_ = true;
  return true;
}

// Port 0 is accepted here but not in `JoinMulticastGroup`, where the port must be the one the
// group uses. A bad port also closes a socket that was open.
bool QDatagramSocket::Bind(std::int32_t port, std::uint32_t ip) {
  if (port < 0 || port > 65535) return Fail(platform::kWsaEinval);
  group_ = 0;
  return Open(BindAddressFor(ip), port, false);
}

bool QDatagramSocket::JoinMulticastGroup(std::uint32_t group, std::int32_t port) {
  if (!IsMulticastIPv4(group) || !IsValidPort(port)) return Fail(platform::kWsaEinval);
  group_ = group;
  return Open(group, port, true);
}

// The switch is remembered even without a socket, and `Open` applies it later. A failure here
// records the error but leaves the socket open.
bool QDatagramSocket::SetBroadcast(bool on) {
  broadcast_ = on;
  int error = 0;
  if (socket_ != platform::kInvalidSocket && !platform::SetBroadcast(socket_, on, &error)) {
    last_error_ = error;
    return false;
  }
  return true;
}

bool QDatagramSocket::SendTo(const void* bytes, std::int32_t n, std::uint32_t ip, std::int32_t port) {
  if (bytes == nullptr || n < 1 || n > kMaxDatagramBytes) {
    last_error_ = n > kMaxDatagramBytes ? platform::kWsaEmsgsize : platform::kWsaEinval;
    return false;
  }
  if (!IsValidIPv4(ip) || !IsValidPort(port)) {
    last_error_ = platform::kWsaEinval;
    return false;
  }
  // Also true after a failed send cleared `bound_` while the descriptor still exists; `Open`
  // closes that one first. A socket that was never bound has port 0 and gets one from the system.
  if (!IsOpen()) {
    const bool rebound =
        group_ != 0 ? Open(group_, local_port_, true) : Open(BindAddressFor(local_ip_), local_port_, false);
    if (!rebound) return false;
  }
  int error = 0;
  const platform::Ipv4Endpoint to{ip, static_cast<std::uint16_t>(port)};
  std::int64_t sent = platform::SendDatagram(socket_, bytes, static_cast<std::size_t>(n), to, &error);
  // Waits once and retries once. If the wait itself fails, `sent` stays negative and `error` now
  // holds the wait's error, which is what gets recorded below.
  if (sent < 0 && error == platform::kWsaEwouldblock && blocking_) {
    if (platform::WaitSocket(socket_, platform::kWritable, -1, &error) > 0) {
      sent = platform::SendDatagram(socket_, bytes, static_cast<std::size_t>(n), to, &error);
    }
  }
  if (sent == n) return true;
  last_error_ = sent < 0 ? error : platform::kWsaEmsgsize;
  // A full send buffer is passing and keeps the socket usable. After another error `IsOpen` is
  // false, so `ReceiveFrom` returns -1 until a send or a bind makes a new socket.
  if (last_error_ != platform::kWsaEwouldblock) bound_ = false;
  return false;
}

std::int32_t QDatagramSocket::ReceiveFrom(void* buffer, std::int32_t n) {
  if (!IsOpen()) return -1;
  if (buffer == nullptr || n < 1) {
    last_error_ = platform::kWsaEinval;
    return -1;
  }
  const std::int32_t room = n < kMaxDatagramBytes ? n : kMaxDatagramBytes;
  for (;;) {
    int error = 0;
    if (blocking_ && platform::WaitSocket(socket_, platform::kReadable, -1, &error) < 0) {
      last_error_ = error;
      return -1;
    }
    platform::Ipv4Endpoint from;
    bool truncated = false;
    const std::int64_t r =
        platform::ReceiveDatagram(socket_, buffer, static_cast<std::size_t>(room), &from, &truncated, &error);
    if (r < 0) {
      if (error == platform::kWsaEwouldblock) {
        // Readiness is only a hint: the datagram may be gone by the time of the read, so a
        // blocking socket waits again.
        if (blocking_) continue;
        return 0;
      }
      last_error_ = error;
      return -1;
    }
    if (truncated) {
      // A datagram cut to the buffer is not the datagram that was sent: drop it.
      last_error_ = platform::kWsaEmsgsize;
      // A blocking socket waits for the next datagram; a non-blocking one reads on until one fits
      // or nothing waits. The sender fields still describe the last datagram handed over.
      continue;
    }
    sender_ip_ = from.ip;
    sender_port_ = from.port;
    return static_cast<std::int32_t>(r);
  }
}

bool QDatagramSocket::Grow(bool receive, std::int32_t bytes) {
  if (socket_ == platform::kInvalidSocket) {
    last_error_ = platform::kWsaEnotsock;
    return false;
  }
  if (bytes <= 0) bytes = kDefaultDatagramBufferBytes;
  int error = 0;
  std::int32_t current = 0;
  const bool read = receive ? platform::GetReceiveBufferSize(socket_, &current, &error)
                            : platform::GetSendBufferSize(socket_, &current, &error);
  if (!read) {
    last_error_ = error;
    return false;
  }
  // The kernel reports twice what it was asked for; compare like with like.
  if (current / 2 >= bytes) return true;
  // Reached only to enlarge: a reported 16384 counts as 8192, so a request for 8192 has already
  // returned and one for 10000 gets here.
  const bool set = receive ? platform::SetReceiveBufferSize(socket_, bytes, &error)
                           : platform::SetSendBufferSize(socket_, bytes, &error);
  if (!set) last_error_ = error;
  return set;
}

bool QDatagramSocket::SetSendBufferSize(std::int32_t bytes) { return Grow(false, bytes); }

bool QDatagramSocket::SetReceiveBufferSize(std::int32_t bytes) { return Grow(true, bytes); }

}  // namespace engine::base
