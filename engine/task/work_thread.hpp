// SPDX-License-Identifier: MIT
#pragma once
// `TWorkThread`: the most-derived task class, the only one instantiated. One object is one
// download task and its `QThread` is the task's only thread: preparation, the main loop with its
// timers and stop conditions, the scheduling round (`TWorkThread::Tick`) with the I/O pump over the
// task's peer objects, the per-second statistics step with the 20 s save, and the end of a run.
//
// All timers read the one injectable clock (engine_clock.hpp): the engine seconds cached by the
// last statistics second, the uptime seconds, and its millisecond tick count.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/peers/bt_peer_task.hpp"
#include "engine/peers/tracker_task.hpp"
#include "engine/peers/web_source_task.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/work_with_pieces.hpp"
#include "platform/net.hpp"

namespace engine::task {

// What `TWorkThread::GetTorrentInfo` fills.
struct TaskTorrentInfo {
  std::uint32_t total_size_low = 0;
  std::int32_t piece_length = 0;
  char info_hash_text[41] = {};
  char name[kEngineTextSize] = {};
};

// What `TWorkThread::GetDetailedStatus` fills.
struct TaskDetailedStatus {
  char name[kEngineTextSize] = {};
  std::int32_t progress = 0;
  std::int32_t status_code = 0;
  std::int32_t current_speed = 0;
  std::int32_t average_upload_speed = 0;
  std::int32_t handshake_addresses = 0;
  std::int32_t running_seconds = 0;
  std::int32_t most_retries = 0;
  std::int32_t piece_count = 0;
  std::int64_t check_position = 0;
  std::int32_t remaining_seconds = 0;
  std::int32_t total_kib = 0;
  std::int64_t allocated_size = 0;
};

// How long a finished task goes without piece progress before it stops itself (uptime seconds).
inline constexpr std::uint32_t kNoProgressSeconds = 900;

// What the peer upkeep keeps of the connected peers for a connection cap: beyond `target`
// connected peers the drop tests apply, and peers past position `keep` that download nothing go.
struct SurplusLimits {
  std::int32_t target = 0;
  std::int32_t keep = 0;
};
SurplusLimits SurplusLimitsFor(std::int32_t connection_cap);

// The budget a peer sees without a cap (bytes).
inline constexpr std::int64_t kUnlimitedBudget = 0x7FFFFFFF;
// The bytes a peer may still move under `cap` after `used` of them, `elapsed_ms` into the current
// second. The cap comes due through the second (with 50 ms at its start) rather than all at once,
// so that no stretch of time sees more than the cap: a whole second's worth at each second's start
// put up to one second more into any window.
std::int64_t BudgetLeft(std::int32_t cap, std::int64_t used, std::int64_t elapsed_ms);

class TaskPeerView;
class TaskTrackerView;
class TaskWebView;

class TWorkThread final : public TWorkWithTransStatis {
 public:
  TWorkThread();
  ~TWorkThread() override;

  void Run() override;
  void Reset(bool a, bool b) override;

  // Slot 5, 6, 7, 9: 0, or -107 when the thread does not stop or start.
  std::int32_t Stop();
  std::int32_t StartDownload();
  // Reads the side-info file, then starts the thread under the name "ContinueDownload".
  std::int32_t ContinueDownload();
  std::int32_t Pause();
  std::int32_t Start() { return StartDownload(); }
  // Slot 8: deletes the target file and its side files and starts from nothing.
  std::int32_t Restart();

  // Slot 11, under the task's own lock: the published status.
  void GetStatus(EngineTaskStatus& status);
  // Slot 13: done × 10000 / total above 9999.
  bool IsComplete();
  std::int32_t GetPieceBitfield(std::uint8_t* buffer, std::int32_t size);
  std::int32_t GetPieceBitfieldSize();
  // Slots 15, 17, 18: the published values; 0.
  std::int32_t GetRemainingSeconds(std::int32_t& seconds);
  std::int32_t GetAverageSpeed(std::int32_t& speed);
  std::int32_t GetCurrentSpeed(std::int32_t& speed);
  // Slots 10 and 12, under the task's own lock; 0.
  std::int32_t GetTorrentInfo(TaskTorrentInfo& info);
  std::int32_t GetDetailedStatus(TaskDetailedStatus& status);
  // Slot 16: kind 1 the download limit, 0 the upload limit (KiB/s); validated.
  void SetSpeedLimit(std::int32_t kind, std::int32_t kib_per_second);

  // Slot 25.
  void PublishStatus(bool refresh, bool force) override;
  // Slot 27: shares the engine-wide limits among the tasks with a known info-hash. Nothing calls it
  // while the engine has no engine-wide limits.
  static void DistributeBandwidth(std::int32_t download_limit_kib, std::int32_t upload_limit_kib);
  // Slot 24: one scheduling round; returns `TWorkThread::GetNow`.
  std::int64_t Tick();
  std::int64_t GetNow() const;

  bool IsSizeKnown() const;
  bool IsDownloadComplete();
  bool HasReachedSeedTime(std::int64_t now);
  bool IsStalled();
  void CountSendingPeer() { ++sending_count; }

