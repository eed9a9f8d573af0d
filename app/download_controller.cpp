// SPDX-License-Identifier: MIT
#include "app/download_controller.hpp"

#include <cstring>

#include "engine/base/engine_log.hpp"
#include "platform/profile_file.hpp"
#include "telemetry/message_box.hpp"
#include "telemetry/report.hpp"

namespace app {

// Gives null for a state without a name here, such as kStateInstalling or kStateAbnormalExit, so a
// caller must test the result before building a string from it.
const char* JobStateName(std::int32_t state) {
  switch (state) {
    case kStateBack:
      return "back";
    case kStateReady:
      return "ready";
    case kStatePreparing:
      return "preparing";
    case kStateDownloading:
      return "downloading";
    case kStatePause:
      return "pause";
    case kStateResume:
      return "resume";
    case kStateFailed:
      return "failed";
    case kStateFinished:
      return "finished";
    case kStateMd5Checking:
      return "md5checking";
    case kStateCheckRecover:
      return "checkrecover";
    case kStateCheckFinished:
      return "checkfinished";
    case kStateRecover:
      return "recover";
    case kStateReload:
      return "reload";
    default:
      return nullptr;
  }
}

// A null buffer asks for the length, which leaves out the terminator, so the caller must provide
// one byte more: a text of 5 needs a capacity of at least 6. A null or too small capacity gives 0
// and leaves the buffer untouched. An empty text also returns 0 although it was copied.
std::int32_t CopyGetterText(const std::string& text, char* buffer, const std::int32_t* capacity) {
  const auto length = static_cast<std::int32_t>(text.size());
  if (buffer == nullptr) return length;
  if (capacity == nullptr || *capacity <= length) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return length;
}

CDownloadController::CDownloadController(ControllerServices services)
    : services_(std::move(services)), params_(std::make_unique<std::array<EngineTaskParams, kPartCount>>()) {
  std::memset(params_->data(), 0, sizeof(EngineTaskParams) * kPartCount);
}

// Joins the worker threads while the members they use still exist; after Exit they are already
// joined. stopping_ comes first, because the repair wait in VerifyThread has no time limit and
// would otherwise hold up the join.
CDownloadController::~CDownloadController() {
  stopping_ = true;
  if (verify_thread_.joinable() && verify_thread_.get_id() != std::this_thread::get_id()) verify_thread_.join();
  std::vector<std::thread> refreshes;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The vector is swapped out under the lock and joined without it: a refresh takes the lock
    // itself, so joining it while holding the lock could wait forever.
    refreshes.swap(resource_list_threads_);
  }
  for (std::thread& t : refreshes)
    if (t.joinable()) t.join();
  port_forward_.reset();
}

ControllerView CDownloadController::View() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ControllerView v;
  v.state = state_;
  v.low_disk = low_disk_;
  v.user_exit = user_exit_;
  v.tasks_created = tasks_created_;
  v.installer_started = installer_started_;
  v.install_after_verify = install_after_verify_;
  v.repaired = repaired_;
  v.reload_failed = reload_failed_;
  v.auto_shutdown = auto_shutdown_;
  v.device_found = device_found_;
  v.download_progress = download_progress_;
  v.downloaded_bytes = downloaded_bytes_;
  v.verify_part = verify_part_;
  v.verify_progress = verify_progress_;
  v.repair_progress = repair_progress_;
  v.repair_speed = repair_speed_;
  v.speed_limit = speed_limit_;
  v.http_link_limit = http_link_limit_;
  v.bt_link_limit = bt_link_limit_;
  v.displayed_speed = displayed_speed_;
  v.total_speed = total_speed_;
  v.stored_download_time = stored_download_time_;
  v.run_download_time = run_download_time_;
  v.reload_list = reload_list_;
  v.handles = handles_;
  v.complete = complete_;
  for (int i = 0; i < kPartCount; ++i) {
    v.flags[i] = (*params_)[i].flags;
    v.source_keys[i] = (*params_)[i].sourceKey;
  }
  v.job_id = job_id_;
  v.data_folder = data_folder_;
  v.task_ini_path = task_ini_path_;
  v.telemetry_ini_path = telemetry_ini_path_;
  v.side_info_folder = side_info_folder_;
  v.save_folder = save_folder_;
  v.task_hash = task_hash_;
  v.installer_entrance = installer_entrance_;
  v.installer_name = installer_name_;
  v.last_actual_md5 = last_actual_md5_;
  v.resource_list_url = resource_list_url_;
  v.urls = urls_;
  v.names = names_;
  v.side_info_paths = side_info_paths_;
  return v;
}

