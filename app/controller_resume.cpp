// SPDX-License-Identifier: MIT
// The task INI and the start-up resume: what a stored job left on disk decides whether the job
// starts fresh, continues, is checked again or is already complete.
//
// The task INI is outside input on a restart: a hand-edited or damaged file must not send any
// write outside the places this program chooses. Values that fail their check count as missing:
//   TolvaneTaskSavePath     must be absolute, without ".." parts and short enough for a target path;
//   TolvaneTaskHash         letters and digits only (it names the side-info folder);
//   TolvaneTaskEntrence     a relative path inside the save folder, without ".." parts;
//   TolvaneDownloadInfo%d   a file directly in this job's side-info folder;
//   numbers                 negative sizes count as 0; the link limit is range-checked anyway.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "app/download_controller.hpp"
#include "engine/base/engine_log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_system.hpp"
#include "platform/local_time.hpp"
#include "platform/profile_file.hpp"
#include "telemetry/message_box.hpp"
#include "telemetry/report.hpp"

namespace app {
namespace {

// Initialize runs the start-up in a fixed order: reset the members, settle the data folder and the
// INI path, start the telemetry, then turn the stored job into a word of flag bits. ReadStoredTask
// or PrepareFreshTask yields those bits, ApplyResumeOutcome maps them to a state, and ReloadJob
// hands the unfinished parts to the engine when there is something to resume. Parts are judged by
// their finish information, which WriteFinishInfo stores and CheckFinishInfo compares with the
// file on disk; failures collect in reload_list_. Shared members are guarded by lock_ and copied
// out first, so that INI and engine calls run without it.
constexpr char kTaskSection[] = "TolvaneTask";
constexpr char kFinishSection[] = "TolvaneFinishInfo";
constexpr char kDefaultGameFolder[] = "VORNA150108";
// The low four bits carry the result of CheckPartPresence, the next four say which header values
// were missing or refused. They are combined with |, so a new flag needs a bit of its own.
constexpr std::uint32_t kResumeSomeExist = 0x1;
constexpr std::uint32_t kResumeAllLost = 0x4;
constexpr std::uint32_t kResumeNeedsCheck = 0x8;
constexpr std::uint32_t kResumeNoHash = 0x10;
constexpr std::uint32_t kResumeNoSavePath = 0x20;
constexpr std::uint32_t kResumeNoEntrance = 0x40;
constexpr std::uint32_t kResumeNoCreateTime = 0x80;
// The four "No..." bits together (0x10 + 0x20 + 0x40 + 0x80). An INI lacking all four values is
// thereby treated like no INI at all.
constexpr std::uint32_t kResumeFreshMask = 0xF0;
// Several bits wide, so it is tested by comparing the masked value with the whole constant, not by
// a plain non-zero test.
constexpr std::uint32_t kResumeAllMatch = 0xF0000;
// A save folder leaves room for a part's name in the engine's 4096-byte target field.
constexpr std::size_t kSavePathLimit = 2048;
// 100 ns steps from 1601 to 1970: the finish information keeps the Windows file-time form.
constexpr std::uint64_t kFileTimeEpochOffset = 116444736000000000ull;

bool Exists(const std::string& path) { return platform::GetPathKind(path) != platform::PathKind::kMissing; }

// True when no '/'-separated part of the path is "..".
bool WithoutParentParts(std::string_view path) {
  // Each round looks at one part and drops it with its slash. "a/../b" fails at its second part,
  // while "a..b" passes because only a whole part counts. Without a slash, substr takes the rest,
  // so the last part is tested too.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

bool AcceptedSavePath(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.size() < kSavePathLimit && WithoutParentParts(path);
}

bool AcceptedTaskHash(const std::string& hash) {
  // An empty hash is refused as well, so a missing key and a damaged one take the same path to the
  // job id in ReadTaskHeader.
  if (hash.empty() || hash.size() > 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool AcceptedEntrance(const std::string& entrance) {
  if (entrance.empty() || entrance.front() == '/' || entrance.size() >= kSavePathLimit) return false;
  // "bin/setup" passes; "bin//setup" and "bin/" do not, so the path has no empty part and ends in
  // a name.
  if (entrance.find("//") != std::string::npos || entrance.back() == '/') return false;
  return WithoutParentParts(entrance);
}

// A path made of `folder` (ending in '/') and one plain file name.
bool AcceptedSideInfoPath(const std::string& path, const std::string& folder) {
  // The size test demands at least one character after the folder, so the folder itself is not
  // accepted as a side-info file. The prefix comparison relies on the trailing '/': without it, a
  // sibling folder whose name merely begins the same would match.
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  const std::string name = path.substr(folder.size());
  return name.find('/') == std::string::npos && name != "." && name != ".." &&
         path.size() < engine::task::kEngineTextSize;
}

// The stored texts of a file's finish information, in key order: write time high and low, size
// high and low. The time is the last write in UTC, so a change of time zone or of daylight saving
// time leaves a complete part complete.
bool ReadFinishFacts(const std::string& path, std::array<std::string, 4>& texts) {
  std::int64_t size = 0, modified_ns = 0;
  if (!platform::StatFile(path, &size, &modified_ns)) return false;
  // Floor division keeps times before 1970 in order.
  std::int64_t steps = modified_ns / 100;
  // Division truncates toward zero: -150 ns gives -1 with remainder -50, and the decrement makes
  // it -2, the step that contains the time.
  if (modified_ns % 100 < 0) --steps;
  // A negative step count wraps when cast to unsigned, and the addition wraps back, so times
  // between 1601 and 1970 come out right.
  const std::uint64_t time = kFileTimeEpochOffset + static_cast<std::uint64_t>(steps);
  const auto bytes = static_cast<std::uint64_t>(size);
  // Each 64-bit value is split into two 32-bit decimal texts. A file of 5368709120 bytes gives
  // size high "1" and size low "1073741824"; a write time of exactly 1970 gives "27111902" and
  // "3577643008".
  texts = {std::to_string(static_cast<std::uint32_t>(time >> 32)), std::to_string(static_cast<std::uint32_t>(time)),
           std::to_string(static_cast<std::uint32_t>(bytes >> 32)), std::to_string(static_cast<std::uint32_t>(bytes))};
  return true;
}

// Part 3 with which 2 gives "TolvaneTask3FileSizeHigh". The order of kWhat must stay that of the
// texts from ReadFinishFacts, since writer and checker pair them by index.
std::string FinishKey(int part, int which) {
  static const char* const kWhat[4] = {"WriteTimeHigh", "WriteTimeLow", "FileSizeHigh", "FileSizeLow"};
  return "TolvaneTask" + std::to_string(part) + kWhat[which];
}

bool ValidPart(int part) { return part >= 0 && part < kPartCount; }

}  // namespace

// Returns -1 when the job needs no bytes, -2 when the telemetry INI could not be released, 0 when
// there is nothing to resume and 1 when a stored job was taken up, including one that is already
// finished.
int CDownloadController::Initialize() {
  engine::base::CreateEngineLog();
  if (!ResetStartupState()) return -1;
  const std::string data_folder = PrepareDataFolder();
  if (!StartTelemetry(data_folder)) return -2;
  services_.engine->EngineSetListenPort(ChooseListenPort());
  ClearPartTasks();
  ReadConnectionLimits();

  std::string task_ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    task_ini = task_ini_path_;
  }
  // The existence of the INI alone chooses the path. Both branches leave the save folder, the
  // entrance and the side-info paths set, so later steps need not know which one ran.
  const std::uint32_t flags = Exists(task_ini) ? ReadStoredTask(task_ini) : PrepareFreshTask(data_folder);
  if (!ApplyResumeOutcome(flags, task_ini)) return 0;
  ReloadJob();
  return 1;
}

bool CDownloadController::ResetStartupState() {
  const std::uint64_t required = GetRequiredBytes();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  low_disk_ = false;
  // The list must start empty: CheckAllFinishInfo fills it during this start, and ReloadJob reads
  // a listed part as one that still needs a task.
  reload_list_.clear();
  speed_limit_ = 0;
  displayed_speed_ = 0;
  tasks_created_ = false;
  required_bytes_ = required;
  if (required == 0) return false;
  downloaded_bytes_ = 0;
  download_progress_ = 0;
  version_caption_ = services_.job->version_caption;
  return true;
}

std::string CDownloadController::PrepareDataFolder() {
  const JobTable& job = *services_.job;
  std::string data_folder, log_base;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A folder name set earlier is kept; otherwise the job table's name applies, then the built-in
    // one.
    if (game_folder_.empty()) game_folder_ = job.game_folder.empty() ? kDefaultGameFolder : job.game_folder;
    data_folder_ = services_.environment.data_home + "/ORLE/Tolvane/Tolvane" + job_id_;
    log_base_path_ = data_folder_ + "/" + job_id_;
    task_ini_path_ = log_base_path_ + ".tvconf";
    data_folder = data_folder_;
    log_base = log_base_path_;
  }
  // The folder is created before the log path is set, because the log files lie inside it.
  if (!Exists(data_folder)) MakeDirectories(data_folder);
  if (engine::base::CTolvaneLogApi* log = engine::base::EngineLog()) log->SetLogPath(log_base.c_str());
  Log("=====================正在初始化=====================");
  return data_folder;
}

bool CDownloadController::StartTelemetry(const std::string& data_folder) {
  const JobTable& job = *services_.job;
  static constexpr char kTelemetryIniName[] = "dataupload.tvconf";
  const int released = ExtractResource(kTelemetryIniId, data_folder, kTelemetryIniName, kResourceTelemetryIni, true);
  // Result 0 means the file lies in the data folder and 1 that it went to the temp folder; the
  // path below is built from that. Other results end the start-up.
  if (released != 0 && released != 1) {
    Log("TVconf资源释放失败");
    telemetry::ReportEvent("11400190", "TVconf资源释放失败", 0);
    return false;
  }
  const std::string telemetry_ini =
      JoinPath(released == 0 ? data_folder : services_.environment.temp_folder, kTelemetryIniName);
  std::string app_version = GetFileVersionText();
  if (app_version.empty()) app_version = job.app_version_fallback.empty() ? "1.0.3" : job.app_version_fallback;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    telemetry_ini_path_ = telemetry_ini;
  }
  // Telemetry is optional here: without the service, or when the call returns false, the start-up
  // goes on.
  if (services_.telemetry != nullptr)
    services_.telemetry->CollectDataUpload(telemetry_ini.c_str(), job.game_id.c_str(), app_version.c_str(),
                                           job.g_version.c_str(), job.channel.c_str());
  return true;
}

void CDownloadController::ClearPartTasks() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    handles_.fill(0);
    // The records are cleared as raw bytes, so EngineTaskParams has to stay a plain structure
    // without members that own memory.
    std::memset(params_->data(), 0, sizeof(EngineTaskParams) * kPartCount);
    complete_.fill(false);
    user_exit_ = false;
    installer_started_ = false;
  }
  Log("自我恢复功能关闭");
}

