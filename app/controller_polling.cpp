// SPDX-License-Identifier: MIT
// Status polling and limits: what the 100 ms and 1 s polls compute and decide (progress,
// completion, the low-disk watchdog, reactions to task status codes, download time), and the
// split of the speed limit and the connection limits over the part tasks.
#include <algorithm>
#include <vector>

#include "app/download_controller.hpp"
#include "app/status_text.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/profile_file.hpp"
#include "telemetry/report.hpp"

namespace app {

namespace {

constexpr std::uint64_t kTwoPow31 = 2147483648ull;
// The downloaded bytes go to the task INI at most this often (they are read only at start-up).
constexpr std::uint32_t kSizeWriteIntervalMs = 1000;

// Progress weights in KiB with a floor of 1: a part below 1 MiB still counts, and the real job's
// parts weigh as they would in MiB, up to rounding.
std::uint64_t KiBWeight(std::uint64_t kib) { return std::max<std::uint64_t>(kib, 1); }

bool IsOneOf(std::int32_t state, std::initializer_list<std::int32_t> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// The folder whose volume holds `path`: the nearest part of it that exists (Linux has no drive
// roots, and the save folder may not be made yet). Empty when no part of it exists.
std::string VolumeFolderOf(const std::string& path) {
  std::string probe = path.substr(0, engine::task::kEngineTextSize - 1);
  while (!probe.empty() && platform::GetPathKind(probe) == platform::PathKind::kMissing) {
    const std::size_t slash = probe.find_last_of('/', probe.size() > 1 ? probe.size() - 2 : 0);
    if (slash == std::string::npos) return {};
    probe.resize(slash == 0 ? 1 : slash);
  }
  return probe;
}

std::uint64_t NonNegative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

std::int32_t CDownloadController::PollStatus() {
  // The progress, the downloaded bytes and a repair's progress come from one read of each part:
  // read one after the other, they could tell of two moments (a part that moved in between).
  const PartStatusReads reads = ReadPartStatuses();
  const std::int32_t progress = DownloadProgressFrom(reads);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    download_progress_ = progress;
  }
  const std::uint64_t downloaded = DownloadedBytesFrom(reads);
  bool watchdog;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    watchdog = watchdog_on_;
  }
  if (watchdog) RunLowDiskWatchdog(downloaded);

  const char* changed_to = nullptr;
  bool finish = false, shut_down = false;
  std::int32_t state, limit;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (state_ == kStatePreparing && download_progress_ > 0) state_ = kStateReload;
    if (state_ != previous_poll_state_ || low_disk_ != previous_poll_low_disk_) {
      previous_poll_state_ = state_;
      previous_poll_low_disk_ = low_disk_;
      changed_to = JobStateName(state_);
      // The finishing steps and the shutdown run once, on entering state 8: a later change of the
      // low-disk flag alone writes the log line again but must not shut the machine down twice.
      if (state_ == kStateFinished && !finished_handled_) {
        finished_handled_ = true;
        finish = true;
        shut_down = auto_shutdown_;
      }
    }
    // The job stays finished through its verification and the installer's start (8 → 10 → 12 → 13 and
    // back): only a job that downloads again may finish again.
    if (IsOneOf(state_, {kStateBack, kStateReady, kStatePreparing, kStateDownloading, kStatePause, kStateResume,
                         kStateRecover, kStateReload})) {
      finished_handled_ = false;
    }
    state = state_;
    limit = speed_limit_;
    poll_figures_ = PollFigures{state_, progress, downloaded, repair_progress_, repaired_};
    const int v = verify_part_;
    if (state_ == kStateCheckRecover && v >= 0 && v < kPartCount && repair_handle_ != 0 &&
        reads.handle[v] == repair_handle_ && reads.read[v])
      poll_figures_.repair_progress = reads.status[v].progress;
  }
  if (finish) {
    OnJobFinished();
    SetSpeedLimit(limit);
  }
  if (changed_to != nullptr) Log(std::string("Tolvane Utility: 下载状态改变为") + changed_to);
  if (shut_down) {
    Log("Tolvane Utility: 触发自动关机");
    ShutdownComputer();
  }
  return state;
}

