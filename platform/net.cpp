// SPDX-License-Identifier: MIT
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/net_errors.hpp"

namespace platform {
namespace {

// Wraps the system's IPv4 socket calls and translates errno into the engine's error numbers. A
// stream socket goes from OpenSocket through bind, listen and accept, or through connect, to the
// send and receive calls. Descriptors are non-blocking, so a caller told that a call would block
// waits in WaitSocket or WaitSocketsReadable and tries again. ToSockaddr and FromSockaddr convert
// between Ipv4Endpoint and sockaddr_in, where the port changes byte order and the address does
// not. The calls share no state except a poll list kept per thread.
sockaddr_in ToSockaddr(Ipv4Endpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = endpoint.ip;
  return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  return Ipv4Endpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

// Returns false so that a caller can report and leave in one statement. It must run right after
// the failed call, before anything else can overwrite errno.
bool Fail(int* error) {
  *error = WsaErrorFromErrno(errno);
  return false;
}

bool SetIntOption(SocketHandle socket, int level, int name, int value, int* error) {
  if (setsockopt(socket, level, name, &value, sizeof value) != 0) return Fail(error);
  return true;
}

bool GetIntOption(SocketHandle socket, int level, int name, std::int32_t* value, int* error) {
  int v = 0;
  socklen_t length = sizeof v;
  if (getsockopt(socket, level, name, &v, &length) != 0) return Fail(error);
  *value = v;
  return true;
}

// Errors that belong to one incoming connection, not to the listener (see accept(2)).
bool IsTransientAcceptError(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:  // a firewall rule refused this one connection
      return true;
    // Errors such as EMFILE or EBADF concern the process or the listener itself, so they reach the
    // caller as real failures.
    default:
      return false;
  }
}

}  // namespace

SocketHandle OpenSocket(SocketKind kind, int* error) {
  // Setting both flags in socket() itself leaves no moment in which a fork and exec on another
  // thread could inherit the descriptor.
  const int type = (kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  const int s = ::socket(AF_INET, type, 0);
  if (s < 0) {
    Fail(error);
    return kInvalidSocket;
  }
  return s;
}

void CloseSocket(SocketHandle socket) {
  // close() releases the descriptor even when it reports EINTR on Linux: never retry.
  if (socket >= 0) ::close(socket);
}

bool SetReuseAddress(SocketHandle socket, int* error) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1, error);
}

bool SetBroadcast(SocketHandle socket, bool on, int* error) {
  return SetIntOption(socket, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, error);
}

bool GetSendBufferSize(SocketHandle socket, std::int32_t* bytes, int* error) {
  return GetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes, error);
}
bool GetReceiveBufferSize(SocketHandle socket, std::int32_t* bytes, int* error) {
  return GetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes, error);
}
// Success does not prove that the size was granted: the kernel silently caps the request at its
// configured limit, and GetSendBufferSize tells the real figure.
bool SetSendBufferSize(SocketHandle socket, std::int32_t bytes, int* error) {
  return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes, error);
}
bool SetReceiveBufferSize(SocketHandle socket, std::int32_t bytes, int* error) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes, error);
}

bool SetReceiveLowWatermark(SocketHandle socket, std::int32_t bytes, int* error) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVLOWAT, bytes, error);
}

// Port 0 makes the kernel pick a free port, which GetLocalEndpoint can then report.
bool BindSocket(SocketHandle socket, Ipv4Endpoint local, int* error) {
  const sockaddr_in address = ToSockaddr(local);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fail(error);
  return true;
}

bool ListenSocket(SocketHandle socket, int backlog, int* error) {
  if (::listen(socket, backlog) != 0) return Fail(error);
  return true;
}

bool ConnectSocket(SocketHandle socket, Ipv4Endpoint remote, int* error) {
  const sockaddr_in address = ToSockaddr(remote);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // An interrupted connect goes on in the background, as EINPROGRESS does: never call it again.
  if (errno == EINTR) {
    *error = kWsaEwouldblock;
    return false;
  }
  return Fail(error);
}

// Reading SO_ERROR also clears it, so a second call no longer reports the same failure and the
// caller has to keep the first answer.
int PendingSocketError(SocketHandle socket) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return WsaErrorFromErrno(errno);
  return WsaErrorFromErrno(value);
}

SocketHandle AcceptSocket(SocketHandle listener, Ipv4Endpoint* peer, int* error) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // The flags are given again because on Linux an accepted descriptor does not inherit the
  // listener's non-blocking mode.
  const int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    *error = IsTransientAcceptError(errno) ? kWsaEwouldblock : WsaErrorFromErrno(errno);
    return kInvalidSocket;
  }
  *peer = FromSockaddr(address);
  return s;
}

bool GetLocalEndpoint(SocketHandle socket, Ipv4Endpoint* local, int* error) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return Fail(error);
  if (address.sin_family != AF_INET) {
    *error = kWsaEafnosupport;
    return false;
  }
  *local = FromSockaddr(address);
  return true;
}

