// SPDX-License-Identifier: MIT
#include "engine/task/work_thread.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "engine/base/block_pool.hpp"
#include "engine/base/byte_buffer.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/engine_log.hpp"
#include "engine/base/helpers.hpp"
#include "engine/base/locks.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/q_str.hpp"
#include "engine/task/disk_lock.hpp"
#include "engine/task/round_rules.hpp"
#include "engine/task/task_peer_view.hpp"
#include "engine/task/task_statistics.hpp"
#include "engine/task/task_steps.hpp"
#include "engine/task/task_tracker_view.hpp"
#include "engine/task/task_web_view.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_system.hpp"
#include "platform/payload_files.hpp"
#include "platform/thread.hpp"

namespace engine::task {

using engine::base::QAutoLock;
using engine::base::QStr;

namespace {

// Runs one download task on its own thread: after preparing the metainfo it repeats rounds until a
// stop request, the seeding limit, a stall or an unknown size ends them, then saves or removes the
// side-info. Each `Tick` serves reads, pumps the connected peers through `ScheduleIo` and sleeps
// in `PauseRound`. About once a second `ScheduleIo` calls `StatisticsSecond`, which turns the
// bytes counted from the peers into speeds, caps and the pace of later rounds. Work on sources
// goes through the `TaskSteps` pointer held here, which may be null. The loop changes the live
// status; the application's getters read mainly the published copy, which `PublishStatus` fills
// under the task's mutex.
std::atomic<TaskSteps*> g_steps{nullptr};

constexpr std::int64_t kKiB = 1024;

void Log(const std::string& line, int channel) {
  if (engine::base::CTolvaneLogApi* log = engine::base::EngineLog()) log->Write(line.c_str(), channel, channel);
}

// The pools that tasks fill, trimmed when they sit mostly idle.
void TrimIdlePool(engine::base::QBlockPool& pool, std::int32_t percent) {
  std::int64_t in_use = 0;
  const std::int64_t held = pool.GetUsage(&in_use);
  // A negative result means that the pool is left as it is; zero or more is the size to trim it
  // to.
  const std::int64_t keep = IdlePoolKeepBytes(held, in_use, percent);
  if (keep >= 0) pool.Trim(keep);
}

// The absolute difference lets a timer fire after the clock was set back: with a last run at 100
// and now at 80, the distance of 20 passes a 15 s test at once instead of waiting for 115.
std::int64_t Distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Release pairs with the acquire in `GetTaskSteps`, so a task thread that sees the pointer also
// sees the object as it was set up before this call. The pointer is only stored, not owned.
void SetTaskSteps(TaskSteps* steps) { g_steps.store(steps, std::memory_order_release); }
TaskSteps* GetTaskSteps() { return g_steps.load(std::memory_order_acquire); }

TWorkThread::TWorkThread()
    : peer_view_(std::make_unique<TaskPeerView>(*this)),
      web_view_(std::make_unique<TaskWebView>(*this)),
      tracker_view_(std::make_unique<TaskTrackerView>(*this)) {
  TWorkThread::Reset(false, false);
}

// The thread has to end here, while the members that the loop uses still exist; in a base
// destructor they would already be gone.
TWorkThread::~TWorkThread() {
  (void)QThread::Stop();
  TWorkThread::Reset(true, true);
}

// Clears `finished_`, so callers that still need it copy it first. `stalled_`, `size_unknown_` and
// the measured file size are left alone: `EndOfRun` reads the first two after calling this, and
// `DownloadLoop` clears them for a new run.
void TWorkThread::Reset(bool a, bool b) {
  TWorkWithTransStatis::Reset(a, b);
  cached_now_ = 0;
  last_peer_upkeep_ = last_progress_check_ = last_source_refresh_ = 0;
  last_eight_second_ = last_lan_exchange_ = 0;
  eight_second_runs_ = 0;
  timers_started_ = false;
  last_routing_tick_ = last_second_tick_ = 0;
  seconds_started_ = false;
  tier_ = 0;
  round_period_ = RoundPeriodMs(0);
  round_counter_ = 0;
  receive_rounds_ = 6;
  send_rounds_ = 18;
  seconds_counter_ = 0;
  apply_gate_ = false;
  finished_ = false;
  trackers_only_tick_ = 0;
  payload_this_second = received_budget = sent_budget = 0;
  download_rate_sum = upload_rate_sum = 0;
  download_share = upload_share = 0;
  caps_changed = false;
  metainfo_loaded_ = false;
  end_game = false;
  end_game_peers = false;
  progress_checks_ = 0;
  last_have_batch_ = 0;
  have_batch_sent_ = false;
}

// ---- starting and stopping

std::int32_t TWorkThread::Stop() { return QThread::Stop() ? kEngineOk : kEngineException; }

std::int32_t TWorkThread::StartDownload() { return QThread::Start("StartDownload") ? kEngineOk : kEngineException; }

std::int32_t TWorkThread::ContinueDownload() {
  ReadSideInfo(SideInfoPath().GetText());
  return QThread::Start("ContinueDownload") ? kEngineOk : kEngineException;
}

std::int32_t TWorkThread::Pause() { return SetPause(true) ? kEngineOk : kEngineException; }

std::int32_t TWorkThread::Restart() {
  Log("Download Restarted..", 2);
  // The loop must be over before its files are deleted and its state cleared, as it could
  // otherwise write them again. If it does not stop, nothing has been touched yet.
  if (!QThread::Stop()) return kEngineException;
  char target[kEngineTextSize];
  // An empty path is refused because the suffixes alone would then name files such as ".tvtmp".
  // For a target "a.iso" the loops remove "a.iso", "a.iso.tvtmp", "a.iso.tvinfo" and
  // "a.iso.tvinfodf".
  if (GetFileText(0, 3, target) == 0 && target[0] != '\0') {
    const std::string path(target);
    for (const char* suffix : {"", ".tvtmp"}) (void)platform::RemoveFile(path + suffix);
    for (const char* suffix : {".tvinfo", ".tvinfodf"}) (void)platform::RemoveAtomicFile(path + suffix);
  }
  if (!SideInfoPath().IsEmpty()) (void)platform::RemoveAtomicFile(SideInfoPath().Text());
  {
    // Both copies of the status are cleared under one hold of the lock, so a getter does not
    // report figures of the deleted download. The scope ends before the task is reset and started.
    QAutoLock l(GetMutex());
    LiveStatus().Reset();
    PublishedStatus().Reset();
  }
  Reset(true, true);
  return Start();
}

void TWorkThread::Run() {
  try {
    DownloadLoop();
  } catch (...) {
    // Every lock of the loop is scoped and was released by the unwinding; the pieces lock is
    // the one that a store may hold across calls.
    (void)ReleasePiecesLockHeldByCaller();
    // Keep what the run achieved: the files are closed and the side-info written, so the task
    // can be started again and go on from there.
    try {
      ResetSourceStates();
      // Copied before `Reset`, which clears `finished_`. A finished task needs no side-info, so
      // none is written for it.
      const bool keep = !finished_;
      Reset(false, false);
      if (keep) (void)WriteSideInfo(SideInfoPath().GetText());
    } catch (...) {
    }
  }
}

// ---- the loop

void TWorkThread::DownloadLoop() {
  // `StartDownload` reads no side-info itself, so this is where a plain start picks up saved
  // progress; after `ContinueDownload` it is read a second time.
  ReadSideInfo(SideInfoPath().GetText());
  // The engine's filter as it stands now holds for this whole run.
  ApplyIpFilter();
  if (!PrepareTask()) {
    // Nothing of the run's end happens, but the application polls the published status: a bad
    // metainfo source must reach it.
    PublishStatus(false, true);
    return;
  }
  SetState(kStateRunning);
  stalled_ = size_unknown_ = false;
  // Fetched once for the run: a later `SetTaskSteps` reaches the methods that ask again, but not
  // the calls made directly in this loop.
  TaskSteps* steps = GetTaskSteps();
  for (;;) {
    if (HasReachedSeedTime(GetNow())) {
      Log("TID : " + std::to_string(GetThreadId()) + "] [" + TargetFile().Text() + " is Download Complete", 23);
      break;
    }
    MeasureAllocatedSize();
    // The stop request is tested again between the steps, so that a stop waits for the step in
    // progress and not for the rest of the pass.
    if (IsStopRequested()) break;
    // The first refresh comes before the first round, so that the round's connection pass finds
    // the configured sources rather than waiting a second for the next pass.
    if (!timers_started_ && steps != nullptr) {
      steps->RefreshSources(*this);
      last_source_refresh_ = GetNow();
    }
    const std::int64_t now = Tick();
    // On the first pass the refresh above has just run, so only later passes come here. The pass
    // goes by the engine seconds that `Tick` returned.
    if (timers_started_ && Distance(now, last_source_refresh_) >= 15) {
      if (steps != nullptr) steps->RefreshSources(*this);
      last_source_refresh_ = now;
    }
    if (IsStopRequested()) break;
    // Without a total length neither progress nor completion can be worked out, so the run ends
    // after the configured time and `EndOfRun` reports the reason.
    if (!IsSizeKnown() && GetRunningSeconds() > Settings().size_timeout) {
      size_unknown_ = true;
      break;
    }
    if (IsStopRequested() || HasReachedSeedTime(now) || IsStopRequested()) break;
    if (IsStalled()) {
      stalled_ = true;
      ResetSourceStates();
      break;
    }
    if (IsStopRequested()) break;
    // `timers_started_` is still false on the whole first pass, so this step and the LAN exchange
    // run at once and then keep their own periods of 8 and 10 seconds. It is set only after both
    // have seen it.
    if (!timers_started_ || Distance(now, last_eight_second_) >= 8) {
      last_eight_second_ = now;
      EightSecondStep();
    }
    if (IsStopRequested()) break;
    if (reload_wanted) (void)ReloadTorrent();
    if (IsStopRequested()) break;
    if (!timers_started_ || Distance(now, last_lan_exchange_) >= 10) {
      last_lan_exchange_ = now;
      if (steps != nullptr) steps->LanExchange(*this);
    }
    timers_started_ = true;
    if (IsStopRequested()) break;
  }
  EndOfRun();
}

bool TWorkThread::PrepareTask() {
  MeasureAllocatedSize();
  if ((is_p2sp || is_bt) && !SourceKey().IsEmpty()) {
    SetState(kStateIdle);
    LoadFileTorrentSource();
    (void)LoadTorrent();
    SetState(kStateRunning);
  }
  // A run is worth starting when there is something to fetch from: a web task, loaded metainfo, a
  // candidate or a listed source.
  return IsWebTask() || HasTorrent() || !Candidates().empty() || SourceList().GetCount() > 0;
}

void TWorkThread::LoadFileTorrentSource() {
  const std::string_view key = SourceKey().View();
  constexpr std::string_view kScheme = "file://";
  if (key.size() < kScheme.size()) return;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (c != kScheme[i]) return;
  }
  engine::base::QByteBuffer buffer;
  const std::string path(key.substr(kScheme.size()));
  // Metainfo is a bencoded dictionary, which begins with 'd'. This cheap test turns away files of
  // another kind before their bytes become the torrent data.
  if (buffer.LoadFile(path.c_str()) && buffer.Length() > 2 && (buffer.Data()[0] == 'd' || buffer.Data()[0] == 'D')) {
    SetTorrentData(buffer.Data(), buffer.Length());
    return;
  }
  // An unreadable or wrong file sets the status and asks the thread to stop, so the loop does not
  // go on with other sources even if `PrepareTask` finds some.
  SetStatusCode(kStatusBadMetainfo);
  RequestStop(nullptr);
}

void TWorkThread::MeasureAllocatedSize() {
  // Once a second is enough for the application's low-disk check; every round would cost an open
  // and a stat hundreds of times a second.
  const std::uint32_t tick = engine::base::EngineTickCount();
  // Unsigned subtraction holds across the wrap of the tick count: from 4294967000 to 200 it gives
  // 496. `measured_once_` lets the first call through even when the tick count is still below
  // 1000.
  if (measured_once_ && tick - last_measure_tick_ < 1000) return;
  measured_once_ = true;
  last_measure_tick_ = tick;
  if (TargetFile().IsEmpty()) return;
  const std::int64_t size = EngineGetFileAllocatedSize(TargetFile().GetText());
  // A size of zero or less keeps the last good value, so a failed query does not make the reported
  // size drop.
  if (size > 0) allocated_size_ = size;
}

void TWorkThread::EightSecondStep() {
  (void)DhtBootstrapFromTorrent();
  TrimIdlePool(engine::base::RequestRecordPool(), 15);
  TrimIdlePool(engine::base::SocketBufferPool(), 35);
  // The counter is tested before it is raised, so runs 0, 4, 8 and so on take this branch: at
  // once, then about every 32 seconds. The dirty flag makes the next refreshing publication copy
  // the bitfield again.
  if (eight_second_runs_++ % 4 == 0) {
    engine::base::HashContextPool().Trim(256 * kKiB);
    if (TaskSteps* steps = GetTaskSteps()) steps->DropStaleRequests(*this);
    bitfield_dirty = true;
  }
}

void TWorkThread::EndOfRun() {
  // Called for its side effects: the last piece may have completed since the loop's last test, and
  // `finished_` decides below whether the side-info is kept. Zero makes it read the clock.
  if (!finished_) (void)HasReachedSeedTime(0);
  ResetSourceStates();
  const bool keep = !finished_;
  Reset(false, false);
  if (keep) {
    (void)WriteSideInfo(SideInfoPath().GetText());
  } else if (!SideInfoPath().IsEmpty()) {
    (void)platform::RemoveAtomicFile(SideInfoPath().Text());
  }
  {
    // The idle state, the reason for the end and the publication share one hold of the lock, so a
    // getter does not see idle without its status code. `PublishStatus` tries the same mutex again
    // and so depends on its holder being able to take it twice.
    QAutoLock l(GetMutex());
    SetState(kStateIdle);
    if (keep) {
      if (stalled_) {
        SetStatusCode(kStatusStalled);
      } else if (size_unknown_) {
        SetStatusCode(kStatusSizeUnknown);
      }
    }
    PublishStatus(true, false);
  }
  Reset(false, false);
  TrimPools(true);
  // A name that did not resolve in this run is looked up again in the next.
  engine::base::ClearFailedHosts();
}

void TWorkThread::TrimPools(bool at_end) {
  TrimIdlePool(engine::base::RequestRecordPool(), 15);
  TrimIdlePool(engine::base::SocketBufferPool(), 35);
  if (at_end) {
    engine::base::HashContextPool().Trim(10240);
    engine::base::MessageBlockPool().Trim(2048 * kKiB);
  }
}

// ---- completion, stall, seeding

bool TWorkThread::IsSizeKnown() const { return GetPieces() != nullptr && GetPieces()->GetTotalLength() > 0; }

bool TWorkThread::IsDownloadComplete() {
  const TWorkStatus& s = LiveStatus();
  // The first test keeps a task without metainfo from counting as complete, since 0 of 0 pieces
  // would pass the second.
  return s.piece_count > 0 && s.done_pieces >= s.piece_count;
}

// Does more than answer: the first call that finds the download complete stamps the time, closes
// the files, sets `finished_` and publishes. `EndOfRun` and `SaveProgress` call it for that and
// drop the result.
bool TWorkThread::HasReachedSeedTime(std::int64_t now) {
  if (now == 0) now = engine::base::EngineNowSeconds();
  TWorkStatus& s = LiveStatus();
  const bool complete = IsDownloadComplete();
  if (complete && s.completion_time == 0) {
    s.completion_time = now;
    if (s.state != kStateLoadingMetainfo && GetPieces() != nullptr) {
      (void)GetPieces()->CloseFiles(true, true);
      // The piece counts of the status are not enough to drop the side-info; the store itself must
      // also report completion after its files are closed.
      if (GetPieces()->IsComplete()) finished_ = true;
      // The totals at once, not at the next statistics second: the application sees the
      // download complete as soon as its files are final.
      Refresh();
      PublishStatus(true, false);
    }
  }
  if (now > 0 && complete) {
    if (IsWebTask() && !s.seeding && s.done_bytes >= s.remaining_bytes) return true;
    if (HoursReached(now, s.completion_time, Settings().seeding_hours)) {
      s.seeding = false;
      return true;
    }
  }
  // If pieces are wanted again after completion, the stamp is cleared, so the next completion
  // closes the files and starts the seeding time anew.
  if (!complete) s.completion_time = 0;
  return false;
}

bool TWorkThread::IsStalled() {
  if (LiveStatus().current_speed > 0) return false;
  // The first 15 seconds are a grace period. A task that has a torrent and is not a web task is
  // not counted as stalled, even with no candidates.
  return GetRunningSeconds() > 15 && (IsWebTask() || !HasTorrent()) && Candidates().empty();
}

// ---- the round

std::int64_t TWorkThread::GetNow() const {
  // During a run this is the time cached by the last statistics second, so it can lag the clock by
  // about a second. After `Reset` the cache is zero and the clock is read directly.
  return cached_now_ != 0 ? cached_now_ : engine::base::CurrentClockSource().WallSeconds();
}

std::int64_t TWorkThread::Tick() {
  ServeReadRequests();
  ScheduleIo();
  const std::uint32_t tick = engine::base::EngineTickCount();
  // Stays true with no peers at all. Once a complete task has been in this state for over 60
  // seconds, each round sleeps an extra 200 ms, since nobody is there to serve.
  bool only_trackers = true;
  for (TPeerObject* p : ConnectedPeers()) {
    if (p != nullptr && p->GetType() != engine::peers::kPeerTracker) only_trackers = false;
  }
  if (!only_trackers) {
    trackers_only_tick_ = 0;
  } else if (trackers_only_tick_ == 0) {
    trackers_only_tick_ = tick;
  }
  if (IsDownloadComplete() && only_trackers && tick - trackers_only_tick_ > 60000) {
    engine::base::CurrentClockSource().SleepMs(200);
  }
  // The loop does not wait for an application call that holds the lock. The gate, raised once a
  // second, is cleared either way, so a missed publication comes with the next second.
  if (apply_gate_ && GetMutex()->TryLock()) {
    PublishStatus(true, false);
    Refresh();
    (void)GetMutex()->Unlock();
  }
  apply_gate_ = false;
  const std::int64_t seconds = engine::base::EngineNowSeconds();
  // With whole seconds this means every 4 seconds. The second test runs the upkeep at once when
  // the clock has gone back.
  if (seconds - last_peer_upkeep_ > 3 || seconds < last_peer_upkeep_) {
    last_peer_upkeep_ = seconds;
    if (TaskSteps* steps = GetTaskSteps()) steps->PeerUpkeep(*this);
  }
  PauseRound();
  return GetNow();
}

void TWorkThread::PauseRound() {
  const auto period = static_cast<std::uint32_t>(round_period_ < 1 ? 6 : round_period_);
  // The pause ends early when a connection that the next round serves and that awaits data has
  // bytes waiting. Without a budget nothing is read, so the pause is whole.
  wake_sockets_.clear();
  if (GetDownloadBudget() > 0) {
    const bool complete = IsDownloadComplete();
    // Foretells the choice `ScheduleIo` will make. Waking on a connection that the next round
    // passes over would leave its bytes unread, and the pauses would keep ending at once.
    const bool next_full = round_counter_ % std::max(receive_rounds_, 1) == 0 ||
                           engine::base::EngineTickCount() - last_second_tick_ >= 1000;
    for (TPeerObject* p : ConnectedPeers()) {
      if (p == nullptr || !p->IsConnected() || !p->AwaitsData()) continue;
      if (!ServeForReceive(next_full, complete ? p->UploadRate() : p->PipelineDownloadRate(), p->IsStarting()))
        continue;
      wake_sockets_.push_back(p->GetSocket()->ReadinessHandle());
    }
  }
  engine::base::ClockSource& clock = engine::base::CurrentClockSource();
  // Pieces completed this round are hashed here while nothing waits to be read; once something
  // does, the store's checker thread takes the rest.
  if (TPieces* store = GetPieces()) {
    store->CheckQueuedPieces([&] {
      // A zero timeout only polls, so hashing stops once a connection is readable. With no sockets
      // to watch it is not interrupted.
      return !wake_sockets_.empty() && clock.SleepUntilReadable(0, wake_sockets_.data(), wake_sockets_.size());
    });
  }
  (void)clock.SleepUntilReadable(period, wake_sockets_.data(), wake_sockets_.size());
}

void TWorkThread::ScheduleIo() {
  if (receive_rounds_ < 1) receive_rounds_ = 6;
  if (send_rounds_ < 1) send_rounds_ = 18;
  TaskSteps* steps = GetTaskSteps();
  const std::uint32_t tick = engine::base::EngineTickCount();
  if (tick - last_routing_tick_ > 399) {
    last_routing_tick_ = tick;
    if (steps != nullptr) steps->RouteIncomingConnections(*this);
  }
  bool full = false;
  std::int32_t extra = 0;
  // The first round after a reset counts as a new second, whatever the tick count, so caps and
  // round counts are set before any peer is served.
  if (!seconds_started_ || tick - last_second_tick_ >= 1000) {
    seconds_started_ = true;
    last_second_tick_ = tick;
    StatisticsSecond();
    round_counter_ = 0;
    // The round that opens a second serves extra senders: a `peer_target` of 40 gives 6, and a
    // small target still gives 1. A value above zero also lifts the early break in the sending
    // loop.
    extra = std::max(peer_target / 6, 1);
    full = true;
  } else {
    // With `receive_rounds_` at 6, rounds 0, 6 and 12 are full ones; in between, `ServeForReceive`
    // picks peers by rate and by whether they are starting.
    full = round_counter_ % receive_rounds_ == 0;
  }
  sending_count = 0;
  // The pieces checked since the last round count before the peers are served (a failed one may
  // end connections).
  if (TPieces* store = GetPieces()) store->ApplyFinishedChecks();
  CompactConnectedPeers();
  const bool complete = IsDownloadComplete();
  auto rate_of = [complete](const TPeerObject& p) { return complete ? p.UploadRate() : p.PipelineDownloadRate(); };
  auto count_moved = [this](TPeerObject& p) {
    // Taking the counts from the peer keeps bytes from being added twice. It is done after failed
    // calls too, before the peer is released, so the last bytes of a dying connection still count.
    const TPeerObject::MovedBytes moved = p.TakeMovedBytes();
    received_this_second += static_cast<std::int32_t>(moved.received);
    sent_this_second += static_cast<std::int32_t>(moved.sent);
    received_budget += static_cast<std::int32_t>(moved.received);
    sent_budget += static_cast<std::int32_t>(moved.sent);
  };
  std::vector<TPeerObject*>& peers = ConnectedPeers();
  bool left = false;
  bool web_lost = false;
  bool metainfo_fetched = false;
  auto drop = [&](TPeerObject*& slot, bool count_web) {
    TPeerObject* p = slot;
    // The slot is emptied rather than erased because the caller is iterating over the vector;
    // `CompactConnectedPeers` closes the gaps after both loops. The source is scored before
    // `ReleasePeer`, while the peer can still be asked for it.
    slot = nullptr;
    left = true;
    if (p->GetStep() != engine::peers::kStepTimedOut && p->GetStep() != engine::peers::kStepFinished &&
        p->GetSource() != nullptr && steps != nullptr)
      steps->ScoreSource(*this, *p->GetSource(), 1);
    if (count_web && p->GetStep() != engine::peers::kStepFinished && p->GetSource() != nullptr &&
        p->GetSource()->IsWebSource())
      web_lost = true;
    ReleasePeer(p);
  };
  for (TPeerObject*& slot : peers) {
    if (slot == nullptr) continue;
    TPeerObject& p = *slot;
    if (!ServeForReceive(full, rate_of(p), p.IsStarting())) {
      if (p.IsConnected() && p.HasPendingOutput()) CountSendingPeer();
      continue;
    }
    if (p.ProcessDownload()) {
      count_moved(p);
      TPeerId* source = p.GetSource();
      if (source != nullptr && source->state == 1 && source->IsWebSource() && source->HasInfo() &&
          source->Info().fetch_into_memory)
        metainfo_fetched = true;
    } else {
      count_moved(p);
      drop(slot, true);
    }
  }
  if (web_lost && steps != nullptr) steps->SortCandidates(*this);
  for (TPeerObject*& slot : peers) {
    if (slot == nullptr || slot->GetType() != engine::peers::kPeerBitTorrent) continue;
    TPeerObject& p = *slot;
    if (!ServeForSend(rate_of(p), round_counter_, send_rounds_, extra)) continue;
    if (p.ProcessUpload()) {
      count_moved(p);
      // Outside the opening round of a second, sending ends once enough peers are busy.
      // `sending_count` also includes peers skipped in the receive loop that still had output
      // pending.
      if (extra == 0 && sending_count >= peer_target) break;
    } else {
      count_moved(p);
      drop(slot, false);
    }
  }
  if (left) CompactConnectedPeers();
  if (!HasTorrent() && steps != nullptr) steps->ConnectSources(*this);
  if (metainfo_fetched) ProcessFetchedMetainfo();
  ++round_counter_;
  round_period_ = RoundPeriodMs(tier_);
  // Set by `DistributeBandwidth` when it has stored new shares. The used budgets restart from
  // zero, because they are measured against the caps taken here.
  if (caps_changed) {
    caps_changed = false;
    CommitStatis();
    received_budget = sent_budget = 0;
    download_cap = CapOf(Settings().download_limit, download_share);
    upload_cap = CapOf(Settings().upload_limit, upload_share);
  }
}

// ---- once a second

void TWorkThread::StatisticsSecond() {
  const bool downloading = !IsDownloadComplete();
  TWorkStatus& s = LiveStatus();
  const std::int64_t counted = downloading ? received_this_second : payload_this_second;
  // Three parts of this second to one part of the old speed: 1000 bytes after a speed of 200 give
  // (3000 + 200) / 4 = 800. The 64-bit factor keeps the product from overflowing.
  s.current_speed = downloading ? static_cast<std::int32_t>((payload_this_second * 3LL + s.current_speed) / 4) : 0;
  received_total += counted;
  sent_total += sent_this_second;
  s.received_total = received_total;
  s.sent_total = sent_total;
  const SpeedTier tier = SpeedTierOf(downloading ? received_this_second : sent_this_second);
  tier_ = tier.tier;
  receive_rounds_ = tier.receive_rounds;
  send_rounds_ = tier.send_rounds;
  cached_now_ = engine::base::EngineNowSeconds();
  // At least 1, so the averages below do not divide by zero in the first second.
  const std::int64_t running = std::max<std::int64_t>(GetRunningSeconds(), 1);
  if (downloading) s.average_download_speed = static_cast<std::int32_t>(received_total / running);
  s.average_upload_speed = static_cast<std::int32_t>(sent_total / running);
  s.remaining_seconds = 0;
  if ((s.completion_time == 0 || downloading) && GetPieces() != nullptr) {
    s.remaining_seconds = RemainingSecondsOf(
        GetPieces()->GetPieceLength(), GetPieces()->GetPieceCount() - GetPieces()->GetDonePieces(), download_rate_sum);
  }
  Settings().connection_cap = ConnectionCapOf(download_rate_sum, upload_rate_sum);
  peer_target = PeerTargetOf(upload_rate_sum);
  CancelObtainedRequests();
  // Cleared only after the speeds, totals and tier have been taken from them; the peers of the
  // round now starting count into the new second.
  received_this_second = sent_this_second = payload_this_second = 0;
  // The budgets are what the new caps allow in the next second.
  received_budget = sent_budget = 0;
  download_cap = CapOf(Settings().download_limit, download_share);
  upload_cap = CapOf(Settings().upload_limit, upload_share);
  ++seconds_counter_;
  apply_gate_ = true;
  if (IsSizeKnown()) SaveProgress();
  SendHaveBatch();
  // Once the metainfo is known, the connection passes run once a second (before, every round).
  if (downloading) {
    if (TaskSteps* steps = GetTaskSteps()) {
      steps->ConnectSources(*this);
      CheckWebSpeed(GetWebSpeed(engine::peers::kWebSourceMask));
      RefreshWebSources();
    }
  }
}

void TWorkThread::SaveProgress() {
  const std::uint32_t uptime = engine::base::GetUptimeSeconds();
  // Called every second, but goes on only when more than 20 seconds have passed since the last
  // save.
  if (uptime - last_save_uptime_ <= 20) return;
  TPieces* store = GetPieces();
  if (!finished_ && store != nullptr) {
    // The side-info must describe what is on the disk: the held pieces are written and the
    // files synced before the resume dictionary that names them is made.
    (void)store->SaveResumePoint();
    (void)HasReachedSeedTime(0);
  }
  if (finished_) {
    if (store != nullptr) (void)store->CloseFiles(false, true);
    if (!SideInfoPath().IsEmpty()) (void)platform::RemoveAtomicFile(SideInfoPath().Text());
  } else {
    QAutoLock l(GetMutex());
    (void)WriteSideInfo(SideInfoPath().GetText());
  }
  last_save_uptime_ = uptime;
  const std::int64_t now = engine::base::EngineNowSeconds();
  // Reached only after a save, so the progress check follows the pace of the saves rather than a 5
  // second one.
  if (Distance(now, last_progress_check_) > 5) CheckProgress();
}

void TWorkThread::CheckProgress() {
  TPieces* store = GetPieces();
  if (store == nullptr) return;
  {
    QAutoLock l(GetMutex());
    store->SetCacheUnits(std::clamp(Settings().cache_units, kCacheUnitsMin, kCacheUnitsMax));
    store->SetAssumeComplete(Settings().piece_store_option);
    PublishStatus(true, false);
    if (!IsDownloadComplete()) {
      const std::int64_t uptime = engine::base::GetUptimeSeconds();
      // A store with no recorded activity counts as active now, so it is not stopped for idleness.
      // Otherwise activity at 1000 and an uptime of 1900 reach the 900 second limit and request a
      // stop.
      const std::int64_t last = store->GetCacheActivityTime() != 0 ? store->GetCacheActivityTime() : uptime;
      if (kNoProgressSeconds != 0 && uptime - last >= kNoProgressSeconds) RequestStop(nullptr);
    }
  }
  // Disk work happens after the lock is released, so status calls from the application do not wait
  // for it.
  store->PeriodicFlush();
  store->LimitOpenFiles();
  last_progress_check_ = engine::base::EngineNowSeconds();
}

void TWorkThread::DistributeBandwidth(std::int32_t download_limit_kib, std::int32_t upload_limit_kib) {
  QAutoLock global(&engine::base::EngineGlobalLock());
  QAutoLock bandwidth(&engine::base::BandwidthLock());
  std::vector<TWorkThread*> tasks;
  std::vector<BandwidthTask> split;
  for (TBaseWork* w : SnapshotActiveTasks()) {
    auto* t = static_cast<TWorkThread*>(w);
    t->caps_changed = false;
    tasks.push_back(t);
    // What each task moved since its budgets were last cleared, with its priority, is the input of
    // the split. Entry i of `split` belongs to entry i of `tasks`, which the loop below relies on.
    split.push_back({t->received_budget, t->sent_budget, t->priority, 0, 0});
  }
  SplitBandwidth(split, download_limit_kib, upload_limit_kib);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    tasks[i]->download_share = split[i].download_share;
    tasks[i]->upload_share = split[i].upload_share;
    tasks[i]->received_budget = tasks[i]->sent_budget = 0;
    tasks[i]->caps_changed = true;
  }
}

