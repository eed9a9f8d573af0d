// SPDX-License-Identifier: MIT
#pragma once
// The download controller: runs the one built-in job of seven parts, each part one engine task
// from its built-in torrent plus one HTTP source. The window calls its commands, polls it from
// its two timers and reads its texts; the controller reaches the engine only through the flat
// engine API (`EngineCalls`).
//
// The implementation is split by concept: download_controller.cpp (states and commands),
// controller_job.cpp (built-in job and resource release), controller_resume.cpp (task INI and
// start-up resume), controller_polling.cpp (status polling and limits), controller_verify.cpp
// (verification, repair, installer, shutdown), controller_resource_list.cpp (resource list),
// controller_ports.cpp (listen port and port forwarding), controller_texts.cpp (status texts).
//
// Locking: one recursive lock guards every field. A thread holds it only while it reads or
// changes fields (engine status reads included), never while it sleeps, shows a modal box, reads
// a file to digest it, fetches over HTTP or makes an engine call that stops tasks.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/controller_services.hpp"
#include "app/port_forward.hpp"

namespace app {

// The job state; the names are those of the state-change log lines.
enum JobState : std::int32_t {
  kStateBack = 0,
  kStateReady = 1,
  kStatePreparing = 3,
  kStateDownloading = 4,
  kStatePause = 5,
  kStateResume = 6,
  kStateFailed = 7,
  kStateFinished = 8,
  kStateRetry = 9,
  kStateMd5Checking = 10,
  kStateCheckRecover = 11,
  kStateCheckFinished = 12,
  kStateInstalling = 13,
  kStateRecover = 15,
  kStateReload = 16,
  kStateAbnormalExit = 17,
};

// The log name of a state ("back", "ready", ...), nullptr for the states without a log line.
const char* JobStateName(std::int32_t state);

// Extra bytes that the disk checks ask for beyond the parts.
inline constexpr std::uint64_t kReserveBytes = 104857600;
// The speed limit that stands for "no limit", in KB/s.
inline constexpr std::int32_t kNoSpeedLimit = 32767;

// The text-getter convention: without a buffer the length the text needs; 0 when `capacity`
// cannot hold the text and its NUL; otherwise the text is copied with its NUL and its length
// returned.
std::int32_t CopyGetterText(const std::string& text, char* buffer, const std::int32_t* capacity);

// `folder` and `name` joined with one '/'.
std::string JoinPath(const std::string& folder, const std::string& name);
// Copies `text` with its NUL into a field of a task record; false (and the field emptied) when it
// does not fit or holds a NUL.
bool CopyRecordText(char (&field)[engine::task::kEngineTextSize], const std::string& text);

// What tests and the window read of the controller's fields in one consistent copy.
struct ControllerView {
  std::int32_t state = kStateReady;
  bool low_disk = false;
  bool user_exit = false;
  bool tasks_created = false;
  bool installer_started = false;
  bool install_after_verify = false;
  bool repaired = false;
  bool reload_failed = false;
  bool auto_shutdown = false;
  bool device_found = false;
  std::int32_t download_progress = 0;
  std::uint64_t downloaded_bytes = 0;
  std::int32_t verify_part = 0;
  std::int32_t verify_progress = 0;
  std::int32_t repair_progress = 0;
  std::int32_t repair_speed = 0;
  std::int32_t speed_limit = 0;
  std::int32_t http_link_limit = 0;
  std::int32_t bt_link_limit = 0;
  std::uint32_t displayed_speed = 0;
  std::uint32_t total_speed = 0;
  std::uint32_t stored_download_time = 0;
  std::uint32_t run_download_time = 0;
  std::vector<int> reload_list;
  std::array<EngineTaskHandle, kPartCount> handles{};
  std::array<bool, kPartCount> complete{};
  std::array<std::uint32_t, kPartCount> flags{};    // the parts' task-creation flags
  std::array<std::string, kPartCount> source_keys;  // and their source keys
  std::string job_id, data_folder, task_ini_path, telemetry_ini_path, side_info_folder, save_folder;
  std::string task_hash, installer_entrance, installer_name, last_actual_md5, resource_list_url;
  std::array<std::string, kPartCount> urls, names, side_info_paths;
};

// What one poll read of the engine, every figure from the same status read of each part, so that
// texts made from them tell of one moment.
struct PollFigures {
  std::int32_t state = kStateReady;  // as the poll returned it
  std::int32_t download_progress = 0;
  std::uint64_t downloaded_bytes = 0;
  // While a part is repaired, the progress of the task that the repair waits for; else the
  // repair progress as the verification thread last set it.
  std::int32_t repair_progress = 0;
  bool repaired = false;
};

class CDownloadController {
 public:
  explicit CDownloadController(ControllerServices services);
  // Ends the worker threads (verification, resource-list refreshes) and waits for them.
  ~CDownloadController();
  CDownloadController(const CDownloadController&) = delete;
  CDownloadController& operator=(const CDownloadController&) = delete;

