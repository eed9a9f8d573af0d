// SPDX-License-Identifier: MIT
#pragma once
// An in-process network for the UDP transport's tests: a fake clock, datagram ports that meet on
// a simulated wire with seeded loss, duplication, delay (and so reordering) and corruption, and
// NAT boxes in front of private addresses.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/udp_packets.hpp"
#include "engine/base/udp_transport.hpp"
#include "platform/net_errors.hpp"
#include "tools/rendezvous_double/rendezvous_double.hpp"

namespace engine::base::testing {

// Starts just below the 32-bit wrap, so every test also crosses it.
class FakeUdpClock final : public UdpClock {
 public:
  explicit FakeUdpClock(std::uint32_t start_tick = 0xFFFF0000u) : tick_(start_tick) {}
  std::uint32_t TickMs() override { return tick_; }
  std::int64_t EngineSeconds() override { return 1'700'000'000 + static_cast<std::int64_t>(elapsed_ms_ / 1000); }
  std::uint32_t UptimeSeconds() override { return static_cast<std::uint32_t>(1 + elapsed_ms_ / 1000); }
  void Advance(std::uint32_t ms) {
    tick_ += ms;
    elapsed_ms_ += ms;
  }
  std::uint64_t ElapsedMs() const { return elapsed_ms_; }

 private:
  std::uint32_t tick_;
  std::uint64_t elapsed_ms_ = 0;
};

struct Impairment {
  double loss = 0;
  double duplicate = 0;
  double corrupt = 0;
  std::uint32_t max_delay_ms = 0;  // each datagram waits 0..max: reordering
};

struct SimDatagram {
  std::vector<std::uint8_t> bytes;
  std::uint32_t from_ip = 0;
  std::int32_t from_port = 0;
};

class SimNetwork;

class SimPort final : public UdpDatagramPort {
 public:
  explicit SimPort(SimNetwork& net) : net_(net) {}
  ~SimPort() override;
  bool Open(std::uint32_t ip, std::int32_t port) override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  std::int32_t LocalPort() const override { return port_; }
  int SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) override;
  std::int32_t ReceiveFrom(std::span<std::uint8_t> buffer, std::uint32_t* ip, std::int32_t* port) override {
    if (!open_) return -1;
    if (inbox.empty()) return 0;
    SimDatagram d = std::move(inbox.front());
    inbox.pop_front();
    if (d.bytes.size() > buffer.size()) return 0;
    std::copy(d.bytes.begin(), d.bytes.end(), buffer.begin());
    *ip = d.from_ip;
    *port = d.from_port;
    return static_cast<std::int32_t>(d.bytes.size());
  }
  std::uint32_t ip() const { return ip_; }

  std::deque<SimDatagram> inbox;
  int would_block_after = -1;  // sends left before "would block" (-1: never)
  std::uint64_t sent = 0;

 private:
  SimNetwork& net_;
  bool open_ = false;
  std::uint32_t ip_ = 0;
  std::int32_t port_ = 0;
};

// A port-restricted cone NAT in front of some private addresses. A datagram from inside leaves
// from one public port per inside (ip, port), whatever its destination, and opens that mapping to
// its destination (ip, port); a datagram to the public address gets in only through a mapping
// that was opened towards its sender. Mappings never expire.
class SimNat {
 public:
  SimNat(std::uint32_t public_ip, std::vector<std::uint32_t> inside, std::int32_t first_port = 40000)
      : public_ip_(public_ip), inside_(std::move(inside)), next_port_(first_port) {}

  std::uint32_t public_ip() const { return public_ip_; }
  bool Inside(std::uint32_t ip) const { return std::find(inside_.begin(), inside_.end(), ip) != inside_.end(); }

  // The public port for an outgoing datagram; remembers where it went.
  std::int32_t Outbound(std::uint32_t ip, std::int32_t port, std::uint32_t to_ip, std::int32_t to_port) {
    auto it = by_inside_.find({ip, port});
    if (it == by_inside_.end()) {
      const std::int32_t public_port = next_port_++;
      it = by_inside_.emplace(std::pair{ip, port}, public_port).first;
      mappings_[public_port].inside = {ip, port};
    }
    mappings_[it->second].opened.insert({to_ip, to_port});
    return it->second;
  }
  // The inside (ip, port) for a datagram to `public_port` from (from_ip, from_port), or nothing.
  std::optional<std::pair<std::uint32_t, std::int32_t>> Inbound(std::int32_t public_port, std::uint32_t from_ip,
                                                                std::int32_t from_port) {
    const auto it = mappings_.find(public_port);
    if (it == mappings_.end() || it->second.opened.count({from_ip, from_port}) == 0) {
      ++dropped;
      return std::nullopt;
    }
    return it->second.inside;
  }
  // The public port of an inside (ip, port), 0 while it has sent nothing.
  std::int32_t PublicPortOf(std::uint32_t ip, std::int32_t port) const {
    const auto it = by_inside_.find({ip, port});
    return it == by_inside_.end() ? 0 : it->second;
  }

  std::uint64_t dropped = 0;  // inbound datagrams that found no mapping open to their sender