void CDownloadController::RunLowDiskWatchdog(std::uint64_t downloaded) {
  std::string save_folder;
  std::uint64_t required;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    save_folder = save_folder_;
    required = required_bytes_;
  }
  const std::uint64_t free_bytes = services_.engine->EngineGetDiskFreeSpace(save_folder.c_str());
  if (free_bytes + downloaded >= required) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    low_disk_ = false;
    if (state_ == kStateBack) state_ = kStateReady;
    return;
  }
  services_.clock->Sleep(50, stopping_);
  const std::uint64_t again = UpdateDownloadedBytes();
  // Between the two thresholds (the reserve of 100 MiB) the flag keeps its value.
  if (free_bytes + again + kReserveBytes >= required) return;
  std::int32_t state;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    state = state_;
    if (state == kStateReady) {
      state_ = kStateBack;
      low_disk_ = true;
    } else if (state == kStateBack || state == kStatePause) {
      low_disk_ = true;
    }
  }
  if (state == kStateReady) {
    Message("当前磁盘空间不足，请选择其他位置存放。");
  } else if (state == kStateDownloading) {
    StopAllPartTasks();
    ReportJobStatistics("11990301", nullptr);
    Message("预留磁盘空间不足，下载暂停。");
    std::lock_guard<std::recursive_mutex> guard(lock_);
    low_disk_ = true;
  }
}

void CDownloadController::OnSecondTick() {
  std::int32_t state;
  bool report = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    state = state_;
    if (IsOneOf(state, {kStateBack, kStateReady, kStateFailed, kStateAbnormalExit})) return;
    if (IsOneOf(state, {kStatePreparing, kStateDownloading, kStateResume, kStateRecover, kStateReload})) {
      ++second_counter_;
      report = second_counter_ % 300 == 0;
    } else {
      second_counter_ = 0;
    }
  }
  if (report) ReportJobStatistics("11050000", nullptr);
  if (IsOneOf(state, {kStatePreparing, kStateDownloading, kStateResume, kStateRecover, kStateReload})) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::uint32_t counted = static_cast<std::uint32_t>(platform::GetProfileInt(task_ini_path_, "TolvaneTask",
                                                                                     "TolvaneTaskDownloadTime", 0)) +
                                  1;
    ++run_download_time_;
    if (stored_download_time_ < counted) {
      stored_download_time_ = counted;
      if (!task_ini_path_.empty())
        platform::WriteProfileString(task_ini_path_, "TolvaneTask", "TolvaneTaskDownloadTime", std::to_string(counted));
    }
  }

  bool all_complete = true;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (int part = 0; part < kPartCount; ++part) {
      EngineTaskStatus status;
      if (services_.engine->EngineGetTaskStatus(handles_[part], &status) == engine::task::kEngineOk)
        NotePartCompletion(part);
      all_complete = all_complete && complete_[part];
    }
  }
  if (!all_complete || CountActiveParts() > 0) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Nor while the installer starts: the state returns to what it was when that is done.
  if (IsOneOf(state_, {kStateMd5Checking, kStateCheckRecover, kStateCheckFinished, kStateInstalling})) return;
  const bool entering = state_ != kStateFinished;
  state_ = kStateFinished;
  if (entering && !task_ini_path_.empty())
    platform::WriteProfileString(task_ini_path_, "TolvaneTask", "TolvaneTaskIsComplete", "COMPLETE");
}

void CDownloadController::NotePartCompletion(int part) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::int32_t complete = 0;
  if (services_.engine->EngineIsTaskComplete(handles_[part], &complete) != engine::task::kEngineOk) return;
  if (complete == 0 || complete_[part]) return;
  complete_[part] = true;
  WriteFinishInfo(part);
  // Split the limit again over the parts that are left.
  SetSpeedLimit(speed_limit_);
  telemetry::ReportFileEvent("11080000", names_[part], "");
}

PollFigures CDownloadController::LastPollFigures() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return poll_figures_;
}

CDownloadController::PartStatusReads CDownloadController::ReadPartStatuses() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  PartStatusReads reads;
  for (int part = 0; part < kPartCount; ++part) {
    reads.handle[part] = handles_[part];
    reads.read[part] =
        services_.engine->EngineGetTaskStatus(handles_[part], &reads.status[part]) == engine::task::kEngineOk;
  }
  return reads;
}

std::int32_t CDownloadController::GetDownloadProgress() { return DownloadProgressFrom(ReadPartStatuses()); }

