// SPDX-License-Identifier: MIT
#include "app/controller_services.hpp"

#include <algorithm>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/thread.hpp"
#include "platform/user_folders.hpp"
#include "telemetry/data_upload.hpp"

namespace app {

// Connects the controller's clock, telemetry and environment interfaces to the platform and
// telemetry functions. Most methods forward directly; Sleep adds a wait that can be stopped, and
// ProcessControllerEnvironment takes one snapshot of the folders.
std::uint32_t SystemControllerClock::TickCount() { return platform::TickCount(); }

std::int64_t SystemControllerClock::WallSeconds() { return platform::WallSeconds(); }

bool SystemControllerClock::Sleep(std::uint32_t ms, const std::atomic<bool>& stop) {
  // Short slices, so that an ending controller is not held up by a long wait.
  constexpr std::uint32_t kSlice = 20;
  // A wait of 50 ms sleeps 20, 20 and 10. The flag is read before each slice, so a stop is noticed
  // after about one slice, and at once if already set.
  for (std::uint32_t waited = 0; waited < ms; waited += kSlice) {
    if (stop) return false;
    platform::SleepMs(std::min(kSlice, ms - waited));
  }
  return !stop;
}

bool UploadThreadCalls::CollectDataUpload(const char* config_path, const char* game_id, const char* app_version,
                                          const char* g_version, const char* channel) {
  return telemetry::CollectDataUpload(config_path, game_id, app_version, g_version, channel);
}

void UploadThreadCalls::ShutdownDataUpload() { telemetry::ShutdownDataUpload(); }

ControllerEnvironment ProcessControllerEnvironment() {
  ControllerEnvironment e;
  e.data_home = platform::DataHome();
  e.temp_folder = platform::PrivateTempFolder();
  e.save_candidates = platform::DownloadFolderCandidates();
  e.current_directory = platform::CurrentDirectory();
#ifdef TOLVANE_VERSION
  // Without the macro the version stays an empty string.
  e.program_version = TOLVANE_VERSION;
#endif
  return e;
}

}  // namespace app
