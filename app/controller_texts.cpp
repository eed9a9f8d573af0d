// SPDX-License-Identifier: MIT
// The texts the main dialog shows: speed, sizes, remaining time, each part's status, the paths
// and the version caption. Every getter follows the text-getter convention (CopyGetterText).
#include <algorithm>
#include <limits>

#include "app/download_controller.hpp"
#include "app/status_text.hpp"

namespace app {

namespace {

// The speed-text calls between two resource-list refreshes (about ten minutes at one a second).
constexpr std::uint32_t kRefreshEveryCalls = 600;

std::uint64_t PartSizes(const JobTable* job) {
  std::uint64_t sum = 0;
  if (job != nullptr)
    for (const JobPartEntry& p : job->parts) sum += p.size;
  return sum;
}

// Computes the next speed to show from the measured total and the one shown before. No limit, or a
// cap at or above the total, gives the total itself. Otherwise the value moves halfway to the
// total while below the cap, and halfway to the cap once at or above it. With a limit of 100 (cap
// 102400), a total of 300000 and 0 shown, successive calls give 150000, 126200 and 114300.
std::uint32_t SmoothedSpeed(std::int32_t limit_kib, std::uint32_t total, std::uint32_t displayed) {
  if (limit_kib == 0) return total;
  const std::uint64_t cap = static_cast<std::uint64_t>(static_cast<std::uint32_t>(limit_kib)) * 1024;
  if (cap >= total) return total;
  const std::uint64_t toward = displayed < cap ? total : cap;
  return static_cast<std::uint32_t>((toward + displayed) / 2);
}

}  // namespace

// Does more than format: in the running states a call samples the tasks, may move the state to
// downloading, advances the smoothing and counts towards the next refresh. A null buffer that only
// asks for the length has the same effects, so how often this is called matters.
std::int32_t CDownloadController::GetSpeedText(char* buffer, const std::int32_t* capacity) {
  std::int32_t p2p = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    p2p = p2p_switch_;
  }
  SetP2PEnabled(p2p);  // every call re-applies the switch that a refresh may have changed

  std::string text;
  bool refresh = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (state_ == kStatePause) speed_text_calls_ = 0;
    switch (state_) {
      case kStatePreparing:
      case kStateDownloading:
      case kStateResume:
      case kStateRecover:
      case kStateReload: {
        std::uint64_t total = 0;
        for (int i = 0; i < kPartCount; ++i) {
          if (complete_[i]) continue;
          EngineTaskStatus status{};
          if (services_.engine->EngineGetTaskStatus(handles_[i], &status) != 0) continue;
          if (status.currentSpeed > 0) total += static_cast<std::uint32_t>(status.currentSpeed);
        }
        // The sum is clamped, not truncated: a wrapped total would look like a slow download.
        total_speed_ =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
        // Measured traffic is what turns preparing, resume, recover or reload into downloading.
        // Exactly 1024 is not enough, and a later drop in speed does not turn the state back here.
        if (total_speed_ > 1024) {
          state_ = kStateDownloading;
          SplitLinkLimits(http_link_limit_, bt_link_limit_);
        }
        if (state_ == kStateDownloading) {
          // True at counts 0, 600, 1200 and so on, so the first downloading call refreshes at
          // once.
          refresh = speed_text_calls_ % kRefreshEveryCalls == 0;
          ++speed_text_calls_;
        } else {
          speed_text_calls_ = 0;
        }
        displayed_speed_ = SmoothedSpeed(speed_limit_, total_speed_, displayed_speed_);
        text = FormatSpeed(displayed_speed_);
        break;
      }
      // While a part is being repaired the list is still refreshed, but the text stays empty;
      // GetRepairSpeedText gives the speed then.
      case kStateCheckRecover:
        refresh = speed_text_calls_ % kRefreshEveryCalls == 0;
        ++speed_text_calls_;
        break;
      default:
        speed_text_calls_ = 0;
        text = "0 B/s";
        break;
    }
  }
  // Started without the lock: the refresh takes it itself, and may join an ended refresh first.
  if (refresh) StartResourceListThread();
  return CopyGetterText(text, buffer, capacity);
}