// ---- status for the application

void TWorkThread::PublishStatus(bool refresh, bool force) {
  engine::base::QTMutex* own = GetMutex();
  // A forced call waits for the lock, while an ordinary one gives up when another thread holds it
  // and leaves the published copy as it was.
  bool locked = force ? own->Lock() || own->TryLock() : own->TryLock();
  if (!locked) return;
  if (refresh) {
    TWorkStatus& s = LiveStatus();
    s.peers_connected = s.peers_handshaken = s.peers_seeds = s.peers_idle = 0;
    for (TPeerObject* p : ConnectedPeers()) {
      if (p == nullptr || !p->IsActive()) continue;
      if (p->IsConnected()) ++s.peers_connected;
      if (p->GetLinkState() == engine::peers::kLinkConnected) ++s.peers_handshaken;
      if (p->IsSeed()) ++s.peers_seeds;
      if (!p->IsConnected() && p->GetLinkState() == engine::peers::kLinkIdle) ++s.peers_idle;
    }
    UpdateFileListSnapshot(!force);
    // The bitfield is copied only when marked dirty or forced. The piece count is stored with it,
    // so `GetPieceBitfield` does not pair an old bitfield with a newer count.
    if (bitfield_dirty || force) {
      CopyBitfieldToPublished();
      published_piece_count_ = s.piece_count;
    }
    bitfield_dirty = false;
  }
  PublishedStatus().CopyFrom(LiveStatus());
  (void)own->Unlock();
}

