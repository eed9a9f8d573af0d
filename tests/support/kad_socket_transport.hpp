// SPDX-License-Identifier: MIT
#pragma once
// A DHT node on a real UDP socket, for tests against other DHT programs on loopback: the node's
// transport sends through a `QDatagramSocket`, and `Pump` hands it what the socket received.
// Not the engine's UDP transport server (which shares its port with the reliable-UDP transport).
#include <cstdint>

#include "engine/base/datagram_socket.hpp"
#include "engine/dht/kad_ports.hpp"
#include "engine/dht/kademlia.hpp"

namespace test_support {

class KadSocketTransport final : public engine::dht::KadTransport {
 public:
  // A non-blocking socket on (ip, a port the system picks); ip in network order.
  bool Bind(std::uint32_t ip) {
    socket_.SetBlocking(false);
    return socket_.Bind(0, ip);
  }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(socket_.GetLocalPort()); }
  std::uint32_t Ip() const { return socket_.GetLocalIP(); }

  bool Send(const void* bytes, std::size_t length, std::uint32_t ip, std::uint16_t port) override {
    return socket_.SendTo(bytes, static_cast<std::int32_t>(length), ip, port);
  }

  // Delivers every datagram waiting on the socket; returns how many there were.
  int Pump(engine::dht::CKademlia& node) {
    char buffer[engine::base::kMaxDatagramBytes];
    int count = 0;
    for (std::int32_t n; (n = socket_.ReceiveFrom(buffer, sizeof buffer)) > 0; ++count) {
      node.Deliver(buffer, static_cast<std::size_t>(n), socket_.GetSenderIP(),
                   static_cast<std::uint16_t>(socket_.GetSenderPort()));
    }
    return count;
  }

 private:
  engine::base::QDatagramSocket socket_;
};

}  // namespace test_support