  ControllerView View() const;
  std::int32_t GetJobState() const;
  void SetAutoShutdown(bool on);

  // ---- built-in job and resource release (controller_job.cpp)
  void LoadBuiltInJob();
  // 0 written into `folder`, 1 written into the temporary folder, -1 not written.
  int ExtractResource(std::uint32_t id, const std::string& folder, const std::string& name, const std::string& type,
                      bool decode);
  std::string GetFileVersionText() const;

  // ---- states and commands (download_controller.cpp)
  void PerformMainAction();
  void BeginDownload();
  std::int32_t CreatePartTask(int part);
  void PauseDownload();
  void StopAllPartTasks();
  void ResumeDownload();
  std::int32_t StopPartTask(int part);
  void SetUserExit();
  void ClearUserExit();
  void Exit();
  static int GetPartCount() { return kPartCount; }
  std::int32_t GetPartName(int part, char* buffer, const std::int32_t* capacity) const;
  std::uint64_t GetRequiredBytes() const;

  // ---- task INI and start-up resume (controller_resume.cpp)
  int Initialize();
  void ReloadJob();
  std::int32_t ReloadPartTask(int part, bool recordResult);
  void WriteTaskHeader();
  void WriteTaskSources();
  void WriteFinishInfo(int part);
  bool CheckFinishInfo(int part, bool addToReloadList);
  bool CheckAllFinishInfo();
  void AddToReloadList(int part);
  void MarkPartComplete(int part);
  bool IsJobMarkedComplete() const;
  int SaveCloseChoice(std::uint32_t choice);
  int LoadCloseChoice() const;
  void ChooseDefaultSavePath();
  void MakeSideInfoFolder();
  std::string MakeSideInfoPath(int part) const;
  // 0; -2 for a path of at most one character; minus the level whose creation failed.
  static int MakeDirectories(const std::string& path);

  // ---- status polling and limits (controller_polling.cpp)
  std::int32_t PollStatus();
  // The figures of the last PollStatus.
  PollFigures LastPollFigures() const;
  void OnSecondTick();
  std::int32_t GetDownloadProgress();
  std::uint64_t UpdateDownloadedBytes();
  int CountActiveParts();
  void SetSpeedLimit(std::int32_t kibPerSecond);
  void SplitLinkLimits(std::int32_t http, std::int32_t bt);
  bool OnEngineError(std::int32_t code);
  // `text` null for none.
  void ReportJobStatistics(const char* code, const char* text);
  bool CheckDiskSpace();
  void ChoosePreallocationMode(const std::string& path);
  bool EnableManageVolumePrivilege();
  bool IsLowDiskSpace() const;
  std::int32_t SetP2PEnabled(std::int32_t flag);
  std::int32_t GetLinkLimit() const;
  std::int32_t GetSecondLinkLimit() const;
  void OnJobFinished();

  // ---- verification, repair, installer and shutdown (controller_verify.cpp)
  void PromptVerify();
  void StartVerify(bool installAfter);
  // The verification thread's body: 0 all parts good, -1 a part could not be recovered, -2 a part
  // failed five repair rounds (or the controller is ending).
  int VerifyThread();
  bool VerifyPartMd5(int part, bool recordActual);
  std::string ComputeFileMd5(int part, const std::string& path);
  void SetVerifyProgress(int part, std::int32_t progress);
  std::int32_t GetVerifyProgress() const;
  std::int32_t GetRepairProgress() const;
  std::int32_t GetRepairSpeedText(char* buffer, const std::int32_t* capacity) const;
  void LaunchInstaller(bool verified);
  void ShutdownComputer();