 private:
  struct Mapping {
    std::pair<std::uint32_t, std::int32_t> inside;
    std::set<std::pair<std::uint32_t, std::int32_t>> opened;
  };
  std::uint32_t public_ip_;
  std::vector<std::uint32_t> inside_;
  std::int32_t next_port_;
  std::map<std::pair<std::uint32_t, std::int32_t>, std::int32_t> by_inside_;
  std::map<std::int32_t, Mapping> mappings_;
};

class SimNetwork {
 public:
  SimNetwork(FakeUdpClock& clock, std::uint32_t seed) : clock_(clock), random_(seed) {}

  Impairment impairment;
  // Sees every datagram sent, as it leaves its sender (before any NAT or impairment).
  std::function<void(std::span<const std::uint8_t>, std::uint32_t to_ip, std::int32_t to_port)> tap;

  void Attach(SimPort* p, std::uint32_t ip, std::int32_t port) { ports_[{ip, port}] = p; }
  void Detach(std::uint32_t ip, std::int32_t port) { ports_.erase({ip, port}); }
  bool Taken(std::uint32_t ip, std::int32_t port) const { return ports_.count({ip, port}) != 0; }
  // Puts `nat` (owned by the caller, living as long as the network) in front of its inside hosts.
  void AddNat(SimNat* nat) { nats_.push_back(nat); }

  void Send(std::span<const std::uint8_t> bytes, std::uint32_t from_ip, std::int32_t from_port, std::uint32_t to_ip,
            std::int32_t to_port) {
    if (tap) tap(bytes, to_ip, to_port);
    for (SimNat* nat : nats_) {
      if (nat->Inside(from_ip) && !nat->Inside(to_ip)) {
        from_port = nat->Outbound(from_ip, from_port, to_ip, to_port);
        from_ip = nat->public_ip();
        break;
      }
    }
    if (Chance(impairment.loss)) return;
    const int copies = Chance(impairment.duplicate) ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      SimDatagram d{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), from_ip, from_port};
      if (Chance(impairment.corrupt) && !d.bytes.empty()) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, d.bytes.size() - 1)(random_);
        d.bytes[at] ^= static_cast<std::uint8_t>(1 + random_() % 255);
      }
      const std::uint32_t delay = impairment.max_delay_ms == 0 ? 0
                                                               : std::uniform_int_distribution<std::uint32_t>(
                                                                     0, impairment.max_delay_ms)(random_);
      wire_.emplace(clock_.ElapsedMs() + delay + 1, InFlight{std::move(d), to_ip, to_port});
    }
  }

  // Hands every datagram that is due to its port.
  void Deliver() {
    while (!wire_.empty() && wire_.begin()->first <= clock_.ElapsedMs()) {
      InFlight f = std::move(wire_.begin()->second);
      wire_.erase(wire_.begin());
      if (!PassNats(f)) continue;
      const auto it = ports_.find({f.to_ip, f.to_port});
      if (it != ports_.end()) it->second->inbox.push_back(std::move(f.datagram));
    }
  }
  std::size_t InFlightCount() const { return wire_.size(); }

 private:
  struct InFlight {
    SimDatagram datagram;
    std::uint32_t to_ip;
    std::int32_t to_port;
  };
  // Lets a datagram into a NAT's inside through an open mapping; none gets to a private address
  // from outside its NAT directly.
  bool PassNats(InFlight& f) {
    for (SimNat* nat : nats_) {
      if (nat->Inside(f.to_ip) && !nat->Inside(f.datagram.from_ip)) return false;
      if (f.to_ip == nat->public_ip()) {
        const auto inside = nat->Inbound(f.to_port, f.datagram.from_ip, f.datagram.from_port);
        if (!inside) return false;
        f.to_ip = inside->first;
        f.to_port = inside->second;
        return true;
      }
    }
    return true;
  }
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  FakeUdpClock& clock_;
  std::mt19937 random_;
  std::map<std::pair<std::uint32_t, std::int32_t>, SimPort*> ports_;
  std::multimap<std::uint64_t, InFlight> wire_;
  std::vector<SimNat*> nats_;
};

inline SimPort::~SimPort() { Close(); }

inline bool SimPort::Open(std::uint32_t ip, std::int32_t port) {
  if (open_) Close();
  if (net_.Taken(ip, port)) return false;
  ip_ = ip;
  port_ = port;
  open_ = true;
  net_.Attach(this, ip, port);
  return true;
}

inline void SimPort::Close() {
  if (!open_) return;
  net_.Detach(ip_, port_);
  open_ = false;
  inbox.clear();
}

inline int SimPort::SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) {
  if (!open_) return platform::kWsaEnotsock;
  if (would_block_after == 0) return platform::kWsaEwouldblock;
  if (would_block_after > 0) --would_block_after;
  ++sent;
  net_.Send(bytes, ip_, port_, ip, port);
  return 0;
}

// The rendezvous server's double (tools/rendezvous_double), over a simulated or a real port.
using RendezvousDouble = tools::rendezvous::RendezvousDouble;

}  // namespace engine::base::testing
