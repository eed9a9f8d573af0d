// SPDX-License-Identifier: MIT
#include "engine/task/engine_network.hpp"

#include <string_view>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/task/engine_listeners.hpp"
#include "engine/task/lan_exchange.hpp"
#include "engine/task/work_thread.hpp"

namespace engine::task {

using engine::base::RefPtr;
using engine::peers::kPeerBitTorrent;
using engine::peers::TPeerId;

namespace {

constexpr std::string_view kBtNodePrefix = "btnode://";

bool IsBtNodeLine(std::string_view line) {
  if (line.size() < kBtNodePrefix.size()) return false;
  for (std::size_t i = 0; i < kBtNodePrefix.size(); ++i) {
    const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
    if (c != kBtNodePrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::int32_t AddConfiguredBtNodeSources(TWorkWithPeers& task) {
  engine::base::QStrList& lines = task.SourceList();
  std::int32_t taken = 0;
  for (std::int32_t i = lines.GetCount() - 1; i >= 0; --i) {
    engine::base::QStr& line = lines.GetAt(i);
    if (line.tag() != kMarkFresh || !IsBtNodeLine(line.View())) continue;
    RefPtr<TPeerId> source = TPeerId::InitFromUrl(line.View());
    if (!source->ParseUrl() || source->type != kPeerBitTorrent) continue;
    line.set_tag(kMarkAdded);
    ++taken;
    // "btnode://1.2.3.4" alone parses but names no port: nothing could ever connect to it.
    if (!source->HasAddress()) continue;
    (void)task.AddSource(*source, false, false);
  }
  return taken;
}

EngineNetworkSide::EngineNetworkSide(EngineListeners& listeners) : listeners_(listeners) {}

// The first task would start the UDP transport's server here; without a rendezvous host the
// transport stays off.
void EngineNetworkSide::OnFirstTask(const std::array<std::uint8_t, 16>& /*engine_id*/) {}

void EngineNetworkSide::OnLastTaskGone() { listeners_.StopListeners(true); }

void EngineNetworkSide::OnShutdown() {
  // Every task is gone by now, so this only makes sure no socket outlives the engine.
  listeners_.StopListeners(true);
}

bool EngineNetworkSide::EnsureListening(TBaseWork* task) {
  return listeners_.EnsureListening(task, engine::base::EngineNowSeconds());
}

void EngineNetworkSide::RouteIncomingConnections(TWorkThread& task) {
  listeners_.RouteIncomingConnections(task, engine::base::EngineNowSeconds());
}

void EngineNetworkSide::RefreshSources(TWorkThread& task) { (void)AddConfiguredBtNodeSources(task); }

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
  static EngineNetworkSide* side = new EngineNetworkSide(EngineSharedListeners());
  return *side;
}

void InstallEngineNetwork() {
  EngineNetworkSide& side = EngineNetworkSideInstance();
  if (GetEngineNetwork() == nullptr) SetEngineNetwork(&side);
  if (GetTaskSteps() == nullptr) SetTaskSteps(&side);
}

void RemoveEngineNetwork() {
  EngineNetworkSide& side = EngineNetworkSideInstance();
  if (GetEngineNetwork() == &side) SetEngineNetwork(nullptr);
  if (GetTaskSteps() == &side) SetTaskSteps(nullptr);
}

}  // namespace engine::task