std::int32_t CDownloadController::GetJobState() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return state_;
}

void CDownloadController::SetAutoShutdown(bool on) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto_shutdown_ = on;
}

std::string CDownloadController::InSaveFolder(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return JoinPath(save_folder_, name);
}

void CDownloadController::Log(const std::string& text, int channel) const {
  if (engine::base::CTolvaneLogApi* log = engine::base::EngineLog()) log->Write(text.c_str(), channel, channel);
}

void CDownloadController::Message(const std::string& text) const {
  const telemetry::OwnerWindow owner = services_.window ? services_.window->Owner() : 0;
  telemetry::ShowMessageBoxAsync(owner, text, services_.job->caption, telemetry::kMbOk);
}

// Without a modal service the result is 0, which is not the No answer PromptVerify looks for, so
// the verification then goes ahead unasked.
int CDownloadController::ModalMessage(const std::string& text, unsigned type) const {
  if (services_.modal == nullptr) return 0;
  const telemetry::OwnerWindow owner = services_.window ? services_.window->Owner() : 0;
  return services_.modal->Show(owner, text, services_.job->caption, type);
}

// Chooses one action by a copy of the state and releases the lock first, since the actions show
// boxes and stop tasks. States not listed do nothing: a job still preparing can be paused from
// here only once its state has moved on, for example when GetSpeedText measures more than 1024
// bytes a second.
void CDownloadController::PerformMainAction() {
  std::int32_t state;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    state = state_;
  }
  switch (state) {
    case kStateBack:
    case kStateReady:
      BeginDownload();
      break;
    case kStateDownloading:
    case kStateResume:
      PauseDownload();
      break;
    case kStatePause:
      ResumeDownload();
      break;
    case kStateFinished:
      telemetry::ReportEvent("11070000", "", 0);
      PromptVerify();
      break;
    case kStateMd5Checking:
      Message("MD5计算工作中……请等待完成");
      break;
    case kStateCheckRecover:
      Message("部分文件错误，正在修复中...");
      break;
    case kStateCheckFinished:
      telemetry::ReportEvent("11070000", "点击时已经验证过安装包分卷了", 0);
      LaunchInstaller(true);
      break;
    default:
      break;
  }
}

// Works in a fixed order: space check, header and save path, engine start, then one task per part,
// because CreatePartTask needs an initialised engine. If space or the engine is lacking, the state
// is left alone, so the next main action tries again.
void CDownloadController::BeginDownload() {
  if (!CheckDiskSpace()) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    low_disk_ = true;
    return;
  }
  telemetry::ReportEvent("11010000", "", 7);
  WriteTaskHeader();
  std::string save_folder, data_folder, task_ini;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    save_folder = save_folder_;
    data_folder = data_folder_;
    task_ini = task_ini_path_;
  }
  if (!task_ini.empty()) platform::WriteProfileString(task_ini, "TolvaneTask", "TolvaneTaskSavePath", save_folder);
  ChoosePreallocationMode(save_folder);
  if (services_.engine->EngineInit(data_folder.c_str()) != 0) {
    Log("Begin Download Task] [环境初始化失败");
    telemetry::ReportEvent("11400101", "Begin Download Task 环境初始化失败", 0);
    // The state stays where it was (0 or 1), so that the start button can try again as the box asks.
    ModalMessage("下载启动失败请重试", telemetry::kMbOk);
    return;
  }
  for (int part = 0; part < kPartCount; ++part) CreatePartTask(part);
  std::int32_t limit;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    limit = speed_limit_;
  }
  SetSpeedLimit(limit);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  state_ = kStatePreparing;
}

