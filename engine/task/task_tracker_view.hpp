// SPDX-License-Identifier: MIT
#pragma once
// `TaskTrackerView`: what the tracker announces of one task see of it (`TrackerTask`). The pump's
// questions are the ones the task's BitTorrent view gives; this adds the task's identity on the
// swarm, the figures of an announce and the candidate list.
//
// Ownership: one per task, owned by its `TWorkThread`, which outlives every peer made with it.
// Threads: the task's own thread only.
#include <cstdint>

#include "engine/peers/tracker_task.hpp"
#include "engine/task/pump_view.hpp"

namespace engine::task {

class TaskTrackerView final : public PumpView<engine::peers::TrackerTask> {
 public:
  explicit TaskTrackerView(TWorkThread& task);

  // ---- TrackerTask
  bool AddSource(const engine::peers::TPeerId& source) override;
  // Null until the metainfo is loaded.
  const std::uint8_t* InfoHash() const override;
  const std::uint8_t* HandshakePeerId() const override;
  std::int64_t TotalSize() const override;
  // The bytes of the pieces the store holds (0 without a store).
  std::int64_t StoredBytes() const override;
  // The bytes received and sent in this run (the statistics' totals, not one second's figures: a
  // tracker keeps what an announce says as the task's totals).
  std::int64_t DownloadedTotal() const override;
  std::int64_t UploadedTotal() const override;
  // The port and address the shared listener published for the task; before that, the engine's
  // listen port and every address.
  std::int32_t ListenPort() const override;
  std::uint32_t ListenAddress() const override;
  std::uint32_t TaskNumber() const override;
};

}  // namespace engine::task