void CDownloadController::ReadConnectionLimits() {
  const std::string link_ini = JoinPath(services_.environment.current_directory, "TolvaneTaskLink.ini");
  std::int32_t http_limit = platform::GetProfileInt(link_ini, kTaskSection, "TolvaneTaskLink", 0);
  // A missing file or key reads as 0 and so gets 49 too. The bounds themselves are accepted: 10
  // and 200 stay, 9 and 201 become 49.
  if (http_limit < 10 || http_limit > 200) http_limit = 49;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  http_link_limit_ = http_limit;
  bt_link_limit_ = 147;
}

std::uint32_t CDownloadController::PrepareFreshTask(const std::string& data_folder) {
  if (!Exists(data_folder)) MakeDirectories(data_folder);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    last_size_high_ = 0;
    last_size_low_ = 0;
    // Has to be set before MakeSideInfoFolder, which builds the folder name from task_hash_.
    task_hash_ = job_id_;
    installer_entrance_ = installer_name_;
  }
  ChooseDefaultSavePath();
  MakeSideInfoFolder();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // MakeSideInfoPath takes lock_ again while it is held here, which works because the mutex is
  // recursive. It also needs side_info_folder_, set by the call above.
  for (int i = 0; i < kPartCount; ++i) side_info_paths_[i] = MakeSideInfoPath(i);
  return kResumeFreshMask;
}