  // ---- resource list (controller_resource_list.cpp)
  bool FetchExpiryNotice(std::string* message, std::string* url);
  void StartResourceListThread();
  int ResourceListThread();

  // ---- listen port and port forwarding (controller_ports.cpp)
  std::int32_t ChooseListenPort();
  bool IsPortInUse(int port);
  bool GetLocalIPv4(std::string* text);
  static bool IsPrivateAddress(const std::string& dotted);
  // wParam 18 (search finished) and 34 (mapping finished); lParam below 0 on failure.
  std::int32_t OnPortForwardNotification(std::int32_t wParam, std::int32_t lParam);

  // ---- status texts (controller_texts.cpp)
  std::int32_t GetSpeedText(char* buffer, const std::int32_t* capacity);
  std::int32_t GetSizeText(char* buffer, const std::int32_t* capacity) const;
  std::int32_t GetRemainingTimeText(char* buffer, const std::int32_t* capacity);
  std::int32_t GetPartStatusText(int part, char* buffer, const std::int32_t* capacity);
  std::int32_t GetInstallerPath(char* buffer, const std::int32_t* capacity) const;
  // -1 after copying.
  std::int32_t GetSavePath(char* buffer, const std::int32_t* capacity) const;
  std::int32_t SetSavePath(const std::string& folder);
  std::int32_t GetVersionText(char* buffer, const std::int32_t* capacity) const;

 private:
  // The save folder joined with a file name.
  std::string InSaveFolder(const std::string& name) const;
  void Log(const std::string& text, int channel = 34) const;
  // An asynchronous box with the job's caption, type 0, owned by the main window.
  void Message(const std::string& text) const;
  // A modal box on the calling thread; its answer.
  int ModalMessage(const std::string& text, unsigned type) const;

  ControllerServices services_;
  mutable std::recursive_mutex lock_;
  std::atomic<bool> stopping_{false};  // the destructor asks the worker threads to end

  // ---- fields of the controller
  bool user_exit_ = false;
  std::int32_t verify_part_ = 0;
  bool reload_failed_ = false;
  std::shared_ptr<DeviceEvent> device_event_;
  std::int32_t state_ = kStateReady;
  std::unique_ptr<CPortForwardEngine> port_forward_;
  bool install_after_verify_ = false;
  bool tasks_created_ = false;
  bool device_found_ = false;
  bool low_disk_ = false;
  bool installer_started_ = false;
  std::int32_t download_progress_ = 0;
  std::uint32_t last_size_high_ = 0;
  std::uint32_t last_size_low_ = 0;
  std::uint64_t downloaded_bytes_ = 0;
  std::int32_t http_link_limit_ = 0;
  std::int32_t bt_link_limit_ = 0;
  std::uint32_t displayed_speed_ = 0;
  std::uint32_t total_speed_ = 0;
  std::int32_t verify_progress_ = 0;
  std::int32_t repair_progress_ = 0;
  std::int32_t repair_speed_ = 0;
  std::vector<int> reload_list_;  // at most kPartCount, ascending
  std::int32_t speed_limit_ = 0;
  std::uint32_t stored_download_time_ = 0;
  std::uint32_t run_download_time_ = 0;
  std::string log_base_path_, task_ini_path_, telemetry_ini_path_, data_folder_, side_info_folder_, save_folder_;
  std::string version_caption_, game_folder_, installer_entrance_, task_hash_, installer_name_, job_id_;
  std::string last_actual_md5_;
  std::array<std::string, kPartCount> side_info_paths_, urls_, names_;
  std::string resource_list_url_;
  std::array<EngineTaskHandle, kPartCount> handles_{};
  std::array<bool, kPartCount> complete_{};
  std::unique_ptr<std::array<EngineTaskParams, kPartCount>> params_;
  bool repaired_ = false;
  bool auto_shutdown_ = false;

