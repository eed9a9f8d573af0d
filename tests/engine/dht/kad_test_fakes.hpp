// SPDX-License-Identifier: MIT
#pragma once
// Fakes of the DHT node's ports: a settable clock, a deterministic random source that can be made
// to fail, and a transport that records what was sent.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/dht/kad_ports.hpp"

namespace engine::dht::testing {

// Gives tests control over what the node reads from its ports. The public fields may be changed
// between any two calls and take effect at the node's next one; the clock never moves by itself,
// so elapsed time is exactly what a test adds.
class FakeClock final : public KadClock {
 public:
  std::uint32_t UptimeSeconds() override { return now; }
  std::uint32_t TickMs() override { return tick; }
  void Advance(std::uint32_t seconds) {
    now += seconds;
    tick += seconds * 1000;
  }
  std::uint32_t now = 1;
  std::uint32_t tick = 1000;
};

class FakeRandom final : public KadRandom {
 public:
  explicit FakeRandom(std::uint64_t seed = 0x1234567) : state_(seed) {}
  bool Fill(void* buffer, std::size_t n) override {
    if (fail) return false;
    auto* b = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < n; ++i) {
      // Equal seeds give equal bytes, so ids and secrets repeat from run to run. The top byte is
      // used because the low bits of such a generator repeat after short periods.
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      b[i] = static_cast<std::uint8_t>(state_ >> 56);
    }
    return true;
  }
  bool fail = false;

 private:
  std::uint64_t state_;
};

struct SentDatagram {
  std::string bytes;
  std::uint32_t ip;
  std::uint16_t port;
};

class FakeTransport final : public KadTransport {
 public:
  bool Send(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) override {
    // Recorded before the verdict, so a refused datagram shows up in sent too.
    sent.push_back({std::string(static_cast<const char*>(bytes), length), ip, port});
    return !refuse;
  }
  std::vector<SentDatagram> sent;
  bool refuse = false;
};

inline std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::MakeIPv4(a, b, c, d);
}

}  // namespace engine::dht::testing