void TWorkThread::GetStatus(EngineTaskStatus& status) {
  QAutoLock l(GetMutex());
  std::memset(&status, 0, sizeof status);
  const TWorkStatus& s = PublishedStatus();
  engine::base::MbsnbcpyText(status.nameText, s.name_text.GetText(), kEngineTextSize);
  status.doneBytes = s.done_bytes;
  status.totalKiB = static_cast<std::int32_t>(s.total_length / kKiB);
  // The payload totals are atomics read directly, not from the published copy, so they may be
  // newer than the other fields. Relaxed order is enough for independent counters.
  status.httpBytes = http_payload_total.load(std::memory_order_relaxed);
  status.btBytes = bt_payload_total.load(std::memory_order_relaxed);
  status.wastedBytes = wasted_payload_total.load(std::memory_order_relaxed);
  status.currentSpeed = s.current_speed;
  status.remainingSeconds = s.remaining_seconds;
  // Progress is in hundredths of a percent: 5000 of 20000 bytes give 2500. A total of zero, as
  // before the size is known, gives 0 instead of a division by zero.
  status.progress = s.total_length != 0 ? static_cast<std::int32_t>(s.done_bytes * 10000 / s.total_length) : 0;
  status.statusCode = status.progress > 9999 ? kStatusComplete : s.status_code;
  status.webFailure = s.web_failure;
}