std::int32_t CDownloadController::GetSizeText(char* buffer, const std::int32_t* capacity) const {
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    text = SizeText(state_, downloaded_bytes_, PartSizes(services_.job));
  }
  return CopyGetterText(text, buffer, capacity);
}

// Returns 0 and leaves the buffer alone unless the job is downloading or resumed. The estimate
// uses the smoothed speed that GetSpeedText stored, so it is only as fresh as that getter's last
// call.
std::int32_t CDownloadController::GetRemainingTimeText(char* buffer, const std::int32_t* capacity) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (state_ != kStateDownloading && state_ != kStateResume) return 0;
  }
  // Outside the lock: the progress may react to a status code by stopping the tasks.
  const std::int32_t progress = GetDownloadProgress();
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::uint32_t seconds = RemainingSeconds(
        GetRequiredBytes(), static_cast<std::uint32_t>(std::max<std::int32_t>(progress, 0)), displayed_speed_);
    if (last_remaining_text_.empty()) last_remaining_text_ = kUnknownText;
    // Without a usable estimate the last good text stays; kUnknownText shows only until there has
    // been one.
    if (seconds < kUnknownMark) last_remaining_text_ = FormatDuration(seconds);
    text = last_remaining_text_;
  }
  return CopyGetterText(text, buffer, capacity);
}

std::int32_t CDownloadController::GetPartStatusText(int part, char* buffer, const std::int32_t* capacity) {
  if (part < 0 || part >= kPartCount) return 0;
  PartStatusInput in;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    in.jobState = state_;
    in.complete = complete_[part];
    in.part = part;
    in.verifyPart = verify_part_;
    // Clamped before the cast: -1 would otherwise become 4294967295.
    in.verifyProgress = static_cast<std::uint32_t>(std::max<std::int32_t>(verify_progress_, 0));
    in.repairProgress = static_cast<std::uint32_t>(std::max<std::int32_t>(repair_progress_, 0));
    if (!in.complete) {
      EngineTaskStatus status{};
      in.statusKnown = services_.engine->EngineGetTaskStatus(handles_[part], &status) == 0;
      if (in.statusKnown) in.progress = static_cast<std::uint32_t>(std::max<std::int32_t>(status.progress, 0));
    }
  }
  return CopyGetterText(PartStatusText(in), buffer, capacity);
}

std::int32_t CDownloadController::GetInstallerPath(char* buffer, const std::int32_t* capacity) const {
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (save_folder_.empty()) return 0;
    name = names_[0];  // the installer is part 0
  }
  return CopyGetterText(InSaveFolder(name), buffer, capacity);
}

// With a null buffer it returns the length like the other getters, but a copy returns -1 for
// success and 0 for failure. A folder of 7 characters needs a capacity of 8 for -1; with 7 it
// gives 0.
std::int32_t CDownloadController::GetSavePath(char* buffer, const std::int32_t* capacity) const {
  std::string folder;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    folder = save_folder_;
  }
  const std::int32_t length = CopyGetterText(folder, buffer, capacity);
  if (buffer == nullptr) return length;
  // An empty folder copies as well, so success is told by the capacity, not by the length.
  return capacity != nullptr && *capacity > static_cast<std::int32_t>(folder.size()) ? -1 : 0;
}

// Only stores the folder. Task records already filled keep their target path, while
// LaunchInstaller compares full paths and so checks the installer's digest again below a new
// folder.
std::int32_t CDownloadController::SetSavePath(const std::string& folder) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  save_folder_ = folder;
  return 1;
}

std::int32_t CDownloadController::GetVersionText(char* buffer, const std::int32_t* capacity) const {
  std::string caption;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    caption = version_caption_;
  }
  if (caption.empty() && services_.job != nullptr) caption = services_.job->version_caption;
  return CopyGetterText(caption, buffer, capacity);
}

}  // namespace app