  // ---- process-wide values of the polling (kept per controller: one exists per process)
  std::uint64_t required_bytes_ = 0;
  bool watchdog_on_ = false;
  std::int32_t previous_poll_state_ = 1;
  bool previous_poll_low_disk_ = true;
  std::array<std::int32_t, kPartCount> last_status_codes_{};
  std::int32_t last_reacted_code_ = 0;
  std::array<std::int64_t, kPartCount> last_http_bytes_{};
  std::array<std::int64_t, kPartCount> last_bt_bytes_{};
  std::uint32_t second_counter_ = 0;
  std::int32_t split_http_limit_ = 0;
  std::int32_t split_part_count_ = 0;
  std::uint32_t speed_text_calls_ = 0;
  std::int32_t p2p_switch_ = 1;
  std::string last_remaining_text_;
  bool exit_done_ = false;

  // ---- worker threads
  std::thread verify_thread_;
  std::vector<std::thread> resource_list_threads_;
  std::atomic<int> resource_list_running_{0};

  // ---- private helpers and fields of each concept (each concept adds to its own section only)
  // built-in job:
  // states and commands:
  // The part's source list, flags, source key and paths, as both creating and recovering its task
  // fill them (under the lock); `released` is ExtractResource's result for its torrent, `keyed` says
  // whether the torrent's key went in. False when a path does not fit the record.
  bool FillPartRecord(int part, int released, EngineTaskParams* record, bool* keyed) const;
  friend struct ControllerCommandsTestAccess;  // the commands' tests put the controller into a state
  // task INI and resume: the steps of Initialize, in order. ResetStartupState is false when the job
  // requires no bytes, StartTelemetry when its configuration could not be released; the task INI
  // readers return resume flags (PrepareFreshTask when there is no task INI, ReadStoredTask from it,
  // made of its header, the parts on disk and the entrance with the side-info paths);
  // ApplyResumeOutcome sets the state the flags decide and is true when a stored job is taken up.
  bool ResetStartupState();
  std::string PrepareDataFolder();
  bool StartTelemetry(const std::string& data_folder);
  void ClearPartTasks();
  void ReadConnectionLimits();
  std::uint32_t PrepareFreshTask(const std::string& data_folder);
  std::uint32_t ReadStoredTask(const std::string& task_ini);
  std::uint32_t ReadTaskHeader(const std::string& task_ini);
  std::uint32_t CheckPartPresence();
  std::uint32_t ReadEntranceAndSideInfoPaths(const std::string& task_ini);
  bool ApplyResumeOutcome(std::uint32_t flags, const std::string& task_ini);
  // status polling:
  // One EngineGetTaskStatus of each part; `read` says which answered.
  struct PartStatusReads {
    std::array<EngineTaskHandle, kPartCount> handle{};
    std::array<bool, kPartCount> read{};
    std::array<EngineTaskStatus, kPartCount> status{};
  };
  PartStatusReads ReadPartStatuses();
  // GetDownloadProgress and UpdateDownloadedBytes over statuses read before.
  std::int32_t DownloadProgressFrom(const PartStatusReads& reads);
  std::uint64_t DownloadedBytesFrom(const PartStatusReads& reads);
  PollFigures poll_figures_;
  void NotePartCompletion(int part);  // the completion test of one part whose status reads
  void RunLowDiskWatchdog(std::uint64_t downloaded);
  bool finished_handled_ = false;      // the entry into state 8 has run its finishing steps
  std::uint64_t size_in_ini_ = 0;      // the downloaded bytes last written to the task INI
  bool size_written_ = false;          // and whether that happened in this run
  std::uint32_t size_write_tick_ = 0;  // when (TickCount)
  // verification:
  std::string verified_installer_path_;  // the installer file whose digest matched part 0 in this run
  EngineTaskHandle repair_handle_ = 0;   // the task a repair round waits for; 0 until it is reloaded
  // resource list:
  // listen port:
  CPortForwardEngine* PortForwardEngine();  // made on first use, with the job's search interface
  // status texts:
  friend struct StatusTextsTestAccess;  // the texts' tests put the controller into a state
};

}  // namespace app
