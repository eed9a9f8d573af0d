// SPDX-License-Identifier: MIT
#pragma once
// What the UDP transport's tests share: two servers and the rendezvous double on the simulated
// network, stepped by hand; and, for the tests with server threads on real sockets, a free port
// and a bounded wait.
#include <cstdint>
#include <functional>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/udp_transport.hpp"
#include "platform/thread.hpp"
#include "tests/engine/base/udp_sim_network.hpp"

namespace engine::base::testing {

inline constexpr std::int32_t kSimRendezvousPort = 40082;
inline constexpr std::int32_t kSimUdpPort = 8000;
inline constexpr std::uint32_t kService = 6881;
inline const UdpPeerId kIdA{'A', 'a', 1, 1, 1, 1, 1, 1};
inline const UdpPeerId kIdB{'B', 'b', 2, 2, 2, 2, 2, 2};

// A server at `ip`:8000 that registers with the rendezvous double at `rendezvous_ip`:40082.
inline UdpServerConfig SimServerConfig(std::uint32_t ip, const UdpPeerId& id, std::uint32_t rendezvous_ip) {
  char dotted[16];
  UdpServerConfig c;
  c.rendezvous_host = FormatIPv4(dotted, rendezvous_ip);
  c.rendezvous_port = kSimRendezvousPort;
  c.local_ip = ip;
  c.local_port = kSimUdpPort;
  c.peer_id = id;
  return c;
}

// Servers A (id kIdA) and B (id kIdB) and the rendezvous double on one seeded simulated network.
// Nothing runs until the test steps it.
class SimServerPair {
 public:
  SimServerPair(std::uint32_t ip_a, std::uint32_t ip_b, std::uint32_t rendezvous_ip, std::uint32_t seed)
      : net(clock, seed),
        a(SimServerConfig(ip_a, kIdA, rendezvous_ip), port_a, clock),
        b(SimServerConfig(ip_b, kIdB, rendezvous_ip), port_b, clock) {
    rendezvous_port.Open(rendezvous_ip, kSimRendezvousPort);
    a.SetRendezvousAddress(rendezvous_ip);
    b.SetRendezvousAddress(rendezvous_ip);
  }

  // `ms` of simulated time: the wire delivers, the double answers, each server runs one pass.
  void Step(std::uint32_t ms = 5) {
    clock.Advance(ms);
    net.Deliver();
    rendezvous.Process();
    a.RunPass();
    b.RunPass();
  }

  // Steps until `done` or `limit_ms` of simulated time passed; what `done` says at the end.
  bool RunUntil(const std::function<bool()>& done, std::uint64_t limit_ms) {
    const std::uint64_t end = clock.ElapsedMs() + limit_ms;
    while (clock.ElapsedMs() < end) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  FakeUdpClock clock;
  SimNetwork net;
  SimPort rendezvous_port{net};
  RendezvousDouble rendezvous{rendezvous_port, clock};
  SimPort port_a{net};
  SimPort port_b{net};
  QUInternalServer a, b;
};

// A UDP port nobody holds on `ip` now, 0 if none could be found.
inline std::int32_t FreeUdpPort(std::uint32_t ip) {
  QDatagramSocket probe;
  probe.SetBlocking(false);
  return probe.Bind(0, ip) ? probe.GetLocalPort() : 0;
}

// A server on `ip` at a port that was free, registering with the double at
// 127.0.0.1:`rendezvous_port`, for the tests on real loopback sockets.
inline UdpServerConfig LoopbackServerConfig(std::uint32_t ip, const UdpPeerId& id, std::int32_t rendezvous_port) {
  UdpServerConfig c;
  c.rendezvous_host = "127.0.0.1";
  c.rendezvous_port = rendezvous_port;
  c.local_ip = ip;
  c.local_port = FreeUdpPort(ip);
  c.peer_id = id;
  return c;
}

// Whether `port` on `ip` can be bound now.
inline bool PortFree(std::uint32_t ip, std::int32_t port) {
  QDatagramSocket probe;
  probe.SetBlocking(false);
  return probe.Bind(port, ip);
}

// Polls what another thread does, every millisecond, at most `limit_ms` times.
inline bool WaitUntil(const std::function<bool()>& done, int limit_ms = 10'000) {
  for (int i = 0; i < limit_ms; ++i) {
    if (done()) return true;
    platform::SleepMs(1);
  }
  return done();
}

}  // namespace engine::base::testing