std::int64_t SendBytes(SocketHandle socket, const void* bytes, std::size_t n, int* error) {
  // Skips the system call, so even an unusable descriptor gives 0 here and `*error` stays as it
  // was.
  if (n == 0) return 0;
  ssize_t rc;
  // EINTR means that no byte was taken, so repeating the call cannot send anything twice.
  do {
    // A stream socket may take fewer bytes than offered: if 600 of 1000 are accepted, the caller
    // must send the other 400 itself.
    rc = ::send(socket, bytes, n, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    Fail(error);
    return -1;
  }
  return rc;
}

std::int64_t ReceiveBytes(SocketHandle socket, void* buffer, std::size_t n, int* error) {
  ssize_t rc;
  do {
    rc = ::recv(socket, buffer, n, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    Fail(error);
    return -1;
  }
  return rc;
}

std::int64_t SendDatagram(SocketHandle socket, const void* bytes, std::size_t n, Ipv4Endpoint to, int* error) {
  const sockaddr_in address = ToSockaddr(to);
  ssize_t rc;
  do {
    rc = ::sendto(socket, bytes, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    Fail(error);
    return -1;
  }
  return rc;
}

std::int64_t ReceiveDatagram(SocketHandle socket, void* buffer, std::size_t n, Ipv4Endpoint* from, bool* truncated,
                             int* error) {
  sockaddr_in address{};
  iovec io{buffer, n};
  // recvmsg is used for its msg_flags: a 1500-byte datagram read into a 512-byte buffer returns
  // 512, and MSG_TRUNC tells that the rest was lost.
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  ssize_t rc;
  do {
    rc = ::recvmsg(socket, &message, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    Fail(error);
    return -1;
  }
  *truncated = (message.msg_flags & MSG_TRUNC) != 0;
  *from = FromSockaddr(address);
  return rc;
}

int WaitSocket(SocketHandle socket, unsigned wanted, std::int64_t timeout_ms, int* error) {
  pollfd entry{};
  entry.fd = socket;
  if (wanted & kReadable) entry.events |= POLLIN;
  if (wanted & kWritable) entry.events |= POLLOUT;
  const std::uint64_t start = MonotonicMs();
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const std::int64_t elapsed = static_cast<std::int64_t>(MonotonicMs() - start);
      // The time left is worked out anew in each round, so interruptions do not stretch the wait:
      // with 500 ms asked and 120 ms gone, poll gets 380. An overspent budget becomes 0, a last
      // look, because a negative value would make poll wait without limit.
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(timeout_ms - elapsed, 0, INT_MAX));
    }
    entry.revents = 0;
    const int rc = ::poll(&entry, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      Fail(error);
      return -1;
    }
    if (rc == 0) return 0;
    // poll reports a descriptor that is not open as an event, not as a failed call, so it is
    // turned into an error here.
    if (entry.revents & POLLNVAL) {
      *error = kWsaEnotsock;
      return -1;
    }
    int ready = 0;
    if (entry.revents & POLLIN) ready |= static_cast<int>(kReadable);
    if (entry.revents & POLLOUT) ready |= static_cast<int>(kWritable);
    // poll sets these whether or not they were asked for, so a wait for writability alone also
    // ends when the connection fails. A refused connect can give kWritable and kFailed together, 2
    // | 4 = 6.
    if (entry.revents & (POLLERR | POLLHUP)) ready |= static_cast<int>(kFailed);
    return ready;
  }
}

int WaitSocketsReadable(const SocketHandle* sockets, std::size_t count, std::int64_t timeout_ms, int* error) {
  // One wait per scheduling round of a task: the entries are kept between calls of the thread.
  thread_local std::vector<pollfd> entries;
  entries.clear();
  for (std::size_t i = 0; i < count; ++i) {
    if (sockets[i] != kInvalidSocket) entries.push_back(pollfd{sockets[i], POLLIN, 0});
  }
  const std::uint64_t start = MonotonicMs();
  for (;;) {
    const std::int64_t elapsed = static_cast<std::int64_t>(MonotonicMs() - start);
    // Unlike in WaitSocket, a negative timeout does not mean an endless wait: it is raised to 0
    // and only looks.
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(timeout_ms - elapsed, 0, INT_MAX));
    const int rc = ::poll(entries.data(), entries.size(), wait_ms);
    // The count includes entries that carry only POLLERR, POLLHUP or POLLNVAL, so a read may still
    // fail. Which sockets are ready is not passed on; the caller has to try them.
    if (rc >= 0) return rc;
    if (errno != EINTR) {
      Fail(error);
      return -1;
    }
  }
}

bool JoinMulticastGroup(SocketHandle socket, std::uint32_t group, std::uint32_t interface_ip, int* error) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interface_ip;
  if (setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return Fail(error);
  return true;
}

bool SetMulticastInterface(SocketHandle socket, std::uint32_t interface_ip, int* error) {
  in_addr address{};
  address.s_addr = interface_ip;
  if (setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0) return Fail(error);
  return true;
}

bool SetMulticastTtl(SocketHandle socket, int ttl, int* error) {
  return SetIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, ttl, error);
}

bool SetMulticastLoop(SocketHandle socket, bool on, int* error) {
  return SetIntOption(socket, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0, error);
}

std::vector<std::uint32_t> ListInterfaceAddresses() {
  std::vector<std::uint32_t> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, and one with several addresses appears
    // once for each.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    result.push_back(address.sin_addr.s_addr);
  }
  freeifaddrs(list);
  return result;
}

std::uint32_t ParseInetAddr(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  // inet_addr stops at a blank and ignores what follows; a text with anything after the number
  // is not an address.
  for (const char* p = text; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) return INADDR_NONE;
  }
  return inet_addr(text);
}

int LookupHostName(const char* name, std::vector<std::uint32_t>* addresses) {
  addresses->clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &list);
  // errno goes along because the resolver code EAI_SYSTEM leaves the real cause there.
  if (rc != 0) return WsaErrorFromResolver(rc, errno);
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in address{};
    std::memcpy(&address, entry->ai_addr, sizeof address);
    const std::uint32_t ip = address.sin_addr.s_addr;
    if (std::find(addresses->begin(), addresses->end(), ip) == addresses->end()) addresses->push_back(ip);
  }
  freeaddrinfo(list);
  return addresses->empty() ? kWsaNoData : 0;
}

}  // namespace platform