std::uint32_t CDownloadController::ReadStoredTask(const std::string& task_ini) {
  // The header comes first: it settles save_folder_, where the presence check looks for the parts,
  // and task_hash_, which names the folder the side-info paths are checked against.
  std::uint32_t flags = ReadTaskHeader(task_ini);
  flags |= CheckPartPresence();
  flags |= ReadEntranceAndSideInfoPaths(task_ini);
  return flags;
}

std::uint32_t CDownloadController::ReadTaskHeader(const std::string& task_ini) {
  std::uint32_t flags = 0;
  // Only presence counts; the time text itself is not parsed. WriteTaskHeader stores an empty text
  // when formatting fails, which sets this flag at the next start.
  if (platform::GetProfileString(task_ini, kTaskSection, "TolvaneTaskCreateTime").empty()) flags |= kResumeNoCreateTime;
  const std::int32_t high = platform::GetProfileInt(task_ini, kTaskSection, "TolvaneTaskLastSizeHigh", 0);
  const std::int32_t low = platform::GetProfileInt(task_ini, kTaskSection, "TolvaneTaskLastSizeLow", 0);
  std::string hash = platform::GetProfileString(task_ini, kTaskSection, "TolvaneTaskHash");
  if (!AcceptedTaskHash(hash)) {
    if (!hash.empty()) Log("任务INI的TolvaneTaskHash无效，已忽略");
    flags |= kResumeNoHash;
  }
  const std::string save = platform::GetProfileString(task_ini, kTaskSection, "TolvaneTaskSavePath");
  const bool save_ok = AcceptedSavePath(save);
  if (!save_ok && !save.empty()) Log("任务INI的TolvaneTaskSavePath无效，已忽略");
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    last_size_high_ = high > 0 ? static_cast<std::uint32_t>(high) : 0;
    last_size_low_ = low > 0 ? static_cast<std::uint32_t>(low) : 0;
    // The job id takes the place of a refused hash, as in a fresh task, so the side-info folder
    // always has a name.
    task_hash_ = (flags & kResumeNoHash) ? job_id_ : hash;
    if (save_ok) save_folder_ = save;
  }
  if (!save_ok) {
    ChooseDefaultSavePath();
    flags |= kResumeNoSavePath;
  }
  return flags;
}