  // ---- the peer pool and its upkeep ----
  // A peer of the type (1 BitTorrent, 2 HTTP, 4 FTP, 8 tracker announce), from the pool or new;
  // null for any other type.
  TPeerObject* CreatePeer(std::int32_t type) override;
  // Every 3 s: rate roll-up, surplus and dead peers, choking, sources that fail too often.
  void PeerUpkeep();
  void RollPeerRates();
  void DropSurplusPeers(bool complete);
  void CheckPeerProgress(bool complete);
  void DropFailedSources();
  // The source sent all of piece `index` and it failed its check: held off long, and a web source
  // leaves that piece to the others for a while.
  void BlameBadPiece(TPeerId& source, std::int64_t index);
  // A piece checked off the thread failed: blamed on a source that sent all of it, whose
  // connections end.
  void OnPieceCheckFailed(std::int32_t index, TPeerId* source, bool whole) override;
  // Every connected BitTorrent peer hears that `piece` is wanted again. Without this, those that
  // found nothing to ask for wait up to a minute: in the end game the whole rest of the download.
  void OnPieceNeededAgain(std::int64_t piece) override;
  // From the statistics second: the HAVE messages of the pieces completed since the last batch.
  void SendHaveBatch();
  void DropStaleRequests();
  // From the statistics second: every connected peer cancels requests for blocks the store now
  // has, and the returned-request list loses the blocks the store holds.
  void CancelObtainedRequests();
  // Slot 35.
  bool IsNatTraversalWanted() const override;
  // The budgets of the current second for the peers (bytes; 0 when used up).
  std::int64_t GetDownloadBudget() const;
  std::int64_t GetUploadBudget() const;
  // What the task's BitTorrent connections, web sources and tracker announces see of it.
  engine::peers::BtPeerTask& PeerView();
  engine::peers::WebSourceTask& WebView();
  engine::peers::TrackerTask& TrackerView();
  // How often a complete task met a peer that is a seed itself.
  std::int32_t seed_meetings = 0;

  // Counted by the peers in this second: the piece bytes stored, and the budgets that their caps
  // are checked against (cleared when new caps are taken).
  std::int32_t payload_this_second = 0;
  std::int32_t received_budget = 0;
  std::int32_t sent_budget = 0;
  // Set by the peer upkeep every 4 s.
  std::int64_t download_rate_sum = 0;
  std::int64_t upload_rate_sum = 0;
  // Set only by an engine-wide bandwidth split (0: none).
  std::int32_t download_share = 0;
  std::int32_t upload_share = 0;
  bool caps_changed = false;
  // -2..2; weighs the task in the bandwidth split.
  std::int32_t priority = 0;

  // The state of the loop that tests and the statistics read.
  bool IsFinished() const { return finished_; }
  std::int64_t GetAllocatedSize() const { return allocated_size_; }

 private:
  void DownloadLoop();
  // Milliseconds since the current statistics second began.
  std::int64_t MsIntoSecond() const;
  bool PrepareTask();
  void LoadFileTorrentSource();
  void MeasureAllocatedSize();
  void ScheduleIo();
  // The pause at the end of a round (Tick).
  void PauseRound();
  // Once a second: the statistics step, the 20 s save and the 5 s progress check.
  void StatisticsSecond();
  void SaveProgress();
  void CheckProgress();
  void EightSecondStep();
  void TrimPools(bool at_end);
  void EndOfRun();

  std::int64_t allocated_size_ = 0;
  std::uint32_t last_measure_tick_ = 0;
  bool measured_once_ = false;
  bool finished_ = false;
  bool stalled_ = false;
  bool size_unknown_ = false;
  // Scheduling (tick counts in ms; engine and uptime seconds).
  std::uint32_t last_routing_tick_ = 0;
  std::uint32_t last_second_tick_ = 0;
  bool seconds_started_ = false;
  std::int32_t round_counter_ = 0;
  std::int32_t receive_rounds_ = 6;
  std::int32_t send_rounds_ = 18;
  std::int32_t tier_ = 0;
  std::int32_t round_period_ = 6;
  bool apply_gate_ = false;
  // The sockets a pause wakes on (kept to spare an allocation per round).
  std::vector<platform::SocketHandle> wake_sockets_;
  std::int64_t cached_now_ = 0;
  std::int64_t last_peer_upkeep_ = 0;
  std::int64_t last_progress_check_ = 0;
  std::int64_t last_source_refresh_ = 0;
  std::int64_t last_eight_second_ = 0;
  std::int64_t last_lan_exchange_ = 0;
  std::int32_t eight_second_runs_ = 0;
  bool timers_started_ = false;
  std::uint32_t last_save_uptime_ = 0;
  std::uint32_t trackers_only_tick_ = 0;
  std::int32_t seconds_counter_ = 0;
  // The piece count that the published bitfield was copied with.
  std::int32_t published_piece_count_ = 0;
  // ---- the peer pool and its upkeep
  std::unique_ptr<TaskPeerView> peer_view_;
  std::unique_ptr<TaskWebView> web_view_;
  std::unique_ptr<TaskTrackerView> tracker_view_;
  std::int32_t progress_checks_ = 0;
  std::uint32_t last_have_batch_ = 0;  // uptime seconds
  bool have_batch_sent_ = false;
};

}  // namespace engine::task
