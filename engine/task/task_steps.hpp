// SPDX-License-Identifier: MIT
#pragma once
// What a task's loop asks of the parts that find, connect and score sources: the shared listeners'
// routing, the configured and resolved sources, the connection passes, the peer upkeep, the LAN
// exchange. The network side installs one for the whole engine; without one (null) a task
// trades with no one, and its loop runs the rest of its schedule unchanged.
//
// Every call comes from the task's own thread with no task lock held.
#include <cstdint>

#include "engine/peers/peer_id.hpp"

namespace engine::task {

class TWorkThread;

class TaskSteps {
 public:
  virtual ~TaskSteps() = default;
  // Hands this task the incoming connections that the shared listeners took for it (every 400 ms).
  virtual void RouteIncomingConnections(TWorkThread& task) = 0;
  // The configured sources and their host lookups (every 15 s).
  virtual void RefreshSources(TWorkThread& task) = 0;
  // The connection passes: web sources, then BitTorrent peers (or dropping two of them while the
  // engine-wide P2P switch is off).
  virtual void ConnectSources(TWorkThread& task) = 0;
  // A lost source counts against it.
  virtual void ScoreSource(TWorkThread& task, engine::peers::TPeerId& source, std::int32_t score) = 0;
  // The candidates sorted by score, duplicates removed (after a web source was lost).
  virtual void SortCandidates(TWorkThread& task) = 0;
  // The peer pool's upkeep (every 3 s, or when the clock went back).
  virtual void PeerUpkeep(TWorkThread& task) = 0;
  // Block requests that waited too long go back to the picker (every fourth 8-second step).
  virtual void DropStaleRequests(TWorkThread& task) = 0;
  // The LAN peer exchange (every 10 s).
  virtual void LanExchange(TWorkThread& task) = 0;
};

// Installs the steps for every task; null = none. Install before tasks run; it must outlive them.
void SetTaskSteps(TaskSteps* steps);
TaskSteps* GetTaskSteps();

}  // namespace engine::task