// Sorts the job into one of four results. With a final file present, the finish information
// decides between a full match and a check. With none, a ".tvtmp" file is enough for a
// continuation, and only when every part lacks both is the job lost.
std::uint32_t CDownloadController::CheckPartPresence() {
  std::array<std::string, kPartCount> names;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    names = names_;
  }
  std::array<bool, kPartCount> lost{};
  bool all_present = true, some_final = false;
  // A job marked complete is expected to have only final files, so ".tvtmp" files are not looked
  // for. some_final stays false in this branch, so one missing part leads to kResumeSomeExist or
  // kResumeAllLost without comparing the finish information.
  if (IsJobMarkedComplete()) {
    for (int i = 0; i < kPartCount; ++i) {
      if (Exists(InSaveFolder(names[i]))) continue;
      all_present = false;
      lost[i] = true;
    }
  } else {
    bool some_missing = false;
    for (int i = 0; i < kPartCount; ++i) {
      const std::string final_path = InSaveFolder(names[i]);
      if (Exists(final_path)) {
        some_final = true;
        continue;
      }
      some_missing = true;
      if (!Exists(final_path + ".tvtmp")) lost[i] = true;
    }
    all_present = !some_missing;
  }
  // The check also puts each part that fails into reload_list_. If part 0 is final and part 1 has
  // only its ".tvtmp", part 1 fails for want of a final file and the result is kResumeNeedsCheck.
  if (all_present || some_final) return CheckAllFinishInfo() ? kResumeAllMatch : kResumeNeedsCheck;
  bool every_lost = true;
  for (bool l : lost) every_lost = every_lost && l;
  return every_lost ? kResumeAllLost : kResumeSomeExist;
}

