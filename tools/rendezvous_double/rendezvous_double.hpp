// SPDX-License-Identifier: MIT
#pragma once
// A test double of the rendezvous server that the UDP transport registers with and asks for its
// peers' public addresses. Test support only: the engine never depends on it.
//
// It speaks the rendezvous datagrams (all 32-bit fields big-endian, IPv4 addresses in network
// order, byte for byte on the wire), written out here from their layouts rather than with the
// engine's encoders, so that a layout fault on one side is not mirrored on the other:
//
//   registration (64 B)   0..11 zero | +12 2 | +16 id block (12) | +28 sequence | +32 local IPv4 |
//                         +36 local port | 40..63 zero
//     -> address report (8 B) to the observed source: +0 observed IPv4 | +4 observed port
//   keep-alive probe      8 zero bytes: refreshes the sender's registration, no answer
//   batch (48 + 16n B)    0..11 zero | +12 3 | +16 id block | +28 batch number | +32 local IPv4 |
//                         +36 local port | +40 1 | +44 n (1..13) | entries: +0 IPv4, +4 zero,
//                         +8 peer id (8)
//     -> batch reply (>= 64 B) to the source: 0..11 zero | +12 0x80000003 | +16 the requester's id
//        block | +28 its batch number | 32..43 zero | +44 count | entries: +0 public IPv4,
//        +4 public port, +8 peer id; for an address-form id an echo entry (zero IPv4, port
//        0xFFFFFFFF, the id as asked) comes before the real one; unknown targets are left out
//     -> relay notice (32 B) to each known target: +0 0x33333333 | +4 the requester's id block |
//        16..19 zero | +20 the requester's observed IPv4 | +24 its observed port | 28..31 zero
//
// Targets are known by their latest registration, keyed by peer id (the first 8 bytes of the id
// block). An address-form id (first two bytes 0, then IPv4 and port) names the registration whose
// observed IPv4 is that address and whose observed or local port is that port.
//
// Threads: one thread at a time (the caller's); `Process` never blocks.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/udp_transport.hpp"

namespace tools::rendezvous {

struct Endpoint {
  std::uint32_t ip = 0;   // network order
  std::int32_t port = 0;  // host order
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "a.b.c.d" or "a.b.c.d:port" (port 1..65535); nothing for anything else. Without a port the
// result's port is 0.
std::optional<Endpoint> ParseEndpoint(std::string_view text);
std::string FormatEndpoint(const Endpoint& e);

enum class DatagramKind { kRegistration, kProbe, kBatch, kIgnored };
const char* KindName(DatagramKind kind);

struct LoggedDatagram {
  std::uint32_t tick_ms = 0;
  Endpoint from;
  DatagramKind kind = DatagramKind::kIgnored;
  std::vector<std::uint8_t> bytes;
};
// "<tick> <ip>:<port> <kind> <length> <hex of the first 64 bytes>"
std::string FormatLogLine(const LoggedDatagram& d);

// Test switches; the defaults make a well-behaved server.
struct Switches {
  bool silent = false;                                   // answers nothing at all
  bool answer_registrations = true;                      // false: registrations get no address report
  bool relay_notices = true;                             // false: known targets get no relay notice
  std::optional<Endpoint> reported;                      // reported instead of the observed address (port 0: observed)
  int drop_every = 0;                                    // drops every Nth reply (address reports and batch replies)
  std::uint32_t delay_ms = 0;                            // holds every reply back this long
  engine::base::UdpDatagramPort* answer_port = nullptr;  // answers leave from this port instead
};

struct Counts {
  int registrations = 0;
  int probes = 0;
  int batches = 0;
  int ignored = 0;          // datagrams that fit no layout
  int replies_dropped = 0;  // by `drop_every`
  int relay_notices = 0;
};

class RendezvousDouble {
 public:
  // Speaks through `port`, already open (a simulated or a real one); `clock` times the delays.
  RendezvousDouble(engine::base::UdpDatagramPort& port, engine::base::UdpClock& clock);
  explicit RendezvousDouble(engine::base::UdpDatagramPort& port)
      : RendezvousDouble(port, engine::base::EngineUdpClock()) {}

  // Reads every datagram waiting and answers it; sends held-back replies that are due. Returns
  // the datagrams read.
  int Process();

  Switches switches;
  Counts counts;
  // Every datagram received, oldest first; at most `log_limit` are kept (the oldest go first).
  const std::deque<LoggedDatagram>& Log() const { return log_; }
  std::size_t log_limit = 65536;
  // Also handed every datagram received, when set.
  std::function<void(const LoggedDatagram&)> on_datagram;

  struct Registration {
    Endpoint observed;  // the datagram's source
    Endpoint local;     // what the engine wrote at +32 and +36
    std::array<std::uint8_t, 12> id_block{};
    std::uint32_t last_seen_ms = 0;  // the last registration or keep-alive probe
  };
  // The latest registration with this peer id.
  std::optional<Registration> Registered(std::span<const std::uint8_t, 8> peer_id) const;

 private:
  struct Held {
    std::uint32_t due_ms;
    std::vector<std::uint8_t> bytes;
    Endpoint to;
  };
  using PeerId = std::array<std::uint8_t, 8>;

  void OnDatagram(std::span<const std::uint8_t> d, const Endpoint& from);
  DatagramKind Classify(std::span<const std::uint8_t> d) const;
  void OnRegistration(std::span<const std::uint8_t> d, const Endpoint& from);
  void OnProbe(const Endpoint& from);
  void OnBatch(std::span<const std::uint8_t> d, const Endpoint& from);
  const Registration* Lookup(const PeerId& target) const;
  void Reply(std::vector<std::uint8_t> bytes, const Endpoint& to);
  void SendNow(std::span<const std::uint8_t> bytes, const Endpoint& to);

  engine::base::UdpDatagramPort& port_;
  engine::base::UdpClock& clock_;
  std::map<PeerId, Registration> registrations_;
  std::deque<LoggedDatagram> log_;
  std::deque<Held> held_;
  std::vector<std::uint8_t> buffer_;
  int replies_ = 0;
};

}  // namespace tools::rendezvous