std::int32_t CDownloadController::DownloadProgressFrom(const PartStatusReads& reads) {
  std::uint64_t sum = 0, acc = 0;
  std::vector<std::int32_t> new_codes;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (int part = 0; part < kPartCount; ++part) {
      if (complete_[part]) {
        const std::uint64_t w = KiBWeight(services_.job->parts[part].size >> 10);
        sum += w;
        acc += w * 10000;
        continue;
      }
      if (!reads.read[part]) continue;
      const EngineTaskStatus& status = reads.status[part];
      NotePartCompletion(part);
      if (status.statusCode != last_status_codes_[part]) {
        last_status_codes_[part] = status.statusCode;
        new_codes.push_back(status.statusCode);
      }
      const std::uint64_t w = KiBWeight(NonNegative(status.totalKiB));
      sum += w;
      if (complete_[part] || status.progress >= 10000)
        acc += w * 10000;
      else if (status.progress > 0)
        acc += w * static_cast<std::uint64_t>(status.progress);
    }
  }
  // A reaction may stop the tasks, which is never done under the lock.
  for (const std::int32_t code : new_codes) OnEngineError(code);
  return static_cast<std::int32_t>(sum != 0 ? acc / sum : acc);
}

std::uint64_t CDownloadController::UpdateDownloadedBytes() { return DownloadedBytesFrom(ReadPartStatuses()); }

std::uint64_t CDownloadController::DownloadedBytesFrom(const PartStatusReads& reads) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::uint64_t sum = 0;
  for (int part = 0; part < kPartCount; ++part) {
    if (reads.read[part]) {
      sum += NonNegative(reads.status[part].doneBytes);
    } else {
      const std::int64_t allocated = services_.engine->EngineGetFileAllocatedSize(InSaveFolder(names_[part]).c_str());
      if (allocated >= 0) sum += static_cast<std::uint64_t>(allocated);
    }
  }
  // Written only when the value changed, and at most once a second: the keys are read at start-up
  // only, and every write replaces the file.
  const std::uint32_t now = services_.clock->TickCount();
  if (IsOneOf(state_, {kStatePreparing, kStateDownloading, kStateResume, kStateCheckRecover, kStateCheckFinished,
                       kStateRecover, kStateReload}) &&
      sum != size_in_ini_ && (!size_written_ || now - size_write_tick_ >= kSizeWriteIntervalMs) &&
      !task_ini_path_.empty()) {
    platform::WriteProfileString(task_ini_path_, "TolvaneTask", "TolvaneTaskLastSizeHigh",
                                 std::to_string(sum / kTwoPow31));
    platform::WriteProfileString(task_ini_path_, "TolvaneTask", "TolvaneTaskLastSizeLow",
                                 std::to_string(sum % kTwoPow31));
    size_in_ini_ = sum;
    size_written_ = true;
    size_write_tick_ = now;
  }
  downloaded_bytes_ = sum;
  return sum;
}

int CDownloadController::CountActiveParts() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int count = 0;
  for (int part = 0; part < kPartCount; ++part) {
    EngineTaskStatus status;
    if (services_.engine->EngineGetTaskStatus(handles_[part], &status) == engine::task::kEngineOk && !complete_[part])
      ++count;
  }
  return count;
}

void CDownloadController::SetSpeedLimit(std::int32_t kibPerSecond) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int active = CountActiveParts();
  std::int32_t per;
  if (kibPerSecond != 0) {
    speed_limit_ = kibPerSecond;
    per = active > 1 ? kibPerSecond / active : kibPerSecond;
  } else {
    // No limit: 32767, which one task takes as none; several share it.
    speed_limit_ = kNoSpeedLimit;
    per = active >= 2 ? kNoSpeedLimit / active : kNoSpeedLimit;
  }
  per = std::max(per, 10);
  // Every part, finished or not; a null handle answers -106, which changes nothing.
  for (const EngineTaskHandle handle : handles_) services_.engine->EngineSetTaskSpeedLimit(handle, 1, per);
}

void CDownloadController::SplitLinkLimits(std::int32_t http, std::int32_t bt) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const int active = CountActiveParts();
  if (http == split_http_limit_ && active == split_part_count_) return;
  split_http_limit_ = http;
  http_link_limit_ = http;
  split_part_count_ = active;
  if (active == 0) return;
  const std::int32_t p = http / active, q = bt / active;
  std::int32_t r = http % active, s = bt % active;
  for (int part = 0; part < kPartCount; ++part) {
    if (complete_[part]) continue;
    const std::int32_t web = std::max(r > 0 ? p + 1 : p, 1);
    const std::int32_t peers = std::max(s > 0 ? q + 1 : q, 1);
    services_.engine->EngineSetTaskConnectionLimits(handles_[part], web, peers);
    if (r > 0) --r;
    if (s > 0) --s;
  }
}