std::uint32_t CDownloadController::ReadEntranceAndSideInfoPaths(const std::string& task_ini) {
  const std::string entrance = platform::GetProfileString(task_ini, kTaskSection, "TolvaneTaskEntrence");
  const bool entrance_ok = AcceptedEntrance(entrance);
  std::string side_folder;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    installer_entrance_ = entrance_ok ? entrance : installer_name_;
    // Built from this job's own values and not from the INI, so a stored path can only name a file
    // in the folder this job would use itself.
    side_folder = JoinPath(data_folder_, task_hash_ + "TVInfo") + "/";
  }
  for (int i = 0; i < kPartCount; ++i) {
    const std::string stored =
        platform::GetProfileString(task_ini, kTaskSection, "TolvaneDownloadInfo" + std::to_string(i));
    if (AcceptedSideInfoPath(stored, side_folder)) {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      side_info_paths_[i] = stored;
      continue;
    }
    if (!stored.empty()) Log("任务INI的TolvaneDownloadInfo" + std::to_string(i) + "无效，已忽略");
    // Sets side_info_folder_, on which MakeSideInfoPath builds, so it has to come before it.
    MakeSideInfoFolder();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    side_info_paths_[i] = MakeSideInfoPath(i);
  }
  return entrance_ok ? 0 : kResumeNoEntrance;
}

// The order of the tests matters, since several bits can be set at once. Flags 0x18 (hash missing,
// check needed) give 0x10 under the fresh mask, not 0xF0, so the job is still reloaded. Returns
// true when ReloadJob should follow.
bool CDownloadController::ApplyResumeOutcome(std::uint32_t flags, const std::string& task_ini) {
  std::int32_t state = kStateReady;
  bool wait = false;
  if ((flags & kResumeFreshMask) == kResumeFreshMask) {
    state = kStateReady;
  } else if (flags & kResumeAllLost) {
    Log("目标文件全部丢失，退回初始状态");
    // With the INI gone, the next start finds no stored job and prepares a fresh one. The save
    // folder goes back to the default as well.
    platform::RemoveAtomicFile(task_ini);
    state = kStateReady;
    Message("目标文件被删除或移动，请重新下载");
    ChooseDefaultSavePath();
  } else if ((flags & kResumeAllMatch) == kResumeAllMatch) {
    Log("下载已经完成，文件正确");
    state = kStateFinished;
  } else if (flags & kResumeNeedsCheck) {
    Log("需要文件校验");
    state = kStateReload;
    wait = true;
  } else if (flags & kResumeSomeExist) {
    Log("成功地恢复了下载，可以进行续传");
    state = kStateRecover;
    wait = true;
  }
  const bool resumed = state == kStateFinished || state == kStateRecover || state == kStateReload;
  if (resumed) {
    std::string save;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      save = save_folder_;
    }
    ChoosePreallocationMode(save);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    state_ = state;
  }
  // The pause ends early when stopping_ is set. The result is not needed, because the state is
  // already stored.
  if (wait) services_.clock->Sleep(100, stopping_);
  return resumed;
}

