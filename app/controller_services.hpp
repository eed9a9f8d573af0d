// SPDX-License-Identifier: MIT
#pragma once
// What the download controller stands on besides the engine: its window, its clock, the telemetry
// lifecycle, the modal boxes, the machine's folders and the dangerous actions. Each is a narrow
// interface; the program passes the real ones, tests recording ones.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/engine_calls.hpp"
#include "app/job_table.hpp"
#include "app/port_forward.hpp"
#include "telemetry/message_box.hpp"

namespace platform {
class SystemShutdown;
class InstallerLauncher;
class NetworkFacts;
}  // namespace platform

namespace app {

// What the controller asks of its main window.
class ControllerWindow {
 public:
  virtual ~ControllerWindow() = default;
  // The owner of the controller's message boxes.
  virtual telemetry::OwnerWindow Owner() const = 0;
  // The verification finished and asks for the installer (WM_USER+104): the window answers on its
  // own thread with `PerformMainAction`.
  virtual void PostVerifyFinished() = 0;
  // Closes the main window, which ends the program (after the installer started).
  virtual void Destroy() = 0;
  // Where the port-forward engine's threads report; the window hands each report to
  // `CDownloadController::OnPortForwardNotification` on its own thread.
  virtual PortForwardEvents* PortForwardTarget() = 0;
};

class ControllerClock {
 public:
  virtual ~ControllerClock() = default;
  virtual std::uint32_t TickCount() = 0;   // milliseconds, wrapping at 2^32
  virtual std::int64_t WallSeconds() = 0;  // seconds since 1970 (UTC)
  // Waits `ms`, or less once `stop` is set; false when `stop` was set.
  virtual bool Sleep(std::uint32_t ms, const std::atomic<bool>& stop) = 0;
};

class SystemControllerClock final : public ControllerClock {
 public:
  std::uint32_t TickCount() override;
  std::int64_t WallSeconds() override;
  bool Sleep(std::uint32_t ms, const std::atomic<bool>& stop) override;
};

// The telemetry's upload thread.
class TelemetryCalls {
 public:
  virtual ~TelemetryCalls() = default;
  virtual bool CollectDataUpload(const char* config_path, const char* game_id, const char* app_version,
                                 const char* g_version, const char* channel) = 0;
  virtual void ShutdownDataUpload() = 0;
};

class UploadThreadCalls final : public TelemetryCalls {
 public:
  bool CollectDataUpload(const char* config_path, const char* game_id, const char* app_version, const char* g_version,
                         const char* channel) override;
  void ShutdownDataUpload() override;
};

// The machine's folders as the controller sees them.
struct ControllerEnvironment {
  std::string data_home;                     // stands for the common application-data folder
  std::string temp_folder;                   // where a release that fails in the data folder goes
  std::vector<std::string> save_candidates;  // parents of the default save folder, in order of preference
  std::string current_directory;             // where "TolvaneTaskLink.ini" is read
  std::string program_version;               // "a.b.c.d" of this program, "" when it has none
};

// From the process: platform::DataHome, DownloadFolderCandidates, PrivateTempFolder, the current
// directory and the build's version.
ControllerEnvironment ProcessControllerEnvironment();

struct ControllerServices {
  EngineCalls* engine = nullptr;
  TelemetryCalls* telemetry = nullptr;
  // Modal boxes on the calling thread (the Parts' AfxMessageBox and MessageBoxA); the asynchronous
  // ones go through telemetry::ShowMessageBoxAsync.
  telemetry::MessageBoxPresenter* modal = nullptr;
  ControllerWindow* window = nullptr;
  ControllerClock* clock = nullptr;
  platform::SystemShutdown* shutdown = nullptr;
  platform::InstallerLauncher* installer = nullptr;
  platform::NetworkFacts* network = nullptr;
  const JobTable* job = nullptr;
  const ResourceStore* resources = nullptr;
  ControllerEnvironment environment;
  CPortForwardEngine::Options port_forward;
  // Time limit of a resource-list refresh in seconds (the expiry check has its own 2 s).
  std::uint32_t resource_list_timeout_s = 30;
};

}  // namespace app
