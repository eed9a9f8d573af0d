// SPDX-License-Identifier: MIT
#pragma once
// The process-wide calls of the UDP transport: one `QUInternalServer` per process, made by
// `QUStartup` and deleted by `QUDestroyServer`, and the socket-like calls the stream sockets use.
//
// Lifecycle: `QUStartup` validates the configuration, makes the server over a real datagram socket
// and the engine's clocks and starts its thread ("UDPServer"); later calls only switch the
// transport on again. `QUCleanup` switches the transport off (every connection released, the port
// closed unless the DHT keeps it), the thread keeps running. `QUStopServer` and `QUDestroyServer`
// stop the thread and delete the server. Creation and deletion run under `EngineGlobalLock`.
//
// Errors are values, as in the server: -1 (0 for `QUSocket` and `QUAccept`) with the Winsock-style
// number in `QUGetLastError` (of the calling thread). With no server every socket call fails with
// 10093 (not initialised).
//
// Threads: callable from any thread. A call that is under way when the server is deleted finishes
// on the old server (it is freed after the last such call returns); `QUSelect` waiting then returns
// -1 with 10093. The pointer `QUGetServer` gives is valid until `QUDestroyServer`.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/udp_transport.hpp"

namespace engine::base {

// The server, or null before `QUStartup` and after `QUDestroyServer`.
QUInternalServer* QUGetServer();
// 0 when started or already running (the transport is switched on again either way), -1 for a bad
// configuration (see `ValidateUdpServerConfig`: an empty rendezvous host among others) or when
// the thread cannot start.
int QUStartup(const UdpServerConfig& config);
// Switches the transport off (the public address is forgotten, the last error becomes 0); the
// thread and the port the DHT may hold stay.
void QUCleanup();
// Stop the thread, release everything, delete the server and log "UDPServer Thread Stopped.. ".
// Harmless when no server exists.
void QUStopServer();
void QUDestroyServer();

// False with no server or before the rendezvous server reported a public address.
bool QUIsBehindNat();
// A public IPv4 and a public UDP port (the address report's second word) were reported.
bool QUNatPortKnown();
void QUSetLocalAddress(std::uint32_t ip, std::int32_t port);
// One datagram of 1..8192 bytes from the server's port; false with no server.
bool QUSendDatagram(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port);
// The DHT's side of the port (see `UdpDhtSink`); ignored with no server.
void QUSetDhtSink(UdpDhtSink* sink);

UdpSocketId QUSocket();
int QUBind(UdpSocketId s, std::uint32_t port);
int QUListen(UdpSocketId s, std::int32_t backlog);
int QUConnect(UdpSocketId s, const UdpAddress& to);
UdpSocketId QUAccept(UdpSocketId s, UdpAddress* from);
std::int32_t QUSend(UdpSocketId s, std::span<const std::uint8_t> bytes);
std::int32_t QURecv(UdpSocketId s, std::span<std::uint8_t> buffer);
int QUCloseSocket(UdpSocketId s);
int QUGetSockName(UdpSocketId s, UdpAddress* name);
// See `QUInternalServer::Select`: each non-null set keeps the records ready in it; the number of
// entries kept in all sets, 0 at the time-out (ms; negative waits without limit), or -1.
int QUSelect(std::vector<UdpSocketId>* read, std::vector<UdpSocketId>* write, std::vector<UdpSocketId>* error,
             std::int32_t timeout_ms);
int QUGetLastError();

}  // namespace engine::base
