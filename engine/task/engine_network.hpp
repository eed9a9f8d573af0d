// SPDX-License-Identifier: MIT
#pragma once
// The engine's network side: what the engine core asks of the network (`EngineNetwork`: the first
// and last task, the shutdown, the listener check) and what each task's loop asks of it
// (`TaskSteps`: routing of incoming connections, configured sources, connection passes, peer
// upkeep, the LAN exchange), in one object over the shared listeners.
//
// `EngineInit` installs the engine's one (`InstallEngineNetwork`) unless another network side or
// other steps were installed first (tests install their own), and `EngineShutdown` removes it
// again after every task is gone. The object itself is never destroyed, so a task thread that
// still holds it never meets a destroyed one.
//
// The UDP transport's server comes up with the first task and is released with the last
// (udp_transport_side.hpp); without a rendezvous host it stays off. The DHT is never started.
//
// Threads: the `TaskSteps` calls come from the task's own thread with no task lock held; the
// `EngineNetwork` calls from whoever registers, unregisters or shuts down.
#include <array>
#include <cstdint>

#include "engine/task/engine_core.hpp"
#include "engine/task/task_steps.hpp"

namespace engine::task {

class EngineListeners;

class EngineNetworkSide final : public EngineNetwork, public TaskSteps {
 public:
  // `listeners` must outlive this.
  explicit EngineNetworkSide(EngineListeners& listeners);

  // ---- EngineNetwork
  void OnFirstTask(const std::array<std::uint8_t, 16>& engine_id) override;
  void OnLastTaskGone() override;
  void OnShutdown() override;
  bool EnsureListening(TBaseWork* task) override;

  // ---- TaskSteps
  void RouteIncomingConnections(TWorkThread& task) override;
  void RefreshSources(TWorkThread& task) override;
  void ConnectSources(TWorkThread& task) override;
  void ScoreSource(TWorkThread& task, engine::peers::TPeerId& source, std::int32_t score) override;
  void SortCandidates(TWorkThread& task) override;
  void PeerUpkeep(TWorkThread& task) override;
  void DropStaleRequests(TWorkThread& task) override;
  // Polls the engine's exchanger (`RunLanExchange`).
  void LanExchange(TWorkThread& task) override;

  EngineListeners& Listeners() { return listeners_; }

 private:
  EngineListeners& listeners_;
};

// The engine's network side, over `EngineSharedListeners`.
EngineNetworkSide& EngineNetworkSideInstance();
// Installs it as the engine network and the task steps, each only where none is installed.
void InstallEngineNetwork();
// Removes it from wherever it is installed; what others installed stays.
void RemoveEngineNetwork();

}  // namespace engine::task
