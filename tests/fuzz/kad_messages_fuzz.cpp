// SPDX-License-Identifier: MIT
// Reads any datagram as a KRPC message, then hands it to a node that answers it into a sink. A
// crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/dht/kad_messages.hpp"
#include "engine/dht/kademlia.hpp"

namespace {

class SinkTransport final : public engine::dht::KadTransport {
 public:
  bool Send(const void*, std::size_t, std::uint32_t, std::uint16_t) override { return true; }
};

class StillClock final : public engine::dht::KadClock {
 public:
  std::uint32_t UptimeSeconds() override { return 100; }
  std::uint32_t TickMs() override { return 100000; }
};

class CountingRandom final : public engine::dht::KadRandom {
 public:
  bool Fill(void* buffer, std::size_t n) override {
    auto* b = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(++state_ * 151u);
    return true;
  }

 private:
  std::uint32_t state_ = 0;
};

engine::dht::CKademlia& Node() {
  static SinkTransport transport;
  static StillClock clock;
  static CountingRandom random;
  static std::unique_ptr<engine::dht::CKademlia> node = [] {
    engine::dht::KadNodeConfig config;
    config.transport = &transport;
    config.clock = &clock;
    config.random = &random;
    auto made = std::make_unique<engine::dht::CKademlia>(config);
    made->Init();
    return made;
  }();
  return *node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::dht::KrpcMessage message;
  (void)engine::dht::ReadKrpcMessage(data, size, message);
  Node().Deliver(data, size, 0x0100000A, 6881);
  Node().Tick();
  return 0;
}