bool CDownloadController::OnEngineError(std::int32_t code) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (code == 0 || code == last_reacted_code_) return true;
    last_reacted_code_ = code;
  }
  const char* text = nullptr;
  switch (code) {
    case 20207:
      text = "网络错误";
      break;
    case 20209:
      ReportJobStatistics("11990202", nullptr);
      text = "网络连接超时，下载失败";
      break;
    case 20210: {
      bool downloading;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        downloading = state_ == kStateDownloading;
      }
      if (downloading) StopAllPartTasks();
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        low_disk_ = true;
      }
      ReportJobStatistics("11990301", nullptr);
      text = "磁盘空间不足，请检查并重新启动下载器！";
      break;
    }
    case 20214:
      text = "下载出错，请重试";
      break;
    case 20215: {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      state_ = kStateFailed;
      text = "由于磁盘损坏无法写入，下载失败";
      break;
    }
    default:
      return true;
  }
  Message(text);
  return false;
}

void CDownloadController::ReportJobStatistics(const char* code, const char* text) {
  // Outside the lock: the progress may react to a status code, which may stop the tasks.
  const std::int32_t progress = GetDownloadProgress();
  telemetry::StatisticsReport report;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::int64_t http = 0, bt = 0;
    for (int part = 0; part < kPartCount; ++part) {
      EngineTaskStatus status;
      if (services_.engine->EngineGetTaskStatus(handles_[part], &status) == engine::task::kEngineOk) {
        last_http_bytes_[part] = status.httpBytes;
        last_bt_bytes_[part] = status.btBytes;
      }
      http += last_http_bytes_[part];
      bt += last_bt_bytes_[part];
    }
    const std::uint64_t total = NonNegative(http + bt);
    const std::uint32_t seconds = run_download_time_;
    report.totaltime = seconds;
    report.totalbytes = total;
    report.httptotalbytes = NonNegative(http);
    report.p2ptotalbytes = NonNegative(bt);
    if (seconds != 0) {
      report.averagespeed = total / seconds;
      report.httpaveragespeed = NonNegative(http) / seconds;
      report.p2paveragespeed = NonNegative(bt) / seconds;
    }
  }
  report.code = code != nullptr ? code : "";
  report.progress = FormatPercent(static_cast<std::uint32_t>(std::max(progress, 0)));
  report.corruptpakid = 0;
  report.errormsg = text != nullptr ? text : "";
  report.value = 0;
  telemetry::ReportStatistics(report);
}

bool CDownloadController::CheckDiskSpace() {
  std::string save_folder;
  std::uint64_t required;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    save_folder = save_folder_;
    required = required_bytes_;
  }
  if (services_.engine->EngineGetDiskFreeSpace(save_folder.c_str()) >= required) return true;
  Message("当前磁盘空间不足，请选择其他位置存放");
  return false;
}

void CDownloadController::ChoosePreallocationMode(const std::string& path) {
  // The engine grows a payload file by allocating its blocks for real (fallocate), which is what
  // the volume privilege gave it elsewhere: free space then drops when a file is grown, not as it
  // fills, and the watchdog's sum of free and downloaded bytes would misread it. So the watchdog
  // is off wherever the volume is known. On a volume that cannot even be queried nothing is
  // allocated ahead (the engine opens no file there), and the watchdog is on to guard the space.
  const std::string folder = VolumeFolderOf(path);
  platform::VolumeInfo volume;
  const bool known = !folder.empty() && !platform::QueryVolume(folder, volume);
  if (known && EnableManageVolumePrivilege()) {
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      watchdog_on_ = false;
    }
    Log("使用磁盘预占");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  watchdog_on_ = true;
}

bool CDownloadController::EnableManageVolumePrivilege() {
  // Linux has no such privilege to enable: every process may allocate real blocks to its files.
  return true;
}

bool CDownloadController::IsLowDiskSpace() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return low_disk_;
}

std::int32_t CDownloadController::SetP2PEnabled(std::int32_t flag) {
  services_.engine->EngineSetP2PEnabled(flag);
  return 0;
}

std::int32_t CDownloadController::GetLinkLimit() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return http_link_limit_;
}

std::int32_t CDownloadController::GetSecondLinkLimit() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return bt_link_limit_;
}

void CDownloadController::OnJobFinished() {
  for (int part = 0; part < kPartCount; ++part) WriteFinishInfo(part);
  bool created;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    created = tasks_created_;
  }
  if (created) ReportJobStatistics("11060000", nullptr);
}

}  // namespace app