void CDownloadController::ReloadJob() {
  // Runs before the engine starts, so the INI holds the hash and a creation time even if
  // EngineInit fails.
  WriteTaskHeader();
  std::string data_folder;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    data_folder = data_folder_;
  }
  if (services_.engine->EngineInit(data_folder.c_str()) != 0) {
    Log("Reload Download Task] [环境初始化失败");
    telemetry::ReportEvent("11400101", "继续下载：环境初始化失败", 0);
    ModalMessage("下载启动失败请重试", telemetry::kMbOk);
    // Without an engine no part task exists: the parts whose files still match are complete,
    // and a job that was to continue goes back to ready so that the start button tries again.
    for (int j = 0; j < kPartCount; ++j)
      if (CheckFinishInfo(j, false)) MarkPartComplete(j);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (state_ == kStateRecover || state_ == kStateReload) state_ = kStateReady;
  } else {
    // k walks the sorted reload_list_ in step with j. With the list {1}, part 0 is marked
    // complete, part 1 is reloaded and moves k past the end, and the parts after it are complete.
    std::size_t k = 0;
    for (int j = 0; j < kPartCount; ++j) {
      // Adds a failing part to the list before the list is read below. Parts added by the start-up
      // check are not added twice.
      CheckFinishInfo(j, true);
      bool listed;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        listed = k < reload_list_.size() && reload_list_[k] == j;
      }
      if (!listed) {
        MarkPartComplete(j);
        continue;
      }
      ++k;
      // A part that cannot be taken up from its side-info file (lost, damaged) would otherwise
      // stay without a task and the job could never finish: it starts as a new task instead.
      if (ReloadPartTask(j, false) != engine::task::kEngineOk) {
        Log("Reload 失败，重新创建任务 " + std::to_string(j));
        CreatePartTask(j);
      }
    }
  }
  if (CountActiveParts() > 0) {
    telemetry::ReportEvent("11030000", "", 0);
    std::int32_t limit;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      tasks_created_ = true;
      limit = speed_limit_;
    }
    // Called after the lock is released, with the copy taken under it, once there are tasks for
    // the limit to act on.
    SetSpeedLimit(limit);
  } else {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    tasks_created_ = false;
  }
}

// Rebuilds the part's engine record from its torrent resource and stored values and asks the
// engine to continue it. Returns kEngineOk or the error code; with recordResult the outcome also
// goes to reload_failed_, which ReloadJob leaves alone by passing false.
std::int32_t CDownloadController::ReloadPartTask(int part, bool recordResult) {
  if (!ValidPart(part)) return engine::task::kEngineInvalidArgument;
  const JobPartEntry& entry = services_.job->parts[part];
  std::string url, data_folder;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    url = urls_[part];
    data_folder = data_folder_;
  }
  // An empty address is only reported; the attempt goes on.
  if (url.empty()) Message("下载源出错，请验证这个下载工具的md5是否正确");
  const int released = ExtractResource(entry.torrent_id, data_folder, entry.md5, kResourceTorrent, false);

  // Filled under the lock, handed to the engine without it.
  auto record = std::make_unique<EngineTaskParams>();
  std::string name, ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    *record = (*params_)[part];
    name = names_[part];
    ini = task_ini_path_;
  }
  bool keyed = false;
  const bool fits = FillPartRecord(part, released, record.get(), &keyed);
  if (!keyed) {
    Log("Torent 资源释放失败");
    telemetry::ReportEvent("11400101", "TVconf资源释放失败", 0);
  }

  // This value stands when the record could not be filled, so the engine is not called and the
  // caller sees a failure.
  std::int32_t result = engine::task::kEngineInvalidArgument;
  if (fits) result = services_.engine->EngineRecoverAndContinueTask(record.get(), recordResult ? 1 : 0);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    (*params_)[part] = *record;
    if (recordResult) reload_failed_ = result != engine::task::kEngineOk;
    // The handle is taken over only on success, whereas the record is written back either way. A
    // failed part thus keeps its previous handle value.
    if (result == engine::task::kEngineOk) handles_[part] = record->handle;
  }
  if (result != engine::task::kEngineOk) {
    Log("Reload 失败");
    Message("ErrorCode : " + std::to_string(result));
    return result;
  }
  Log("Reload 成功");
  if (!ini.empty()) platform::WriteProfileString(ini, kTaskSection, "TolvaneTask" + std::to_string(part), name);
  return result;
}

