// SPDX-License-Identifier: MIT
#include "engine/task/engine_network.hpp"

#include "engine/base/engine_clock.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/task/engine_listeners.hpp"
#include "engine/task/lan_exchange.hpp"
#include "engine/task/udp_transport_side.hpp"
#include "engine/task/work_thread.hpp"

namespace engine::task {

using engine::peers::kPeerBitTorrent;
using engine::peers::TPeerId;

EngineNetworkSide::EngineNetworkSide(EngineListeners& listeners) : listeners_(listeners) {}

// Without a rendezvous host the transport's server refuses to start and stays off.
void EngineNetworkSide::OnFirstTask(const std::array<std::uint8_t, 16>& engine_id) {
  (void)StartUdpTransport(engine_id);
}

// The listeners go first, taking the unclaimed connections with them, so none that came in over
// the UDP transport is still pending when the transport stops. With the UDP listener open but
// suppressed, StopListeners has already stopped the transport, and the call below is then a second
// one.
void EngineNetworkSide::OnLastTaskGone() {
  listeners_.StopListeners(true);
  StopUdpTransport();
}

void EngineNetworkSide::OnShutdown() {
  // Every task is gone by now, so this only makes sure no socket outlives the engine.
  listeners_.StopListeners(true);
  // Unlike OnLastTaskGone, which only stops the transport, the shutdown destroys it.
  DestroyUdpTransport();
}

bool EngineNetworkSide::EnsureListening(TBaseWork* task) {
  return listeners_.EnsureListening(task, engine::base::EngineNowSeconds());
}

// Uses the same engine clock as EnsureListening, because the listeners subtract stored times from
// this value, both for the age of a pending connection and for the address re-check.
void EngineNetworkSide::RouteIncomingConnections(TWorkThread& task) {
  listeners_.RouteIncomingConnections(task, engine::base::EngineNowSeconds());
}

// Adding comes before resolving, so that sources added in this pass are there when the resolve
// step runs.
void EngineNetworkSide::RefreshSources(TWorkThread& task) {
  task.AddConfiguredSources();
  task.ResolveSources();
}

// Web sources are connected whatever the P2P switch says. With the switch off, the BitTorrent
// peers are dropped on each pass, so turning it off during a download also reaches peers connected
// earlier.
void EngineNetworkSide::ConnectSources(TWorkThread& task) {
  task.ConnectWebSources();
  if (IsP2PEnabled()) {
    task.ConnectBitTorrentPeers();
  } else {
    (void)task.DropPeers(kPeerBitTorrent, 2, false);
  }
}

void EngineNetworkSide::ScoreSource(TWorkThread& task, TPeerId& source, std::int32_t score) {
  task.ScoreSource(source, nullptr, score, task.IsDownloadComplete());
}

void EngineNetworkSide::SortCandidates(TWorkThread& task) { task.SortCandidates(); }

void EngineNetworkSide::PeerUpkeep(TWorkThread& task) { task.PeerUpkeep(); }

void EngineNetworkSide::DropStaleRequests(TWorkThread& task) { task.DropStaleRequests(); }

void EngineNetworkSide::LanExchange(TWorkThread& task) { RunLanExchange(task); }

EngineNetworkSide& EngineNetworkSideInstance() {
  // The listeners passed here are never destroyed either, which meets the constructor's demand
  // that they outlive this object.
  static EngineNetworkSide* side = new EngineNetworkSide(EngineSharedListeners());
  return *side;
}

void InstallEngineNetwork() {
  EngineNetworkSide& side = EngineNetworkSideInstance();
  // The two slots are tested separately: if only other task steps were installed beforehand, this
  // object still becomes the engine network. A repeated call finds both slots filled and changes
  // nothing.
  if (GetEngineNetwork() == nullptr) SetEngineNetwork(&side);
  if (GetTaskSteps() == nullptr) SetTaskSteps(&side);
}

void RemoveEngineNetwork() {
  EngineNetworkSide& side = EngineNetworkSideInstance();
  // Compares identity before clearing, so an object installed by someone else stays in its slot.
  if (GetEngineNetwork() == &side) SetEngineNetwork(nullptr);
  if (GetTaskSteps() == &side) SetTaskSteps(nullptr);
}

}  // namespace engine::task
