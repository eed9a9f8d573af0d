// SPDX-License-Identifier: MIT
#pragma once
// The engine's side of the UDP transport: the rendezvous server setting, the transport's server
// brought up with the first task and released with the last, and what the listeners and the task
// threads ask of it (is it running, is a NAT port known).
//
// The rendezvous host is empty by default. Without one the server does not start (the start-up
// refuses it, which is logged once per process) and the engine runs on TCP alone, exactly as
// without a transport; the listener over the transport is then never opened.
//
// Threads: the setting may be changed from any thread; it is read when the first task registers,
// so a change reaches the server at the next first task. The start and stop calls come from task
// registration (one thread at a time by the engine core's ordering); the queries from any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/udp_transport.hpp"

namespace engine::task {

inline constexpr std::int32_t kDefaultRendezvousPort = 82;
inline constexpr std::size_t kMaxRendezvousHostLength = 127;
inline constexpr std::int32_t kUdpKeepAliveSeconds = 52;
inline constexpr std::int32_t kUdpTimeoutSeconds = 30;

// Sets the rendezvous server: false (nothing changes) for a host longer than 127 bytes or one with
// a blank or control byte, or a port outside 1..65535. An empty host switches the transport off
// from the next first task on.
bool SetRendezvousServer(std::string_view host, std::int32_t port);
std::string GetRendezvousHost();
std::int32_t GetRendezvousPort();

// The server configuration for this engine: the rendezvous server, keep-alive 52 s, time-out 30 s,
// the local IP and UDP port, and the first 8 bytes of the engine id as the transport's peer id.
// The engine starts the server on its listen port (not on 8000): the port follows the published
// listen port anyway, and a move right after the first registration would send the rendezvous
// server's answer to a port no longer open.
engine::base::UdpServerConfig MakeUdpServerConfig(const std::string& host, std::int32_t port,
                                                  const std::array<std::uint8_t, 16>& engine_id, std::uint32_t local_ip,
                                                  std::int32_t local_port);

// With the first task: starts the transport's server. False when it did not start (no host, a
// host or port the server refuses); the first such refusal of the process is logged.
bool StartUdpTransport(const std::array<std::uint8_t, 16>& engine_id);
// With the last task: releases every transport connection (the server stays for the next task).
void StopUdpTransport();
// At engine shutdown: stops and destroys the server.
void DestroyUdpTransport();
// The server was started and not stopped since.
bool IsUdpTransportRunning();
// The server learned its public port from the rendezvous server.
bool IsUdpNatPortKnown();
// Hands the published listen address to the server, which moves its port there.
void SetUdpTransportLocalAddress(std::uint32_t ip, std::int32_t port);

}  // namespace engine::task
