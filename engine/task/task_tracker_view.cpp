// SPDX-License-Identifier: MIT
#include "engine/task/task_tracker_view.hpp"

#include <algorithm>

#include "engine/task/engine_core.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/work_thread.hpp"

namespace engine::task {

// Answers a tracker announce straight from the task's live state, keeping no copy, with fallbacks
// for the time before the piece store or the listener is ready.
TaskTrackerView::TaskTrackerView(TWorkThread& task) : PumpView(task) {}

// ---- TrackerTask

bool TaskTrackerView::AddSource(const engine::peers::TPeerId& source) { return task_.AddSource(source, false, false); }

const std::uint8_t* TaskTrackerView::InfoHash() const { return task_.HasTorrent() ? task_.InfoHash() : nullptr; }

const std::uint8_t* TaskTrackerView::HandshakePeerId() const { return task_.OwnPeerId(); }

std::int64_t TaskTrackerView::TotalSize() const {
  const TPieces* store = task_.GetPieces();
  // No store and a negative length both come out as 0, so an announce gets no negative size.
  return store != nullptr ? std::max<std::int64_t>(store->GetTotalLength(), 0) : 0;
}

std::int64_t TaskTrackerView::StoredBytes() const {
  const TPieces* store = task_.GetPieces();
  return store != nullptr ? std::max<std::int64_t>(store->GetDoneBytes(), 0) : 0;
}

std::int64_t TaskTrackerView::DownloadedTotal() const { return task_.received_total; }
std::int64_t TaskTrackerView::UploadedTotal() const { return task_.sent_total; }

std::int32_t TaskTrackerView::ListenPort() const {
  const std::int32_t published = task_.LiveStatus().listen_port;
  return published > 0 ? published : GetListenPort();
}

std::uint32_t TaskTrackerView::ListenAddress() const {
  // The address is given out under the same condition as the published port, so the fallback port
  // of ListenPort goes with address 0 and not with a listen_ipv4 that was not published.
  return task_.LiveStatus().listen_port > 0 ? task_.LiveStatus().listen_ipv4 : 0;
}

std::uint32_t TaskTrackerView::TaskNumber() const { return task_.GetHandle(); }

}  // namespace engine::task
