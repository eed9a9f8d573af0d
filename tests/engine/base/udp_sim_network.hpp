// SPDX-License-Identifier: MIT
#pragma once
// An in-process network for the UDP transport's tests: a fake clock, datagram ports that meet on
// a simulated wire with seeded loss, duplication, delay (and so reordering) and corruption, and
// a small rendezvous server double speaking the rendezvous datagrams.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/udp_packets.hpp"
#include "engine/base/udp_transport.hpp"
#include "platform/net_errors.hpp"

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

class SimNetwork {
 public:
  SimNetwork(FakeUdpClock& clock, std::uint32_t seed) : clock_(clock), random_(seed) {}

  Impairment impairment;

  void Attach(SimPort* p, std::uint32_t ip, std::int32_t port) { ports_[{ip, port}] = p; }
  void Detach(std::uint32_t ip, std::int32_t port) { ports_.erase({ip, port}); }
  bool Taken(std::uint32_t ip, std::int32_t port) const { return ports_.count({ip, port}) != 0; }

  void Send(std::span<const std::uint8_t> bytes, std::uint32_t from_ip, std::int32_t from_port, std::uint32_t to_ip,
            std::int32_t to_port) {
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
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  FakeUdpClock& clock_;
  std::mt19937 random_;
  std::map<std::pair<std::uint32_t, std::int32_t>, SimPort*> ports_;
  std::multimap<std::uint64_t, InFlight> wire_;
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

// Answers registrations with an address report, batches with a batch reply naming the targets it
// knows (by peer id, or an echo entry and the real one for an address-form id), and tells each
// target with a relay notice.
class RendezvousDouble {
 public:
  // Speaks through `port`, already open (a simulated or a real one).
  explicit RendezvousDouble(UdpDatagramPort& port) : port_(port) {}

  void Process() {
    std::uint8_t buffer[8192];
    std::uint32_t ip;
    std::int32_t port;
    std::int32_t n;
    while ((n = port_.ReceiveFrom(buffer, &ip, &port)) > 0) {
      const std::span<const std::uint8_t> d(buffer, static_cast<std::size_t>(n));
      if (n < 48) continue;
      const std::uint32_t type = LoadBe32(d.data() + 12);
      UdpIdBlock id;
      std::copy(d.begin() + 16, d.begin() + 28, id.begin());
      if (type == kUdpRendezvousRegistration && n == 64) {
        ++registrations;
        peers_[PeerIdOf(id)] = {ip, port};
        if (answer_registrations) port_.SendTo(EncodeAddressReport({ip, static_cast<std::uint32_t>(port)}), ip, port);
      } else if (type == kUdpRendezvousBatch) {
        ++batches;
        const std::uint32_t count = LoadBe32(d.data() + 44);
        if (48 + 16ull * count > d.size()) continue;
        UdpBatchReply reply;
        reply.own = id;
        reply.batch_number = LoadBe32(d.data() + 28);
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint8_t* e = d.data() + 48 + 16 * i;
          UdpPeerId target;
          std::copy(e + 8, e + 16, target.begin());
          const auto found = Lookup(target);
          if (found == peers_.end()) continue;
          if (IsAddressFormId(target)) reply.entries.push_back({0, kUdpEchoPort, target});
          reply.entries.push_back(
              {found->second.first, static_cast<std::uint32_t>(found->second.second), found->first});
          port_.SendTo(EncodeRelayNotice({id, ip, static_cast<std::uint32_t>(port)}), found->second.first,
                       found->second.second);
        }
        port_.SendTo(EncodeBatchReply(reply), ip, port);
      }
    }
  }

  bool answer_registrations = true;
  int registrations = 0;
  int batches = 0;

 private:
  using Peers = std::map<UdpPeerId, std::pair<std::uint32_t, std::int32_t>>;
  Peers::iterator Lookup(const UdpPeerId& target) {
    if (!IsAddressFormId(target)) return peers_.find(target);
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->second.first == AddressFormIp(target) && it->second.second == AddressFormPort(target)) return it;
    }
    return peers_.end();
  }

  UdpDatagramPort& port_;
  Peers peers_;
};

}  // namespace engine::base::testing
