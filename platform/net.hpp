// SPDX-License-Identifier: MIT
#pragma once
// IPv4 sockets, readiness waits, the machine's interface addresses and name lookup: the one place
// that speaks to the system's socket interface.
//
// Conventions:
// - Addresses are IPv4 values in network byte order (the first octet is the byte at the lowest
//   address); ports are in host order.
// - Every descriptor is made close-on-exec and non-blocking: nothing here ever blocks the caller
//   except `WaitSocket`, for the time it is given. Readiness is tested with poll, which has no
//   limit on descriptor numbers.
// - Failures are values: a call that fails returns its failure value (-1 or false) and writes the
//   engine's error number (platform/net_errors.hpp) to `*error`, which must not be null. A call
//   that cannot go on now returns kWsaEwouldblock there.
// - Sends never raise SIGPIPE.
// Every call is safe from any thread; a descriptor is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

struct Ipv4Endpoint {
  std::uint32_t ip = 0;    // network order
  std::uint16_t port = 0;  // host order
};

enum class SocketKind { kStream, kDatagram };

SocketHandle OpenSocket(SocketKind kind, int* error);
void CloseSocket(SocketHandle socket);

bool SetReuseAddress(SocketHandle socket, int* error);
bool SetBroadcast(SocketHandle socket, bool on, int* error);
// The kernel's buffer sizes (as it reports them: Linux doubles what it is asked for).
bool GetSendBufferSize(SocketHandle socket, std::int32_t* bytes, int* error);
bool GetReceiveBufferSize(SocketHandle socket, std::int32_t* bytes, int* error);
bool SetSendBufferSize(SocketHandle socket, std::int32_t bytes, int* error);
bool SetReceiveBufferSize(SocketHandle socket, std::int32_t bytes, int* error);
// A stream socket counts as readable for the readiness waits only once `bytes` are queued; a
// non-blocking read still takes whatever is there.
bool SetReceiveLowWatermark(SocketHandle socket, std::int32_t bytes, int* error);

bool BindSocket(SocketHandle socket, Ipv4Endpoint local, int* error);
bool ListenSocket(SocketHandle socket, int backlog, int* error);
// True when the connection is made at once; false with kWsaEwouldblock while it is under way
// (`PendingSocketError` then tells how it ended once the socket is writable).
bool ConnectSocket(SocketHandle socket, Ipv4Endpoint remote, int* error);
// The error of a connect that has ended (SO_ERROR), 0 when it succeeded or is still under way.
int PendingSocketError(SocketHandle socket);
// A new connection, or kInvalidSocket: kWsaEwouldblock when none waits, and also for the
// failures of a single incoming connection that leave the listener sound (reset before accept,
// a network error on the new connection, an interrupted call).
SocketHandle AcceptSocket(SocketHandle listener, Ipv4Endpoint* peer, int* error);
bool GetLocalEndpoint(SocketHandle socket, Ipv4Endpoint* local, int* error);

// Bytes taken (> 0), or -1. A send of 0 bytes returns 0.
std::int64_t SendBytes(SocketHandle socket, const void* bytes, std::size_t n, int* error);
// Bytes read (> 0), 0 when the peer closed its side, or -1.
std::int64_t ReceiveBytes(SocketHandle socket, void* buffer, std::size_t n, int* error);
std::int64_t SendDatagram(SocketHandle socket, const void* bytes, std::size_t n, Ipv4Endpoint to, int* error);
// One datagram: its length (0 is a valid empty datagram), or -1. A datagram longer than the
// buffer is consumed, cut to the buffer and reported with `*truncated` set.
std::int64_t ReceiveDatagram(SocketHandle socket, void* buffer, std::size_t n, Ipv4Endpoint* from, bool* truncated,
                             int* error);

// Readiness.
inline constexpr unsigned kReadable = 1;
inline constexpr unsigned kWritable = 2;
inline constexpr unsigned kFailed = 4;  // an error or hang-up on the socket
// Waits until the socket is ready for one of `wanted` (kReadable, kWritable) or has failed, at
// most `timeout_ms` (negative: without limit; 0: only looks). Returns the readiness found (0 when
// the time ran out), or -1 for an unusable descriptor.
int WaitSocket(SocketHandle socket, unsigned wanted, std::int64_t timeout_ms, int* error);
// Waits until one of `count` sockets is readable or has failed, at most `timeout_ms` (0: only
// looks). Returns how many are ready (0 when the time ran out), or -1 when the wait itself failed.
// An entry that is not a descriptor (kInvalidSocket) is left out; with none left it only sleeps.
int WaitSocketsReadable(const SocketHandle* sockets, std::size_t count, std::int64_t timeout_ms, int* error);

// Multicast: the interface by its IPv4 address.
bool JoinMulticastGroup(SocketHandle socket, std::uint32_t group, std::uint32_t interface_ip, int* error);
bool SetMulticastInterface(SocketHandle socket, std::uint32_t interface_ip, int* error);
bool SetMulticastTtl(SocketHandle socket, int ttl, int* error);
bool SetMulticastLoop(SocketHandle socket, bool on, int* error);

// The IPv4 addresses of the interfaces that are up and not loopback, in the system's order.
std::vector<std::uint32_t> ListInterfaceAddresses();

// The dotted-quad forms the classic inet_addr takes ("1.2.3.4", "1.2", hex and octal parts):
// the address, or 0xFFFFFFFF when the text is not one (as is 255.255.255.255 itself). A text
// with a blank or control byte anywhere is not one.
std::uint32_t ParseInetAddr(const char* text);

// Looks a host name up (IPv4 only, blocking): 0 with the addresses in the system's order, without
// repeats, or the engine's resolver error number (kWsaHostNotFound, kWsaNoData, ...).
int LookupHostName(const char* name, std::vector<std::uint32_t>* addresses);

}  // namespace platform