// Copies all of the text or nothing. A text that leaves no room for the terminator, or holds a
// zero byte at which a C reader would stop, gives an empty field and false, so no shortened path
// reaches the engine. At most kEngineTextSize - 1 characters fit.
bool CopyRecordText(char (&field)[engine::task::kEngineTextSize], const std::string& text) {
  if (text.size() >= sizeof(field) || text.find('\0') != std::string::npos) {
    field[0] = '\0';
    return false;
  }
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// Adds a separator only where one is missing: "/a" and "/a/" both give "/a/b" for "b". An empty
// folder gives the bare name, a relative path.
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// sourceList points into urls_[part] instead of copying it, so that string must not change while
// the record is in use. The result is false when the target or side-info path does not fit; a
// missing source key is told through keyed alone and does not fail the record.
bool CDownloadController::FillPartRecord(int part, int released, EngineTaskParams* record, bool* keyed) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string& md5 = services_.job->parts[part].md5;
  record->sourceList = urls_[part].c_str();  // the controller's own text outlives the task record
  record->flags = 0x100002;
  *keyed = false;
  // ExtractResource's result picks the folder of the released file: 0 the data folder, 1 the temp
  // folder. With any other value, or a path too long for the field, the key stays empty and
  // kTaskP2SP is not set.
  if (released == 0 || released == 1) {
    const std::string& folder = released == 0 ? data_folder_ : services_.environment.temp_folder;
    *keyed = CopyRecordText(record->sourceKey, "file://" + JoinPath(folder, md5));
    if (*keyed) record->flags |= engine::task::kTaskP2SP;
  } else {
    record->sourceKey[0] = '\0';
  }
  return CopyRecordText(record->targetPath, InSaveFolder(names_[part])) &&
         CopyRecordText(record->sideInfoPath, side_info_paths_[part]);
}

std::int32_t CDownloadController::CreatePartTask(int part) {
  if (part < 0 || part >= kPartCount) return engine::task::kEngineInvalidArgument;
  const JobPartEntry& entry = services_.job->parts[part];
  std::string data_folder;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    data_folder = data_folder_;
  }
  const int released = ExtractResource(entry.torrent_id, data_folder, entry.md5, kResourceTorrent, false);

  // Filled here and handed to the engine without the lock; the controller's own record takes it
  // (and the handle) afterwards.
  auto record = std::make_unique<EngineTaskParams>();  // zeroed
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::memset(&(*params_)[part], 0, sizeof(EngineTaskParams));
    complete_[part] = false;
    name = names_[part];
  }
  bool keyed = false;
  const bool fits = FillPartRecord(part, released, record.get(), &keyed);
  if (!keyed) {
    Log("Torent 资源释放失败");
    telemetry::ReportEvent("11400190", "TVconf资源释放失败", 0);
  }

  // Stands when a path did not fit: the engine is not called and the part takes the same error
  // path as a refused task.
  std::int32_t result = engine::task::kEngineInvalidArgument;
  if (fits) result = services_.engine->EngineCreateAndStartTask(record.get());
  std::int32_t limit;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    (*params_)[part] = *record;
    // Only a success stores a handle; ResumeDownload tells from a zero handle that the part has to
    // be created again.
    if (result == engine::task::kEngineOk) handles_[part] = record->handle;
    tasks_created_ = true;
    limit = speed_limit_;
  }
  if (result != engine::task::kEngineOk) {
    // The part keeps a null handle; continuing the job (ResumeDownload) creates it again.
    const std::string text = "Create Download Task] [创建任务失败 ErrorCode : " + std::to_string(result);
    Log(text);
    telemetry::ReportFileEvent("11400101", name, text);
  }
  SetSpeedLimit(limit);
  return result;
}

void CDownloadController::PauseDownload() {
  ReportJobStatistics("11020000", nullptr);
  StopAllPartTasks();
}

// Gathers the non-zero handles at the front of a local array, since the engine gets a pointer and
// a count: 5, 0, 9 become 5, 9 with a count of 2. The state becomes pause whatever the engine
// reports.
void CDownloadController::StopAllPartTasks() {
  std::array<EngineTaskHandle, kPartCount> handles{};
  std::int32_t count = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const EngineTaskHandle handle : handles_)
      if (handle != 0) handles[count++] = handle;
  }
  // Stopping waits for the tasks' threads: never under the controller lock.
  std::array<std::int32_t, kPartCount> results{};
  if (count > 0) services_.engine->EngineStopTasks(handles.data(), count, 0, results.data());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  state_ = kStatePause;
}

