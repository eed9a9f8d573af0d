// SPDX-License-Identifier: MIT
#include "engine/task/engine_dht.hpp"

#include <mutex>
#include <span>
#include <utility>

#include "engine/base/udp_api.hpp"
#include "engine/dht/kad_action_find.hpp"
#include "engine/dht/kad_node_cache.hpp"
#include "engine/task/engine_core.hpp"
#include "platform/user_folders.hpp"

namespace engine::task {
namespace {

using engine::dht::CKademlia;

// The node sends through the transport server, which owns the socket.
class TransportDatagrams final : public engine::dht::KadTransport {
 public:
  // Wraps the caller's buffer in a span without copying it. The address and port pass through
  // unchanged, and the server's own answer becomes the node's send result.
  bool Send(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) override {
    return engine::base::QUSendDatagram(std::span(static_cast<const std::uint8_t*>(bytes), length), ip, port);
  }
};

// The server hands KRPC datagrams over only while the node runs.
class NodeSink final : public engine::base::UdpDhtSink {
 public:
  bool IsActive() const override { return CKademlia::IsInstanceActive(); }
  void Deliver(std::span<const std::uint8_t> datagram, std::uint32_t ip, std::int32_t port) override {
    // The sink interface carries the port as 32 bits and the node takes 16, so the cast keeps the
    // low half; ports from 0 to 65535 pass unchanged.
    CKademlia::QueueDatagram(datagram.data(), datagram.size(), ip, static_cast<std::uint16_t>(port));
  }
};

struct DhtWiring {
  std::mutex lock;
  std::vector<engine::dht::KadBootstrapRouter> routers;
  TransportDatagrams transport;
  NodeSink sink;
};

// One instance, built on first use. The node's config and the server keep raw pointers to its
// transport and sink, so these must stay at one address.
DhtWiring& Wiring() {
  static DhtWiring wiring;
  return wiring;
}

}  // namespace

void SetDhtBootstrapRouters(std::vector<engine::dht::KadBootstrapRouter> routers) {
  std::lock_guard guard(Wiring().lock);
  Wiring().routers = std::move(routers);
}

bool StartEngineDhtIfEnabled() {
  if (!IsDhtEnabled()) return false;
  DhtWiring& w = Wiring();
  {
    // Held while the routers are read and the config handed over, then released before the sink is
    // attached and the node started.
    std::lock_guard guard(w.lock);
    engine::dht::KadNodeConfig config;
    config.transport = &w.transport;
    // Copied rather than moved, so a later start finds the same routers. Routers set after this
    // point wait for the next start.
    config.bootstrap = w.routers;
    config.find_node_factory = engine::dht::MakeFindNodeFactory();
    config.cache_path = engine::dht::NodeCachePath(platform::DataHome());
    CKademlia::SetInstanceConfig(std::move(config));
  }
  engine::base::QUSetDhtSink(&w.sink);
  return CKademlia::StartInstance();
}

void DeleteEngineDht() {
  // First off the transport, so no hand-over reaches a node being deleted.
  engine::base::QUSetDhtSink(nullptr);
  CKademlia::DeleteInstance();
}

}  // namespace engine::task