void CDownloadController::WriteTaskHeader() {
  std::string ini, hash;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ini = task_ini_path_;
    hash = task_hash_;
  }
  if (!ini.empty()) {
    char created[64];
    // A return of 0 leaves no usable text in the buffer, so it is made an empty string before it
    // is written.
    if (platform::FormatLocalTime(created, sizeof created, "%Y-%m-%d %X", services_.clock->WallSeconds()) == 0)
      created[0] = '\0';
    platform::WriteProfileString(ini, kTaskSection, "TolvaneTaskHash", hash);
    platform::WriteProfileString(ini, kTaskSection, "TolvaneTaskCreateTimeStamp",
                                 std::to_string(services_.clock->TickCount()));
    platform::WriteProfileString(ini, kTaskSection, "TolvaneTaskCreateTime", created);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stored_download_time_ = 0;
    run_download_time_ = 0;
  }
  WriteTaskSources();
  services_.engine->EngineSetHttpCamouflage(1);
}

void CDownloadController::WriteTaskSources() {
  bool choose_save;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    choose_save = save_folder_.empty();
  }
  if (choose_save) ChooseDefaultSavePath();
  std::string ini, entrance, game;
  std::array<std::string, kPartCount> urls, names;
  bool sources;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (installer_entrance_.empty()) installer_entrance_ = installer_name_;
    if (game_folder_.empty()) game_folder_ = kDefaultGameFolder;
    ini = task_ini_path_;
    entrance = installer_entrance_;
    game = game_folder_;
    urls = urls_;
    names = names_;
    // Addresses and names are written only for a job that is ready or in state kStateBack. A
    // resumed job is in another state here and keeps the entries already in its INI.
    sources = state_ == kStateBack || state_ == kStateReady;
  }
  if (ini.empty()) return;
  if (sources) {
    for (int i = 0; i < kPartCount; ++i) {
      platform::WriteProfileString(ini, kTaskSection, "TolvaneHttpTaskUrl" + std::to_string(i), urls[i]);
      platform::WriteProfileString(ini, kTaskSection, "TolvaneHttpTaskFile" + std::to_string(i), names[i]);
    }
  }
  // The key spellings "Entrence" and "Floder" belong to the file format:
  // ReadEntranceAndSideInfoPaths looks for the first one exactly so, and a corrected spelling
  // would lose the value in stored jobs.
  platform::WriteProfileString(ini, kTaskSection, "TolvaneTaskEntrence", entrance);
  platform::WriteProfileString(ini, kTaskSection, "TolvaneTaskFloder", game);
}

void CDownloadController::WriteFinishInfo(int part) {
  if (!ValidPart(part)) return;
  std::string path, ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    path = InSaveFolder(names_[part]);
    ini = task_ini_path_;
  }
  std::array<std::string, 4> texts;
  // Nothing is written unless the final file can be read, so an absent part does not overwrite
  // earlier entries.
  if (ini.empty() || !ReadFinishFacts(path, texts)) return;
  for (int which = 0; which < 4; ++which)
    platform::WriteProfileString(ini, kFinishSection, FinishKey(part, which), texts[which]);
}

bool CDownloadController::CheckFinishInfo(int part, bool addToReloadList) {
  if (!ValidPart(part)) return false;
  std::string path, ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    path = InSaveFolder(names_[part]);
    ini = task_ini_path_;
  }
  std::array<std::string, 4> texts;
  bool match = ReadFinishFacts(path, texts);
  // The texts are compared exactly, without parsing. ReadFinishFacts yields digits for each of
  // them, so an empty or missing entry cannot match. The loop stops at the first difference.
  for (int which = 0; match && which < 4; ++which)
    match = platform::GetProfileString(ini, kFinishSection, FinishKey(part, which)) == texts[which];
  if (!match && addToReloadList) AddToReloadList(part);
  return match;
}

bool CDownloadController::CheckAllFinishInfo() {
  bool all = true;
  // The call stands left of && on purpose: the other way round, the first failure would skip the
  // remaining parts and they would not reach reload_list_.
  for (int i = 0; i < kPartCount; ++i) all = CheckFinishInfo(i, true) && all;
  return all;
}

