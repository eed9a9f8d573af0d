// SPDX-License-Identifier: MIT
// The number formatters and the fixed text rules behind the main dialog's status texts.
//
// Everything here is a pure function of its arguments: the controller's getters gather the values under
// their lock and call these. The texts are UTF-8. Numbers never follow the process locale: the dialog
// shows "1.5 GB" with a decimal point whatever LC_NUMERIC a toolkit may have set.
#pragma once

#include <cstdint>
#include <string>

namespace app {

// Speeds and durations at or above this mean "unknown".
inline constexpr std::uint32_t kUnknownMark = 0xCCCCCCCCu;

// Shown for an unknown speed, and as the remaining time before the first estimate.
inline constexpr const char* kUnknownText = "未知";

// Bytes as "<n> B", or with one decimal as KB, MB, GB, TB (binary units); 0 gives the empty text.
std::string FormatSize(std::uint64_t bytes);

// Bytes per second as "<n> B/s" or with one decimal as KB/s, MB/s, GB/s; kUnknownMark and above give
// kUnknownText.
std::string FormatSpeed(std::uint32_t bytesPerSecond);

// Seconds as "59 秒", "1 分钟 0 秒", "1 小时 0 分钟", or roughly in days, months (30 days) or years
// (360 days): "约 1 天".
std::string FormatDuration(std::uint32_t seconds);

// Hundredths of a percent: "0%", "12.34%", "50%". Values above 10000 are shown as they are.
std::string FormatPercent(std::uint32_t hundredths);

// The size column: "<downloaded>/<total>", "0 B" on the left while nothing is downloaded, and the total
// on both sides once the job is finished (state 8). `partSizes` is the sum of the part sizes.
std::string SizeText(int jobState, std::uint64_t downloadedBytes, std::uint64_t partSizes);

// The estimate behind the remaining-time text: seconds left for `requiredBytes` at `progress` (1/10000)
// and `displayedSpeed`. kUnknownMark when the speed is 0 or the estimate does not fit below the mark
// (the caller then keeps its last text); otherwise at least 1. Progress above 10000 counts as done.
std::uint32_t RemainingSeconds(std::uint64_t requiredBytes, std::uint32_t progress, std::uint32_t displayedSpeed);

// What the status column of one part depends on. `part` and `verifyPart` are part indices; the three
// progress values are in 1/10000.
struct PartStatusInput {
  int jobState = 0;
  bool complete = false;     // the part's complete flag
  bool statusKnown = false;  // EngineGetTaskStatus succeeded for the part
  std::uint32_t progress = 0;
  int part = 0;
  int verifyPart = 0;
  std::uint32_t verifyProgress = 0;
  std::uint32_t repairProgress = 0;
};

// The status column text of one part, trailing blanks included (the list aligns on them). Verify and
// repair progress above 10000 are shown as 100.00%.
std::string PartStatusText(const PartStatusInput& in);

}  // namespace app
