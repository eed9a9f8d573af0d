// SPDX-License-Identifier: MIT
#pragma once
// `PumpView`: the part that every peer view of a task shares besides its BitTorrent view. The pump's
// questions (clock, size known, complete, P2P switch, budgets, counters) are answered as the task's
// BitTorrent view answers them; the view built on it adds what its kind of peer asks.
#include <cstdint>

#include "engine/peers/peer_object.hpp"

namespace engine::task {

class TWorkThread;

// The task's BitTorrent view (work_thread.hpp is not needed to name it).
engine::peers::PeerTask& BitTorrentViewOf(TWorkThread& task);

template <class Interface>
class PumpView : public Interface {
 public:
  explicit PumpView(TWorkThread& task) : task_(task) {}
  PumpView(const PumpView&) = delete;
  PumpView& operator=(const PumpView&) = delete;

  std::int64_t GetNow() const override { return BitTorrentViewOf(task_).GetNow(); }
  bool IsSizeKnown() const override { return BitTorrentViewOf(task_).IsSizeKnown(); }
  bool IsDownloadComplete() const override { return BitTorrentViewOf(task_).IsDownloadComplete(); }
  bool IsP2PEnabled() const override { return BitTorrentViewOf(task_).IsP2PEnabled(); }
  std::int64_t GetDownloadBudget() const override { return BitTorrentViewOf(task_).GetDownloadBudget(); }
  std::int64_t GetUploadBudget() const override { return BitTorrentViewOf(task_).GetUploadBudget(); }
  void AddDownloadedBytes(std::int64_t n) override { BitTorrentViewOf(task_).AddDownloadedBytes(n); }
  void CountSendingPeer() override { BitTorrentViewOf(task_).CountSendingPeer(); }

 protected:
  TWorkThread& task_;
};

}  // namespace engine::task