// Keeps the list ascending and free of duplicates, as ReloadJob's single pass requires. Adding 2
// to {0, 3} gives {0, 2, 3}; adding it again changes nothing.
void CDownloadController::AddToReloadList(int part) {
  if (!ValidPart(part)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto at = reload_list_.begin();
  while (at != reload_list_.end() && *at < part) ++at;
  if (at != reload_list_.end() && *at == part) return;
  reload_list_.insert(at, part);
}

void CDownloadController::MarkPartComplete(int part) {
  if (!ValidPart(part)) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  complete_[part] = true;
}

bool CDownloadController::IsJobMarkedComplete() const {
  std::string ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ini = task_ini_path_;
  }
  return !ini.empty() && platform::GetProfileString(ini, kTaskSection, "TolvaneTaskIsComplete") == "COMPLETE";
}

// Returns 1 when the choice was written, 0 when there is no INI path yet or the write failed.
int CDownloadController::SaveCloseChoice(std::uint32_t choice) {
  std::string ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ini = task_ini_path_;
  }
  if (ini.empty()) return 0;
  return platform::WriteProfileString(ini, kTaskSection, "TolvaneCloseSelection", std::to_string(choice)) ? 1 : 0;
}

// Returns -1 when there is no INI, 0 when no valid choice is stored, otherwise the stored 1 or 2.
int CDownloadController::LoadCloseChoice() const {
  std::string ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ini = task_ini_path_;
  }
  if (ini.empty() || !Exists(ini)) return -1;
  const std::int32_t choice = platform::GetProfileInt(ini, kTaskSection, "TolvaneCloseSelection", 0);
  // Only the two answers of the close dialog mean something; anything else asks again.
  return choice == 1 || choice == 2 ? choice : 0;
}

// Takes the writable folder with the most free space and appends the game folder. The result goes
// to save_folder_ only; neither the folder nor an INI entry is made here.
void CDownloadController::ChooseDefaultSavePath() {
  const ControllerEnvironment& env = services_.environment;
  std::string best;
  std::uint64_t best_free = 0;
  for (const std::string& candidate : env.save_candidates) {
    if (candidate.empty() || platform::GetPathKind(candidate) != platform::PathKind::kDirectory ||
        platform::IsReadOnly(candidate))
      continue;
    const std::uint64_t free_bytes = services_.engine->EngineGetDiskFreeSpace(candidate.c_str());
    // The first usable candidate is taken even with 0 bytes free. Later ones must have strictly
    // more, so a tie keeps the earlier, preferred one: 10, 40 and 40 GB choose the second.
    if (best.empty() || free_bytes > best_free) {
      best = candidate;
      best_free = free_bytes;
    }
  }
  // No writable candidate: the user's data home, which this program writes anyway.
  if (best.empty()) best = !env.data_home.empty() ? env.data_home : env.temp_folder;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string& game = game_folder_.empty() ? services_.job->game_folder : game_folder_;
  save_folder_ = JoinPath(best, game.empty() ? kDefaultGameFolder : game);
}

void CDownloadController::MakeSideInfoFolder() {
  std::string folder;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    folder = JoinPath(data_folder_, task_hash_ + "TVInfo");
  }
  MakeDirectories(folder);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The stored form ends in '/', because MakeSideInfoPath appends the part's name directly.
  side_info_folder_ = folder + "/";
}

std::string CDownloadController::MakeSideInfoPath(int part) const {
  if (!ValidPart(part)) return {};
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return side_info_folder_ + names_[part] + ".tvinfo";
}

// Returns 0 on success or the negated level that failed: for "/a/b", -1 is "/a" and -2 is "/a/b".
// An empty path or "/" gives -2 as well.
int CDownloadController::MakeDirectories(const std::string& path) {
  if (path.size() <= 1) return -2;
  int level = 0;
  // Each prefix that ends before a '/' (the root itself excluded), then the whole path.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    // Skips the prefixes that doubled or trailing slashes produce: "/a//b" makes "/a" and "/a//b"
    // but not "/a/", so the level count is not raised twice for one folder.
    if (!prefix.empty() && prefix.back() != '/') {
      ++level;
      if (!platform::MakeDirectory(prefix)) return -level;
    }
    if (at == std::string::npos) break;
  }
  return 0;
}

}  // namespace app