std::int32_t TWorkThread::GetRemainingSeconds(std::int32_t& seconds) {
  QAutoLock l(GetMutex());
  seconds = PublishedStatus().remaining_seconds;
  return 0;
}

std::int32_t TWorkThread::GetAverageSpeed(std::int32_t& speed) {
  QAutoLock l(GetMutex());
  speed = PublishedStatus().average_download_speed;
  return 0;
}

std::int32_t TWorkThread::GetCurrentSpeed(std::int32_t& speed) {
  QAutoLock l(GetMutex());
  speed = PublishedStatus().current_speed;
  return 0;
}

std::int32_t TWorkThread::GetTorrentInfo(TaskTorrentInfo& info) {
  QAutoLock l(GetMutex());
  info = TaskTorrentInfo{};
  if (TPieces* store = GetPieces()) {
    // Only the low 32 bits are kept: a total of 5368709120 bytes is reported as 1073741824.
    info.total_size_low = static_cast<std::uint32_t>(store->GetTotalLength());
    info.piece_length = store->GetPieceLength();
    engine::base::MbsnbcpyText(info.name, store->GetName().GetText(), sizeof info.name);
  }
  if (TTorrent* torrent = GetTorrent()) {
    engine::base::MbsnbcpyText(info.info_hash_text, torrent->GetInfoHashText().GetText(), sizeof info.info_hash_text);
  }
  return 0;
}

