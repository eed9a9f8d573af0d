// SPDX-License-Identifier: MIT
#pragma once
// A network side of the test's own: its own listeners and a LAN group no other test joins.
#include <cstdint>

#include "engine/base/net_address.hpp"
#include "engine/task/engine_listeners.hpp"
#include "engine/task/engine_network.hpp"
#include "engine/task/lan_exchange.hpp"
#include "tests/support/bt_clients.hpp"

namespace engine::task::testing {

struct PrivateNetwork {
  PrivateNetwork()
      : lan_port(test_support::FreePort("127.0.0.1", nullptr, true)),
        lan(base::MakeIPv4(239, 192, static_cast<std::uint8_t>(lan_port >> 8),
                           static_cast<std::uint8_t>(lan_port & 0xFF)),
            lan_port),
        listeners(lan),
        side(listeners) {}
  std::int32_t lan_port;
  LanExchanger lan;
  EngineListeners listeners;
  EngineNetworkSide side;
};

}  // namespace engine::task::testing