// Restarts the parts for which CheckFinishInfo fails and leaves the finished ones alone. A part
// with a handle is started again, one without gets a new task. The handles are copied under the
// lock and the engine is called without it.
void CDownloadController::ResumeDownload() {
  telemetry::ReportEvent("11030000", "", 0);
  std::array<bool, kPartCount> unfinished{};
  for (int part = 0; part < kPartCount; ++part) unfinished[part] = !CheckFinishInfo(part, false);
  std::array<EngineTaskHandle, kPartCount> handles{};
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (int part = 0; part < kPartCount; ++part) {
      if (!unfinished[part]) continue;
      // GetSpeedText skips parts marked complete, so the mark must go before this one is counted
      // again.
      complete_[part] = false;
      handles[part] = handles_[part];
    }
  }
  for (int part = 0; part < kPartCount; ++part) {
    if (!unfinished[part]) continue;
    if (handles[part] != 0) {
      services_.engine->EngineStartTask(handles[part]);
    } else {
      // Its task could not be made (or recovered) before: try again now.
      CreatePartTask(part);
    }
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  state_ = kStateResume;
}

// Returns the engine's own result. The handle is copied first so that the wait for the task's
// threads happens without the lock; VerifyThread calls this before it reloads a part that failed
// its check.
std::int32_t CDownloadController::StopPartTask(int part) {
  if (part < 0 || part >= kPartCount) return engine::task::kEngineInvalidArgument;
  EngineTaskHandle handle;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    handle = handles_[part];
  }
  return services_.engine->EngineStopTask(handle, 0);
}

// Must be set before Exit runs: Exit reads the flag once, and without it or a started installer it
// records an abnormal end.
void CDownloadController::SetUserExit() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  user_exit_ = true;
}

void CDownloadController::ClearUserExit() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  user_exit_ = false;
}

// Closes things in the order of their dependence: worker threads, port forwarding, final reports,
// telemetry, engine, log. A step may still use what is closed after it, so the order must hold.
// exit_done_ makes a second call return at once.
void CDownloadController::Exit() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (exit_done_) return;
    exit_done_ = true;
  }
  // The worker threads call the engine and write the log: they end before either goes away.
  stopping_ = true;
  // The id test keeps the thread from joining itself, should Exit be reached from VerifyThread.
  if (verify_thread_.joinable() && verify_thread_.get_id() != std::this_thread::get_id()) verify_thread_.join();
  std::vector<std::thread> refreshes;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    refreshes.swap(resource_list_threads_);
  }
  for (std::thread& t : refreshes)
    if (t.joinable()) t.join();
  // The port-forwarding threads report to the window and to the telemetry too. The engine stays
  // until the controller goes, and with it the mapping it added.
  CPortForwardEngine* forward = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    forward = port_forward_.get();
  }
  if (forward != nullptr) forward->Stop();

  bool user_exit, installer_started;
  std::int32_t state;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    user_exit = user_exit_;
    installer_started = installer_started_;
    state = state_;
  }
  if (user_exit) {
    Log("用户点击退出按钮");
    if (state != kStateBack && state != kStateReady && state != kStateFinished)
      ReportJobStatistics("11040000", nullptr);
    Log("=====================退出=====================");
  } else if (installer_started) {
    Log("由于启动了安装程序，退出");
    Log("=====================退出=====================");
  } else {
    ReportJobStatistics("11990501", "Unknow Exit, maybe crashed");
    Log("遭遇意外退出");
    {
      // Changed only after the report, so that ReportJobStatistics ran with the state the job was
      // really in.
      std::lock_guard<std::recursive_mutex> guard(lock_);
      state_ = kStateAbnormalExit;
    }
    Log("=====================已退出=====================");
  }
  if (services_.telemetry != nullptr) services_.telemetry->ShutdownDataUpload();
  services_.engine->EngineShutdown();
  // Last: until EngineShutdown returned, engine threads may still write to the log.
  engine::base::DestroyEngineLog();
}

std::int32_t CDownloadController::GetPartName(int part, char* buffer, const std::int32_t* capacity) const {
  if (part < 0 || part >= kPartCount) return 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return CopyGetterText(names_[part], buffer, capacity);
}

// Adds kReserveBytes to the parts, unlike PartSizes, so this is not the total that GetSizeText
// works with; without a job only the reserve is left.
std::uint64_t CDownloadController::GetRequiredBytes() const {
  std::uint64_t sum = 0;
  if (services_.job != nullptr)
    for (const JobPartEntry& entry : services_.job->parts) sum += entry.size;
  return sum + kReserveBytes;
}

}  // namespace app