std::int32_t TWorkThread::GetDetailedStatus(TaskDetailedStatus& d) {
  // Measured before the lock is taken, so the file query does not hold up the loop's publication.
  MeasureAllocatedSize();
  QAutoLock l(GetMutex());
  d = TaskDetailedStatus{};
  const TWorkStatus& s = PublishedStatus();
  engine::base::MbsnbcpyText(d.name, s.name_text.GetText(), sizeof d.name);
  d.progress = s.total_length != 0 ? static_cast<std::int32_t>(s.done_bytes * 10000 / s.total_length) : 0;
  d.status_code = d.progress > 9999 ? kStatusComplete : s.status_code;
  d.current_speed = s.current_speed;
  d.average_upload_speed = s.average_upload_speed;
  d.running_seconds = GetRunningSeconds();
  for (const auto& c : Candidates()) d.most_retries = std::max(d.most_retries, c->connection_attempts);
  d.piece_count = s.piece_count;
  d.check_position = s.check_position;
  d.remaining_seconds = s.remaining_seconds;
  d.total_kib = static_cast<std::int32_t>(s.total_length / kKiB);
  d.allocated_size = allocated_size_;
  return 0;
}

bool TWorkThread::IsComplete() {
  QAutoLock l(GetMutex());
  const TWorkStatus& s = PublishedStatus();
  // Integer division rounds down, so 9999999 of 10000000 bytes give 9999 and are not complete;
  // only the full length reaches 10000.
  return s.total_length > 0 && s.done_bytes * 10000 / s.total_length > 9999;
}

