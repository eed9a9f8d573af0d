// SPDX-License-Identifier: MIT
#pragma once
// The engine's DHT node on the UDP transport's port.
//
// The engine carries the node but does not start it: its DHT switch is cleared before the one
// place that would start the node, so in a normal run no node thread exists and no KRPC datagram
// leaves. The wiring stays whole so that the switch is the only thing that decides.
#include <vector>

#include "engine/dht/kademlia.hpp"

namespace engine::task {

// The bootstrap routers the node would use (a setting; empty by default).
void SetDhtBootstrapRouters(std::vector<engine::dht::KadBootstrapRouter> routers);

// With the engine's DHT switch on: configures the process node (the transport's port, the node
// cache under the data folder, the bootstrap routers), hands it the transport's KRPC datagrams and
// starts its thread. False, and nothing made, while the switch is off.
bool StartEngineDhtIfEnabled();

// Detaches the node from the transport, then stops and deletes it (the idle one too).
void DeleteEngineDht();

}  // namespace engine::task
