// SPDX-License-Identifier: MIT
#pragma once
// The narrow interfaces through which the DHT node reaches the world: the datagram transport, the
// clock, the random source and the host resolver, plus the endpoint type they share.
//
// Addresses are IPv4 values in network byte order (the first octet is the byte at the lowest
// address, as `engine::base::MakeIPv4` builds them); ports are host order.
//
// Threading: the node calls its transport, clock and random source from its own thread and, for
// queries sent by lookups, from the threads that step those lookups; implementations must allow
// that. The system implementations below do.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace engine::dht {

// An IPv4 address and port.
struct KadEndpoint {
  std::uint32_t ip = 0;    // network order
  std::uint16_t port = 0;  // host order

  friend bool operator==(const KadEndpoint&, const KadEndpoint&) = default;
};

// Sends one datagram. The UDP port is shared with the UDP transport server, which owns the socket.
class KadTransport {
 public:
  virtual ~KadTransport() = default;
  // True when the datagram was handed to the socket.
  [[nodiscard]] virtual bool Send(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) = 0;
};

class KadClock {
 public:
  virtual ~KadClock() = default;
  // Engine uptime seconds (`GetUptimeSeconds`): starts at 1, 0 means "never".
  virtual std::uint32_t UptimeSeconds() = 0;
  // Milliseconds, wrapping at 2^32 (`GetTickCount`).
  virtual std::uint32_t TickMs() = 0;
};

class KadRandom {
 public:
  virtual ~KadRandom() = default;
  // Fills the buffer; false when no randomness could be had.
  [[nodiscard]] virtual bool Fill(void* buffer, std::size_t n) = 0;
};

// Host name to IPv4 for the bootstrap routers. Must not block longer than its own bounded wait.
class KadResolver {
 public:
  virtual ~KadResolver() = default;
  // The address (network order), or nothing when the name could not be resolved.
  virtual std::optional<std::uint32_t> ResolveIPv4(const std::string& host) = 0;
};

// The engine's own implementations: the engine clock, the kernel's randomness, the engine
// resolver with its bounded wait and failed-host list. Each is a process-wide object.
KadClock& SystemKadClock();
KadRandom& SystemKadRandom();
KadResolver& SystemKadResolver();

}  // namespace engine::dht