std::int32_t TWorkThread::GetPieceBitfield(std::uint8_t* buffer, std::int32_t size) {
  if (buffer == nullptr || size <= 0) return 0;
  QAutoLock l(GetMutex());
  const engine::base::ByteBlock& bits = PublishedBitfield();
  const std::int32_t bytes = static_cast<std::int32_t>(bits.length());
  const std::int32_t n = std::min(size, bytes);
  if (n > 0 && bits.data() != nullptr) std::memcpy(buffer, bits.data(), static_cast<std::size_t>(n));
  // Returns a number of pieces, not of bytes copied: 10 pieces in 2 bytes give 10, even when a
  // smaller buffer received only part of them. The limit of 8 bits per byte covers a bitfield
  // shorter than the count.
  return static_cast<std::int32_t>(std::min<std::int64_t>(8LL * bytes, published_piece_count_));
}

std::int32_t TWorkThread::GetPieceBitfieldSize() {
  QAutoLock l(GetMutex());
  return static_cast<std::int32_t>(PublishedBitfield().length());
}

void TWorkThread::SetSpeedLimit(std::int32_t kind, std::int32_t kib_per_second) {
  QAutoLock l(GetMutex());
  // Any kind other than 1 sets the upload limit. The caps follow when `ScheduleIo` or
  // `StatisticsSecond` next computes them from the settings.
  if (kind == 1) {
    Settings().download_limit = kib_per_second;
  } else {
    Settings().upload_limit = kib_per_second;
  }
  Settings().Validate();
}

}  // namespace engine::task
