// SPDX-License-Identifier: MIT
// Reads any datagram as a KRPC message, then hands it to a node that answers it into a sink. A
// crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/dht/kad_messages.hpp"
#include "engine/dht/kademlia.hpp"
#include "tests/engine/dht/kad_test_fakes.hpp"

namespace {

class SinkTransport final : public engine::dht::KadTransport {
 public:
  bool Send(const void*, std::size_t, std::uint32_t, std::uint16_t) override { return true; }
};

engine::dht::CKademlia& Node() {
  static SinkTransport transport;
  static engine::dht::testing::FakeClock clock;
  static engine::dht::testing::FakeRandom random;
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
